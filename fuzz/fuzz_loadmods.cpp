// Fuzz target for modification sets: arbitrary bytes are applied with
// loadmods to a fixed base view (fuzz/modsets_base.tcl), every cell of an
// accepted result is read (within a work budget), and an accepted result
// must survive a round trip: its own set, applied to the base again, gives
// a view of the same content (the same column file), and that view gives
// the same set again.  An accepted set has a tail marked as a set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/binding/binding.h"
#include "fuzz/fuzz_walk.h"
#include "engine/storage/format.h"
#include "engine/storage/mapped.h"

using namespace tavrel;

#ifndef MODS_BASE_SCRIPT
#error "MODS_BASE_SCRIPT names the script that defines the base view"
#endif

namespace {

Tcl_Interp* interp;
View* base;

void SetUp() {
    interp = NewFuzzInterp("source {" MODS_BASE_SCRIPT "}; set ::base [modsBase]; tavrel size $::base");
    PoolScope scope;
    base = static_cast<View*>(Retain(ObjAsView(Tcl_GetVar2Ex(interp, "base", nullptr, TCL_GLOBAL_ONLY))));
}

// Runs a tavrel op on Tcl values; the result value (one reference), or
// null when it failed.
Tcl_Obj* Op(const char* op, Tcl_Obj* a, Tcl_Obj* b = nullptr) {
    Tcl_Obj* words[4] = {Tcl_NewStringObj("tavrel", -1), Tcl_NewStringObj(op, -1), a, b};
    int n = b ? 4 : 3;
    for (int i = 0; i < n; ++i) Tcl_IncrRefCount(words[i]);
    Tcl_Obj* result = nullptr;
    if (Tcl_EvalObjv(interp, n, words, 0) == TCL_OK) {
        result = Tcl_GetObjResult(interp);
        Tcl_IncrRefCount(result);
    }
    for (int i = 0; i < n; ++i) Tcl_DecrRefCount(words[i]);
    return result;
}

bool SameBytes(Tcl_Obj* a, Tcl_Obj* b) {
    int n1, n2;
    const unsigned char* b1 = Tcl_GetByteArrayFromObj(a, &n1);
    const unsigned char* b2 = Tcl_GetByteArrayFromObj(b, &n2);
    return n1 == n2 && std::memcmp(b1, b2, size_t(n1)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!interp) SetUp();
    PoolScope scope;  // objects made while cells are read
    Tcl_Obj* baseObj = NewViewObj(base);
    Tcl_IncrRefCount(baseObj);
    Tcl_Obj* loaded = Op("loadmods", Tcl_NewByteArrayObj(data, int(size)), baseObj);
    long budget = 200000;
    View* v = loaded ? ObjAsView(loaded) : nullptr;
    CheckStructure(v);
    TailWords tail;
    if (v && (!ReadTail(data, size, &tail) || (tail.w2 & TailMarkBits) != ModSetTailMark))
        Finding("a set was applied whose tail does not mark a modification set");
    if (v && Walk(v, 0, budget)) {
        if (Tcl_Obj* first = Op("emitmods", loaded)) {
            Tcl_Obj* again = Op("loadmods", first, baseObj);
            if (!again) Finding("a set emitted from a loaded set does not load");
            // Equal content: the same column file (compare would call a
            // view with a column of unknown type unequal even to itself).
            Tcl_Obj* whole1 = Op("emit", loaded);
            Tcl_Obj* whole2 = Op("emit", again);
            if (!whole1 != !whole2 || (whole1 && !SameBytes(whole1, whole2)))
                Finding("a loaded set differs after a round trip");
            if (whole1) Tcl_DecrRefCount(whole1);
            if (whole2) Tcl_DecrRefCount(whole2);
            Tcl_Obj* second = Op("emitmods", again);
            if (!second || !SameBytes(first, second)) Finding("emitting a loaded set is not idempotent");
            Tcl_DecrRefCount(first);
            Tcl_DecrRefCount(again);
            Tcl_DecrRefCount(second);
        }
    }
    if (loaded) Tcl_DecrRefCount(loaded);
    Tcl_DecrRefCount(baseObj);
    Tcl_ResetResult(interp);
    return 0;
}
