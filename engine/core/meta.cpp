// Structure descriptions and meta views: the description string parser and
// formatter and the structure string.  The description list form and the
// ops over a view's structure are in binding/ops_meta.cpp.
#include "engine/core/meta.h"
#include "engine/core/objects.h"

#include <string>
#include <vector>

namespace tavrel {


// ---- readers over meta view rows ---------------------------------------

const char* MetaName(View* meta, int row) {
    Item item;
    ItemType t = GetViewItem(meta, row, 0, &item);
    if (t == ItemType::String) return item.s;
    if (t == ItemType::Object) return Objects.text(item.o);
    return "";
}

char MetaTypeLetter(View* meta, int row) {
    Item item;
    ItemType t = GetViewItem(meta, row, 1, &item);
    if (t == ItemType::String) return item.s[0];
    if (t == ItemType::Object) return Objects.text(item.o)[0];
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

bool MetasCompatible(View* m1, View* m2) {
    if (m1 == m2) return true;
    int n1 = m1 ? ViewSize(m1) : 0, n2 = m2 ? ViewSize(m2) : 0;
    if (n1 != n2) return false;
    for (int i = 0; i < n1; ++i) {
        char t = MetaTypeLetter(m1, i);
        if (t != MetaTypeLetter(m2, i)) return false;
        if (t == 'V' && !MetasCompatible(MetaSubview(m1, i), MetaSubview(m2, i))) return false;
    }
    return true;
}

View* ColumnMeta(const char* name) {
    return BuildMeta({name}, "I", {EmptyMetaView()});
}

}  // namespace tavrel
