// Structure descriptions and meta views: the description string parser and
// formatter, the description list parser, the structure string, and the
// ops that expose a view's structure.
#include "engine/core/meta.h"

#include <string>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

// ---- readers over meta view rows ---------------------------------------

const char* MetaName(View* meta, int row) {
    Item item;
    ItemType t = GetViewItem(meta, row, 0, &item);
    if (t == ItemType::String) return item.s;
    if (t == ItemType::Object) return Tcl_GetString(item.o);
    return "";
}

char MetaTypeLetter(View* meta, int row) {
    Item item;
    ItemType t = GetViewItem(meta, row, 1, &item);
    if (t == ItemType::String) return item.s[0];
    if (t == ItemType::Object) return Tcl_GetString(item.o)[0];
    return 0;
}

View* MetaSubview(View* meta, int row) {
    Item item;
    if (GetViewItem(meta, row, 2, &item) == ItemType::View && item.v) return item.v;
    return EmptyMetaView();
}

View* BuildMeta(const std::vector<std::string>& names, const std::string& types,
                const std::vector<View*>& subs) {
    View* mm = ViewMeta(EmptyMetaView());
    View* meta = NewView(mm);
    Sequence* nameSeq = NewStringCollector(true);
    Sequence* typeSeq = NewStringCollector(true);
    for (size_t i = 0; i < names.size(); ++i) {
        StringCollectorAdd(names[i].data(), int(names[i].size()), nameSeq);
        StringCollectorAdd(&types[i], 1, typeSeq);
    }
    SetViewColumns(meta, 0, 1, StringCollectorFinish(nameSeq), -1);
    SetViewColumns(meta, 1, 1, StringCollectorFinish(typeSeq), -1);
    SetViewColumns(meta, 2, 1, NewPtrSequence(ItemType::View, subs.data(), int(subs.size())), -1);
    return meta;
}

// ---- description strings ------------------------------------------------

namespace {

// Parser over a private copy of the text with "," appended as end marker.
// `end` is the marker's position; nothing at or beyond end + 1 is read.
// Structures nest one recursion per level; deeper nesting than any real
// structure has is rejected rather than allowed to exhaust the stack.
constexpr int MaxStructureDepth = 1000;

struct DescParser {
    const char* begin;
    const char* end;
    bool failed = false;
    int depth = 0;

    static bool IsDelimiter(char c) { return c == ':' || c == ',' || c == '[' || c == ']' || c == 0; }

    // Parses fields from cur; returns the meta view and leaves cur on the
    // delimiter that stopped the parse (or just past the marker).
    View* Fields(const char*& cur) {
        std::vector<std::string> names;
        std::string types;
        std::vector<View*> subs;
        View* empty = EmptyMetaView();
        if (cur < end) {
            for (;;) {
                const char* name = cur;
                while (cur < end && !IsDelimiter(*cur)) ++cur;
                char d = *cur;  // cur <= end: the marker is readable
                names.emplace_back(name, size_t(cur - name));
                if (d == ':' && cur < end) {
                    // The type is the character after ':', whatever it is;
                    // the character after the type is the delimiter.
                    if (cur + 1 >= end) return Fail();
                    types.push_back(cur[1]);
                    subs.push_back(empty);
                    cur += 2;
                    d = *cur;
                } else if (d == '[' && cur < end) {
                    ++cur;
                    if (++depth > MaxStructureDepth) return Fail();
                    View* sub = Fields(cur);
                    --depth;
                    if (!sub || cur >= end || *cur != ']') return Fail();
                    types.push_back('V');
                    subs.push_back(sub);
                    ++cur;
                    d = *cur;
                } else {
                    types.push_back('S');
                    subs.push_back(empty);
                }
                if (d != ',') break;
                ++cur;
                if (cur >= end) break;
            }
        }
        return BuildMeta(names, types, subs);
    }

    View* Fail() {
        failed = true;
        return nullptr;
    }
};

}  // namespace

View* ParseDescription(const char** pos, const char* end) {
    std::string copy(*pos, size_t(end - *pos));
    copy.push_back(',');
    DescParser parser{copy.data(), copy.data() + copy.size() - 1};
    const char* cur = parser.begin;
    View* meta = parser.Fields(cur);
    if (!meta) return nullptr;
    size_t used = size_t(cur - parser.begin);
    if (used > size_t(end - *pos)) used = size_t(end - *pos);
    *pos += used;
    return meta;
}

View* ParseWholeDescription(const char* text, size_t len) {
    const char* pos = text;
    View* meta = ParseDescription(&pos, text + len);
    if (!meta || pos != text + len) return nullptr;
    return meta;
}

// A description ("a:I,b[c:S]") with names, or a structure ("I(S)") with
// type letters only.
static void FormatColumns(View* meta, std::string& out, bool names) {
    int rows = ViewSize(meta);
    for (int r = 0; r < rows; ++r) {
        if (names && r > 0) out.push_back(',');
        if (names) out += MetaName(meta, r);
        char t = MetaTypeLetter(meta, r);
        View* sub = MetaSubview(meta, r);
        if (t == 'V' && ViewSize(sub) > 0) {
            out.push_back(names ? '[' : '(');
            FormatColumns(sub, out, names);
            out.push_back(names ? ']' : ')');
        } else {
            if (names) out.push_back(':');
            out.push_back(t);
        }
    }
}

void FormatDescription(View* meta, std::string& out) { FormatColumns(meta, out, true); }

void FormatStructure(View* meta, std::string& out) { FormatColumns(meta, out, false); }

View* ColumnMeta(const char* name) {
    return BuildMeta({name}, "I", {EmptyMetaView()});
}

// ---- description lists --------------------------------------------------

static View* MetaFromList(Tcl_Obj* list, int depth) {
    if (depth > MaxStructureDepth) return nullptr;
    Tcl_Interp* interp = CurrentInterp();
    Tcl_Obj** elems;
    int n;
    if (Tcl_ListObjGetElements(interp, list, &n, &elems) != TCL_OK) return nullptr;
    // Holding the elements while nested lists are parsed: the list may
    // shimmer when an element is converted.
    Tcl_Obj* hold = Tcl_NewListObj(n, elems);
    Tcl_IncrRefCount(hold);
    Tcl_ListObjGetElements(nullptr, hold, &n, &elems);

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
        if (Tcl_ListObjGetElements(interp, elems[i], &k, &items) != TCL_OK || k < 1 || k > 2) {
            ok = false;
            break;
        }
        int len;
        const char* text = Tcl_GetStringFromObj(items[0], &len);
        const char* colon = static_cast<const char*>(std::memchr(text, ':', size_t(len)));
        const char* deftype = k == 1 ? "S" : "V";
        Tcl_Obj* name;
        Tcl_Obj* type;
        if (colon) {
            name = Tcl_NewStringObj(text, int(colon - text));
            const char* t = colon + 1;
            int tlen = len - int(t - text);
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
            View* nested = MetaFromList(items[1], depth + 1);
            if (!nested) {
                Tcl_Obj* drop[2] = {name, type};
                Tcl_DecrRefCount(Tcl_NewListObj(2, drop));
                ok = false;
                break;
            }
            sub = NewViewObj(nested);
        } else {
            sub = Tcl_NewObj();
        }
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
            meta = NewView(ViewMeta(EmptyMetaView()));
            SetViewColumn(meta, 0, c0);
            SetViewColumn(meta, 1, c1);
            SetViewColumn(meta, 2, c2);
        }
    }
    Tcl_DecrRefCount(names);
    Tcl_DecrRefCount(types);
    Tcl_DecrRefCount(subs);
    Tcl_DecrRefCount(hold);
    return meta;
}

View* MetaFromList(Tcl_Obj* list) { return MetaFromList(list, 0); }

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
