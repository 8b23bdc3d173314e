// Shared by the fuzz targets: their interpreter, reading every cell of a
// view within a work budget, and reporting a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "engine/binding/binding.h"
#include "engine/binding/validate.h"
#include "engine/core/sequence.h"

using namespace tavrel;

// An interpreter with tavrel loaded in which `script` ran (and with it a
// tavrel command, which makes it the engine's current interpreter); the
// process ends when that fails.
inline Tcl_Interp* NewFuzzInterp(const char* script) {
    Tcl_FindExecutable(nullptr);
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tavrel_Init(interp) != TCL_OK || Tcl_Eval(interp, script) != TCL_OK) {
        std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
        std::abort();
    }
    return interp;
}

// Reads every cell; false when the budget of cells ran out first.
inline bool Walk(View* v, int depth, long& budget) {
    int rows = ViewSize(v), width = ViewWidth(v);
    volatile unsigned sink = 0;
    for (int r = 0; r < rows; ++r) {
        // A row costs work even when the view has no columns (2^31-1 rows
        // of nothing would walk for minutes without spending the budget).
        if (width == 0 && --budget < 0) return false;
        for (int c = 0; c < width; ++c) {
            if (--budget < 0) return false;
            Item item;
            switch (GetViewItem(v, r, c, &item)) {
            case ItemType::String: sink = sink + unsigned(std::strlen(item.s)); break;
            case ItemType::Bytes:
                for (int k = 0; k < item.b.len; ++k) sink = sink + item.b.ptr[k];
                break;
            case ItemType::View:
                if (depth > 40 || !Walk(item.v, depth + 1, budget)) return false;
                break;
            default: break;
            }
        }
    }
    return true;
}

[[noreturn]] inline void Finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// Whatever bytes it was decoded from, a view is well formed.
inline void CheckStructure(View* v) {
    std::string why;
    if (v && !ValidateView(v, &why, 2000)) Finding(("a decoded view is malformed: " + why).c_str());
}
