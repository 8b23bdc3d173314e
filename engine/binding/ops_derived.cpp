// The ops that make derived views (step, slice, spread, repeat, reverse,
// take, first, last, concat, pair, product, remap, remapsub, colmap,
// colomit, onecol, namecol, tag, blocked, coerce, clone, countview, iota,
// data): argument checks and their messages around engine/ops/derived.
#include <climits>
#include <cstring>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"

namespace tavrel {

namespace {

ItemType OpFail(const char* op, const char* what) {
    Tcl_SetObjResult(CurrentInterp(), Tcl_ObjPrintf("%s: %s", op, what));
    return ItemType::Nil;
}

ItemType ViewResult(Item* a, View* v) {
    a[0].v = v;
    return ItemType::View;
}

// The arithmetic row maps share their argument checks: counts and rates
// are never negative, and the resulting row count must fit an int.
ItemType StepResult(Item* a, const char* op, int64_t count, int64_t start, int64_t rate,
                    int64_t step) {
    if (count < 0 || rate < 0) return OpFail(op, "negative count");
    if (count > INT_MAX || count * rate > INT_MAX) return OpFail(op, "too many rows");
    return ViewResult(a, StepView(a[0].v, int(count), int(start), int(rate), int(step)));
}

View* OneColumn(View* v, int col) {
    View* r = NewView(StepView(ViewMeta(v), 1, col, 1, 1));
    SetViewColumn(r, 0, ViewCol(v, col));
    return r;
}

}  // namespace

ItemType OpStep(Item* a) { return StepResult(a, "step", a[1].i, a[2].i, a[3].i, a[4].i); }

ItemType OpSlice(Item* a) { return StepResult(a, "slice", a[3].i, a[1].i, 1, a[2].i); }

ItemType OpSpread(Item* a) { return StepResult(a, "spread", Rows(a[0].v), 0, a[1].i, 1); }

ItemType OpRepeat(Item* a) {
    if (a[1].i < 0) return OpFail("repeat", "negative count");
    return StepResult(a, "repeat", int64_t(Rows(a[0].v)) * a[1].i, 0, 1, 1);
}

ItemType OpReverse(Item* a) { return StepResult(a, "reverse", Rows(a[0].v), -1, 1, -1); }

// take n: the first n rows; a negative n the last |n| rows backwards; both
// wrap cyclically when n exceeds the rows.
ItemType OpTake(Item* a) {
    int64_t n = a[1].i;
    if (n >= 0) return StepResult(a, "take", n, 0, 1, 1);
    return StepResult(a, "take", -n, -1, 1, -1);
}

ItemType OpFirst(Item* a) {
    if (a[1].i < 0) return OpFail("first", "negative count");
    return ViewResult(a, FirstRows(a[0].v, a[1].i));
}

ItemType OpLast(Item* a) {
    if (a[1].i < 0) return OpFail("last", "negative count");
    return ViewResult(a, LastRows(a[0].v, a[1].i));
}

ItemType OpConcat(Item* a) {
    View* x = a[0].v;
    View* y = a[1].v;
    if (int64_t(Rows(x)) + Rows(y) > INT_MAX) return OpFail("concat", "too many rows");
    return ViewResult(a, ConcatView(x, y));
}

ItemType OpPair(Item* a) { return ViewResult(a, PairViews(a[0].v, a[1].v)); }

// Row r pairs row r / rows(b) of a with row r % rows(b) of b.
ItemType OpProduct(Item* a) {
    View* x = a[0].v;
    View* y = a[1].v;
    int64_t nx = Rows(x), ny = Rows(y);
    if (nx * ny > INT_MAX) return OpFail("product", "too many rows");
    return ViewResult(a, PairViews(StepView(x, int(nx), 0, int(ny), 1),
                                   StepView(y, int(nx * ny), 0, 1, 1)));
}

ItemType OpRemap(Item* a) { return ViewResult(a, RemapView(a[0].v, a[1].col, 0, -1)); }

// remapsub view map offset count: rows offset .. offset + count - 1 of the
// map (a negative count means the map's length); the range must lie within
// the map.
ItemType OpRemapsub(Item* a) {
    Column map = a[1].col;
    int64_t offset = a[2].i, count = a[3].i;
    int64_t length = map.seq ? map.seq->count : 0;
    if (count < 0) count = length;
    if (offset < 0 || offset + count > length) return OpFail("remapsub", "range outside the row map");
    return ViewResult(a, RemapView(a[0].v, map, int(offset), int(count)));
}

ItemType OpColmap(Item* a) { return ViewResult(a, ColMapView(a[0].v, a[1].col)); }

ItemType OpColomit(Item* a) { return ViewResult(a, ColOmitView(a[0].v, a[1].col)); }

ItemType OpOnecol(Item* a) {
    View* v = a[0].v;
    int col = a[1].i;
    if (col < 0 || col >= ViewWidth(v)) return ItemError(a, ErrColumnRange);
    return ViewResult(a, OneColumn(v, col));
}

ItemType OpNamecol(Item* a) { return ViewResult(a, OneColumn(ViewMeta(a[0].v), 0)); }

ItemType OpTag(Item* a) {
    View* v = a[0].v;
    View* t = NewView(ColumnMeta(a[1].s));
    SetViewColumn(t, 0, NewIota(Rows(v)));
    return ViewResult(a, PairViews(v, t));
}

ItemType OpBlocked(Item* a) { return ViewResult(a, BlockedView(a[0].v)); }

ItemType OpCoerce(Item* a) {
    const char* letter = a[1].s;
    Column c = ListAsColumn(TypeFromLetter(uint8_t(letter[0])), a[0].o);
    if (!c.seq) {
        Tcl_Interp* interp = CurrentInterp();
        if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0)
            return OpFail("coerce", "cannot convert the list to that type");
        return ItemType::Nil;
    }
    a[0].col = c;
    return ItemType::Column;
}

ItemType OpClone(Item* a) { return ViewResult(a, NewView(ViewMeta(a[0].v))); }

ItemType OpCountview(Item* a) {
    if (a[0].i < 0) return OpFail("countview", "negative count");
    return ViewResult(a, NewCountView(a[0].i));
}

ItemType OpIota(Item* a) {
    if (a[0].i < 0) return OpFail("iota", "negative count");
    a[0].col = NewIota(a[0].i);
    return ItemType::Column;
}

// data meta list ...: one list per column of the structure, all of one
// length (checked here, so that no column is shorter than the view).
ItemType OpData(Item* a) {
    View* meta = a[0].v;
    ArgList lists = a[1].x;
    int width = ViewSize(meta);
    if (lists.objc != width) return ItemError(a, ErrArgCount);
    View* v = NewView(meta);
    for (int c = 0; c < width; ++c) {
        Column col = ListAsColumn(ViewType(v, c), lists.objv[c], MetaName(meta, c));
        if (!col.seq) return ItemType::Nil;
        if (c > 0 && col.seq->count != ViewSize(v))
            return FailWith("data: columns differ in length");
        SetViewColumn(v, c, col);
    }
    return ViewResult(a, v);
}

}  // namespace tavrel
