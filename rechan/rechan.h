// Script-driven channels: the `rechan` package's initialisation procedure,
// for registration as a static package and as a loadable module's entry.
#pragma once

#include <tcl.h>

extern "C" int Rechan_Init(Tcl_Interp* interp);
