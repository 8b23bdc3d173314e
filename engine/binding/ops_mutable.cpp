// The ops that edit views (replace, insert, delete, append, set, rename,
// mutinfo, resizecol): script values converted into cells and names, and
// the messages of edits that are refused, around engine/ops/mutable.
#include <string>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"
#include "engine/ops/modsets.h"
#include "engine/ops/mutable.h"

namespace tavrel {

namespace {

ItemType SpliceOp(Item* a, View* v, int start, int count, View* w) {
    switch (SpliceRows(&v, start, count, w)) {
    case SpliceStatus::Ok: a->v = v; return ItemType::View;
    case SpliceStatus::BadRange: return ItemError(a, ErrRowRange);
    case SpliceStatus::Incompatible: a->v = nullptr; return ItemType::View;
    case SpliceStatus::Cycle: return FailWith("cannot insert a view into itself");
    }
    return ItemType::Nil;
}

constexpr const char* CellCycleMessage = "cannot set a cell to a view that refers to the view itself";

// A set value converted for its column, held until the cells are set.
struct PendingCell {
    int col;
    Item value;
    std::string bytes;  // copy of a string or byte-string value
};

bool ConvertCell(Tcl_Interp* interp, View* v, int col, Tcl_Obj* obj, PendingCell& cell) {
    cell.col = col;
    switch (ViewType(v, col)) {
    case ItemType::Int: return ObjAsInt32(interp, obj, MetaName(ViewMeta(v), col), &cell.value.i);
    case ItemType::Wide: {
        Tcl_WideInt w;
        if (Tcl_GetWideIntFromObj(interp, obj, &w) != TCL_OK) return false;
        cell.value.w = w;
        return true;
    }
    case ItemType::Float:
    case ItemType::Double: {
        double d;
        if (Tcl_GetDoubleFromObj(interp, obj, &d) != TCL_OK) return false;
        if (ViewType(v, col) == ItemType::Float) cell.value.f = float(d);
        else cell.value.d = d;
        return true;
    }
    case ItemType::String:
        cell.bytes = Tcl_GetString(obj);
        return true;
    case ItemType::Bytes: {
        int len;
        const unsigned char* p = Tcl_GetByteArrayFromObj(obj, &len);
        cell.bytes.assign(reinterpret_cast<const char*>(p), size_t(len));
        return true;
    }
    case ItemType::View: {
        View* sub = ObjAsView(obj);
        if (!sub) return false;
        if (CellWouldCycle(v, sub)) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(CellCycleMessage, -1));
            return false;
        }
        // A subview column declared with a structure holds only views of
        // that structure: readers and the serializer rely on it.
        View* declared = MetaSubview(ViewMeta(v), col);
        if (declared && ViewSize(declared) > 0 && !MetasCompatible(declared, ViewMeta(sub))) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("invalid view", -1));
            return false;
        }
        cell.value.v = static_cast<View*>(PoolKeep(sub));
        return true;
    }
    default: {
        std::string msg = "cannot set a cell of type ";
        msg += LetterFromType(ViewType(v, col)) ? LetterFromType(ViewType(v, col)) : '?';
        Tcl_SetObjResult(interp, Tcl_NewStringObj(msg.c_str(), -1));
        return false;
    }
    }
}

// Leaves "<op>: invalid column name "<word>"" unless ColumnIndex left a message.
ItemType BadColumn(Tcl_Interp* interp, const char* op, Tcl_Obj* word) {
    if (*Tcl_GetStringResult(interp) == '\0') {
        Tcl_AppendResult(interp, op, ": invalid column name \"", Tcl_GetString(word), "\"", nullptr);
    }
    return ItemType::Nil;
}

}  // namespace

ItemType OpReplace(Item* a) { return SpliceOp(a, a[0].v, a[1].i, a[2].i, a[3].v); }
ItemType OpInsert(Item* a) { return SpliceOp(a, a[0].v, a[1].i, 0, a[2].v); }
ItemType OpDelete(Item* a) { return SpliceOp(a, a[0].v, a[1].i, a[2].i, nullptr); }
ItemType OpAppend(Item* a) { return SpliceOp(a, a[0].v, ViewSize(a[0].v), 0, a[1].v); }

ItemType OpSet(Item* a) {
    Tcl_Interp* interp = CurrentInterp();
    View* v = ObjAsView(a[0].o);
    if (!v) return ItemType::Nil;
    PoolKeep(v);  // value conversions below may evaluate scripts
    int row = a[1].i;
    ArgList rest = a[2].x;
    if (row < 0) row += ViewSize(v);
    if (rest.objc % 2 != 0) return ItemError(a, ErrArgCount);
    if (rest.objc == 0) {
        a->v = v;
        return ItemType::View;
    }
    if (row < 0 || row >= ViewSize(v)) return ItemError(a, ErrRowRange);
    // Convert every pair first, so that a bad pair changes nothing.
    std::vector<PendingCell> cells(size_t(rest.objc / 2));
    for (int i = 0; i < rest.objc; i += 2) {
        int col = ColumnIndex(ViewMeta(v), rest.objv[i]);
        if (col < 0) return BadColumn(interp, "set", rest.objv[i]);
        if (!ConvertCell(interp, v, col, rest.objv[i + 1], cells[size_t(i / 2)])) return ItemType::Nil;
    }
    View* given = v;
    for (PendingCell& cell : cells) {
        ItemType t = ViewType(v, cell.col);
        if (t == ItemType::String) cell.value.s = cell.bytes.c_str();
        if (t == ItemType::Bytes) {
            cell.value.b = ByteRef{reinterpret_cast<const uint8_t*>(cell.bytes.data()),
                                   int32_t(cell.bytes.size())};
        }
        // Cycles were refused above: what remains is a source that lost
        // the row since the view was made.
        View* next = SetCell(v, row, cell.col, &cell.value);
        if (!next) return ItemError(a, ErrRowRange);
        v = next;
    }
    // Changed in place: the given value still stands for the view.  A value
    // without a string form holds nothing a new one would not, so it is
    // returned itself rather than rebuilt.
    if (v == given && a[0].o->typePtr == &ViewObjType && a[0].o->bytes == nullptr) return ItemType::Object;
    a->v = v;
    return ItemType::View;
}

ItemType OpRename(Item* a) {
    Tcl_Interp* interp = CurrentInterp();
    View* v = a[0].v;
    int n;
    Tcl_Obj** words;
    if (Tcl_ListObjGetElements(interp, a[1].o, &n, &words) != TCL_OK) return ItemType::Nil;
    if (n % 2 != 0) return ItemError(a, ErrRenameOdd);
    View* meta = ViewMeta(v);
    std::vector<int> cols;
    for (int i = 0; i < n; i += 2) {
        int col = ColumnIndex(meta, words[i]);
        if (col < 0) return BadColumn(interp, "rename", words[i]);
        cols.push_back(col);
    }
    View* renamed = meta;
    for (int i = 0; i < n; i += 2) {
        Item name;
        name.s = Tcl_GetString(words[i + 1]);
        renamed = SetCell(renamed, cols[size_t(i / 2)], 0, &name);
    }
    View* out = NewView(renamed);
    int width = ViewWidth(v);
    for (int i = 0; i < (width > 0 ? width : 1); ++i) SetViewColumn(out, i, ViewCol(v, i));
    a->v = out;
    return ItemType::View;
}

ItemType OpMutinfo(Item* a) {
    View* v = a[0].v;
    if (!IsMutableView(v)) {
        Tcl_ResetResult(CurrentInterp());  // documented: an empty message
        return ItemType::Nil;
    }
    Changes c = ComputeChanges(v);
    Tcl_Obj* parts[7] = {
        NewViewObj(c.inserted), NewViewObj(c.values), NewViewObj(c.items),
        NewColumnObj(c.deleted, -1), NewColumnObj(c.changed, -1),
        NewColumnObj(c.insertedPos, -1), NewColumnObj(c.slots, -1),
    };
    a->o = Tcl_NewListObj(7, parts);
    return ItemType::Object;
}

ItemType OpResizecol(Item* a) {
    int error = 0;
    Column out = ResizeIntVector(a[0].col, a[1].i, a[2].i, &error);
    if (!out.seq) return ItemError(a, error);
    a->col = out;
    return ItemType::Column;
}

}  // namespace tavrel
