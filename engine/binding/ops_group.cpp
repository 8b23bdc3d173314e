// The ops that group and join (counts, countscol, grouped, group, ungroup,
// join, ijoin) around engine/ops/group.
#include <string>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"
#include "engine/ops/group.h"
#include "engine/ops/hash.h"
#include "engine/ops/mutable.h"

namespace tavrel {

namespace {

// Adapts the grouping and joining routines to ops: arguments arrive in the item array, the answer
// overwrites its first item, and the returned type tells which field was filled. Both counting ops
// share one path, which asks for ready-made group counts first and otherwise collects the cells as
// views and wraps those. Grouping and joining hand on the view they get, while the ops with
// preconditions turn a null view into a message and return Nil.
ItemType CountsOf(Item* a, Column col, const char* op) {
    if (Sequence* counts = GroupedCounts(col)) {
        a->col = Column{counts, -1};
        return ItemType::Column;
    }
    int n = col.seq ? col.seq->count : 0;
    Sequence* views = NewPtrSequence(ItemType::View, nullptr, n);
    for (int r = 0; r < n; ++r) {
        Item item;
        View* v = nullptr;
        switch (GetItem(r, col, &item)) {
        case ItemType::View: v = item.v; break;
        case ItemType::Object:
            v = ObjAsView(item.o);
            if (!v) return ItemType::Nil;
            break;
        case ItemType::Error: return ItemError(a, item.e);
        // Cell types are checked as they are read, so an int column of three rows fails at row 0,
        // while one without rows skips the loop and gives an empty result.
        default: {
            std::string msg = std::string(op) + ": not a column of views";
            return FailWith(msg.c_str());
        }
        }
        // The sequence takes its own reference, because the item read from the cell is reused for
        // the next row.
        PtrItems(views)[r] = Retain(v);
    }
    a->col = Column{AsRowCounts(views), -1};
    return ItemType::Column;
}

ItemType ResultView(Item* a, View* v) {
    a->v = v;
    return ItemType::View;
}

}  // namespace

ItemType OpCountscol(Item* a) { return CountsOf(a, a[0].col, "countscol"); }
ItemType OpCounts(Item* a) { return CountsOf(a, ViewCol(a[0].v, a[1].i), "counts"); }

ItemType OpGrouped(Item* a) {
    View* v = GroupedView(a[0].v, a[1].col, a[2].col, a[3].s);
    if (!v) return FailWith("grouped: ends do not fit the rows list");
    return ResultView(a, v);
}

ItemType OpGroup(Item* a) { return ResultView(a, GroupByColumns(a[0].v, a[1].col, a[2].s)); }

ItemType OpUngroup(Item* a) {
    View* v = a[0].v;
    int n = a[1].i;
    if (ViewType(v, n) != ItemType::View) return FailWith("ungroup: not a subview column");
    int error;
    View* out = UngroupView(v, n, &error);
    if (!out) {
        // A null view has two causes: zero or above is an item error code, a negative value means
        // a subview's structure did not match.
        if (error >= 0) return ItemError(a, error);
        return FailWith("ungroup: a subview does not have the declared structure");
    }
    return ResultView(a, out);
}

ItemType OpJoin(Item* a) {
    View* j = JoinViews(a[0].v, a[1].v, a[2].s);
    return ResultView(a, j);
}

ItemType OpIjoin(Item* a) {
    View* out = InnerJoinViews(a[0].v, a[1].v);
    return ResultView(a, out);
}

}  // namespace tavrel
