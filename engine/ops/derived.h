// Derived views: views whose columns read, on demand, from the columns of
// other views.  Building one costs one small Sequence and one View; every
// getter of a derived kind checks the row it forwards against the source
// column's current count, so a derived view stays safe when its source is
// a mutable view whose row count changes in place.
#pragma once

#include <cstring>

#include "engine/core/getters.h"
#include "engine/core/meta.h"
#include "engine/core/sequence.h"

namespace tavrel {

extern const Dispatch StepKind;     // "step"
extern const Dispatch ConcatKind;   // "concat"
extern const Dispatch RemapKind;    // "remap"
extern const Dispatch BlockedKind;  // "blocked"

// A view of the given structure whose column i is {seq, i}; a zero-width
// structure gets {seq, 0} in its hidden slot, so the view reports
// seq->count rows.
View* NewDerivedView(View* meta, Sequence* seq);

// Row r reads source row start + (r / rate) * step, wrapped cyclically into
// the source's rows; count * rate rows.  A source without rows is returned
// itself.  Null for a negative count or rate, or a row count beyond int.
View* StepView(View* v, int count, int start, int rate, int step);
// The first / last n rows (v itself when n >= its row count); null for n < 0.
View* FirstRows(View* v, int n);
View* LastRows(View* v, int n);

// The rows of a, then those of b.  Null when either is missing or their
// structures are not compatible; an empty side returns the other view.
View* ConcatView(View* a, View* b);

// Row r reads source row map[offset + r]; a negative entry -k refers back
// to the entry k positions earlier.  count < 0 means the map's length.
// Bad entries fail when read ("row index out of range").  Null when the map
// has no Sequence.
View* RemapView(View* v, Column map, int offset, int count);

// RemapView(v, {map, -1}, 0, -1) for a map computed over all of v (sort,
// unique and the like).  When v itself reads through such a map, the two
// maps are composed into one over v's source: a chain of sorts stays one
// level deep instead of growing a level, and a read through it, per call.
View* RemapComposed(View* v, Sequence* map);

// The columns of a beside those of b, truncated to the shorter row count.
View* PairViews(View* a, View* b);

// The columns of v listed by the int column cols (repeats allowed).  Null
// when an entry is not a column of v.
View* ColMapView(View* v, Column cols);
// The columns of v that `cols` does not list (numbers out of range ignored).
View* ColOmitView(View* v, Column cols);

// The rows of the subviews of a one-column view of subviews, the last
// subview's rows interleaved as separators.  Null unless v has width 1.
View* BlockedView(View* v);

// Entry idx of a row map; false when idx lies outside the map or the entry
// is not an integer.  Native int vectors (and mapped 32-bit columns, which
// share their getter) are read straight from storage.
inline bool MapEntry(Sequence* map, int pos, int64_t idx, int32_t* out) {
    if (idx < 0 || idx >= map->count) return false;
    if (map->getter == FixedKinds[Get_i32].getter) {
        std::memcpy(out, Rep<FixedData>(map)->bytes + idx * int64_t(sizeof *out), sizeof *out);
        return true;
    }
    Item it;
    it.col = {map, pos};
    switch (map->getter(int(idx), &it)) {
    case ItemType::Int:
        *out = it.i;
        return true;
    case ItemType::Wide:
        if (it.w < INT32_MIN || it.w > INT32_MAX) return false;
        *out = int32_t(it.w);
        return true;
    default:
        return false;
    }
}

// Visits rows first, first + dir, ... (count rows, dir 1 or -1) of column c
// in that order as runs of the columns beneath concat views and of
// contiguous step views (first/last/reverse/take): run(ctx, col, first,
// count, dir) stands for those rows of col, a column of another kind whose
// getter then reads them.  The walk keeps its own list of pending runs, so
// a chain of any depth costs one step per level rather than one per level
// and row, and never recurses.  Rows outside a column come through as a
// run of it, for its getter to report as it would.
using RowRunVisitor = void (*)(void* ctx, Column col, int first, int count, int dir);
void VisitRowRuns(Column c, int first, int count, int dir, RowRunVisitor run, void* ctx);

// Rows first, first + dir, ... (count rows, dir 1 or -1) of a remap or
// step column c followed through every remap and step level beneath it:
// writes to rows[] the rows they read in the first column below that is
// neither, and that column to *below.  False when c is neither or some
// row's read would fail (its getter then reports it).  A bulk reader
// gathers from below instead of one chain of getter calls per row.
bool ResolveRows(Column c, int first, int count, int dir, Column* below, int32_t* rows);
// True when c is a remap or step column whose every remap level reads a
// fixed int vector: resolving its rows then touches plain engine memory
// only, so worker threads may do it.
bool PlainRowChain(Column c);

}  // namespace tavrel
