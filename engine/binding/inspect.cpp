// Small ops that expose columns, variables and script objects: getcol,
// viewascol, colconv, viewconv, ref, to, refs, type, deps and debug.
#include <utility>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

namespace tavrel {

ItemType OpGetcol(Item* a) {
    View* v = a[0].v;
    int col = a[1].i;
    if (col < 0 || col >= ViewWidth(v)) return ItemError(a, ErrColumnRange);
    a[0].col = ViewCol(v, col);
    return ItemType::Column;
}

// The view itself read as a column: item i is the view's column i.
ItemType OpViewascol(Item* a) {
    a[0].col = {a[0].v, -1};
    return ItemType::Column;
}

ItemType OpColconv(Item*) { return ItemType::Column; }

ItemType OpViewconv(Item*) { return ItemType::View; }

ItemType OpRef(Item* a) {
    Tcl_Obj* value =
        Tcl_ObjGetVar2(CurrentInterp(), a[0].o, nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!value) return ItemType::Nil;
    a[0].o = value;
    return ItemType::Object;
}

ItemType OpTo(Item* a) {
    Tcl_Obj* value = Tcl_ObjSetVar2(CurrentInterp(), a[1].o, nullptr, a[0].o, TCL_LEAVE_ERR_MSG);
    if (!value) return ItemType::Nil;
    a[0].o = value;
    return ItemType::Object;
}

ItemType OpRefs(Item* a) {
    a[0].i = a[0].o->refCount;
    return ItemType::Int;
}

ItemType OpType(Item* a) {
    const Tcl_ObjType* type = a[0].o->typePtr;
    a[0].s = type ? type->name : "";
    return ItemType::String;
}

ItemType InvalidView(const char* op) {
    Tcl_Interp* interp = CurrentInterp();
    if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0)
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s: invalid view", op));
    return ItemType::Nil;
}

namespace {

// deps describes an origin word without changing its internal form: a view
// value by its kind, structure and rows; a column value by its first item;
// anything else by its first list element.
ObjRef DescribeWord(Tcl_Obj* word) {
    if (IsViewObj(word)) {
        View* v = ObjAsView(word);
        Sequence* rows = ViewCol(v, 0).seq;
        Tcl_Obj* d[3] = {Tcl_NewStringObj(rows ? rows->dispatch->name : "", -1),
                         NewMetaList(ViewMeta(v)), Tcl_NewIntObj(ViewSize(v))};
        return ObjRef(Tcl_NewListObj(3, d));
    }
    if (word->typePtr == &ColumnObjType) {
        Column c = ObjAsColumn(word);
        Item item;
        if (!c.seq || c.seq->count <= 0) return ObjRef(Tcl_NewObj());
        ItemType t = GetItem(0, c, &item);
        ObjRef first = t == ItemType::Nil || t == ItemType::Error ? ObjRef() : ItemObj(t, &item);
        if (!first) Tcl_ResetResult(CurrentInterp());
        return first ? std::move(first) : ObjRef(Tcl_NewStringObj("?", 1));
    }
    Tcl_Obj* first;
    if (Tcl_ListObjIndex(nullptr, word, 0, &first) != TCL_OK) return ObjRef(Tcl_NewStringObj("?", 1));
    return ObjRef(first ? first : Tcl_NewObj());
}

}  // namespace

// deps value: "-" followed by a description of each word of the view
// value's origin.
ItemType OpDeps(Item* a) {
    Tcl_Obj* obj = a[0].o;
    if (!ObjAsView(obj)) return InvalidView("deps");
    if (!IsViewObj(obj)) return FailWith("deps: not a view value");
    Sequence* origin = ViewObjOrigin(obj);
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("-", 1));
    Tcl_Obj** words = OriginWords(origin);
    for (int i = 0; i < origin->count; ++i)
        Tcl_ListObjAppendElement(nullptr, list, DescribeWord(words[i]).get());
    a[0].o = list;
    return ItemType::Object;
}

ItemType OpDebug(Item* a) {
    EngineThreadState* ts = ThreadState();
    ts->debugFlags ^= uint32_t(a[0].i);
    a[0].i = int32_t(ts->debugFlags);
    return ItemType::Int;
}

}  // namespace tavrel
