// Fuzz target for the column file reader: arbitrary bytes are loaded, every
// cell of every column and every subview is read (within a work budget),
// and a file that reads completely is written again.  An opened file must
// have a tail the format accepts.  Writing is
// idempotent: emitting a loaded emitted file gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/binding/binding.h"
#include "fuzz/fuzz_walk.h"
#include "engine/storage/format.h"
#include "engine/storage/mapped.h"
#include "engine/storage/serialize.h"

using namespace tavrel;

namespace {

Tcl_Interp* FuzzInterp() {
    static Tcl_Interp* interp = NewFuzzInterp("tavrel size {}");
    return interp;
}

Tcl_Obj* Emit(View* v) {
    Tcl_Obj* obj = NewSerializedBytes(v, nullptr, false);
    if (obj) Tcl_IncrRefCount(obj);
    return obj;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tcl_Interp* interp = FuzzInterp();
    PoolScope scope;
    Tcl_Obj* bytes = Tcl_NewByteArrayObj(data, int(size));
    Tcl_IncrRefCount(bytes);
    View* v = OpenColumnFile(WrapBytes(bytes));
    Tcl_DecrRefCount(bytes);
    TailWords tail;
    if (v && !ReadTail(data, size, &tail)) Finding("a file was opened that has no valid tail");
    long budget = 200000;
    CheckStructure(v);
    // The last row of every column first: a long column then lays out
    // (or walks) all its rows in one go before the in-order reads.
    for (int c = 0; v && ViewSize(v) > 0 && c < ViewWidth(v); ++c) {
        Item item;
        GetViewItem(v, ViewSize(v) - 1, c, &item);
    }
    if (v && Walk(v, 0, budget)) {
        if (Tcl_Obj* first = Emit(v)) {
            View* again = OpenColumnFile(WrapBytes(first));
            if (!again) Finding("an emitted file does not load");
            Tcl_Obj* second = Emit(again);
            if (!second) Finding("a loaded emitted file cannot be emitted");
            int n1, n2;
            const unsigned char* b1 = Tcl_GetByteArrayFromObj(first, &n1);
            const unsigned char* b2 = Tcl_GetByteArrayFromObj(second, &n2);
            if (n1 != n2 || std::memcmp(b1, b2, size_t(n1)) != 0) Finding("emitting is not idempotent");
            Tcl_DecrRefCount(first);
            Tcl_DecrRefCount(second);
        }
    }
    Tcl_ResetResult(interp);
    return 0;
}
