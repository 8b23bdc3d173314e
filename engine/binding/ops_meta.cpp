// The ops over a view's structure (mdef, mdesc, meta, names, size,
// structdesc, structure, types, width) and the description list form that
// mdef and def take.
#include <cstring>
#include <string>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/core/meta.h"

namespace tavrel {

// ---- description lists --------------------------------------------------

static View* MetaFromListDepth(Tcl_Obj* list, int depth) {
    // The top list has depth 0 and each nested one adds 1, which bounds the recursion; a null from
    // the deepest level makes every level above fail too.
    if (depth > MaxStructureDepth) return nullptr;
    Tcl_Interp* interp = CurrentInterp();
    Tcl_Obj** elems;
    int n;
    if (Tcl_ListObjGetElements(interp, list, &n, &elems) != TCL_OK) return nullptr;
    // Holding the elements while nested lists are parsed: the list may
    // shimmer when an element is converted.
    Tcl_Obj* hold = Tcl_NewListObj(n, elems);
    Tcl_IncrRefCount(hold);
    // Fetched again so that elems points into the private list, which stays a list whatever
    // happens to the caller's value.
    Tcl_ListObjGetElements(nullptr, hold, &n, &elems);

    // These three lists run in parallel, one entry per column, and become the name, type and
    // subview columns of the meta view.
    Tcl_Obj* names = Tcl_NewListObj(0, nullptr);
    Tcl_Obj* types = Tcl_NewListObj(0, nullptr);
    Tcl_Obj* subs = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(names);
    Tcl_IncrRefCount(types);
    Tcl_IncrRefCount(subs);
    bool ok = true;
    for (int i = 0; ok && i < n; ++i) {
        Tcl_Obj** items;
        int k;
        // An element is a name alone or a name with a nested list, so an empty element or one of
        // three words is refused.
        if (Tcl_ListObjGetElements(interp, elems[i], &k, &items) != TCL_OK || k < 1 || k > 2) {
            ok = false;
            break;
        }
        int len;
        const char* text = Tcl_GetStringFromObj(items[0], &len);
        const char* colon = static_cast<const char*>(std::memchr(text, ':', size_t(len)));
        // The type when none is written: "a" becomes a string column, while "a" followed by a
        // nested list becomes a subview column.
        const char* deftype = k == 1 ? "S" : "V";
        Tcl_Obj* name;
        Tcl_Obj* type;
        if (colon) {
            name = Tcl_NewStringObj(text, int(colon - text));
            const char* t = colon + 1;
            int tlen = len - int(t - text);
            // A bare trailing colon, as in "a:", takes the default type. This test must come
            // before strchr, which would also find the terminating zero and accept an empty type.
            // In "age:I" the name is "age" and tlen is 1.
            if (tlen == 0) {
                type = Tcl_NewStringObj(deftype, 1);
            } else if (!std::strchr("BDFLISV", t[0])) {
                Tcl_DecrRefCount(Tcl_NewListObj(1, &name));  // drop the fresh name
                ok = false;
                break;
            } else {
                type = Tcl_NewStringObj(t, tlen);
            }
        } else {
            name = items[0];
            type = Tcl_NewStringObj(deftype, 1);
        }
        Tcl_Obj* sub;
        if (k == 2) {
            View* nested = MetaFromListDepth(items[1], depth + 1);
            if (!nested) {
                // The temporary list adds a reference to both values and releases it when freed.
                // Fresh values are thereby freed, while a name borrowed from items survives
                // through the reference its own list holds.
                Tcl_Obj* drop[2] = {name, type};
                Tcl_DecrRefCount(Tcl_NewListObj(2, drop));
                ok = false;
                break;
            }
            sub = NewViewObj(nested);
        } else {
            // A column without a nested list still needs an entry, or later subviews would shift
            // to the wrong column.
            sub = Tcl_NewObj();
        }
        // Appending waits until the whole element has passed its checks, so the three lists keep
        // equal lengths.
        Tcl_ListObjAppendElement(nullptr, names, name);
        Tcl_ListObjAppendElement(nullptr, types, type);
        Tcl_ListObjAppendElement(nullptr, subs, sub);
    }

    View* meta = nullptr;
    if (ok) {
        Column c0 = ListAsColumn(ItemType::String, names);
        Column c1 = ListAsColumn(ItemType::String, types);
        Column c2 = ListAsColumn(ItemType::View, subs);
        if (c0.seq && c1.seq && c2.seq) {
            // The structure of a meta view is itself a view, and the new view takes it so that its
            // columns are laid out like those of other metas.
            meta = NewView(ViewMeta(EmptyMetaView()));
            SetViewColumn(meta, 0, c0);
            SetViewColumn(meta, 1, c1);
            SetViewColumn(meta, 2, c2);
        }
    }
    // Errors inside the loop break out instead of returning, so that these releases run on success
    // and failure alike.
    Tcl_DecrRefCount(names);
    Tcl_DecrRefCount(types);
    Tcl_DecrRefCount(subs);
    Tcl_DecrRefCount(hold);
    return meta;
}

View* MetaFromList(Tcl_Obj* list) { return MetaFromListDepth(list, 0); }

// ---- ops ----------------------------------------------------------------

static ItemType StringResult(Item* a, const std::string& text) {
    a[0].o = Tcl_NewStringObj(text.data(), int(text.size()));
    return ItemType::Object;
}

ItemType OpMdef(Item* a) {
    View* meta = MetaFromList(a[0].o);
    if (!meta) Tcl_ResetResult(CurrentInterp());  // "invalid view" replaces list errors
    a[0].v = meta;
    return ItemType::View;
}

ItemType OpMdesc(Item* a) {
    a[0].v = ParseWholeDescription(a[0].s, std::strlen(a[0].s));
    return ItemType::View;
}

ItemType OpMeta(Item* a) {
    a[0].v = ViewMeta(a[0].v);
    return ItemType::View;
}

ItemType OpStructure(Item* a) {
    std::string out;
    FormatStructure(ViewMeta(a[0].v), out);
    return StringResult(a, out);
}

ItemType OpStructdesc(Item* a) {
    std::string out;
    FormatDescription(ViewMeta(a[0].v), out);
    return StringResult(a, out);
}

ItemType OpNames(Item* a) {
    // Column 0 of a meta holds the names and column 1 the types, in the order MetaFromListDepth
    // fills them.
    a[0].col = ViewCol(ViewMeta(a[0].v), 0);
    return ItemType::Column;
}

ItemType OpTypes(Item* a) {
    a[0].col = ViewCol(ViewMeta(a[0].v), 1);
    return ItemType::Column;
}

ItemType OpWidth(Item* a) {
    a[0].i = ViewWidth(a[0].v);
    return ItemType::Int;
}

ItemType OpSize(Item* a) {
    a[0].i = ViewSize(a[0].v);
    return ItemType::Int;
}

}  // namespace tavrel
