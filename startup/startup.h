// The runtime's own statically linked packages: `zorbixpath` (the
// executable-path command and variable) and `vfs` (tclvfs, carried inside
// the executable).
#pragma once

#include <tcl.h>

// Stores a copy of path as the process-wide executable path and returns it;
// with a null path returns the current one (which may be null).
const char* SetExecutablePath(const char* path);

// Creates `::zorbix::removeOnSignal` (signals.cpp) in the interpreter.
int RemoveOnSignal_Init(Tcl_Interp* interp);

extern "C" {
int Zorbixpath_Init(Tcl_Interp* interp);
// Loads the embedded tclvfs library once per process, then runs its Vfs_Init.
int EmbeddedVfs_Init(Tcl_Interp* interp);
}
