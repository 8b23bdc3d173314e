// Row access: get (paths of rows, columns and subviews), def, and row
// listings.
#include "engine/binding/rowaccess.h"

#include <cstring>
#include <string>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"

namespace tavrel {

Tcl_Obj* NewRowValues(View* v, int first, int n, bool withNames) {
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    int width = ViewWidth(v);
    View* meta = ViewMeta(v);
    for (int r = first; r < first + n; ++r) {
        for (int c = 0; c < width; ++c) {
            if (withNames) Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(MetaName(meta, c), -1));
            Item item;
            ItemType t = GetViewItem(v, r, c, &item);
            ObjRef cell = t == ItemType::Nil ? ObjRef() : ItemObj(t, &item);
            if (!cell) {
                if (t == ItemType::Nil) FailWith("cell has no value");
                Tcl_DecrRefCount(list);
                return nullptr;
            }
            Tcl_ListObjAppendElement(nullptr, list, cell.get());
        }
    }
    return list;
}

static ItemType ObjectResult(Item* a, Tcl_Obj* obj) {
    if (!obj) return ItemType::Nil;
    a[0].o = obj;
    return ItemType::Object;
}

ItemType OpGet(Item* a) {
    Tcl_Interp* interp = CurrentInterp();
    View* v = a[0].v;
    Tcl_Obj* const* words = a[1].x.objv;
    int nwords = a[1].x.objc;
    if (nwords == 0) return ObjectResult(a, NewRowValues(v, 0, ViewSize(v), false));

    Item cur;
    ItemType curType = ItemType::View;
    for (int w = 0; w < nwords;) {
        int rows = ViewSize(v);
        Tcl_Obj* rowWord = words[w++];
        int row;
        bool allRows = false;
        if (Tcl_GetIntFromObj(nullptr, rowWord, &row) == TCL_OK) {
            if (row < 0) row += rows;
            if (row < 0) return ItemError(a, ErrRowRange);
        } else {
            const char* text = Tcl_GetString(rowWord);
            if (text[0] == '*') {
                allRows = true;
            } else if (text[0] == '@') {
                cur.v = ViewMeta(v);
                curType = ItemType::View;
                goto next;
            } else if (text[0] == '#') {
                cur.i = rows;
                curType = ItemType::Int;
                goto next;
            } else {
                Tcl_GetIntFromObj(interp, rowWord, &row);  // leaves Tcl's message
                return ItemType::Nil;
            }
        }
        if (w == nwords) {
            if (!allRows) {
                if (row >= rows && ViewWidth(v) > 0) return ItemError(a, ErrRowRange);
                return ObjectResult(a, NewRowValues(v, row, ViewWidth(v) > 0 ? 1 : 0, true));
            }
            Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
            for (int r = 0; r < rows; ++r) {
                Tcl_Obj* one = NewRowValues(v, r, 1, false);
                if (!one) {
                    Tcl_DecrRefCount(list);
                    return ItemType::Nil;
                }
                Tcl_ListObjAppendElement(nullptr, list, one);
            }
            return ObjectResult(a, list);
        }
        {
            Tcl_Obj* colWord = words[w++];
            const char* text = Tcl_GetString(colWord);
            int width = ViewWidth(v);
            int col = -1;
            bool rowNumber = text[0] == '#', wholeRow = text[0] == '*';
            if (!rowNumber && !wholeRow) {
                if (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) {
                    if (Tcl_GetIntFromObj(interp, colWord, &col) != TCL_OK) return ItemType::Nil;
                    if (col < 0) col += width;
                    if (col < 0 || col >= width) return ItemError(a, ErrColumnRange);
                } else {
                    col = ColumnIndex(ViewMeta(v), colWord);
                    if (col < 0) return UnknownColumn("get", colWord);
                }
            }
            if (allRows) {
                if (rowNumber) {
                    cur.col = NewIota(rows);
                    curType = ItemType::Column;
                } else if (wholeRow) {
                    Tcl_Obj* cells = NewRowValues(v, 0, rows, false);
                    if (!cells) return ItemType::Nil;
                    cur.o = cells;
                    curType = ItemType::Object;
                } else {
                    cur.col = ViewCol(v, col);
                    curType = ItemType::Column;
                }
            } else if (rowNumber) {
                cur.i = row;
                curType = ItemType::Int;
            } else if (wholeRow) {
                if (row >= rows) return ItemError(a, ErrRowRange);
                Tcl_Obj* cells = NewRowValues(v, row, 1, false);
                if (!cells) return ItemType::Nil;
                cur.o = cells;
                curType = ItemType::Object;
            } else {
                curType = GetViewItem(v, row, col, &cur);
                if (curType == ItemType::Error || curType == ItemType::Nil) {
                    a[0] = cur;
                    return curType;
                }
            }
        }
    next:
        if (w == nwords) break;
        if (curType == ItemType::View) {
            if (!cur.v) return FailWith("invalid view");
            v = cur.v;
        } else {
            ObjRef obj = ItemObj(curType, &cur);
            if (!obj) return ItemType::Nil;
            View* next = ObjAsView(obj.get());
            PoolKeep(next);  // the view lives on in the pool; the object may go
            obj.Drop();
            if (!next) return ItemType::Nil;
            v = next;
        }
    }
    a[0] = cur;
    return curType;
}

// A name item of a description is the name, ":" and a type text whose first
// letter is the type (the rest of the text is carried, as files and mdef
// carry it).  A column name written with a colon of its own mostly gives a
// type text that starts with no type letter, which fails with no word about
// which column was meant.  Returns the first such item of the top level
// (borrowed from the description), or null.
static Tcl_Obj* ColonNamedItem(Tcl_Obj* description) {
    int n;
    Tcl_Obj** elems;
    if (Tcl_ListObjGetElements(nullptr, description, &n, &elems) != TCL_OK) return nullptr;
    for (int i = 0; i < n; ++i) {
        int items;
        Tcl_Obj** parts;
        if (Tcl_ListObjGetElements(nullptr, elems[i], &items, &parts) != TCL_OK || items != 1) continue;
        int len;
        const char* text = Tcl_GetStringFromObj(parts[0], &len);
        const char* colon = static_cast<const char*>(std::memchr(text, ':', len));
        if (!colon) continue;
        int typeLen = len - static_cast<int>(colon - text) - 1;
        if (typeLen >= 1 && !std::strchr("BDFILSV", colon[1])) return parts[0];
    }
    return nullptr;
}

// The value conversion of a subview column fails with the message of the
// view it could not make; name the column, which is most often a name with
// a space that was meant as one word.
static ItemType SubviewColumnFailed(Tcl_Interp* interp, View* meta, int c) {
    std::string msg = std::string("column \"") + MetaName(meta, c) +
                      "\" holds subviews (a column name with spaces is braced twice in the description): " +
                      Tcl_GetStringResult(interp);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(msg.c_str(), -1));
    return ItemType::Nil;
}

// Each subview with rows must have the declared structure: the view would
// otherwise be read by the wrong types, and only a later emit would say so.
static bool SubviewsFit(View* v, int c, Column col) {
    View* declared = MetaSubview(ViewMeta(v), c);
    if (ViewSize(declared) == 0) return true;  // declared without structure: any fits
    for (int r = 0; r < col.seq->count; ++r) {
        Item item;
        if (GetItem(r, col, &item) != ItemType::View || !item.v) continue;
        if (ViewSize(item.v) == 0 || MetasCompatible(ViewMeta(item.v), declared)) continue;
        Tcl_SetObjResult(CurrentInterp(),
                         Tcl_ObjPrintf("def: the subview in row %d of column \"%s\" does not have "
                                       "the declared structure",
                                       r, MetaName(ViewMeta(v), c)));
        return false;
    }
    return true;
}

ItemType OpDef(Item* a) {
    Tcl_Interp* interp = CurrentInterp();
    if (Tcl_Obj* bad = ColonNamedItem(a[0].o)) {
        std::string msg = std::string("invalid view: column \"") + Tcl_GetString(bad) +
                          "\": a name cannot hold \":\", which starts its one-letter type (B D F I L S V)";
        return FailWith(msg.c_str());
    }
    View* meta = MetaFromList(a[0].o);
    if (!meta) {
        Tcl_ResetResult(interp);
        return FailWith("invalid view");
    }
    int n;
    Tcl_Obj** elems;
    if (Tcl_ListObjGetElements(interp, a[1].o, &n, &elems) != TCL_OK) return ItemType::Nil;
    int width = ViewSize(meta);
    if (width == 0) {
        if (n > 0) return ItemError(a, ErrZeroWidth);
        a[0].v = NewCountView(0);
        return ItemType::View;
    }
    if (n % width != 0) return ItemError(a, ErrNotMultiple);
    View* v = NewView(meta);
    int rows = n / width;
    Tcl_Obj* values = Tcl_NewListObj(n, elems);  // elems stay valid while building
    Tcl_IncrRefCount(values);
    Tcl_ListObjGetElements(nullptr, values, &n, &elems);
    for (int c = 0; c < width; ++c) {
        Tcl_Obj* column = Tcl_NewListObj(0, nullptr);
        Tcl_IncrRefCount(column);
        for (int r = 0; r < rows; ++r) Tcl_ListObjAppendElement(nullptr, column, elems[r * width + c]);
        Column col = ListAsColumn(ViewType(v, c), column, MetaName(meta, c));
        Tcl_DecrRefCount(column);
        if (!col.seq) {
            Tcl_DecrRefCount(values);
            if (ViewType(v, c) == ItemType::View) return SubviewColumnFailed(interp, meta, c);
            return ItemType::Nil;
        }
        if (ViewType(v, c) == ItemType::View && !SubviewsFit(v, c, col)) {
            Tcl_DecrRefCount(values);
            return ItemType::Nil;
        }
        SetViewColumn(v, c, col);
    }
    Tcl_DecrRefCount(values);
    a[0].v = v;
    return ItemType::View;
}

}  // namespace tavrel
