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

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/ops/derived.h"
#include "engine/ops/rowkeys.h"
#include "engine/ops/sort.h"
#include "engine/storage/getters.h"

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

inline int Rows(View* v) {
    int n = ViewSize(v);
    return n > 0 ? n : 0;
}

// The hash of a View item: the XOR of all its row hashes (that is, of all
// its cell hashes) XOR its row count.
int32_t HashOfSubview(View* v) {
    if (!v) return 0;
    int n = Rows(v), w = ViewWidth(v);
    int32_t h = 0;
    for (int i = 0; i < w; ++i) {
        ItemType t = ViewType(v, i);
        if (!IsValueType(t)) continue;
        Item it;
        for (int r = 0; r < n; ++r) {
            ReadCell(v, r, i, t, &it);
            h ^= HashItem(t, it);
        }
    }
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
    int n = Rows(v), w = ViewWidth(v);
    int32_t* out;
    Sequence* vec = NewIntVector(n, &out);
    for (int i = 0; i < w; ++i) {
        ItemType t = ViewType(v, i);
        if (!IsValueType(t)) continue;
        Item it;
        for (int r = 0; r < n; ++r) {
            ReadCell(v, r, i, t, &it);
            out[r] ^= HashItem(t, it);
        }
    }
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

void MixedHashes(const RowKeys& k, std::vector<uint32_t>& out) {
    out.assign(size_t(k.rows), 0x9e3779b9u);
    for (const KeyColumn& c : k.cols) {
        if (!IsValueType(c.type)) continue;
        for (int r = 0; r < k.rows; ++r)
            out[size_t(r)] = Mix32(out[size_t(r)] * 0x01000193u + uint32_t(HashKeyCell(c, r)));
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

// Groups the rows of v; groupOf[r] (when given) receives the group of r.
void BuildGroups(GroupTable& t, View* v, int32_t* groupOf) {
    int n = Rows(v);
    GatherKeys(v, n, ViewTypes(v), ViewWidth(v), t.keys);
    MixedHashes(t.keys, t.hashes);
    t.slots.assign(size_t(1024), 0);
    t.mask = t.slots.size() - 1;
    t.firsts.assign(size_t(n), 0);
    StartKeyCopy(t.keys, t.groupKeys);
    const RowKeys& keys = t.keys;
    for (int r = 0; r < n; ++r) {
        int k = FindOrAddGroup(t, t.hashes[size_t(r)], r, true,
                               [&](int g) { return KeyRowsEqual(keys, r, t.groupKeys, g); });
        if (groupOf) groupOf[r] = k >= 0 ? k : t.groups - 1;
    }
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
    for (int r = 0; r < n; ++r) {
        int k = FindOrAddGroup(t, hs[size_t(r)], r, false,
                               [&](int g) { return KeyRowsEqual(keys, r, t.groupKeys, g); });
        if (k >= 0) hit(r, k);
    }
}

Sequence* IntVectorOf(const int32_t* p, int n) {
    int32_t* out;
    Sequence* vec = NewIntVector(n, &out);
    if (n > 0) std::memcpy(out, p, size_t(n) * 4);
    return vec;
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

// Lays out the rows chained through last/next group by group: ends[k] is
// the end offset of group k, rows ascend within each group.
void LayOutChains(int groups, const std::vector<int32_t>& last, const std::vector<int32_t>& next,
                  int total, int32_t* ends, int32_t* out) {
    int i = total;
    for (int k = groups - 1; k >= 0; --k) {
        ends[k] = i;
        for (int x = last[size_t(k)] - 1; x >= 0; x = next[size_t(x)]) out[--i] = x;
    }
}

// Chains rows into their groups: last[k] = last row of group k + 1,
// next[r] = previous row of r's group, or -1.
struct Chains {
    std::vector<int32_t> last, next;
    int count = 0;
    Chains(int groups, int rows) : last(size_t(groups), 0), next(size_t(rows), -1) {}
    void Add(int r, int k) {
        ++count;
        next[size_t(r)] = last[size_t(k)] - 1;
        last[size_t(k)] = r + 1;
    }
};

}  // namespace

Sequence* DistinctRows(View* v) {
    GroupTable t;
    BuildGroups(t, v, nullptr);
    return IntVectorOf(t.firsts.data(), t.groups);
}

RowGroups GroupRows(View* v) {
    int n = Rows(v);
    GroupTable t;
    std::vector<int32_t> groupOf(static_cast<size_t>(n));
    BuildGroups(t, v, groupOf.data());
    int g = t.groups;
    Chains chains(g, n);
    for (int r = 0; r < n; ++r) chains.Add(r, groupOf[size_t(r)]);
    int32_t *ends, *rows;
    RowGroups out{IntVectorOf(t.firsts.data(), g), NewIntVector(g, &ends), NewIntVector(n, &rows)};
    LayOutChains(g, chains.last, chains.next, n, ends, rows);
    return out;
}

RowMatches MatchRows(View* a, View* b) {
    int na = Rows(a);
    int nb = ViewCol(b, 0).seq ? Rows(b) : 0;
    int32_t* groupOf;
    Sequence* groups = NewIntVector(na, &groupOf);
    Sequence* firsts;
    int g;
    std::vector<int32_t> last, next;
    int m;
    if (SameTypes(a, b)) {
        GroupTable t;
        BuildGroups(t, a, groupOf);
        g = t.groups;
        firsts = IntVectorOf(t.firsts.data(), g);
        Chains chains(g, nb);
        if (nb > 0) ProbeGroups(t, b, [&](int r, int k) { chains.Add(r, k); });
        m = chains.count;
        last.swap(chains.last);
        next.swap(chains.next);
    } else {
        // Rows of B read with B's own types against a table of A.
        KeyedTable kt;
        BuildKeyed(kt, a, groupOf);
        g = kt.t.groupCount;
        firsts = kt.t.firsts;
        firsts->count = g;
        Chains chains(g, nb);
        if (!ReadableWithTypesOf(a, b)) nb = 0;
        for (int r = 0; r < nb; ++r) {
            int k = FindOrAddRow(b, r, HashRow(b, r), kt.t);
            if (k >= 0) chains.Add(r, k);
        }
        m = chains.count;
        last.swap(chains.last);
        next.swap(chains.next);
    }
    int32_t* matches;
    Sequence* list = NewIntVector(m, &matches);
    LayOutChains(g, last, next, m, IntVectorData(firsts), matches);
    return RowMatches{groups, firsts, list};
}

Sequence* IntersectMap(View* a, View* b) {
    if (!MetasCompatible(ViewMeta(a), ViewMeta(b))) return nullptr;
    std::vector<int32_t> rows;
    if (SameTypes(a, b)) {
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
                           : t == ItemType::Object ? Tcl_GetString(it.o)
                                                   : nullptr;
        if (name && std::strcmp(name, text) == 0) return r;
    }
    return -1;
}

// ---- bit vectors and maps --------------------------------------------------

namespace {

// Same getter and name as the fixed-width kind, but the bytes live in a
// heap block (freed with it) so that SetBit can grow them.
const Dispatch BitVectorKind = {"get_i1", FixedKinds[Get_i1].getter, SlotFlags(0, CleanFree) | KindFixedBytes, nullptr};

struct ZB_SLOTS BitVectorRep {
    uint8_t* bytes;     // FixedData::bytes, a heap block
    intptr_t capacity;  // its size in bytes
    static bool Holds(const Dispatch* d) { return d == &BitVectorKind; }
};

int BitBytes(Sequence* v) { return int(Rep<BitVectorRep>(v)->capacity); }

}  // namespace

Sequence* NewBitVector(int n) {
    if (n < 0) n = 0;
    Sequence* v = NewSequence(n, &BitVectorKind, 0);
    int bytes = (n + 7) / 8;
    auto* block = static_cast<uint8_t*>(std::calloc(size_t(bytes > 0 ? bytes : 1), 1));
    *Rep<BitVectorRep>(v) = BitVectorRep{block, bytes};
    return v;
}

int SetBit(Sequence*& vec, int i) {
    if (i < 0) return 0;
    if (!vec) vec = NewBitVector(i + 1);
    uint8_t* bits = Rep<BitVectorRep>(vec)->bytes;
    if (i < vec->count && ((bits[i >> 3] >> (i & 7)) & 1)) return 0;
    if (i >= vec->count) {
        int bytes = BitBytes(vec);
        if (i / 8 >= bytes) {
            int64_t grown = int64_t(bytes) + bytes / 2;
            if (grown * 8 <= i) grown = i / 8 + 1;
            bits = static_cast<uint8_t*>(std::realloc(bits, size_t(grown)));
            std::memset(bits + bytes, 0, size_t(grown - bytes));
            *Rep<BitVectorRep>(vec) = BitVectorRep{bits, intptr_t(grown)};
        }
        vec->count = i + 1;
    }
    bits[i >> 3] |= uint8_t(1u << (i & 7));
    return BitBytes(vec) * 8;
}

Sequence* OmitMap(Column list, int n) {
    if (n < 0) n = 0;
    Sequence* marks = NewBitVector(n);
    uint8_t* bits = Rep<BitVectorRep>(marks)->bytes;
    int listed = list.seq && list.seq->count > 0 ? list.seq->count : 0;
    int marked = 0;
    Item it;
    for (int k = 0; k < listed; ++k) {
        ReadColumnItem(list, k, ItemType::Int, &it);
        int x = it.i;
        if (x < 0 || x >= n || ((bits[x >> 3] >> (x & 7)) & 1)) continue;
        bits[x >> 3] |= uint8_t(1u << (x & 7));
        ++marked;
    }
    int32_t* out;
    Sequence* vec = NewIntVector(n - marked, &out);
    for (int x = 0, j = 0; x < n; ++x)
        if (!((bits[x >> 3] >> (x & 7)) & 1)) out[j++] = x;
    return vec;
}

// ---- ops -------------------------------------------------------------

namespace {

inline ItemType ColumnResult(Item* a, Sequence* seq) {
    int err = TakeReadError();
    if (err >= 0) return ItemError(a, err);
    a[0].col = Column{seq, -1};
    return ItemType::Column;
}

inline ItemType ViewResult(Item* a, View* v) {
    int err = TakeReadError();
    if (err >= 0) return ItemError(a, err);
    a[0].v = v;
    return ItemType::View;
}

Sequence* ExceptMapOf(View* a, View* b) {
    Sequence* isect = IntersectMap(a, b);
    if (!isect) return nullptr;
    return OmitMap(Column{isect, -1}, Rows(a));
}

View* RemapBy(View* v, Sequence* map) {
    if (!map) return nullptr;
    return RemapComposed(v, map);
}

}  // namespace

ItemType OpStrlookup(Item* a) {
    a[0].i = LookupString(a[0].s, a[1].col);
    TakeReadError();
    return ItemType::Int;
}

ItemType OpHashview(Item* a) {
    TakeReadError();
    return ColumnResult(a, HashView(a[0].v));
}

ItemType OpRowhash(Item* a) {
    View* v = a[0].v;
    int r = a[1].i;
    if (r < 0 || r >= Rows(v)) return ItemError(a, ErrRowRange);
    TakeReadError();
    int32_t h = HashRow(v, r);
    int err = TakeReadError();
    if (err >= 0) return ItemError(a, err);
    a[0].i = h;
    return ItemType::Int;
}

ItemType OpHashcol(Item* a) {
    ItemType t = TypeFromLetter(uint8_t(a[0].s[0]));
    Column col = ListAsColumn(t, a[1].o);
    if (!col.seq) return ItemType::Nil;
    TakeReadError();
    return ColumnResult(a, HashColumn(t, col));
}

ItemType OpGetinfo(Item* a) {
    View *va = a[0].v, *vb = a[1].v;
    Sequence* parts[3];
    TakeReadError();
    if (a[2].i == 0) {
        RowHashTable t;
        BuildRowTable(t, va);
        parts[0] = t.firsts;
        parts[1] = t.slots;
        parts[2] = t.hashes;
    } else if (a[2].i == 1) {
        RowGroups g = GroupRows(va);
        parts[0] = g.firsts;
        parts[1] = g.ends;
        parts[2] = g.rows;
    } else {
        RowMatches m = MatchRows(va, vb);
        parts[0] = m.groups;
        parts[1] = m.ends;
        parts[2] = m.matches;
    }
    return ColumnResult(a, NewPtrSequence(ItemType::Column, parts, 3));
}

namespace {

// Item k of an int column read within its bounds; false outside them.
inline bool IntAt(Column c, int k, int32_t* out) {
    if (!c.seq || k < 0 || k >= c.seq->count) return false;
    Item it;
    if (ReadColumnItem(c, k, ItemType::Int, &it) != ItemType::Int) return false;
    *out = it.i;
    return true;
}

}  // namespace

// The vectors may come from anywhere: every read is bounds-checked and the
// walk is cut off after it has visited every reachable slot.
ItemType OpHashfind(Item* a) {
    View *v = a[0].v, *m = a[2].v;
    int r = a[1].i;
    Column firsts = a[3].col, slots = a[4].col, hashes = a[5].col;
    if (r < 0 || r >= Rows(v)) return ItemError(a, ErrRowRange);
    a[0].i = -1;
    int size = slots.seq ? slots.seq->count : 0;
    if (size <= 0 || !MetasCompatible(ViewMeta(v), ViewMeta(m))) return ItemType::Int;
    TakeReadError();
    int32_t h = HashRow(v, r);
    int rowsM = Rows(m);
    uint32_t mask = uint32_t(size - 1), poly = uint32_t(ProbePoly(size));
    uint32_t incr = uint32_t(h ^ (h >> 3)) & mask;
    if (incr == 0) incr = mask;
    uint32_t idx = ~uint32_t(h) & mask;
    for (int64_t step = 0, limit = 2 * int64_t(size) + 2; step < limit; ++step) {
        idx = (idx + incr) & mask;
        int32_t s, f, fh;
        if (!IntAt(slots, int(idx), &s) || s == 0) break;
        // A negative slot names no group; s - 1 must not overflow either.
        if (s > 0 && IntAt(firsts, s - 1, &f) && f >= 0 && f < rowsM && IntAt(hashes, f, &fh) && fh == h &&
            RowsEqual(v, r, m, f)) {
            a[0].i = s - 1;
            break;
        }
        incr <<= 1;
        if (incr > mask) incr ^= poly;
    }
    TakeReadError();
    return ItemType::Int;
}

ItemType OpUniquemap(Item* a) {
    TakeReadError();
    return ColumnResult(a, DistinctRows(a[0].v));
}

ItemType OpUnique(Item* a) {
    TakeReadError();
    return ViewResult(a, RemapBy(a[0].v, DistinctRows(a[0].v)));
}

ItemType OpIsectmap(Item* a) {
    TakeReadError();
    return ColumnResult(a, IntersectMap(a[0].v, a[1].v));
}

ItemType OpIntersect(Item* a) {
    TakeReadError();
    return ViewResult(a, RemapBy(a[0].v, IntersectMap(a[0].v, a[1].v)));
}

ItemType OpExceptmap(Item* a) {
    TakeReadError();
    return ColumnResult(a, ExceptMapOf(a[0].v, a[1].v));
}

ItemType OpExcept(Item* a) {
    TakeReadError();
    return ViewResult(a, RemapBy(a[0].v, ExceptMapOf(a[0].v, a[1].v)));
}

ItemType OpUnionmap(Item* a) {
    TakeReadError();
    return ColumnResult(a, ExceptMapOf(a[1].v, a[0].v));
}

ItemType OpUnion(Item* a) {
    View *va = a[0].v, *vb = a[1].v;
    TakeReadError();
    View* rest = RemapBy(vb, ExceptMapOf(vb, va));
    return ViewResult(a, rest ? ConcatView(va, rest) : nullptr);
}

ItemType OpOmitmap(Item* a) {
    TakeReadError();
    return ColumnResult(a, OmitMap(a[0].col, a[1].i));
}

ItemType OpBitruns(Item* a) {
    Column c = a[0].col;
    int n = c.seq && c.seq->count > 0 ? c.seq->count : 0;
    std::vector<int32_t> runs;
    Item it;
    TakeReadError();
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
    return ColumnResult(a, vec);
}
