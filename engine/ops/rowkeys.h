// Column values of a view gathered once into typed arrays, so that sorting
// and the row tables compare and hash rows without a getter call per
// comparison.  The comparisons here give exactly the results of
// CompareItems and RowsEqual on the same items.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/sequence.h"
#include "engine/ops/sort.h"

namespace tavrel {

// Reads item `row` of a bare column as `type` expects it (see ReadCell).
ItemType ReadColumnItem(Column col, int row, ItemType type, Item* out);

// Big-endian packing of a string's first 8 bytes (zeros after the end):
// unsigned comparison of two packed values agrees with strcmp whenever they
// differ; when equal and the last byte is 0, the strings are equal.
inline uint64_t StringPrefix(const char* s) {
    uint64_t k = 0;
    int i = 0;
    for (; i < 8 && s[i]; ++i) k = (k << 8) | uint8_t(s[i]);
    return i == 0 ? 0 : i == 8 ? k : k << (8 * (8 - i));
}

inline int CompareBytesItems(const ByteRef& a, const ByteRef& b) {
    int n = a.len < b.len ? a.len : b.len;
    if (n > 0) {
        int d = std::memcmp(a.ptr, b.ptr, size_t(n));
        if (d) return d;
    }
    return a.len - b.len;
}

inline bool BytesItemsEqual(const ByteRef& a, const ByteRef& b) {
    return a.len == b.len && (a.len <= 0 || std::memcmp(a.ptr, b.ptr, size_t(a.len)) == 0);
}

// True for the types whose cells take part in ordering and equality; the
// others compare as "smaller" and as always equal without being read.
inline bool IsValueType(ItemType t) {
    return t >= ItemType::Int && t <= ItemType::Bytes ? true : t == ItemType::View;
}

struct KeyColumn {
    ItemType type = ItemType::Nil;
    std::vector<int32_t> ints;
    std::vector<int64_t> wides;
    std::vector<float> floats;
    std::vector<double> doubles;
    std::vector<const char*> strs;
    std::vector<uint64_t> prefix;  // strings: StringPrefix of each
    std::vector<ByteRef> bytes;
    std::vector<View*> views;
};

// The first `rows` rows of a view, column by column, each read with the
// type given for that position (normally the view's own types).
struct RowKeys {
    int rows = 0;
    std::vector<KeyColumn> cols;
};

// Prepares `out` to collect rows copied from rows of `like` (same types).
void StartKeyCopy(const RowKeys& like, RowKeys& out);
// Appends a copy of row r of `from` to `to` (made by StartKeyCopy).
void AppendKeyRow(const RowKeys& from, int r, RowKeys& to);

// Gathers rows 0 .. rows-1 of v with the given types (width entries).
// Cells that fail to read are recorded for TakeReadError.
void GatherKeys(View* v, int rows, const uint8_t* types, int width, RowKeys& out);

inline int CompareKeyCells(const KeyColumn& x, int a, const KeyColumn& y, int b) {
    switch (x.type) {
    case ItemType::Int: return (x.ints[a] > y.ints[b]) - (x.ints[a] < y.ints[b]);
    case ItemType::Wide: return (x.wides[a] > y.wides[b]) - (x.wides[a] < y.wides[b]);
    case ItemType::Float: return (x.floats[a] > y.floats[b]) - (x.floats[a] < y.floats[b]);
    case ItemType::Double: return (x.doubles[a] > y.doubles[b]) - (x.doubles[a] < y.doubles[b]);
    case ItemType::String: {
        uint64_t pa = x.prefix[a], pb = y.prefix[b];
        if (pa != pb) return pa < pb ? -1 : 1;
        if ((pa & 0xff) == 0) return 0;
        return std::strcmp(x.strs[a] + 8, y.strs[b] + 8);
    }
    case ItemType::Bytes: return CompareBytesItems(x.bytes[a], y.bytes[b]);
    case ItemType::View: return CompareViews(x.views[a], y.views[b]);
    default: return -1;
    }
}

inline bool KeyCellsEqual(const KeyColumn& x, int a, const KeyColumn& y, int b) {
    switch (x.type) {
    case ItemType::Int: return x.ints[a] == y.ints[b];
    case ItemType::Wide: return x.wides[a] == y.wides[b];
    case ItemType::Float: return x.floats[a] == y.floats[b];
    case ItemType::Double: return x.doubles[a] == y.doubles[b];
    case ItemType::String: {
        uint64_t pa = x.prefix[a];
        if (pa != y.prefix[b]) return false;
        return (pa & 0xff) == 0 || std::strcmp(x.strs[a] + 8, y.strs[b] + 8) == 0;
    }
    case ItemType::Bytes: return BytesItemsEqual(x.bytes[a], y.bytes[b]);
    case ItemType::View: return CompareViews(x.views[a], y.views[b]) == 0;
    default: return true;
    }
}

// RowsEqual over gathered keys of two views (x's types).
inline bool KeyRowsEqual(const RowKeys& x, int a, const RowKeys& y, int b) {
    for (size_t i = 0; i < x.cols.size(); ++i)
        if (!KeyCellsEqual(x.cols[i], a, y.cols[i], b)) return false;
    return true;
}

// RowLess over gathered keys of one view.
inline bool KeyRowLess(const RowKeys& k, int a, int b) {
    if (a == b) return false;
    for (const KeyColumn& c : k.cols) {
        int d = CompareKeyCells(c, a, c, b);
        if (d) return d < 0;
    }
    return a < b;
}

}  // namespace tavrel
