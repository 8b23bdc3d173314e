// Modification sets: what distinguishes a mutable view from its base view
// (deleted base rows, changed cells, inserted rows), computed from the
// segment table and the override layers, written in the framing of a
// column file by emitmods and applied to a base view by loadmods.
#pragma once

#include "engine/core/sequence.h"
#include "engine/storage/mapped.h"
#include "engine/storage/serialize.h"

namespace tavrel {

// The parts of a mutable view's changes.  All objects belong to the running
// command's pool.
struct Changes {
    View* base;             // B: the base view, without its overrides
    int survivors;          // S: base rows covered by base segments
    Sequence* deleted;      // rows(B) bits: base rows no segment covers
    Sequence* changed;      // S bits: k-th surviving base row has new cells
    Sequence* changedRows;  // int vector: the base row of each changed row
    Sequence* slots;        // int vector: the value slot of each changed row
    View* values;           // B's rows (with new values) at changedRows
    View* items;            // width(B) int columns: 1 where a row has a new value
    View* inserted;         // the rows of all insert segments, in order
    Sequence* insertedPos;  // rows(M) bits: rows that come from insert segments
};

// The changes of a mutable view m (IsMutableView(m)).
Changes ComputeChanges(View* m);

// The top-level TOC of m's modification set (a TocEmitter for SerializeWith
// with the modification flag).
void EmitModsToc(Writer& w, View* m);

// Decodes a modification-set TOC at the cursor against `base`.
View* DecodeModSetToc(Sequence* mapped, Cursor& cur, View* base);
// Locates the modification set in the region and applies it to `base`;
// null when the region holds none or it does not fit the base.
View* OpenModSet(Sequence* mapped, View* base);

}  // namespace tavrel
