// The ops that compare, sort and aggregate (compare, compat, rowcmp, roweq,
// sortmap, sort, max, min, sum) around engine/ops/sort.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/ops/derived.h"
#include "engine/ops/sort.h"

namespace tavrel {

namespace {

inline ItemType IntResult(Item* a, int value) {
    a[0].i = value;
    return ItemType::Int;
}

}  // namespace

ItemType OpCompare(Item* a) { return IntResult(a, CompareViews(a[0].v, a[1].v)); }

ItemType OpCompat(Item* a) {
    a[0].i = MetasCompatible(ViewMeta(a[0].v), ViewMeta(a[1].v)) ? 1 : 0;
    return ItemType::Int;
}

namespace {

// rowcmp/roweq read the second view at the first view's positions and with
// its types: both views must have the same structure and the rows must
// exist, so that no read leaves either view.
ItemType CheckRowPair(Item* a, const char* op) {
    View *va = a[0].v, *vb = a[2].v;
    if (!MetasCompatible(ViewMeta(va), ViewMeta(vb))) {
        Tcl_Interp* interp = CurrentInterp();
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, op, ": views differ in structure", nullptr);
        return ItemType::Nil;
    }
    if (a[1].i < 0 || a[1].i >= ViewSize(va) || a[3].i < 0 || a[3].i >= ViewSize(vb))
        return ItemError(a, ErrRowRange);
    return ItemType::Int;
}

}  // namespace

ItemType OpRowcmp(Item* a) {
    ItemType ok = CheckRowPair(a, "rowcmp");
    if (ok != ItemType::Int) return ok;
    return IntResult(a, CompareRows(a[0].v, a[1].i, a[2].v, a[3].i));
}

ItemType OpRoweq(Item* a) {
    ItemType ok = CheckRowPair(a, "roweq");
    if (ok != ItemType::Int) return ok;
    return IntResult(a, RowsEqual(a[0].v, a[1].i, a[2].v, a[3].i) ? 1 : 0);
}

ItemType OpSortmap(Item* a) {
    a[0].col = SortMap(a[0].v);
    return ItemType::Column;
}

ItemType OpSort(Item* a) {
    View* v = a[0].v;
    a[0].v = RemapComposed(v, SortMap(v).seq);
    return ItemType::View;
}

ItemType OpMax(Item* a) { return ColumnExtreme(a[0].v, a[1].i, 1, &a[0]); }
ItemType OpMin(Item* a) { return ColumnExtreme(a[0].v, a[1].i, -1, &a[0]); }

ItemType OpSum(Item* a) {
    ItemType t = ColumnSum(a[0].v, a[1].i, &a[0]);
    if (t == ItemType::Nil) Tcl_ResetResult(CurrentInterp());  // documented: an empty message for other types
    return t;
}

}  // namespace tavrel
