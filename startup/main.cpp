// Process entry and application initialisation of the zorbix runtime:
// `main`, `AppInit` (called once by Tcl's main loop) and
// `EnsureStdChannels`.  AppInit registers the statically linked packages,
// installs the pre-init script that boots from the archive appended to the
// executable, and turns a "main.tcl" found in that archive into the
// start-up script.
#include <cstring>

#include <tcl.h>

#include "engine/binding/binding.h"
#include "startup/startup.h"
#include "rechan/rechan.h"

using namespace tavrel;

// The pre-init script, embedded from preinit.tcl (NUL-terminated).
extern "C" const char preInitScript[];
// Tcl's hook for a script that Tcl_Init evaluates before its library search.
extern "C" const char* TclSetPreInitScript(const char* script);

// Runs after the archive is mounted: a "main.tcl" at the archive's top is the
// application.  Completes with TCL_OK and the path of main.tcl as result
// when there is one; the bare `continue` otherwise signals its absence.
static const char mainScriptTest[] =
    "if {[file isfile [file join $::tcl::zorbixpath main.tcl]]} {\n"
    "    if {[info commands console] ne {}} { console hide }\n"
    "    set tcl_interactive 0\n"
    "    incr argc\n"
    "    set argv [linsert $argv 0 $argv0]\n"
    "    set argv0 [file join $::tcl::zorbixpath main.tcl]\n"
    "} else continue\n";

// Without main.tcl and without a script on the command line, the option
// words of the runtime's command-line tool (wrap, inspect, help, version)
// run the archive's wrap.tcl with the whole command line as its argv; the
// result is its path, which becomes argv0 so that the script knows it runs
// as the tool.  "-h" is help only alone: otherwise it is an argument of the
// interactive shell, as before.
static const char wrapToolTest[] =
    "if {[lindex $argv 0] in {-wrap -add -list -extract --help --version}\n"
    "        || $argv eq {-h}} {\n"
    "    set tcl_interactive 0\n"
    "    set argv0 [file join $::tcl::zorbixpath lib tvtcl4.1 wrap.tcl]\n"
    "} else continue\n";

// On a terminal with nothing to run, the archive's shell (shell.tcl) reads
// the commands in place of Tcl's own loop, so that a view result prints as
// a summary instead of its whole string form.  The result is its path.
static const char interactiveShellTest[] =
    "apply {{} {\n"
    "    set shell [file join $::tcl::zorbixpath lib tvtcl4.1 shell.tcl]\n"
    "    if {$::tcl_interactive && [file isfile $shell]} { return $shell }\n"
    "    return -code continue\n"
    "}}\n";

static const char dropFirstArgument[] = "incr argc -1; set argv [lrange $argv 1 end]";

void EnsureStdChannels() {
    static const struct {
        int kind;
        const char* mode;
    } channels[] = {{TCL_STDIN, "r"}, {TCL_STDOUT, "w"}, {TCL_STDERR, "w"}};
    for (const auto& c : channels) {
        if (Tcl_GetStdChannel(c.kind) != nullptr) continue;
        // A closed descriptor reads end-of-file or swallows output instead
        // of failing every access to the standard channel.
        Tcl_Channel chan = Tcl_OpenFileChannel(nullptr, "/dev/null", c.mode, 0);
        if (chan != nullptr) Tcl_SetChannelOption(nullptr, chan, "-encoding", "utf-8");
        Tcl_SetStdChannel(chan, c.kind);
    }
}

static int AppInit(Tcl_Interp* interp) {
    EnsureStdChannels();

    Tcl_StaticPackage(nullptr, "tavrel", Tavrel_Init, Tavrel_SafeInit);
    Tcl_StaticPackage(nullptr, "zorbixpath", Zorbixpath_Init, nullptr);
    Tcl_StaticPackage(nullptr, "rechan", Rechan_Init, nullptr);
    Tcl_StaticPackage(nullptr, "vfs", EmbeddedVfs_Init, nullptr);

    Tcl_SetVar(interp, "tcl_rcFileName", "~/.zorbixrc", TCL_GLOBAL_ONLY);
    RemoveOnSignal_Init(interp);

    // The environment's encoding usually has its table inside the archive,
    // which is not mounted yet: try now, and let the boot script apply the
    // name again once it is.
    Tcl_DString encoding;
    Tcl_GetEncodingNameFromEnvironment(&encoding);
    const char* name = Tcl_DStringValue(&encoding);
    if (std::strcmp(name, Tcl_GetEncodingName(nullptr)) != 0) {
        Tcl_SetSystemEncoding(nullptr, name);
    }
    Tcl_SetVar(interp, "zorbix_system_encoding", name, 0);
    Tcl_DStringFree(&encoding);

    TclSetPreInitScript(preInitScript);
    if (Tcl_Init(interp) != TCL_OK) return TCL_ERROR;

    if (Tcl_EvalEx(interp, mainScriptTest, -1, TCL_EVAL_GLOBAL) == TCL_OK) {
        const char* scriptEncoding = nullptr;
        Tcl_Obj* previous = Tcl_GetStartupScript(&scriptEncoding);
        Tcl_SetStartupScript(Tcl_GetObjResult(interp), scriptEncoding);
        // Without a script on the command line the element inserted in
        // front of argv was the executable's own name.
        if (previous == nullptr) Tcl_Eval(interp, dropFirstArgument);
    } else if (Tcl_GetStartupScript(nullptr) == nullptr &&
               Tcl_EvalEx(interp, wrapToolTest, -1, TCL_EVAL_GLOBAL) == TCL_OK) {
        Tcl_SetStartupScript(Tcl_GetObjResult(interp), nullptr);
    } else if (Tcl_GetStartupScript(nullptr) == nullptr &&
               Tcl_EvalEx(interp, interactiveShellTest, -1, TCL_EVAL_GLOBAL) == TCL_OK) {
        Tcl_SetStartupScript(Tcl_GetObjResult(interp), nullptr);
    }

    // Resetting first: Tcl_ResetResult copies a pending error's trace into
    // errorInfo, which would bring back the text being discarded here.
    Tcl_ResetResult(interp);
    Tcl_SetVar(interp, "errorInfo", "", TCL_GLOBAL_ONLY);
    return TCL_OK;
}

int main(int argc, char** argv) {
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    Tcl_MainEx(argc, argv, AppInit, interp);
    return 0;
}
