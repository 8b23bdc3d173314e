// Hashing, row tables and set operations.
//
// RowHashTables (the tables getinfo shows and hashfind probes) use the
// polynomial probe sequence of ProbeSlots: at a load of at most 3/4 every
// walk meets an empty slot within 2 * (size - 1) steps (each walk covers
// more than 84% of the slots), so lookups always end.  The operators whose
// results show no table (unique, groups, matches, intersections) use the
// private GroupTable instead.  Both compare rows through keys gathered
// once (rowkeys.h), with exactly the equality of RowsEqual.
#include "engine/ops/hash.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/core/getters.h"
#include "engine/core/objects.h"
#include "engine/core/workers.h"
#include "engine/ops/derived.h"
#include "engine/ops/rowkeys.h"
#include "engine/ops/sort.h"
#include "engine/storage/mapped.h"

namespace tavrel {

// ---- hash functions ------------------------------------------------------

int32_t HashBytes(const void* p, int len) {
    const int8_t* s = static_cast<const int8_t*>(p);
    uint32_t h = len > 0 ? uint32_t(int32_t(s[0]) * 32640) : 0;
    for (int i = 0; i < len; ++i) h = (h * 1000003u) ^ uint32_t(int32_t(s[i]));
    return int32_t(h ^ uint32_t(len));
}

namespace {

inline int32_t Fold64(uint64_t x) { return int32_t(uint32_t(x) ^ uint32_t(x >> 32)); }

inline int32_t HashString(const char* s) { return HashBytes(s, int(std::strlen(s))); }

// -0.0 equals 0.0 under RowsEqual, so both hash as the bits of 0.0: equal
// rows must have equal hashes or the tables would keep them apart.
inline int32_t HashFloat(float f) {
    uint32_t bits = 0;
    if (f != 0.0f) std::memcpy(&bits, &f, 4);
    return int32_t(bits);
}

inline int32_t HashDouble(double d) {
    uint64_t bits = 0;
    if (d != 0.0) std::memcpy(&bits, &d, 8);
    return int32_t(uint32_t(bits) ^ uint32_t(bits >> 32));
}

int32_t HashOfSubview(View* v);

inline int32_t HashItem(ItemType t, const Item& it) {
    switch (t) {
    case ItemType::Int: return it.i;
    case ItemType::Wide: return Fold64(uint64_t(it.w));
    case ItemType::Float: return HashFloat(it.f);
    case ItemType::Double: return HashDouble(it.d);
    case ItemType::String: return HashString(it.s);
    case ItemType::Bytes: return HashBytes(it.b.ptr, it.b.len);
    case ItemType::View: return HashOfSubview(it.v);
    default: return 0;
    }
}

// Calls take(row, hash) for every cell of v's value columns, column by
// column (the row and view hashes are XORs, so the order does not show).
namespace {
template <class Take>
void EachCellHash(View* v, Take take) {
    int n = Rows(v), w = ViewWidth(v);
    for (int i = 0; i < w; ++i) {
        ItemType t = ViewType(v, i);
        if (!IsValueType(t)) continue;
        Item it;
        for (int r = 0; r < n; ++r) {
            ReadCell(v, r, i, t, &it);
            take(r, HashItem(t, it));
        }
    }
}
}  // namespace

// The hash of a View item: the XOR of all its row hashes (that is, of all
// its cell hashes) XOR its row count.
int32_t HashOfSubview(View* v) {
    if (!v) return 0;
    int32_t h = 0;
    EachCellHash(v, [&h](int, int32_t cell) { h ^= cell; });
    return h ^ int32_t(ViewSize(v));
}

inline int32_t HashKeyCell(const KeyColumn& c, int r) {
    switch (c.type) {
    case ItemType::Int: return c.ints[size_t(r)];
    case ItemType::Wide: return Fold64(uint64_t(c.wides[size_t(r)]));
    case ItemType::Float: return HashFloat(c.floats[size_t(r)]);
    case ItemType::Double: return HashDouble(c.doubles[size_t(r)]);
    case ItemType::String: return HashString(c.strs[size_t(r)]);
    case ItemType::Bytes: return HashBytes(c.bytes[size_t(r)].ptr, c.bytes[size_t(r)].len);
    case ItemType::View: return HashOfSubview(c.views[size_t(r)]);
    default: return 0;
    }
}

// out[r] = hash of gathered row r (all rows of k), column by column.
void HashKeysInto(const RowKeys& k, int32_t* out) {
    if (k.rows <= 0) return;
    std::memset(out, 0, size_t(k.rows) * 4);
    for (const KeyColumn& c : k.cols) {
        if (!IsValueType(c.type)) continue;
        for (int r = 0; r < k.rows; ++r) out[r] ^= HashKeyCell(c, r);
    }
}

bool SameTypes(View* a, View* b) {
    int w = ViewWidth(a);
    return w == ViewWidth(b) && std::memcmp(ViewTypes(a), ViewTypes(b), size_t(w)) == 0;
}

// Whether rows of b can equal rows of a when a is read with b's types:
// every column that takes part in equality exists in a with the same type.
// Otherwise a's cells would be read as values of another type (or outside
// a), and a hash that happens to agree would make them "equal".
bool ReadableWithTypesOf(View* a, View* b) {
    int wa = ViewWidth(a), wb = ViewWidth(b);
    for (int i = 0; i < wb; ++i) {
        ItemType t = ViewType(b, i);
        if (IsValueType(t) && (i >= wa || ViewType(a, i) != t)) return false;
    }
    return true;
}

}  // namespace

Sequence* HashColumn(ItemType type, Column col) {
    int n = col.seq && col.seq->count > 0 ? col.seq->count : 0;
    int32_t* out;
    Sequence* vec = NewIntVector(n, &out);
    if (!IsValueType(type)) return vec;
    Item it;
    for (int r = 0; r < n; ++r) {
        ReadColumnItem(col, r, type, &it);
        out[r] = HashItem(type, it);
    }
    return vec;
}

Sequence* HashView(View* v) {
    int32_t* out;
    Sequence* vec = NewIntVector(Rows(v), &out);
    EachCellHash(v, [out](int r, int32_t cell) { out[r] ^= cell; });
    return vec;
}

int32_t HashRow(View* v, int row) {
    int w = ViewWidth(v);
    int32_t h = 0;
    for (int i = 0; i < w; ++i) {
        ItemType t = ViewType(v, i);
        if (!IsValueType(t)) continue;
        Item it;
        ReadCell(v, row, i, t, &it);
        h ^= HashItem(t, it);
    }
    return h;
}

// ---- table sizes and probing ----------------------------------------------

namespace {

constexpr int ProbeLow[31] = {0, 0,  3, 3,  3,  5,  3,  3, 29, 17, 9, 5,  83, 27, 43, 3,
                              45, 9, 39, 39, 9, 5, 3, 33, 27, 9, 71, 39, 9, 5, 83};
constexpr int MaxTableSize = 1 << 30;

}  // namespace

int HashTableSize(int n) {
    int64_t m = int64_t(n) * 4 / 3;
    if (m <= 1) return 4;
    int64_t size = 4;
    while (size < m && size < MaxTableSize) size <<= 1;
    return int(size);
}

int ProbePoly(int size) {
    int k = 0;
    while (k < 30 && (int64_t(1) << k) < int64_t(size) - 1) ++k;
    return int(uint32_t(size) + uint32_t(ProbeLow[k]));
}

namespace {

// The probe walk of hash h over a slots vector of our own making, calling
// eq(row) for candidate rows whose stored hash matches; enters row r as a
// new group when not found and `add` is set.  The group number, or -1.
template <typename Eq>
int FindOrAddWith(RowHashTable& t, int r, int32_t h, bool add, const Eq& eq) {
    int32_t* slots = IntVectorData(t.slots);
    int32_t* firsts = IntVectorData(t.firsts);
    const int32_t* hashes = IntVectorData(t.hashes);
    bool found;
    int idx = ProbeSlots(slots, t.slots->count, t.poly, h,
                         [&](int k) {
                             int f = firsts[k];
                             return hashes[f] == h && eq(f);
                         },
                         &found);
    if (found) return slots[idx] - 1;
    if (add && idx >= 0) {
        slots[idx] = t.groupCount + 1;
        firsts[t.groupCount++] = r;
    }
    return -1;
}

void StartTable(RowHashTable& t, View* v, int n, Sequence* hashes) {
    t.source = v;
    t.firsts = NewIntVector(n);
    t.hashes = hashes;
    t.slots = NewIntVector(HashTableSize(n));
    t.poly = ProbePoly(t.slots->count);
    t.groupCount = 0;
}

// A row table together with the gathered keys of its source.
struct KeyedTable {
    RowHashTable t;
    RowKeys keys;
};

// Builds kt over the rows of v; groupOf[r] (when given) receives the group
// of row r.  Leaves firsts->count at its capacity.
void BuildKeyed(KeyedTable& kt, View* v, int32_t* groupOf) {
    int n = Rows(v);
    GatherKeys(v, n, ViewTypes(v), ViewWidth(v), kt.keys);
    int32_t* hs;
    Sequence* hashes = NewIntVector(n, &hs);
    HashKeysInto(kt.keys, hs);
    StartTable(kt.t, v, n, hashes);
    const RowKeys& keys = kt.keys;
    for (int r = 0; r < n; ++r) {
        int k = FindOrAddWith(kt.t, r, hs[r], true,
                              [&](int f) { return KeyRowsEqual(keys, r, keys, f); });
        if (groupOf) groupOf[r] = k >= 0 ? k : kt.t.groupCount - 1;
    }
}

// The private tables of the operators whose results do not show a table
// (unique, groups, matches, intersections): rows enter in order and are
// compared with the same equality as in a RowHashTable, so they form the
// same groups, numbered the same way.  Only the probing differs: a row
// hash that mixes the cell hashes (the XOR of the row hash cancels on
// correlated columns) and linear probing over {hash, group} pairs at a
// load of at most 1/2, which keeps each probe within one or two cache
// lines.
inline uint32_t Mix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// A string hash read a word at a time, for the private tables only (the
// visible tables keep HashBytes).  Equal byte strings hash equally, which
// is all the tables need.
inline uint32_t WordHash(const void* p, size_t len) {
    const unsigned char* s = static_cast<const unsigned char*>(p);
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    for (; len >= 8; s += 8, len -= 8) {
        uint64_t w;
        std::memcpy(&w, s, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    // The last 1-7 bytes in registers: two overlapping 4-byte loads, or
    // the first, middle and last byte.  A copy into a word on the stack
    // would stall on the load that reads it back.  Any function of the
    // bytes will do, the length being mixed in already.
    uint64_t w = 0;
    if (len >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, s, 4);
        std::memcpy(&hi, s + len - 4, 4);
        w = uint64_t(lo) | uint64_t(hi) << 32;
    } else if (len) {
        w = uint64_t(s[0]) | uint64_t(s[len / 2]) << 8 | uint64_t(s[len - 1]) << 16;
    }
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return uint32_t(h >> 32) ^ uint32_t(h);
}

// Folds one cell hash per row into out, the column's type chosen once for
// the whole column so that each loop runs over one typed array.
template <typename CellHash>
inline void MixColumn(std::vector<uint32_t>& out, int from, int to, const CellHash& cell) {
    uint32_t* o = out.data();
    for (int r = from; r < to; ++r) o[r] = Mix32(o[r] * 0x01000193u + cell(size_t(r)));
}

// Item r of a vector of T that may lie unaligned in a mapping.
template <typename T>
inline T LoadAt(const uint8_t* p, int r) {
    T x;
    std::memcpy(&x, p + size_t(r) * sizeof(T), sizeof(T));
    return x;
}

// Key columns read where they lie instead of gathered: column i is an Int
// vector at ints[i] or a string array at strs[i] (its RowKeys column is
// then left without a type).
struct InPlaceColumns {
    std::vector<const uint8_t*> ints;
    std::vector<const char* const*> strs;
};

void MixRows(const RowKeys& k, const InPlaceColumns* in, std::vector<uint32_t>& out, int from, int n);

// Rows are hashed in runs on worker threads unless a subview column,
// hashed through getters, keeps them on this one.
void MixedHashes(const RowKeys& k, std::vector<uint32_t>& out, const InPlaceColumns* in = nullptr) {
    out.assign(size_t(k.rows), 0x9e3779b9u);
    bool subviews = false;
    for (const KeyColumn& c : k.cols) subviews = subviews || c.type == ItemType::View;
    int threads = subviews ? 1 : ThreadsFor(k.rows);
    RunEach(threads, [&](int part) {
        MixRows(k, in, out, int(PartStart(k.rows, threads, part)), int(PartStart(k.rows, threads, part + 1)));
    });
}

// An in-place column hashes as its gathered copy would: the cell hashes
// fold in column order whatever their source.
void MixRows(const RowKeys& k, const InPlaceColumns* in, std::vector<uint32_t>& out, int from, int n) {
    for (size_t i = 0; i < k.cols.size(); ++i) {
        const KeyColumn& c = k.cols[i];
        if (const uint8_t* p = in ? in->ints[i] : nullptr) {
            MixColumn(out, from, n, [p](size_t r) { return uint32_t(LoadAt<int32_t>(p, int(r))); });
            continue;
        }
        if (const char* const* table = in ? in->strs[i] : nullptr) {
            MixColumn(out, from, n, [table](size_t r) { return WordHash(table[r], std::strlen(table[r])); });
            continue;
        }
        switch (c.type) {
        case ItemType::Int: MixColumn(out, from, n, [&](size_t r) { return uint32_t(c.ints[r]); }); break;
        case ItemType::Wide:
            MixColumn(out, from, n, [&](size_t r) { return uint32_t(Fold64(uint64_t(c.wides[r]))); });
            break;
        case ItemType::Float:
            MixColumn(out, from, n, [&](size_t r) { return uint32_t(HashFloat(c.floats[r])); });
            break;
        case ItemType::Double:
            MixColumn(out, from, n, [&](size_t r) { return uint32_t(HashDouble(c.doubles[r])); });
            break;
        case ItemType::String:
            MixColumn(out, from, n, [&](size_t r) { return WordHash(c.strs[r], std::strlen(c.strs[r])); });
            break;
        case ItemType::Bytes:
            MixColumn(out, from, n, [&](size_t r) {
                const ByteRef& b = c.bytes[r];
                return WordHash(b.ptr, b.len > 0 ? size_t(b.len) : 0);
            });
            break;
        case ItemType::View:
            MixColumn(out, from, n, [&](size_t r) { return uint32_t(HashOfSubview(c.views[r])); });
            break;
        default: break;
        }
    }
}

struct GroupTable {
    RowKeys keys;                 // the source rows
    RowKeys groupKeys;            // the first row of each group, densely
    std::vector<uint32_t> hashes; // MixedHashes of the source rows
    std::vector<uint64_t> slots;  // (hash << 32) | (group + 1); 0 = empty
    uint64_t mask = 0;
    std::vector<int32_t> firsts;  // first source row of each group
    int groups = 0;
};

// Doubles the slots, placing every entry again by its stored hash: the
// table grows with the number of groups rather than of rows, so that it
// stays small (and in cache) when rows repeat.
void GrowGroups(GroupTable& t) {
    std::vector<uint64_t> old;
    old.swap(t.slots);
    t.slots.assign(old.size() * 2, 0);
    t.mask = t.slots.size() - 1;
    for (uint64_t s : old) {
        if (s == 0) continue;
        uint64_t idx = (s >> 32) & t.mask;
        while (t.slots[idx]) idx = (idx + 1) & t.mask;
        t.slots[idx] = s;
    }
}

// The group k of a row (hash h) for which eq(k) holds, or -1; enters row
// r as a new group when not found and `add` is set.  Candidates compare
// against groupKeys: their few rows stay in cache where the first rows,
// spread over the whole source, would not.
template <typename Eq>
inline int FindOrAddGroup(GroupTable& t, uint32_t h, int r, bool add, const Eq& eq) {
    uint64_t idx = h & t.mask;
    for (;;) {
        uint64_t s = t.slots[idx];
        if (s == 0) break;
        if (uint32_t(s >> 32) == h) {
            int k = int(uint32_t(s)) - 1;
            if (eq(k)) return k;
        }
        idx = (idx + 1) & t.mask;
    }
    if (add) {
        t.slots[idx] = (uint64_t(h) << 32) | uint32_t(t.groups + 1);
        t.firsts[size_t(t.groups++)] = r;
        AppendKeyRow(t.keys, r, t.groupKeys);
        if (uint64_t(t.groups) * 2 > t.mask) GrowGroups(t);
    }
    return -1;
}

// Asks for the slot of a row some way ahead while the current one is
// probed: rows come in source order, so their slots are scattered over a
// table that may be far larger than the caches.
inline void PrefetchSlot(const GroupTable& t, const uint32_t* hashes, int r, int n) {
    constexpr int Ahead = 16;
    if (r + Ahead < n) __builtin_prefetch(&t.slots[hashes[r + Ahead] & t.mask]);
}

// Calls body(eq) with eq(a, b) = KeyRowsEqual(x, a, y, b), specialised for
// a single integer key so that the probe loops compare values in place
// instead of walking the columns.  The vectors are read through their
// references: y may grow while body runs.
template <typename Body>
inline void WithRowEquality(const RowKeys& x, const RowKeys& y, const Body& body) {
    if (x.cols.size() == 1 && x.cols[0].type == ItemType::Int) {
        const std::vector<int32_t>&xs = x.cols[0].ints, &ys = y.cols[0].ints;
        body([&](int a, int b) { return xs[size_t(a)] == ys[size_t(b)]; });
    } else if (x.cols.size() == 1 && x.cols[0].type == ItemType::Wide) {
        const std::vector<int64_t>&xs = x.cols[0].wides, &ys = y.cols[0].wides;
        body([&](int a, int b) { return xs[size_t(a)] == ys[size_t(b)]; });
    } else {
        body([&](int a, int b) { return KeyRowsEqual(x, a, y, b); });
    }
}

// Groups the rows of v; groupOf[r] (when given) receives the group of r.
void BuildGroups(GroupTable& t, View* v, int32_t* groupOf) {
    int n = Rows(v);
    GatherKeys(v, n, ViewTypes(v), ViewWidth(v), t.keys);
    MixedHashes(t.keys, t.hashes);
    t.slots.assign(size_t(1024), 0);
    t.mask = t.slots.size() - 1;
    t.firsts.assign(size_t(n), 0);
    StartKeyCopy(t.keys, t.groupKeys);
    WithRowEquality(t.keys, t.groupKeys, [&](const auto& eq) {
        for (int r = 0; r < n; ++r) {
            PrefetchSlot(t, t.hashes.data(), r, n);
            int k = FindOrAddGroup(t, t.hashes[size_t(r)], r, true, [&](int g) { return eq(r, g); });
            if (groupOf) groupOf[r] = k >= 0 ? k : t.groups - 1;
        }
    });
}

// Calls hit(r, k) for each row r of `probe` (of the same types as the
// source of t) equal to group k.
template <typename Hit>
void ProbeGroups(GroupTable& t, View* probe, const Hit& hit) {
    int n = Rows(probe);
    RowKeys keys;
    GatherKeys(probe, n, ViewTypes(probe), ViewWidth(probe), keys);
    std::vector<uint32_t> hs;
    MixedHashes(keys, hs);
    WithRowEquality(keys, t.groupKeys, [&](const auto& eq) {
        for (int r = 0; r < n; ++r) {
            PrefetchSlot(t, hs.data(), r, n);
            int k = FindOrAddGroup(t, hs[size_t(r)], r, false, [&](int g) { return eq(r, g); });
            if (k >= 0) hit(r, k);
        }
    });
}

Sequence* IntVectorOf(const int32_t* p, int n) {
    int32_t* out;
    Sequence* vec = NewIntVector(n, &out);
    if (n > 0) std::memcpy(out, p, size_t(n) * 4);
    return vec;
}

// ---- radix-partitioned tables for large inputs ---------------------------
//
// A table over millions of rows is far larger than the caches, so that
// every probe misses twice: once for its slot, once for the key it
// compares.  Above PartitionFrom rows, the rows are first scattered by the
// top bits of their hash into partitions of a few thousand rows, their keys
// copied in that order; each partition then gets a table of its own that
// stays in cache, over keys that lie side by side.  The scatter is stable,
// so within a partition rows keep their order and the first row entered
// for a value is its first occurrence: the results are those of the
// single table, row for row.

constexpr int PartitionFrom = 1 << 17;
constexpr int PartitionRows = 1 << 14;
constexpr int MaxPartitionBits = 10;

int PartitionBits(int rows) {
    if (rows < PartitionFrom) return 0;
    int bits = 0;
    while (bits < MaxPartitionBits && (rows >> bits) > PartitionRows) ++bits;
    return bits;
}

// The items of column pos of v as a plain or mapped vector of 32-bit
// (wide: 64-bit) integers holding at least `rows` items, or null.  A
// mapping cut short reads as zeros: its own getter, asked once, records
// the error the cell-by-cell reads would have met.
const uint8_t* InPlaceVector(View* v, int pos, int rows, bool wide) {
    Column c = ViewCol(v, pos);
    Getter vector = FixedKinds[wide ? Get_i64 : Get_i32].getter;
    if (!c.seq || c.seq->count < rows || FixedGetterOf(c.seq) != vector) return nullptr;
    Item it;
    if (rows > 0 && c.seq->getter != vector) ReadCell(v, 0, pos, wide ? ItemType::Wide : ItemType::Int, &it);
    return Rep<FixedData>(c.seq)->bytes;
}

// GatherKeys, except for the Int columns of vectors and the finished
// in-memory string columns, which are read where they lie (in).
void GatherRowKeys(View* v, int n, RowKeys& out, InPlaceColumns& in) {
    int w = ViewWidth(v);
    std::vector<uint8_t> types(ViewTypes(v), ViewTypes(v) + w);
    in.ints.assign(size_t(w), nullptr);
    in.strs.assign(size_t(w), nullptr);
    for (int i = 0; i < w; ++i) {
        Sequence* seq = ViewCol(v, i).seq;
        if (types[size_t(i)] == uint8_t(ItemType::Int)) in.ints[size_t(i)] = InPlaceVector(v, i, n, false);
        else if (types[size_t(i)] == uint8_t(ItemType::String) && seq && seq->dispatch == &StringKind &&
                 !Rep<StringRep>(seq)->collecting && seq->count >= n)
            in.strs[size_t(i)] = StringTable(seq);
        // Left out of GatherKeys (a type outside equality is not read).
        if (in.ints[size_t(i)] || in.strs[size_t(i)]) types[size_t(i)] = uint8_t(ItemType::Nil);
    }
    GatherKeys(v, n, types.data(), w, out);
}

// Rows laid out partition by partition (partOf(r) < 2^bits), ascending
// within each: per-thread counts over runs of rows, their sums, and a
// scatter that keeps each run's rows in order.  Returns where each
// thread's rows of each partition begin, for ScatterFrom to place other
// vectors the same way.
template <typename PartOf>
std::vector<int32_t> ScatterRows(int n, int threads, int bits, const PartOf& partOf, std::vector<int32_t>& order,
                                 std::vector<int32_t>& starts) {
    int parts = 1 << bits;
    std::vector<int32_t> at(size_t(threads) * size_t(parts), 0);
    RunEach(threads, [&](int part) {
        int32_t* count = &at[size_t(part) * size_t(parts)];
        for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r)
            ++count[partOf(r)];
    });
    starts.assign(size_t(parts) + 1, 0);
    int32_t pos = 0;
    for (int p = 0; p < parts; ++p) {
        starts[size_t(p)] = pos;
        for (int t = 0; t < threads; ++t) {
            int32_t c = at[size_t(t) * size_t(parts) + size_t(p)];
            at[size_t(t) * size_t(parts) + size_t(p)] = pos;
            pos += c;
        }
    }
    starts[size_t(parts)] = pos;
    order.resize(size_t(n));
    std::vector<int32_t> from = at;
    RunEach(threads, [&](int part) {
        int32_t* next = &at[size_t(part) * size_t(parts)];
        for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r)
            order[size_t(next[partOf(r)]++)] = r;
    });
    return from;
}

// Places src(r) for rows 0 .. n-1 into dst in the order of ScatterRows
// (`at` what it returned), reading the rows in order.
template <typename T, typename Src, typename PartOf>
void ScatterFrom(int n, const Src& src, std::vector<T>& dst, int threads, int bits, const PartOf& partOf,
                 const std::vector<int32_t>& at) {
    int parts = 1 << bits;
    dst.resize(size_t(n));
    RunEach(threads, [&](int part) {
        std::vector<int32_t> next(at.begin() + part * parts, at.begin() + (part + 1) * parts);
        for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r)
            dst[size_t(next[size_t(partOf(r))]++)] = src(r);
    });
}

// The same from a vector indexed by row, freed once moved.
template <typename T, typename PartOf>
void ScatterColumn(std::vector<T>& src, std::vector<T>& dst, int threads, int bits, const PartOf& partOf,
                   const std::vector<int32_t>& at) {
    if (src.empty()) return;
    ScatterFrom(int(src.size()), [&src](int r) { return src[size_t(r)]; }, dst, threads, bits, partOf, at);
    std::vector<T>().swap(src);
}

struct Partitioned {
    RowKeys keys;                  // the rows in partition order
    std::vector<uint32_t> hashes;  // MixedHashes of those rows
    std::vector<int32_t> rows;     // their row numbers in the view
    std::vector<int32_t> starts;   // partition p: positions starts[p] .. starts[p + 1] - 1
};

void PartitionRowsOf(View* v, int bits, Partitioned& out) {
    int n = Rows(v);
    int shift = 32 - bits;
    std::vector<uint32_t> hs;
    {
        RowKeys keys;
        InPlaceColumns in;
        GatherRowKeys(v, n, keys, in);
        MixedHashes(keys, hs, &in);
        int threads = ThreadsFor(n);
        auto partOf = [&hs, shift](int r) { return int(hs[size_t(r)] >> shift); };
        std::vector<int32_t> at = ScatterRows(n, threads, bits, partOf, out.rows, out.starts);
        out.keys.rows = n;
        out.keys.cols.assign(keys.cols.size(), KeyColumn{});
        for (size_t i = 0; i < keys.cols.size(); ++i) {
            KeyColumn& c = keys.cols[i];
            KeyColumn& d = out.keys.cols[i];
            d.type = c.type;
            if (const uint8_t* p = in.ints[i]) {
                d.type = ItemType::Int;
                ScatterFrom(n, [p](int r) { return LoadAt<int32_t>(p, r); }, d.ints, threads, bits, partOf, at);
            } else if (const char* const* table = in.strs[i]) {
                d.type = ItemType::String;
                ScatterFrom(n, [table](int r) { return table[r]; }, d.strs, threads, bits, partOf, at);
                ScatterFrom(n, [table](int r) { return StringPrefix(table[r]); }, d.prefix, threads, bits, partOf, at);
            }
            ScatterColumn(c.ints, d.ints, threads, bits, partOf, at);
            ScatterColumn(c.wides, d.wides, threads, bits, partOf, at);
            ScatterColumn(c.floats, d.floats, threads, bits, partOf, at);
            ScatterColumn(c.doubles, d.doubles, threads, bits, partOf, at);
            ScatterColumn(c.strs, d.strs, threads, bits, partOf, at);
            ScatterColumn(c.prefix, d.prefix, threads, bits, partOf, at);
            ScatterColumn(c.bytes, d.bytes, threads, bits, partOf, at);
            ScatterColumn(c.views, d.views, threads, bits, partOf, at);
        }
        // The hashes last: each scatter reads them for the partition.
        ScatterColumn(hs, out.hashes, threads, bits, partOf, at);
    }
}

// The slots of one partition: (hash << 32) | (position + 1), 0 = empty,
// linear probing at a load of at most 1/2.
struct PartTable {
    std::vector<uint64_t> slots;
    uint64_t mask = 0;
    void Clear(int rows) {
        size_t size = 16;
        while (size < size_t(rows) * 2) size <<= 1;
        if (slots.size() < size) slots.resize(size);
        std::memset(slots.data(), 0, size * 8);
        mask = size - 1;
    }
    // The position entered for a row equal to eq's, or -1; enters pos
    // when not found and `add` is set.
    template <typename Eq>
    int Find(uint32_t h, int pos, bool add, const Eq& eq) {
        uint64_t idx = h & mask;
        for (;;) {
            uint64_t s = slots[idx];
            if (s == 0) break;
            if (uint32_t(s >> 32) == h && eq(int(uint32_t(s)) - 1)) return int(uint32_t(s)) - 1;
            idx = (idx + 1) & mask;
        }
        if (add) slots[idx] = (uint64_t(h) << 32) | uint32_t(pos + 1);
        return -1;
    }
};

// Groups the rows of `build` partition by partition and probes the rows
// of `probe` (null for none; the same types) against them.  isFirst[r]
// marks the first row of each group of build; firstOf[r] (when asked)
// receives the first row of r's group; probeFirst[r] the first row of
// build equal to row r of probe, or -1.
struct PartitionedGroups {
    std::vector<uint8_t> isFirst;
    std::vector<int32_t> firstOf, probeFirst;
};

void GroupPartitions(const Partitioned& b, const Partitioned* q, int part, int step, bool wantFirstOf,
                     PartitionedGroups& out);

void GroupPartitioned(View* build, View* probe, int bits, bool wantFirstOf, PartitionedGroups& out) {
    Partitioned b, q;
    PartitionRowsOf(build, bits, b);
    if (probe) PartitionRowsOf(probe, bits, q);
    out.isFirst.assign(b.rows.size(), 0);
    if (wantFirstOf) out.firstOf.assign(b.rows.size(), 0);
    if (probe) out.probeFirst.assign(q.rows.size(), -1);
    // Partitions are independent and each writes the entries of its own
    // rows only, so they may run on any threads in any order.  Subviews
    // compare through getters and stay on this thread.
    bool subviews = false;
    for (const KeyColumn& c : b.keys.cols) subviews = subviews || c.type == ItemType::View;
    int parts = 1 << bits;
    int threads = subviews ? 1 : std::min(parts, ThreadsFor(int64_t(b.rows.size()) + int64_t(q.rows.size())));
    RunEach(threads, [&](int part) { GroupPartitions(b, probe ? &q : nullptr, part, threads, wantFirstOf, out); });
}

// Partitions part, part + step, ... of GroupPartitioned.
void GroupPartitions(const Partitioned& b, const Partitioned* q, int part, int step, bool wantFirstOf,
                     PartitionedGroups& out) {
    PartTable t;
    for (int p = part, parts = int(b.starts.size()) - 1; p < parts; p += step) {
        int from = b.starts[size_t(p)], to = b.starts[size_t(p) + 1];
        t.Clear(to - from);
        WithRowEquality(b.keys, b.keys, [&](const auto& eq) {
            for (int pos = from; pos < to; ++pos) {
                int f = t.Find(b.hashes[size_t(pos)], pos, true, [&](int e) { return eq(pos, e); });
                int row = b.rows[size_t(pos)];
                if (f < 0) out.isFirst[size_t(row)] = 1;
                if (wantFirstOf) out.firstOf[size_t(row)] = f < 0 ? row : b.rows[size_t(f)];
            }
        });
        if (!q) continue;
        WithRowEquality(q->keys, b.keys, [&](const auto& eq) {
            for (int pos = q->starts[size_t(p)], end = q->starts[size_t(p) + 1]; pos < end; ++pos) {
                int f = t.Find(q->hashes[size_t(pos)], pos, false, [&](int e) { return eq(pos, e); });
                if (f >= 0) out.probeFirst[size_t(q->rows[size_t(pos)])] = b.rows[size_t(f)];
            }
        });
    }
}

// The first rows in order, and (into `ids`, indexed by row) the group
// number of each first row.
Sequence* FirstsOf(const std::vector<uint8_t>& isFirst, std::vector<int32_t>* ids) {
    int n = int(isFirst.size()), g = 0;
    for (uint8_t f : isFirst) g += f;
    int32_t* out;
    Sequence* firsts = NewIntVector(g, &out);
    if (ids) ids->assign(size_t(n), 0);
    for (int r = 0, k = 0; r < n; ++r) {
        if (!isFirst[size_t(r)]) continue;
        if (ids) (*ids)[size_t(r)] = k;
        out[k++] = r;
    }
    return firsts;
}

// groupOf[r] = the group of row r's first row.
void GroupsFromFirsts(const PartitionedGroups& pg, const std::vector<int32_t>& ids, int32_t* groupOf) {
    for (size_t r = 0; r < pg.firstOf.size(); ++r) groupOf[r] = ids[size_t(pg.firstOf[r])];
}

// ---- one or two integer key columns ----------------------------------------
//
// A view whose value columns are one or two Int columns, or one Wide
// column, has a 64-bit key per row that is equal exactly when the rows are
// (RowsEqual compares integers by value).  Its tables hold the key itself
// beside the group, so that a probe touches one slot and never the rows;
// the columns are read in place when they are plain or mapped vectors.

struct OneIntKey {
    const uint8_t* a;
    uint64_t operator()(int r) const { return uint32_t(LoadAt<int32_t>(a, r)); }
    void Prefetch(int r) const { __builtin_prefetch(a + size_t(r) * 4); }
};

struct TwoIntKey {
    const uint8_t *a, *b;
    uint64_t operator()(int r) const {
        return uint64_t(uint32_t(LoadAt<int32_t>(a, r))) << 32 | uint32_t(LoadAt<int32_t>(b, r));
    }
    void Prefetch(int r) const {
        __builtin_prefetch(a + size_t(r) * 4);
        __builtin_prefetch(b + size_t(r) * 4);
    }
};

struct WideKey {
    const uint8_t* a;
    uint64_t operator()(int r) const { return uint64_t(LoadAt<int64_t>(a, r)); }
    void Prefetch(int r) const { __builtin_prefetch(a + size_t(r) * 8); }
};

struct IntKeys {
    int kind = 0;  // 0: keys of another form; 1 one Int, 2 two Int, 3 one Wide column
    const uint8_t* col[2] = {nullptr, nullptr};
    std::vector<int64_t> own[2];  // columns that are not vectors, read through their getters
};

// Fills k for the first `rows` rows of v when its value columns have one
// of the integer forms; false otherwise.
bool IntKeysOf(View* v, int rows, IntKeys& k) {
    int pos[2], count = 0;
    bool wide = false;
    for (int i = 0, w = ViewWidth(v); i < w; ++i) {
        ItemType t = ViewType(v, i);
        if (!IsValueType(t)) continue;
        if (count == 2 || (t != ItemType::Int && t != ItemType::Wide)) return false;
        wide = wide || t == ItemType::Wide;
        pos[count++] = i;
    }
    if (count == 0 || (wide && count > 1)) return false;
    ItemType t = wide ? ItemType::Wide : ItemType::Int;
    for (int j = 0; j < count; ++j) {
        if ((k.col[j] = InPlaceVector(v, pos[j], rows, wide))) continue;
        // Packed to the width the key reads, as GatherKeys would read them.
        std::vector<int64_t>& own = k.own[j];
        own.resize(size_t(rows) / (wide ? 1 : 2) + 1);
        uint8_t* out = reinterpret_cast<uint8_t*>(own.data());
        Item it;
        for (int r = 0; r < rows; ++r) {
            ReadCell(v, r, pos[j], t, &it);
            if (wide) std::memcpy(out + size_t(r) * 8, &it.w, 8);
            else std::memcpy(out + size_t(r) * 4, &it.i, 4);
        }
        k.col[j] = out;
    }
    k.kind = wide ? 3 : count;
    return true;
}

template <typename Body>
inline void WithIntKey(const IntKeys& k, const Body& body) {
    switch (k.kind) {
    case 1: body(OneIntKey{k.col[0]}); break;
    case 2: body(TwoIntKey{k.col[0], k.col[1]}); break;
    default: body(WideKey{k.col[0]}); break;
    }
}

inline uint64_t IntKeyHash(uint64_t k) {
    k *= 0x9e3779b97f4a7c15ull;
    k ^= k >> 29;
    k *= 0xbf58476d1ce4e5b9ull;
    return k ^ (k >> 32);
}

// Linear probing over {key, group + 1} at a load of at most 1/2, grown
// with the number of groups.
struct IntSlot {
    uint64_t key;
    int32_t id;  // group + 1; 0 = empty
};

struct IntTable {
    std::vector<IntSlot> slots;
    uint64_t mask = 0;
    std::vector<int32_t> firsts;  // first row of each group

    int Groups() const { return int(firsts.size()); }

    // Empties the table, sized for about `groups` groups.
    void Reset(int groups) {
        size_t size = 64;
        while (size < size_t(groups) * 2) size <<= 1;
        slots.assign(size, IntSlot{0, 0});
        mask = size - 1;
        firsts.clear();
    }

    void Grow() {
        std::vector<IntSlot> old(slots.size() * 2, IntSlot{0, 0});
        old.swap(slots);
        mask = slots.size() - 1;
        for (const IntSlot& s : old) {
            if (!s.id) continue;
            uint64_t idx = IntKeyHash(s.key) & mask;
            while (slots[idx].id) idx = (idx + 1) & mask;
            slots[idx] = s;
        }
    }

    void PrefetchKey(uint64_t key) const { __builtin_prefetch(&slots[IntKeyHash(key) & mask]); }

    // For probing by a one-Int key whose values lie close together: group
    // + 1 (0 for none) of each value from denseMin on, an array that stays
    // in cache where the table would not.
    std::vector<int32_t> dense;
    int64_t denseMin = 0;

    void MakeDense() {
        if (!dense.empty()) return;
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const IntSlot& s : slots) {
            if (!s.id) continue;
            int64_t x = int32_t(uint32_t(s.key));
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        if (lo > hi || hi - lo >= std::max<int64_t>(1 << 16, int64_t(Groups()) * 4)) return;
        dense.assign(size_t(hi - lo + 1), 0);
        denseMin = lo;
        for (const IntSlot& s : slots)
            if (s.id) dense[size_t(int64_t(int32_t(uint32_t(s.key))) - lo)] = s.id;
    }

    // The group of key, or -1.
    int Find(uint64_t key) const {
        for (uint64_t idx = IntKeyHash(key) & mask;; idx = (idx + 1) & mask) {
            const IntSlot& s = slots[idx];
            if (!s.id) return -1;
            if (s.key == key) return s.id - 1;
        }
    }

    // The group of key, entering it with first row r when new (*added set).
    int FindOrAdd(uint64_t key, int r, bool* added) {
        uint64_t idx = IntKeyHash(key) & mask;
        for (;; idx = (idx + 1) & mask) {
            const IntSlot& s = slots[idx];
            if (!s.id) break;
            if (s.key == key) {
                *added = false;
                return s.id - 1;
            }
        }
        int g = Groups();
        slots[idx] = IntSlot{key, g + 1};
        firsts.push_back(r);
        *added = true;
        if (uint64_t(g + 1) * 2 > mask) Grow();
        return g;
    }
};

// Rows some way ahead have their slots asked for while the current one is
// probed: over a table larger than the caches each probe is a miss.
constexpr int IntAhead = 12;

// Enters rows[0 .. n-1] (ascending; null for 0 .. n-1) in order;
// groupOf[row] (when given) receives the row's group.  Stops, returning
// false, when more than maxGroups groups have formed.
template <typename Key>
bool EnterIntRows(IntTable& t, const Key& key, const int32_t* rows, int n, int32_t* groupOf,
                  int maxGroups = INT32_MAX) {
    for (int i = 0; i < n; ++i) {
        if (i + IntAhead < n) {
            int ahead = rows ? rows[i + IntAhead] : i + IntAhead;
            t.PrefetchKey(key(ahead));
            if (rows && i + 2 * IntAhead < n) key.Prefetch(rows[i + 2 * IntAhead]);
        }
        int r = rows ? rows[i] : i;
        bool added;
        int g = t.FindOrAdd(key(r), r, &added);
        if (groupOf) groupOf[r] = g;
        if (g >= maxGroups) return false;
    }
    return true;
}


// The marked rows in order, as an int vector; rank[r] (when given)
// receives the number of marked row r among them.  Marks counted per run
// of rows give each run's first number.
Sequence* FirstsOfMarks(const std::vector<uint8_t>& isFirst, int threads, int32_t* rank) {
    int n = int(isFirst.size());
    std::vector<int32_t> base(size_t(threads) + 1, 0);
    RunEach(threads, [&](int part) {
        int c = 0;
        for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r)
            c += isFirst[size_t(r)];
        base[size_t(part) + 1] = c;
    });
    for (int t = 0; t < threads; ++t) base[size_t(t) + 1] += base[size_t(t)];
    int32_t* firsts;
    Sequence* out = NewIntVector(base[size_t(threads)], &firsts);
    RunEach(threads, [&](int part) {
        int k = base[size_t(part)];
        for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r) {
            if (!isFirst[size_t(r)]) continue;
            if (rank) rank[r] = k;
            firsts[k++] = r;
        }
    });
    return out;
}

// Partitions of the integer-keyed tables: 256, and used on one thread
// only once a single table would outgrow the caches.
constexpr int IntPartitionBits = 8;
constexpr int IntPartitionFrom = 1 << 20;
constexpr int IntTableGroups = 1 << 18;

// The groups of rows 0 .. n-1 on `threads` threads: each partition's rows
// enter a table of their own in row order, so the first row entered for a
// key is its first occurrence; marks of those rows read in order give the
// firsts of the one-table path, and their ranks its group numbers.
template <typename Key>
Sequence* GroupIntRowsThreaded(const Key& key, int n, int threads, int32_t* groupOf) {
    std::vector<int32_t> order, starts;
    ScatterRows(n, threads, IntPartitionBits,
                [&key](int r) { return int(IntKeyHash(key(r)) >> (64 - IntPartitionBits)); }, order, starts);
    std::vector<uint8_t> isFirst(size_t(n), 0);
    constexpr int parts = 1 << IntPartitionBits;
    RunEach(threads, [&](int part) {
        IntTable t;
        int expect = 0;
        for (int p = part; p < parts; p += threads) {
            const int32_t* rows = order.data() + starts[size_t(p)];
            int count = starts[size_t(p) + 1] - starts[size_t(p)];
            t.Reset(expect);
            // groupOf first receives each row's group within its partition.
            EnterIntRows(t, key, rows, count, groupOf);
            for (int32_t f : t.firsts) isFirst[size_t(f)] = 1;
            if (groupOf)
                for (int i = 0; i < count; ++i) groupOf[rows[i]] = t.firsts[size_t(groupOf[rows[i]])];
            expect = t.Groups();
        }
    });
    // order is done with: it becomes the group number of each first row.
    int32_t* rank = order.data();
    Sequence* out = FirstsOfMarks(isFirst, threads, rank);
    if (groupOf) {
        RunEach(threads, [&](int part) {
            for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r)
                groupOf[r] = rank[groupOf[r]];
        });
    }
    return out;
}

// A one-Int key whose values span a short range is grouped through an
// array over that range: group + 1 of each value, no hashing, no probing.
// On threads, each run of rows notes the first row of every value in an
// array of its own; the least of those is the value's first occurrence.
constexpr int64_t DenseMaxRange = 1 << 22;
constexpr int64_t DenseMaxThreadCells = 1 << 24;

struct DenseRange {
    int64_t lo = 0, size = 0;  // size 0: too wide
};

// The range of the key's values over rows 0 .. n-1, too wide (size 0)
// beyond maxSize values.
DenseRange DenseRangeOf(const OneIntKey& key, int n, int threads, int64_t maxSize) {
    std::vector<int64_t> lo(size_t(threads), INT64_MAX), hi(size_t(threads), INT64_MIN);
    RunEach(threads, [&](int part) {
        int32_t a = INT32_MAX, b = INT32_MIN;
        for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r) {
            int32_t x = int32_t(uint32_t(key(r)));
            a = std::min(a, x);
            b = std::max(b, x);
        }
        lo[size_t(part)] = a;
        hi[size_t(part)] = b;
    });
    DenseRange d;
    d.lo = *std::min_element(lo.begin(), lo.end());
    int64_t size = *std::max_element(hi.begin(), hi.end()) - d.lo + 1;
    if (n > 0 && size <= maxSize) d.size = size;
    return d;
}

// GroupIntRows for a one-Int key over a short range; *ids receives the
// array (group + 1 per value from d.lo).
Sequence* GroupDenseRows(const OneIntKey& key, int n, int threads, DenseRange d, int32_t* groupOf,
                         std::vector<int32_t>& ids) {
    auto at = [&](int r) { return size_t(int64_t(int32_t(uint32_t(key(r)))) - d.lo); };
    ids.assign(size_t(d.size), 0);
    if (threads == 1) {
        std::vector<int32_t> firsts;
        for (int r = 0; r < n; ++r) {
            int32_t& g = ids[at(r)];
            if (!g) {
                firsts.push_back(r);
                g = int32_t(firsts.size());
            }
            if (groupOf) groupOf[r] = g - 1;
        }
        return IntVectorOf(firsts.data(), int(firsts.size()));
    }
    std::vector<std::vector<int32_t>> first(static_cast<size_t>(threads));
    RunEach(threads, [&](int part) {
        std::vector<int32_t>& f = first[size_t(part)];
        f.assign(size_t(d.size), INT32_MAX);
        for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r) {
            int32_t& x = f[at(r)];
            if (x == INT32_MAX) x = r;
        }
    });
    // Runs of values: the first run's array receives the least first row.
    std::vector<uint8_t> isFirst(size_t(n), 0);
    RunEach(threads, [&](int part) {
        for (int64_t x = PartStart(d.size, threads, part), end = PartStart(d.size, threads, part + 1); x < end; ++x) {
            int32_t m = INT32_MAX;
            for (const std::vector<int32_t>& f : first) m = std::min(m, f[size_t(x)]);
            first[0][size_t(x)] = m;
            if (m != INT32_MAX) isFirst[size_t(m)] = 1;
        }
    });
    Sequence* out = FirstsOfMarks(isFirst, threads, nullptr);
    const int32_t* fs = IntVectorData(out);
    int g = out->count;
    RunEach(threads, [&](int part) {
        for (int64_t x = PartStart(d.size, threads, part), end = PartStart(d.size, threads, part + 1); x < end; ++x) {
            int32_t m = first[0][size_t(x)];
            if (m != INT32_MAX) ids[size_t(x)] = int32_t(std::lower_bound(fs, fs + g, m) - fs) + 1;
        }
    });
    if (groupOf) {
        RunEach(threads, [&](int part) {
            for (int r = int(PartStart(n, threads, part)), end = int(PartStart(n, threads, part + 1)); r < end; ++r)
                groupOf[r] = ids[at(r)] - 1;
        });
    }
    return out;
}

// The groups of an integer-keyed view of n rows: the first rows in order
// (an int vector), groupOf[r] (when given) the group of row r; *table
// (when given) receives a table over the groups to probe.
template <typename Key>
Sequence* GroupIntRows(const Key& key, int n, int32_t* groupOf, IntTable* table) {
    int threads = ThreadsFor(n);
    IntTable own;
    IntTable& t = table ? *table : own;
    if constexpr (std::is_same_v<Key, OneIntKey>) {
        DenseRange d = DenseRangeOf(key, n, threads, std::min<int64_t>(DenseMaxRange, std::max<int64_t>(1 << 16, n)));
        if (d.size > 0) {
            // Each thread fills and merges an array over the range: that
            // pays only when there are many rows for each of its cells.
            if (d.size * threads * 8 > n || d.size * threads > DenseMaxThreadCells) threads = 1;
            std::vector<int32_t> ids;
            Sequence* firsts = GroupDenseRows(key, n, threads, d, groupOf, ids);
            if (table) {
                t.Reset(0);
                t.dense.swap(ids);
                t.denseMin = d.lo;
                t.firsts.assign(IntVectorData(firsts), IntVectorData(firsts) + firsts->count);
            }
            return firsts;
        }
    }
    // One table serves as long as it stays about the size of the caches;
    // beyond that, partitions in cache cost less than a miss per row.
    if (threads == 1) {
        t.Reset(0);
        if (EnterIntRows(t, key, nullptr, n, groupOf, n >= IntPartitionFrom ? IntTableGroups : INT32_MAX))
            return IntVectorOf(t.firsts.data(), t.Groups());
        t = IntTable{};
    }
    Sequence* firsts = GroupIntRowsThreaded(key, n, threads, groupOf);
    if (table) {
        int g = firsts->count;
        t.Reset(g);
        bool added;
        const int32_t* f = IntVectorData(firsts);
        for (int k = 0; k < g; ++k) t.FindOrAdd(key(f[k]), f[k], &added);
    }
    return firsts;
}

// Calls hit(part, r, k) for every row r of 0 .. n-1, k its group in t or
// -1, on `threads` threads: parts are runs of rows in order, rows of each
// part ascend.
template <typename Key, typename Hit>
void ProbeIntRows(const IntTable& t, const Key& key, int n, int threads, const Hit& hit) {
    RunEach(threads, [&](int part) {
        int from = int(PartStart(n, threads, part)), to = int(PartStart(n, threads, part + 1));
        if (!t.dense.empty()) {
            const int32_t* ids = t.dense.data();
            uint64_t range = t.dense.size();
            for (int r = from; r < to; ++r) {
                uint64_t at = uint64_t(int64_t(int32_t(uint32_t(key(r)))) - t.denseMin);
                hit(part, r, at < range ? ids[at] - 1 : -1);
            }
            return;
        }
        for (int r = from; r < to; ++r) {
            if (r + IntAhead < to) t.PrefetchKey(key(r + IntAhead));
            hit(part, r, t.Find(key(r)));
        }
    });
}

// The first rows of an integer-keyed view, and the group of each row when
// groupOf is given.
Sequence* IntGroupsOf(const IntKeys& k, int n, int32_t* groupOf, IntTable* table) {
    Sequence* firsts = nullptr;
    WithIntKey(k, [&](const auto& key) { firsts = GroupIntRows(key, n, groupOf, table); });
    return firsts;
}

}  // namespace

int FindOrAddRow(View* v, int r, int32_t h, RowHashTable& t) {
    View* src = t.source;
    return FindOrAddWith(t, r, h, v == src, [&](int f) { return RowsEqual(v, r, src, f); });
}

void BuildRowTable(RowHashTable& t, View* v) {
    KeyedTable kt;
    BuildKeyed(kt, v, nullptr);
    t = kt.t;
    t.firsts->count = t.groupCount;
}

namespace {

// The threaded layout: each part counts the groups of its own run of
// rows, the offsets of part p within group k follow those of parts
// 0 .. p - 1, and each part then places its rows.  Parts hold ascending
// runs, so rows stay ascending within each group, as on one thread.
struct GroupLayout {
    const int32_t* groupOf;
    int rows, groups, parts;
    int32_t* list;
    std::vector<int32_t> at;  // counts, then offsets, per part and group
};

void CountGroupsPart(void* ctx, int part) {
    auto* job = static_cast<GroupLayout*>(ctx);
    int32_t* at = job->at.data() + size_t(part) * (size_t(job->groups) + 1);
    int from = int(PartStart(job->rows, job->parts, part)), to = int(PartStart(job->rows, job->parts, part + 1));
    for (int r = from; r < to; ++r) ++at[job->groupOf[r] + 1];
}

void PlaceGroupsPart(void* ctx, int part) {
    auto* job = static_cast<GroupLayout*>(ctx);
    int32_t* at = job->at.data() + size_t(part) * (size_t(job->groups) + 1);
    int from = int(PartStart(job->rows, job->parts, part)), to = int(PartStart(job->rows, job->parts, part + 1));
    const int32_t* groupOf = job->groupOf;
    int32_t* list = job->list;
    // Beyond a few thousand groups the places written lie far apart:
    // fetching the place of a row a little ahead overlaps the misses.
    constexpr int ahead = 16;
    for (int r = from; r < to; ++r) {
        if (r + ahead < to) {
            int next = groupOf[r + ahead];
            if (next >= 0) __builtin_prefetch(list + at[next + 1], 1);
        }
        int k = groupOf[r];
        if (k >= 0) list[at[k + 1]++] = r;
    }
}

}  // namespace

int LayOutByGroup(const int32_t* groupOf, int rows, int groups, int32_t* ends, Sequence** out) {
    // Each part keeps a count per group: parts stay few enough that their
    // counts take no more room than the rows.  With more than one group in
    // eight rows, the parts' counts no longer fit in cache beside their
    // rows' places, and one thread is faster.
    int parts = 8 * (int64_t(groups) + 1) <= rows ? std::min(ThreadsFor(rows), rows / (groups + 1)) : 1;
    GroupLayout job{groupOf, rows, groups, std::max(parts, 1), nullptr, {}};
    // Part p's count of group k, then its next offset there, is
    // at[p * (groups + 1) + k + 1]; at[p * (groups + 1)] counts its rows
    // left out.
    size_t stride = size_t(groups) + 1;
    job.at.assign(size_t(job.parts) * stride, 0);
    RunParts(job.parts, CountGroupsPart, &job);
    int total = 0;
    for (int k = 0; k < groups; ++k) {
        for (int p = 0; p < job.parts; ++p) {
            int32_t& a = job.at[size_t(p) * stride + size_t(k) + 1];
            int c = a;
            a = total;
            total += c;
        }
        ends[k] = total;
    }
    *out = NewIntVector(total, &job.list);
    RunParts(job.parts, PlaceGroupsPart, &job);
    return total;
}

Sequence* DistinctRows(View* v) {
    IntKeys ik;
    if (IntKeysOf(v, Rows(v), ik)) return IntGroupsOf(ik, Rows(v), nullptr, nullptr);
    if (int bits = PartitionBits(Rows(v))) {
        PartitionedGroups pg;
        GroupPartitioned(v, nullptr, bits, false, pg);
        return FirstsOf(pg.isFirst, nullptr);
    }
    GroupTable t;
    BuildGroups(t, v, nullptr);
    return IntVectorOf(t.firsts.data(), t.groups);
}

RowGroups GroupRows(View* v) {
    int n = Rows(v);
    std::vector<int32_t> groupOf(static_cast<size_t>(n));
    RowGroups out{nullptr, nullptr, nullptr};
    IntKeys ik;
    if (IntKeysOf(v, n, ik)) {
        out.firsts = IntGroupsOf(ik, n, groupOf.data(), nullptr);
    } else if (int bits = PartitionBits(n)) {
        PartitionedGroups pg;
        GroupPartitioned(v, nullptr, bits, true, pg);
        std::vector<int32_t> ids;
        out.firsts = FirstsOf(pg.isFirst, &ids);
        GroupsFromFirsts(pg, ids, groupOf.data());
    } else {
        GroupTable t;
        BuildGroups(t, v, groupOf.data());
        out.firsts = IntVectorOf(t.firsts.data(), t.groups);
    }
    int g = out.firsts->count;
    int32_t* ends;
    out.ends = NewIntVector(g, &ends);
    LayOutByGroup(groupOf.data(), n, g, ends, &out.rows);
    return out;
}

GroupProbe ProbeRowGroups(View* a, View* b) {
    int na = Rows(a);
    int nb = ViewCol(b, 0).seq ? Rows(b) : 0;
    GroupProbe out;
    int32_t *groupOf, *probeOf;
    out.groups = NewIntVector(na, &groupOf);
    out.probe = NewIntVector(nb, &probeOf);
    if (nb > 0) std::fill(probeOf, probeOf + nb, -1);
    int bits = PartitionBits(na);
    IntKeys ka, kb;
    if (SameTypes(a, b) && IntKeysOf(a, na, ka) && IntKeysOf(b, nb, kb)) {
        IntTable t;
        out.firsts = IntGroupsOf(ka, na, groupOf, &t);
        out.groupCount = out.firsts->count;
        if (ka.kind == 1) t.MakeDense();
        WithIntKey(kb, [&](const auto& key) {
            ProbeIntRows(t, key, nb, ThreadsFor(nb), [probeOf](int, int r, int k) { probeOf[r] = k; });
        });
    } else if (bits && SameTypes(a, b)) {
        PartitionedGroups pg;
        GroupPartitioned(a, nb > 0 ? b : nullptr, bits, true, pg);
        std::vector<int32_t> ids;
        out.firsts = FirstsOf(pg.isFirst, &ids);
        out.groupCount = out.firsts->count;
        GroupsFromFirsts(pg, ids, groupOf);
        for (int r = 0; r < nb; ++r) {
            int f = pg.probeFirst[size_t(r)];
            probeOf[r] = f < 0 ? -1 : ids[size_t(f)];
        }
    } else if (SameTypes(a, b)) {
        GroupTable t;
        BuildGroups(t, a, groupOf);
        out.groupCount = t.groups;
        out.firsts = IntVectorOf(t.firsts.data(), t.groups);
        if (nb > 0) ProbeGroups(t, b, [&](int r, int k) { probeOf[r] = k; });
    } else {
        // Rows of B read with B's own types against a table of A.
        KeyedTable kt;
        BuildKeyed(kt, a, groupOf);
        out.groupCount = kt.t.groupCount;
        out.firsts = kt.t.firsts;
        out.firsts->count = out.groupCount;
        if (!ReadableWithTypesOf(a, b)) nb = 0;
        for (int r = 0; r < nb; ++r) probeOf[r] = FindOrAddRow(b, r, HashRow(b, r), kt.t);
    }
    return out;
}

bool JoinDistinctIntRows(View* probe, View* build, Sequence** probeRows, Sequence** buildRows) {
    int np = Rows(probe), nb = Rows(build);
    // Finding build's keys not distinct costs a pass over build thrown
    // away: kept small beside the probe by asking for a build side at most
    // an eighth of it.
    if (nb == 0 || int64_t(nb) * 8 > np || !SameTypes(probe, build)) return false;
    IntKeys kp, kb;
    if (!IntKeysOf(build, nb, kb) || kb.kind != 1 || !IntKeysOf(probe, np, kp)) return false;
    // Row + 1 (0 for none) of each key value from lo on, within the bounds
    // a probe table uses for its array: small enough to stay in cache.
    OneIntKey bk{kb.col[0]};
    DenseRange d = DenseRangeOf(bk, nb, 1, std::max<int64_t>(1 << 16, int64_t(nb) * 4));
    if (d.size == 0) return false;
    int64_t lo = d.lo;
    std::vector<int32_t> rowOf(size_t(d.size), 0);
    for (int r = 0; r < nb; ++r) {
        int32_t& at = rowOf[size_t(int64_t(int32_t(uint32_t(bk(r)))) - lo)];
        if (at) return false;  // a key twice
        at = r + 1;
    }
    const int32_t* ids = rowOf.data();
    uint64_t range = rowOf.size();
    const uint8_t* keys = kp.col[0];
    auto idOf = [=](int r) {
        uint64_t at = uint64_t(int64_t(LoadAt<int32_t>(keys, r)) - lo);
        return at < range ? ids[at] : 0;
    };
    int32_t *pr, *br;
    int threads = ThreadsFor(np);
    if (threads == 1) {
        // One pass into maps sized for every row matching: a large block
        // is mapped fresh, so the pages past the matches are never touched
        // and are given back by the cut; those written are faulted in a
        // large page at a time.  Each row is written at the next
        // place, which only a match keeps: no branch on matches that come
        // at random, and the place never passes the row.
        Sequence* ps = NewIntVector(np, &pr);
        Sequence* bs = NewIntVector(np, &br);
        PreferLargePages(pr, size_t(np) * 4);
        PreferLargePages(br, size_t(np) * 4);
        int j = 0;
        for (int r = 0; r < np; ++r) {
            int32_t id = idOf(r);
            pr[j] = r;
            br[j] = id - 1;
            j += id != 0;
        }
        *probeRows = ShrinkIntVector(ps, j);
        *buildRows = ShrinkIntVector(bs, j);
        return true;
    }
    // On threads: each run of rows counts its matches, then writes them at
    // its offset.
    std::vector<int64_t> starts(size_t(threads) + 1, 0);
    RunEach(threads, [&](int part) {
        int64_t c = 0;
        for (int r = int(PartStart(np, threads, part)), to = int(PartStart(np, threads, part + 1)); r < to; ++r)
            c += idOf(r) != 0;
        starts[size_t(part) + 1] = c;
    });
    for (int p = 0; p < threads; ++p) starts[size_t(p) + 1] += starts[size_t(p)];
    int total = int(starts[size_t(threads)]);
    *probeRows = NewIntVector(total, &pr);
    *buildRows = NewIntVector(total, &br);
    PreferLargePages(pr, size_t(total) * 4);
    PreferLargePages(br, size_t(total) * 4);
    RunEach(threads, [&](int part) {
        int64_t j = starts[size_t(part)], end = starts[size_t(part) + 1];
        int32_t spare[2];
        for (int r = int(PartStart(np, threads, part)), to = int(PartStart(np, threads, part + 1)); r < to; ++r) {
            int32_t id = idOf(r);
            bool inside = j < end;
            *(inside ? pr + j : spare) = r;
            *(inside ? br + j : spare + 1) = id - 1;
            j += id != 0;
        }
    });
    return true;
}

RowMatches MatchRows(View* a, View* b) {
    GroupProbe p = ProbeRowGroups(a, b);
    RowMatches out{p.groups, nullptr, nullptr};
    int32_t* ends;
    out.ends = NewIntVector(p.groupCount, &ends);
    LayOutByGroup(IntVectorData(p.probe), p.probe->count, p.groupCount, ends, &out.matches);
    return out;
}

Sequence* IntersectMap(View* a, View* b) {
    if (!MetasCompatible(ViewMeta(a), ViewMeta(b))) return nullptr;
    std::vector<int32_t> rows;
    int bits = PartitionBits(Rows(b));
    IntKeys ka, kb;
    if (SameTypes(a, b) && IntKeysOf(b, Rows(b), kb) && IntKeysOf(a, Rows(a), ka)) {
        IntTable t;
        IntGroupsOf(kb, Rows(b), nullptr, &t);
        if (kb.kind == 1) t.MakeDense();
        int na = Rows(a), threads = ThreadsFor(na);
        std::vector<std::vector<int32_t>> hits(static_cast<size_t>(threads));
        WithIntKey(ka, [&](const auto& key) {
            ProbeIntRows(t, key, na, threads, [&hits](int part, int r, int k) {
                if (k >= 0) hits[size_t(part)].push_back(r);
            });
        });
        if (threads == 1) return IntVectorOf(hits[0].data(), int(hits[0].size()));
        for (const std::vector<int32_t>& h : hits) rows.insert(rows.end(), h.begin(), h.end());
    } else if (bits && SameTypes(a, b)) {
        PartitionedGroups pg;
        GroupPartitioned(b, a, bits, false, pg);
        for (size_t r = 0; r < pg.probeFirst.size(); ++r)
            if (pg.probeFirst[r] >= 0) rows.push_back(int(r));
    } else if (SameTypes(a, b)) {
        GroupTable t;
        BuildGroups(t, b, nullptr);
        ProbeGroups(t, a, [&](int r, int) { rows.push_back(r); });
    } else {
        RowHashTable t;
        BuildRowTable(t, b);
        for (int r = 0, n = Rows(a); r < n; ++r)
            if (FindOrAddRow(a, r, HashRow(a, r), t) >= 0) rows.push_back(r);
    }
    return IntVectorOf(rows.data(), int(rows.size()));
}

// ---- string index ------------------------------------------------------

namespace {

// The cached index of an in-memory string column: an int vector of slots
// holding row + 1, walked with the probe polynomial of its size.
Sequence* StringIndexOf(Sequence* strings) {
    if (Sequence* idx = Rep<StringRep>(strings)->index) return idx;
    int n = strings->count;
    const char* const* table = StringTable(strings);
    int32_t* slots;
    Sequence* idx = NewIntVector(HashTableSize(n), &slots);
    int size = idx->count, poly = ProbePoly(size);
    Rep<FixedVector>(idx)->poly = poly;
    for (int r = 0; r < n; ++r) {
        const char* s = table[r];
        bool found;
        int at = ProbeSlots(slots, size, poly, HashString(s),
                            [&](int row) { return std::strcmp(table[row], s) == 0; }, &found);
        if (!found && at >= 0) slots[at] = r + 1;
    }
    Rep<StringRep>(strings)->index = Retain(idx);
    return idx;
}

}  // namespace

int LookupString(const char* text, Column col) {
    Sequence* s = col.seq;
    if (!s || s->count <= 0) return -1;
    if (s->dispatch == &StringKind && !Rep<StringRep>(s)->collecting) {
        Sequence* idx = StringIndexOf(s);
        const char* const* table = StringTable(s);
        bool found;
        int at = ProbeSlots(IntVectorData(idx), idx->count, int(Rep<FixedVector>(idx)->poly), HashString(text),
                            [&](int row) { return std::strcmp(table[row], text) == 0; }, &found);
        return found ? IntVectorData(idx)[at] - 1 : -1;
    }
    if (s->dispatch == &StringKind) return -1;  // a collector not yet finished
    // Other kinds use their data slots for their own purposes: no cache,
    // a scan gives the same first row.  Names held as Tcl objects (a list
    // column) compare by their string form.
    Item it;
    for (int r = 0; r < s->count; ++r) {
        ItemType t = GetItem(r, col, &it);
        const char* name = t == ItemType::String   ? it.s
                           : t == ItemType::Object ? Objects.text(it.o)
                                                   : nullptr;
        if (name && std::strcmp(name, text) == 0) return r;
    }
    return -1;
}

// ---- row maps --------------------------------------------------------------

Sequence* OmitMap(Column list, int n) {
    if (n < 0) n = 0;
    Sequence* marks = NewBitVector(n);
    int listed = list.seq && list.seq->count > 0 ? list.seq->count : 0;
    int marked = 0;
    Item it;
    for (int k = 0; k < listed; ++k) {
        ReadColumnItem(list, k, ItemType::Int, &it);
        int x = it.i;
        if (x < 0 || x >= n || !SetBit(marks, x)) continue;
        ++marked;
    }
    int32_t* out;
    Sequence* vec = NewIntVector(n - marked, &out);
    for (int x = 0, j = 0; x < n; ++x)
        if (!TestBit(marks, x)) out[j++] = x;
    return vec;
}

// ---- probing a table from outside -------------------------------------------

namespace {

// Item k of an int column read within its bounds; false outside them.
inline bool IntCellAt(Column c, int k, int32_t* out) {
    if (!c.seq || k < 0 || k >= c.seq->count) return false;
    Item it;
    if (ReadColumnItem(c, k, ItemType::Int, &it) != ItemType::Int) return false;
    *out = it.i;
    return true;
}

}  // namespace

// The vectors may come from anywhere: every read is bounds-checked and the
// walk is cut off after it has visited every reachable slot.
int FindRowGroup(View* v, int r, View* m, Column firsts, Column slots, Column hashes) {
    int size = slots.seq ? slots.seq->count : 0;
    if (size <= 0 || !MetasCompatible(ViewMeta(v), ViewMeta(m))) return -1;
    int32_t h = HashRow(v, r);
    int rowsM = Rows(m);
    uint32_t mask = uint32_t(size - 1), poly = uint32_t(ProbePoly(size));
    uint32_t incr = uint32_t(h ^ (h >> 3)) & mask;
    if (incr == 0) incr = mask;
    uint32_t idx = ~uint32_t(h) & mask;
    for (int64_t step = 0, limit = 2 * int64_t(size) + 2; step < limit; ++step) {
        idx = (idx + incr) & mask;
        int32_t s, f, fh;
        if (!IntCellAt(slots, int(idx), &s) || s == 0) break;
        // A negative slot names no group; s - 1 must not overflow either.
        if (s > 0 && IntCellAt(firsts, s - 1, &f) && f >= 0 && f < rowsM && IntCellAt(hashes, f, &fh) && fh == h &&
            RowsEqual(v, r, m, f))
            return s - 1;
        incr <<= 1;
        if (incr > mask) incr ^= poly;
    }
    return -1;
}

// ---- bit runs ------------------------------------------------------------------

Sequence* BitRuns(Column c) {
    int n = c.seq && c.seq->count > 0 ? c.seq->count : 0;
    std::vector<int32_t> runs;
    Item it;
    bool cur = false;
    for (int r = 0; r < n; ++r) {
        ReadColumnItem(c, r, ItemType::Int, &it);
        bool bit = it.i != 0;
        if (r == 0) {
            runs.push_back(bit ? 1 : 0);
            runs.push_back(0);
            cur = bit;
        } else if (bit != cur) {
            runs.push_back(0);
            cur = bit;
        }
        ++runs.back();
    }
    int32_t* out;
    Sequence* vec = NewIntVector(int(runs.size()), &out);
    if (!runs.empty()) std::memcpy(out, runs.data(), runs.size() * 4);
    return vec;
}

}  // namespace tavrel
