// Mutable views: row splicing through a segment table ("mutable") and cell
// overrides per source view ("settable"), the slot map behind them, and the
// int-vector editor of resizecol.
//
// A view is mutable when the Sequence in its Column slot 0 is of kind
// "mutable".  All its Columns share that Sequence, so every view value that
// shares it sees each change made in place.  Changes attach to source rows:
// a changed cell moves with its row when rows are inserted or deleted before
// it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/sequence.h"

namespace tavrel {

// One run of rows of a mutable view: rows start .. (next start - 1) show
// source rows offset onward.  source is the inserted view the rows come from
// (retained), or null for the mutable Sequence's layered base view.
// The last Segment is a sentinel whose start is the row count.
struct Segment {
    int32_t start;
    int32_t offset;
    View* source;
};

// A new int vector holding the values.
inline Sequence* IntVectorOf(const std::vector<int32_t>& values) {
    int32_t* out;
    Sequence* vec = NewIntVector(int(values.size()), &out);
    if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(int32_t));
    return vec;
}

// Reads column pos of view v at row r on behalf of a derived getter (the
// item then holds v's Column): "column index out of range" or "row index
// out of range" when either is outside v as it is now.
inline ItemType ForwardRow(View* v, int pos, int r, Item* item) {
    int width = ViewWidth(v);
    if (pos < 0 || pos >= (width > 0 ? width : 1)) return ItemError(item, ErrColumnRange);
    Column c = ViewCol(v, pos);
    if (!c.seq || r < 0 || r >= c.seq->count) return ItemError(item, ErrRowRange);
    item->col = c;
    return c.seq->getter(r, item);
}

extern const Dispatch MutableKind;       // "mutable"
extern const Dispatch SegmentTableKind;  // "segments"
extern const Dispatch SettableKind;      // "settable"
extern const Dispatch SlotMapKind;       // "hashmap"

// "mutable": the rows are the runs of the segment table; a segment without
// a source shows rows of `layered`.
struct ZB_SLOTS MutableRep {
    View* layered;    // the base view, or a view over its settable layer (held)
    Sequence* table;  // the segment table (held)
    static bool Holds(const Dispatch* d) { return d == &MutableKind; }
};

// "segments": count Segments (sentinel included) in the extra area.
struct ZB_SLOTS SegmentTableRep {
    Segment* segments;  // the extra area
    intptr_t bytes;     // its size: the capacity in bytes
    static bool Holds(const Dispatch* d) { return d == &SegmentTableKind; }
};

inline bool IsMutableSeq(Sequence* s) { return s && s->dispatch == &MutableKind; }
inline bool IsMutableView(View* v) { return v && IsMutableSeq(ViewCol(v, 0).seq); }

inline Sequence* SegmentTable(Sequence* m) { return Rep<MutableRep>(m)->table; }
inline Segment* Segments(Sequence* table) { return Rep<SegmentTableRep>(table)->segments; }

// The base view a mutable Sequence was made from, without its cell
// overrides (its layered base may be a view over a settable layer of it).
View* MutableBase(Sequence* m);
// The settable Sequence behind a view made by SetCell for the mutable
// Sequence m, or null when v carries no overrides of m.
Sequence* OwnSettable(Sequence* m, View* v);

// A new mutable view over v: one segment covering all of v.
View* MakeMutable(View* v);
// A new mutable view over an empty view of the given structure whose rows
// are the given runs of source rows, in order: segs[i].start is ignored and
// recomputed, segs[i].offset is the first source row, lengths[i] its length
// (> 0), segs[i].source a view of that structure.
View* MutableFromRuns(View* meta, const Segment* segs, const int32_t* lengths, int n);
// The segment showing row r (0 <= r <= count; r == count is the sentinel)
// and, through *sourceRow, the source row it shows.  -1 when r is outside.
int FindSegment(Sequence* m, int r, int* sourceRow);

// Why a splice was refused.
enum class SpliceStatus { Ok, BadRange, Incompatible, Cycle };
// Replaces rows a .. a + b - 1 of v by all rows of w (null: no rows).  On
// success *v is the mutable view holding the result: v itself when it was
// already mutable (changed in place), otherwise a new one.
SpliceStatus SpliceRows(View** v, int a, int b, View* w);
// The same with null for every refusal.
View* ReplaceRows(View* v, int a, int b, View* w);

// Sets cell (r, col) to *value, read as the column's ItemType; strings and
// byte strings are copied, views retained.  Returns the mutable view (v or
// a new one), or null when r or col is out of range, the column's type has
// no stored form (O, C, Nil), or a view value would refer back to v.
View* SetCell(View* v, int r, int col, const Item* value);
// Whether storing view `sub` into a cell of v would make a layer of v read
// from itself (SetCell refuses such a value).
bool CellWouldCycle(View* v, View* sub);

// "settable": cell overrides of one source view.  The extra area holds per
// column a values vector, then per column a bit vector of the slots set.
struct ZB_SLOTS SettableRep {
    Sequence* rows;   // bit vector of the changed source rows, or null (held)
    Sequence* slots;  // slot map: source row -> value slot (held)
    View* source;     // held
    Sequence* owner;  // the mutable Sequence the layer was made for (not held,
                      // only compared: a view over another mutable view's
                      // layer is a plain source and gets a layer of its own)
    static bool Holds(const Dispatch* d) { return d == &SettableKind; }
};

inline Sequence* SettableRows(Sequence* st) { return Rep<SettableRep>(st)->rows; }
inline Sequence* SettableSlots(Sequence* st) { return Rep<SettableRep>(st)->slots; }
inline View* SettableSource(Sequence* st) { return Rep<SettableRep>(st)->source; }
inline Sequence** SettableValues(Sequence* st) { return reinterpret_cast<Sequence**>(st->extra()); }
inline Sequence** SettableSlotBits(Sequence* st) {
    return SettableValues(st) + ViewWidth(SettableSource(st));
}

// Slot map (kind "hashmap"): source row -> value slot.  The keys and values
// stay two parallel arrays in insertion order (the modification-set writer
// walks them as they are); lookups go through an open-addressing index
// beside them whose power-of-two size follows from the capacity.
struct ZB_SLOTS SlotMapRep {
    int32_t* keys;      // capacity keys then capacity values (freed with it)
    intptr_t capacity;
    void* index;        // the lookup index (freed with it)
    void* keyOrder;     // the entries ordered by key, made for readers that
                        // walk the rows in order and dropped by any change
                        // (freed with it), or null
    static bool Holds(const Dispatch* d) { return d == &SlotMapKind; }
};

struct ChangedCell {
    int32_t row;   // source row (key)
    int32_t slot;  // its value slot
};
Sequence* NewSlotMap();
void SlotMapPut(Sequence* map, int key, int value);
int SlotMapGet(Sequence* map, int key, int dflt);
inline int32_t* SlotMapKeys(Sequence* map) { return Rep<SlotMapRep>(map)->keys; }
inline int32_t* SlotMapValues(Sequence* map) { return SlotMapKeys(map) + Rep<SlotMapRep>(map)->capacity; }
// The map's count of entries ordered by key, kept with the map until it next
// changes; null when there is no memory for it.
const ChangedCell* SlotMapInKeyOrder(Sequence* map);

// True when the object graph reachable from `root` (columns, meta views,
// retained data slots, pointer sequences, segment sources, override values)
// contains `target`.
bool Reaches(Sequence* root, Sequence* target);

// A copy of the Int items of col with delta zeros inserted before entry pos
// (delta > 0) or -delta entries removed from pos on (delta < 0).  {null, -1}
// with *error set to an engine error code when the range does not fit.
Column ResizeIntVector(Column col, int pos, int delta, int* error);

// Visits the rows of column pos of the mutable Sequence m in order as runs
// read from the columns beneath it: run(ctx, col, from, count) stands for
// rows from .. from + count - 1 of col.  Unchanged rows of a source come as
// long runs of its own column, so a reader can take them in bulk; a changed
// cell comes as one row of its override layer.  A run may reach past the
// end of a column that shrank later: the reader checks it like any read.
//
// A reader for which the order of rows does not matter (an integer sum)
// may pass `replaced`: replaced(ctx, below, from, count, values, cells, n)
// stands for rows from .. from + count - 1 of below in which each row
// cells[i].row (inside that range, in no particular order) reads row
// cells[i].slot of values instead.  It returns false to take those rows as runs instead (for
// example when below is not a plain vector it can read directly).
using RunVisitor = void (*)(void* ctx, Column col, int from, int count);
using ReplacedRunVisitor = bool (*)(void* ctx, Column below, int from, int count, Column values,
                                    const ChangedCell* cells, int n);
void VisitMutableRuns(Sequence* m, int pos, RunVisitor run, void* ctx, ReplacedRunVisitor replaced = nullptr);

}  // namespace tavrel
