// `::zorbix::removeOnSignal ?PATH?`: the file a tool is building in place
// of another (a temporary file renamed over its target once complete) is
// removed when a signal ends the process, so that an interrupted or timed
// out run leaves nothing behind.  While a path is held, a write beyond the
// file-size limit fails with an error (EFBIG) instead of killing the
// process, so the tool's own clean-up runs and names the file.
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <tcl.h>

#include "startup/startup.h"

namespace {

// Read by the signal handler: only a flag and a fixed buffer.
char heldPath[PATH_MAX + 1];
volatile sig_atomic_t holding = 0;

constexpr int endingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
struct sigaction previous[sizeof endingSignals / sizeof endingSignals[0]];
struct sigaction previousXfsz;

void RemoveAndEnd(int signal) {
    if (holding) unlink(heldPath);
    // The default action ends the process with the signal's own status.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    raise(signal);
}

void Install() {
    struct sigaction act {};
    act.sa_handler = RemoveAndEnd;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i) {
        sigaction(endingSignals[i], nullptr, &previous[i]);
        // A signal the process was started to ignore stays ignored.
        if (previous[i].sa_handler != SIG_IGN) sigaction(endingSignals[i], &act, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previousXfsz);
}

void Restore() {
    for (size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i) {
        sigaction(endingSignals[i], &previous[i], nullptr);
    }
    sigaction(SIGXFSZ, &previousXfsz, nullptr);
}

int RemoveOnSignalCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?path?");
        return TCL_ERROR;
    }
    const char* native = nullptr;
    if (objc == 2 && Tcl_GetCharLength(objv[1]) > 0) {
        Tcl_Obj* normal = Tcl_FSGetNormalizedPath(interp, objv[1]);
        native = normal ? static_cast<const char*>(Tcl_FSGetNativePath(normal)) : nullptr;
        if (native == nullptr || std::strlen(native) > PATH_MAX) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot hold \"%s\": not a native path",
                                                   Tcl_GetString(objv[1])));
            return TCL_ERROR;
        }
    }
    bool wasHolding = holding;
    holding = 0;
    if (native != nullptr) {
        std::strcpy(heldPath, native);
        if (!wasHolding) Install();
        holding = 1;
    } else if (wasHolding) {
        Restore();
    }
    return TCL_OK;
}

}  // namespace

int RemoveOnSignal_Init(Tcl_Interp* interp) {
    Tcl_CreateObjCommand(interp, "::zorbix::removeOnSignal", RemoveOnSignalCmd, nullptr, nullptr);
    return TCL_OK;
}
