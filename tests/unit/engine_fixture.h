// Shared set-up of the engine unit tests: one interpreter with tavrel
// loaded and made the current one, a pool scope per test, and small
// fixture builders.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine/binding/binding.h"
#include "engine/core/meta.h"

using namespace tavrel;

inline Tcl_Interp* EngineInterp() {
    static Tcl_Interp* interp = [] {
        Tcl_FindExecutable(nullptr);
        Tcl_Interp* created = Tcl_CreateInterp();
        if (Tavrel_Init(created) != TCL_OK) std::abort();
        // ops report through the interpreter of the most recent command
        if (Tcl_Eval(created, "tavrel size {}") != TCL_OK) std::abort();
        return created;
    }();
    return interp;
}

struct EngineTest : ::testing::Test {
    static void SetUpTestSuite() { interp = EngineInterp(); }
    static inline Tcl_Interp* interp = nullptr;
    PoolScope scope;
};

// A one-column Int view "n" of the given values; *vec receives the column.
inline View* IntView(const std::vector<int32_t>& values, Sequence** vec = nullptr) {
    int32_t* ints;
    Sequence* s = NewIntVector(int(values.size()), &ints);
    for (size_t i = 0; i < values.size(); ++i) ints[i] = values[i];
    View* v = NewView(ColumnMeta("n"));
    SetViewColumn(v, 0, {s, -1});
    if (vec) *vec = s;
    return v;
}
