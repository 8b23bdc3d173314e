// The `zorbixpath` package: the path of the running executable, as the
// command `::tcl::zorbixpath ?path?` and as a read-only variable of the same
// name linked to one process-wide string.  The boot locates the archive
// appended to the executable through it.
#include <cstring>

#include "startup/startup.h"
#include "startup/tbcl/tbcl.h"

using namespace tavrel;

// Shared by every interpreter of the process; allocated with Tcl_Alloc so
// that Tcl's linked-variable code may render it.  Written only during
// package initialisation and by an explicit `::tcl::zorbixpath path`.
static char* executablePath = nullptr;

const char* SetExecutablePath(const char* path) {
    if (path == nullptr) return executablePath;
    size_t len = std::strlen(path);
    char* copy = Tcl_Alloc(len + 1);
    std::memcpy(copy, path, len + 1);
    if (executablePath != nullptr) Tcl_Free(executablePath);
    executablePath = copy;
    return executablePath;
}

static int ZorbixpathObjCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?path?");
        return TCL_ERROR;
    }
    if (objc == 2) SetExecutablePath(Tcl_GetString(objv[1]));
    const char* path = executablePath != nullptr ? executablePath : Tcl_GetNameOfExecutable();
    Tcl_SetObjResult(interp, Tcl_NewStringObj(path != nullptr ? path : "", -1));
    return TCL_OK;
}

extern "C" int Zorbixpath_Init(Tcl_Interp* interp) {
    Tcl_CreateObjCommand(interp, "::tcl::zorbixpath", ZorbixpathObjCmd, nullptr, nullptr);
    // A second load into the same interpreter finds the variable linked
    // already; the existing link serves just as well.
    if (Tcl_LinkVar(interp, "::tcl::zorbixpath", reinterpret_cast<char*>(&executablePath),
                    TCL_LINK_STRING | TCL_LINK_READ_ONLY) != TCL_OK) {
        Tcl_ResetResult(interp);
    }
    if (executablePath == nullptr) {
        const char* name = Tcl_GetNameOfExecutable();
        if (name != nullptr) SetExecutablePath(name);
    }
    // Every interpreter of the runtime loads this package first: its
    // `load` takes libraries out of the archive without temporary files.
    WrapLoadCommand(interp);
    return Tcl_PkgProvide(interp, "zorbixpath", "1.0");
}
