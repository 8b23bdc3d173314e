// Mutable views: the "mutable" segment table that splices rows of a base
// view and of inserted views, the "settable" layer that overrides single
// cells of one source view, the slot map and values vectors behind it, and
// the ops replace, insert, delete, append, set, rename, mutinfo, resizecol.
//
// Invariants of a mutable Sequence m:
//  - m->count is the current row count;
//  - the Segments are ordered by start, cover 0 .. count - 1 without gaps,
//    none covers zero rows except the last, a sentinel with start == count;
//  - each Segment's source (or the layered base for base segments) is a view whose
//    rows offset .. offset + length - 1 existed when the segment was made.
// Reads never trust the last point: every forwarded row is checked against
// the source column's current count, so a source that shrank later yields
// "row index out of range" instead of a read outside its storage.
#include "engine/ops/mutable.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/getters.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"
#include "engine/ops/hash.h"
#include "engine/ops/modsets.h"

namespace tavrel {

const Dispatch SegmentTableKind = {"segments", nullptr, 0, nullptr};

namespace {

bool ReachesLayers(Sequence* root, Sequence* m);

// ---- segment table ---------------------------------------------------------

int TableCapacity(Sequence* table) { return int(Rep<SegmentTableRep>(table)->bytes / intptr_t(sizeof(Segment))); }

Sequence* NewSegmentTable(int capacity) {
    return NewSequence(0, &SegmentTableKind, size_t(capacity) * sizeof(Segment));
}

// Index of the segment containing row r (0 <= r <= rows): the first with
// start >= r when its start is r, otherwise the one before it.
int SegmentIndex(Sequence* table, int r) {
    Segment* seg = Segments(table);
    int n = table->count;
    Segment* at = std::lower_bound(seg, seg + n, r,
                                   [](const Segment& s, int row) { return s.start < row; });
    int i = int(at - seg);
    if (i < n && seg[i].start == r) return i;
    return i - 1;
}

// Makes room for n Segments, growing the table to 3 * floor(cap / 2) + 5
// entries at a time.  The sources move to the new table unchanged.
Segment* ReserveSegments(Sequence* m, int n) {
    Sequence* table = SegmentTable(m);
    int cap = TableCapacity(table);
    if (n <= cap) return Segments(table);
    while (cap < n) cap = 3 * (cap / 2) + 5;
    Sequence* grown = NewSegmentTable(cap);
    std::memcpy(Segments(grown), Segments(table), size_t(table->count) * sizeof(Segment));
    grown->count = table->count;
    Rep<MutableRep>(m)->table = Retain(grown);
    Release(table);
    return Segments(grown);
}

ItemType MutableGetter(int row, Item* item) {
    Sequence* m = item->col.seq;
    int sourceRow;
    int i = FindSegment(m, row, &sourceRow);
    Sequence* table = SegmentTable(m);
    if (i < 0 || i >= table->count - 1) return ItemError(item, ErrRowRange);
    View* src = Segments(table)[i].source;
    return ForwardRow(src ? src : Rep<MutableRep>(m)->layered, item->col.pos, sourceRow, item);
}

void MutableCleaner(Sequence* m) {
    Sequence* table = SegmentTable(m);
    if (!table) return;
    Segment* seg = Segments(table);
    for (int i = 0; i < table->count; ++i) Release(seg[i].source);
}

}  // namespace

const Dispatch MutableKind = {"mutable", MutableGetter,
                              uint16_t(SlotFlags(0, CleanRelease) | SlotFlags(1, CleanRelease)),
                              MutableCleaner};

View* MakeMutable(View* v) {
    int n = ViewSize(v);
    Sequence* m = NewSequence(n, &MutableKind, 0);
    Sequence* table = NewSegmentTable(n > 0 ? 2 : 1);
    Segment* seg = Segments(table);
    seg[0] = Segment{0, 0, nullptr};
    if (n > 0) seg[1] = Segment{n, 0, nullptr};
    table->count = n > 0 ? 2 : 1;
    *Rep<MutableRep>(m) = MutableRep{Retain(v), Retain(table)};
    return NewDerivedView(ViewMeta(v), m);
}

View* MutableFromRuns(View* meta, const Segment* segs, const int32_t* lengths, int n) {
    int64_t rows = 0;
    for (int i = 0; i < n; ++i) rows += lengths[i];
    if (rows > INT32_MAX) return nullptr;
    Sequence* m = NewSequence(int(rows), &MutableKind, 0);
    Sequence* table = NewSegmentTable(n + 1);
    Segment* seg = Segments(table);
    int start = 0;
    for (int i = 0; i < n; ++i) {
        seg[i] = Segment{start, segs[i].offset, static_cast<View*>(Retain(segs[i].source))};
        start += lengths[i];
    }
    seg[n] = Segment{start, 0, nullptr};
    table->count = n + 1;
    *Rep<MutableRep>(m) = MutableRep{Retain(NewView(meta)), Retain(table)};
    return NewDerivedView(meta, m);
}

int FindSegment(Sequence* m, int r, int* sourceRow) {
    if (r < 0 || r > m->count) return -1;
    Sequence* table = SegmentTable(m);
    int i = SegmentIndex(table, r);
    const Segment& s = Segments(table)[i];
    if (sourceRow) *sourceRow = r - s.start + s.offset;
    return i;
}

// ---- splicing --------------------------------------------------------------

namespace {

// Replaces rows a .. a + b - 1 of the mutable Sequence m by the d rows of w.
// The range is valid (0 <= a, 0 <= b, a + b <= count) and d > 0 only with a
// w.  At most three new Segments replace the ones from k to g: the head of
// segment k before a, the inserted rows, and the rest of segment g.
void SpliceSegments(Sequence* m, int a, int b, View* w, int d) {
    Sequence* table = SegmentTable(m);
    Segment* seg = Segments(table);
    int count = table->count;
    int k = SegmentIndex(table, a);
    int g = SegmentIndex(table, a + b);
    Segment pieces[3];
    int np = 0;
    if (a > seg[k].start) pieces[np++] = seg[k];
    if (d > 0) pieces[np++] = Segment{a, 0, w};
    int after = g;  // first old segment kept as it is (shifted)
    if (a + b > seg[g].start) {
        pieces[np++] = Segment{a + d, seg[g].offset + (a + b - seg[g].start), seg[g].source};
        after = g + 1;
    }
    // Retain the new references before dropping the old ones: a source may
    // be held by nothing else.
    for (int i = 0; i < np; ++i) Retain(pieces[i].source);
    for (int i = k; i < after; ++i) Release(seg[i].source);
    int total = count - (after - k) + np;
    if (total > count) seg = ReserveSegments(m, total);
    table = SegmentTable(m);
    // Move the segments after the range into place and shift their starts
    // in one pass (in the direction that does not overwrite unread ones).
    int move = k + np - after;
    int shift = d - b;
    auto place = [&](int i) { seg[i + move] = Segment{seg[i].start + shift, seg[i].offset, seg[i].source}; };
    if (move > 0) {
        for (int i = count - 1; i >= after; --i) place(i);
    } else {
        for (int i = after; i < count; ++i) place(i);
    }
    for (int i = 0; i < np; ++i) seg[k + i] = pieces[i];
    table->count = total;
    m->count += d - b;
}

}  // namespace

SpliceStatus SpliceRows(View** vp, int a, int b, View* w) {
    View* v = *vp;
    int n = ViewSize(v);
    int d = (w && ViewCol(w, 0).seq) ? ViewSize(w) : 0;
    if (a < 0 || b < 0 || a > n || b > n - a) return SpliceStatus::BadRange;
    if (d > 0 && !MetasCompatible(ViewMeta(v), ViewMeta(w))) return SpliceStatus::Incompatible;
    if (b == 0 && d == 0) return SpliceStatus::Ok;
    if (int64_t(n) - b + d > INT32_MAX) return SpliceStatus::BadRange;
    if (!IsMutableView(v)) {
        v = MakeMutable(v);
    } else if (d > 0 && Reaches(w, ViewCol(v, 0).seq)) {
        // The mutable Sequence would hold a view that reads from it.
        return SpliceStatus::Cycle;
    }
    SpliceSegments(ViewCol(v, 0).seq, a, b, d > 0 ? w : nullptr, d);
    *vp = v;
    return SpliceStatus::Ok;
}

View* ReplaceRows(View* v, int a, int b, View* w) {
    return SpliceRows(&v, a, b, w) == SpliceStatus::Ok ? v : nullptr;
}

// ---- slot map --------------------------------------------------------------

// Each place of the lookup index holds a key and its position in the key
// and value arrays (-1 for a free place), so that a probe touches one cache
// line.  A view with many changed cells reads each one in constant time
// instead of scanning every earlier change.  The key order cache lets
// repeated reads between edits sort once.

namespace {

struct IndexPlace {
    int32_t key;
    int32_t at;
};

IndexPlace* SlotIndex(Sequence* map) { return static_cast<IndexPlace*>(Rep<SlotMapRep>(map)->index); }

// log2 of the index size: room for twice the entries the key array holds,
// at least 16 places.
int IndexBits(Sequence* map) {
    uint64_t places = 2 * uint64_t(Rep<SlotMapRep>(map)->capacity);
    return places <= 16 ? 4 : 64 - __builtin_clzll(places - 1);
}

// The entries ordered by key: a count followed by that many cells.
struct KeyOrder {
    int32_t n;
    ChangedCell cells[1];
};

bool HasKeyOrder(Sequence* map) { return Rep<SlotMapRep>(map)->keyOrder != nullptr; }

void DropKeyOrder(Sequence* map) {
    std::free(Rep<SlotMapRep>(map)->keyOrder);
    Rep<SlotMapRep>(map)->keyOrder = nullptr;
}

// The index place holding key, or the free place where it would go.  The
// home place comes from the high bits of a multiplicative hash: row numbers
// changed in a pattern still spread over the whole index.
IndexPlace* IndexProbe(Sequence* map, int key) {
    int bits = IndexBits(map);
    size_t size = size_t(1) << bits;
    IndexPlace* index = SlotIndex(map);
    size_t at = size_t((uint64_t(uint32_t(key)) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    while (index[at].at >= 0 && index[at].key != key) at = (at + 1) & (size - 1);
    return &index[at];
}

// Rebuilds the index with room for the entries the key array can hold, so
// that it stays at most half full until the arrays grow again.
void SlotIndexRebuild(Sequence* map) {
    size_t size = size_t(1) << IndexBits(map);
    auto* index = static_cast<IndexPlace*>(std::malloc(size * sizeof(IndexPlace)));
    if (!index) std::abort();
    std::memset(index, 0xff, size * sizeof(IndexPlace));
    SlotMapRep* rep = Rep<SlotMapRep>(map);
    std::free(rep->index);
    rep->index = index;
    for (int i = 0; i < map->count; ++i) *IndexProbe(map, SlotMapKeys(map)[i]) = IndexPlace{SlotMapKeys(map)[i], i};
}

void SlotMapGrow(Sequence* map) {
    SlotMapRep* rep = Rep<SlotMapRep>(map);
    int cap = int(rep->capacity);
    int grown = 3 * (cap / 2) + 10;
    auto* buf = static_cast<int32_t*>(std::calloc(size_t(grown) * 2, sizeof(int32_t)));
    if (!buf) std::abort();
    if (cap > 0) {
        std::memcpy(buf, SlotMapKeys(map), size_t(map->count) * sizeof(int32_t));
        std::memcpy(buf + grown, SlotMapValues(map), size_t(map->count) * sizeof(int32_t));
    }
    std::free(rep->keys);
    rep->keys = buf;
    rep->capacity = grown;
    SlotIndexRebuild(map);
}

// Adds an entry for a key the map does not hold yet.
void SlotMapAppend(Sequence* map, int key, int value) {
    DropKeyOrder(map);
    if (map->count >= Rep<SlotMapRep>(map)->capacity) SlotMapGrow(map);
    SlotMapKeys(map)[map->count] = key;
    SlotMapValues(map)[map->count] = value;
    *IndexProbe(map, key) = IndexPlace{key, map->count};
    ++map->count;
}

}  // namespace

const Dispatch SlotMapKind = {"hashmap", nullptr,
                              uint16_t(SlotFlags(0, CleanFree) | SlotFlags(2, CleanFree) |
                                       SlotFlags(3, CleanFree)),
                              nullptr};

Sequence* NewSlotMap() {
    Sequence* map = NewSequence(0, &SlotMapKind, 0);
    *Rep<SlotMapRep>(map) = SlotMapRep{nullptr, 0, nullptr, nullptr};
    return map;
}

void SlotMapPut(Sequence* map, int key, int value) {
    if (map->count > 0) {
        int32_t at = IndexProbe(map, key)->at;
        if (at >= 0) {
            DropKeyOrder(map);
            SlotMapValues(map)[at] = value;
            return;
        }
    }
    SlotMapAppend(map, key, value);
}

int SlotMapGet(Sequence* map, int key, int dflt) {
    if (!map || map->count == 0) return dflt;
    int32_t at = IndexProbe(map, key)->at;
    return at >= 0 ? SlotMapValues(map)[at] : dflt;
}

// ---- values vectors --------------------------------------------------------

namespace {

extern const Dispatch StringSetKind, BytesSetKind, ViewSetKind;

// A values vector: count entries in the extra area, of a fixed-width vector
// kind (Int, Wide, Float, Double) or of the set kinds (copied strings and
// byte strings, held views).
struct ZB_SLOTS ValuesRep {
    uint8_t* entries;  // the extra area
    intptr_t size;     // its size in bytes
    static bool Holds(const Dispatch* d) {
        return FixedVector::Holds(d) || d == &StringSetKind || d == &BytesSetKind || d == &ViewSetKind;
    }
};

template <typename T>
T* Entries(Sequence* s) { return reinterpret_cast<T*>(Rep<ValuesRep>(s)->entries); }

ItemType StringSetGetter(int row, Item* item) {
    const char* s = Entries<char*>(item->col.seq)[row];
    item->s = s ? s : "";
    return ItemType::String;
}

ItemType BytesSetGetter(int row, Item* item) {
    ByteRef b = Entries<ByteRef>(item->col.seq)[row];
    if (!b.ptr) b = ByteRef{reinterpret_cast<const uint8_t*>(""), 0};
    item->b = b;
    return ItemType::Bytes;
}

ItemType ViewSetGetter(int row, Item* item) {
    View* v = Entries<View*>(item->col.seq)[row];
    if (!v) return ItemError(item, ErrRowRange);
    item->v = v;
    return ItemType::View;
}

void StringSetCleaner(Sequence* s) {
    for (int i = 0; i < s->count; ++i) std::free(Entries<char*>(s)[i]);
}

void BytesSetCleaner(Sequence* s) {
    for (int i = 0; i < s->count; ++i) std::free(const_cast<uint8_t*>(Entries<ByteRef>(s)[i].ptr));
}

void ViewSetCleaner(Sequence* s) {
    for (int i = 0; i < s->count; ++i) Release(Entries<View*>(s)[i]);
}

const Dispatch StringSetKind = {"stringset", StringSetGetter, 0, StringSetCleaner};
const Dispatch BytesSetKind = {"bytesset", BytesSetGetter, 0, BytesSetCleaner};
const Dispatch ViewSetKind = {"viewset", ViewSetGetter, 0, ViewSetCleaner};

// Bytes per entry of the values vector of a column type; 0 when the type
// has no values vector (Nil, Object, Column, Error).
size_t EntrySize(ItemType t) {
    switch (t) {
    case ItemType::Int: case ItemType::Float: return 4;
    case ItemType::Wide: case ItemType::Double: return 8;
    case ItemType::String: return sizeof(char*);
    case ItemType::Bytes: return sizeof(ByteRef);
    case ItemType::View: return sizeof(View*);
    default: return 0;
    }
}

Sequence* NewValues(ItemType t, int n) {
    switch (t) {
    case ItemType::Int: return NewIntVector(n);
    case ItemType::Wide: return NewWideVector(n);
    case ItemType::Float: return NewFloatVector(n);
    case ItemType::Double: return NewDoubleVector(n);
    case ItemType::String: return NewSequence(n, &StringSetKind, size_t(n) * EntrySize(t));
    case ItemType::Bytes: return NewSequence(n, &BytesSetKind, size_t(n) * EntrySize(t));
    case ItemType::View: return NewSequence(n, &ViewSetKind, size_t(n) * EntrySize(t));
    default: return nullptr;
    }
}

// Replaces *slot by a values vector of n entries holding the old entries;
// the copied texts, byte strings and views now belong to the new vector.
void GrowValues(Sequence** slot, ItemType t, int n) {
    Sequence* old = *slot;
    if (old && old->count >= n) return;
    SeqRef grown(NewValues(t, n));
    if (old) {
        size_t bytes = size_t(old->count) * EntrySize(t);
        std::memcpy(Rep<ValuesRep>(grown.get())->entries, Rep<ValuesRep>(old)->entries, bytes);
        std::memset(Rep<ValuesRep>(old)->entries, 0, bytes);
        Release(old);
    }
    *slot = grown.Hand();  // the settable layer releases its values vectors
}

void StoreValue(Sequence* values, ItemType t, int slot, const Item* value) {
    switch (t) {
    case ItemType::Int: Entries<int32_t>(values)[slot] = value->i; break;
    case ItemType::Wide: Entries<int64_t>(values)[slot] = value->w; break;
    case ItemType::Float: Entries<float>(values)[slot] = value->f; break;
    case ItemType::Double: Entries<double>(values)[slot] = value->d; break;
    case ItemType::String: {
        char*& entry = Entries<char*>(values)[slot];
        size_t len = std::strlen(value->s);
        char* copy = static_cast<char*>(std::malloc(len + 1));
        if (!copy) std::abort();
        std::memcpy(copy, value->s, len + 1);
        std::free(entry);
        entry = copy;
        break;
    }
    case ItemType::Bytes: {
        ByteRef& entry = Entries<ByteRef>(values)[slot];
        size_t len = size_t(value->b.len > 0 ? value->b.len : 0);
        auto* copy = static_cast<uint8_t*>(std::malloc(len ? len : 1));
        if (!copy) std::abort();
        if (len) std::memcpy(copy, value->b.ptr, len);
        std::free(const_cast<uint8_t*>(entry.ptr));
        entry = ByteRef{copy, int32_t(len)};
        break;
    }
    case ItemType::View: {
        View*& entry = Entries<View*>(values)[slot];
        Retain(value->v);
        Release(entry);
        entry = value->v;
        break;
    }
    default: break;
    }
}

// ---- settable --------------------------------------------------------------

// A changed cell reads the values vector of its column at the row's slot;
// every other cell reads the source view.
ItemType SettableGetter(int row, Item* item) {
    Sequence* st = item->col.seq;
    int pos = item->col.pos;
    View* src = SettableSource(st);
    if (pos >= 0 && pos < ViewWidth(src) && TestBit(SettableRows(st), row)) {
        int slot = SlotMapGet(SettableSlots(st), row, -1);
        Sequence* values = SettableValues(st)[pos];
        if (TestBit(SettableSlotBits(st)[pos], slot) && values && slot < values->count) {
            item->col = Column{values, -1};
            return values->getter(slot, item);
        }
    }
    return ForwardRow(src, pos, row, item);
}

void SettableCleaner(Sequence* st) {
    View* src = SettableSource(st);
    int n = src ? 2 * ViewWidth(src) : 0;
    Sequence** vectors = SettableValues(st);
    for (int i = 0; i < n; ++i) Release(vectors[i]);
}

}  // namespace

const Dispatch SettableKind = {
    "settable", SettableGetter,
    uint16_t(SlotFlags(0, CleanRelease) | SlotFlags(1, CleanRelease) | SlotFlags(2, CleanRelease)),
    SettableCleaner};

Sequence* OwnSettable(Sequence* m, View* v) {
    Sequence* s = v ? ViewCol(v, 0).seq : nullptr;
    if (s && s->dispatch == &SettableKind && Rep<SettableRep>(s)->owner == m) return s;
    return nullptr;
}

View* MutableBase(Sequence* m) {
    View* base = Rep<MutableRep>(m)->layered;
    Sequence* st = OwnSettable(m, base);
    return st ? SettableSource(st) : base;
}

namespace {

// The settable layer of the source held in *slot, wrapping the source when
// it has none yet: *slot then holds a view over the new layer.
Sequence* SettableFor(Sequence* m, View** slot) {
    View* src = *slot;
    if (Sequence* st = OwnSettable(m, src)) return st;
    Sequence* st = NewSequence(ViewSize(src), &SettableKind,
                               2 * size_t(ViewWidth(src)) * sizeof(Sequence*));
    *Rep<SettableRep>(st) = SettableRep{nullptr, Retain(NewSlotMap()), Retain(src), m};
    *slot = Retain(NewDerivedView(ViewMeta(src), st));
    Release(src);
    return st;
}

}  // namespace

View* SetCell(View* v, int r, int col, const Item* value) {
    if (!v || r < 0 || r >= ViewSize(v) || col < 0 || col >= ViewWidth(v)) return nullptr;
    ItemType t = ViewType(v, col);
    if (EntrySize(t) == 0) return nullptr;
    if (!IsMutableView(v)) v = MakeMutable(v);
    Sequence* m = ViewCol(v, 0).seq;
    int sr = -1;  // FindSegment sets it; -1 fails the check below if it cannot
    int i = FindSegment(m, r, &sr);
    Segment& seg = Segments(SegmentTable(m))[i];
    View** slot = seg.source ? &seg.source : &Rep<MutableRep>(m)->layered;
    if (t == ItemType::View && ReachesLayers(value->v, m)) return nullptr;
    Sequence* st = SettableFor(m, slot);
    if (sr < 0 || sr >= st->count) return nullptr;

    Sequence*& rows = Rep<SettableRep>(st)->rows;
    bool created = rows == nullptr;
    int slotNo;
    if (SetBit(rows, sr) != 0) {
        slotNo = SettableSlots(st)->count;
        SlotMapAppend(SettableSlots(st), sr, slotNo);
    } else {
        slotNo = SlotMapGet(SettableSlots(st), sr, -1);
    }
    if (created) Retain(rows);

    Sequence*& bits = SettableSlotBits(st)[col];
    created = bits == nullptr;
    int capacity = SetBit(bits, slotNo);
    if (created) Retain(bits);
    Sequence** values = &SettableValues(st)[col];
    if (capacity > 0) GrowValues(values, t, capacity);
    StoreValue(*values, t, slotNo, value);
    return v;
}

// ---- bulk reads ------------------------------------------------------------

// Counting passes over the key digits keep the ordering linear in the
// number of entries; small maps sort directly.
const ChangedCell* SlotMapInKeyOrder(Sequence* map) {
    if (void* kept = Rep<SlotMapRep>(map)->keyOrder) return static_cast<KeyOrder*>(kept)->cells;
    size_t n = size_t(map->count);
    auto* order = static_cast<KeyOrder*>(std::malloc(sizeof(KeyOrder) + n * sizeof(ChangedCell)));
    if (!order) return nullptr;
    order->n = int32_t(n);
    ChangedCell* out = order->cells;
    for (size_t i = 0; i < n; ++i) out[i] = ChangedCell{SlotMapKeys(map)[i], SlotMapValues(map)[i]};
    auto byRow = [](const ChangedCell& x, const ChangedCell& y) { return x.row < y.row; };
    if (n < 4096) {
        std::sort(out, out + n, byRow);
    } else {
        auto* tmp = static_cast<ChangedCell*>(std::malloc(n * sizeof(ChangedCell)));
        if (!tmp) {
            std::free(order);
            return nullptr;
        }
        // 11-bit digits keep the counts in the first-level cache; only as
        // many passes as the largest key needs.  The keys are rows, never
        // negative.
        uint32_t largest = 0;
        for (size_t i = 0; i < n; ++i) largest = std::max(largest, uint32_t(out[i].row));
        int counts[2049];
        ChangedCell* from = out;
        ChangedCell* to = tmp;
        for (int shift = 0; shift == 0 || (shift < 32 && (largest >> shift) != 0); shift += 11) {
            std::fill(counts, counts + 2049, 0);
            for (size_t i = 0; i < n; ++i) ++counts[((uint32_t(from[i].row) >> shift) & 0x7ff) + 1];
            for (int k = 1; k < 2049; ++k) counts[k] += counts[k - 1];
            for (size_t i = 0; i < n; ++i) to[counts[(uint32_t(from[i].row) >> shift) & 0x7ff]++] = from[i];
            std::swap(from, to);
        }
        if (from != out) std::memcpy(out, from, n * sizeof(ChangedCell));
        std::free(tmp);
    }
    Rep<SlotMapRep>(map)->keyOrder = order;
    return out;
}

namespace {

// Emits source rows from .. end - 1 of column pos of the settable layer st:
// runs of the column beneath it between the changed cells, and each cell
// changed in this column as one entry of its values vector.  A reader
// indifferent to the order of rows (replaced non-null) may instead take the
// whole range of the column beneath as one run with the changed cells as a
// batch of replacements, gathered in `cells`.  When the range is the only
// one read from the layer (`alone`) and its changes are not ordered yet,
// that batch comes in storage order: a sum right after an edit then does
// not order every change again.  False when there is no memory to order
// the changes; nothing was emitted then.
bool VisitLayerRows(Sequence* st, int pos, int from, int end, bool alone, RunVisitor run,
                    ReplacedRunVisitor replaced, void* ctx, std::vector<ChangedCell>& cells) {
    Sequence* map = SettableSlots(st);
    Column below = ViewCol(SettableSource(st), pos);
    Sequence* values = SettableValues(st)[pos];
    Sequence* bits = SettableSlotBits(st)[pos];
    auto setHere = [&](const ChangedCell& c) { return TestBit(bits, c.slot) && values && c.slot < values->count; };
    auto batch = [&]() {
        return replaced(ctx, below, from, end - from, Column{values, -1}, cells.data(), int(cells.size()));
    };
    cells.clear();
    if (replaced && alone && !HasKeyOrder(map)) {
        for (int i = 0; i < map->count; ++i) {
            ChangedCell c{SlotMapKeys(map)[i], SlotMapValues(map)[i]};
            if (c.row >= from && c.row < end && setHere(c)) cells.push_back(c);
        }
        if (batch()) return true;
        replaced = nullptr;  // it would refuse the same rows in order too
    }
    const ChangedCell* changed = SlotMapInKeyOrder(map);
    if (!changed) return false;
    const ChangedCell* last = changed + map->count;
    const ChangedCell* it = std::lower_bound(changed, last, from,
                                             [](const ChangedCell& c, int row) { return c.row < row; });
    if (replaced) {
        for (const ChangedCell* c = it; c != last && c->row < end; ++c)
            if (setHere(*c)) cells.push_back(*c);
        if (batch()) return true;
    }
    int r = from;
    for (; it != last && it->row < end; ++it) {
        if (!setHere(*it)) continue;
        if (it->row > r) run(ctx, below, r, it->row - r);
        run(ctx, Column{values, -1}, it->slot, 1);
        r = it->row + 1;
    }
    if (end > r) run(ctx, below, r, end - r);
    return true;
}

}  // namespace

void VisitMutableRuns(Sequence* m, int pos, RunVisitor run, void* ctx, ReplacedRunVisitor replaced) {
    Sequence* table = SegmentTable(m);
    Segment* seg = Segments(table);
    std::vector<ChangedCell> cells;
    for (int i = 0; i + 1 < table->count; ++i) {
        int length = seg[i + 1].start - seg[i].start;
        if (length <= 0) continue;
        View* src = seg[i].source ? seg[i].source : Rep<MutableRep>(m)->layered;
        Sequence* st = OwnSettable(m, src);
        int width = ViewWidth(src);
        if (pos < 0 || pos >= (width > 0 ? width : 1) || (st && pos >= ViewWidth(SettableSource(st)))) {
            // Nothing to take in bulk: the getter reports what is wrong.
            run(ctx, Column{m, pos}, seg[i].start, length);
            continue;
        }
        if (!st) {
            run(ctx, ViewCol(src, pos), seg[i].offset, length);
            continue;
        }
        // Rows past the layer's own count read as the getter would: out of
        // range of the source.
        int end = seg[i].offset + length;
        int inside = std::min(end, st->count);
        if (inside > seg[i].offset &&
            !VisitLayerRows(st, pos, seg[i].offset, inside, table->count == 2, run, replaced, ctx, cells)) {
            // No memory to order the changes: row by row through the getter.
            run(ctx, Column{m, pos}, seg[i].start, inside - seg[i].offset);
        }
        if (end > std::max(inside, seg[i].offset)) {
            int from = std::max(inside, seg[i].offset);
            run(ctx, ViewCol(src, pos), from, end - from);
        }
    }
}

// ---- reachability ----------------------------------------------------------

namespace {

// Walks the objects reachable from root through the references they hold
// (view columns and meta, retained data slots, pointer sequences, segment
// sources, override values) until hit(s) is true for one of them.
template <typename Hit>
bool Walk(Sequence* root, Hit hit) {
    // The per-thread meta views reach nothing else; most walks visit a few
    // dozen objects, so the seen set starts as a plain array.
    View* empty = EmptyMetaView();
    View* metaMeta = ViewMeta(empty);
    std::vector<Sequence*> stack;
    std::vector<Sequence*> seenSmall;
    std::unordered_set<Sequence*> seenLarge;
    auto firstVisit = [&](Sequence* s) {
        if (seenLarge.empty()) {
            if (std::find(seenSmall.begin(), seenSmall.end(), s) != seenSmall.end()) return false;
            seenSmall.push_back(s);
            if (seenSmall.size() > 64) seenLarge.insert(seenSmall.begin(), seenSmall.end());
            return true;
        }
        return seenLarge.insert(s).second;
    };
    auto push = [&](Sequence* s) {
        if (s && s != empty && s != metaMeta) stack.push_back(s);
    };
    push(root);
    while (!stack.empty()) {
        Sequence* s = stack.back();
        stack.pop_back();
        if (hit(s)) return true;
        if (!firstVisit(s)) continue;
        const Dispatch* kind = s->dispatch;
        if (kind == &ViewKind) {
            for (int i = 0; i <= ViewWidth(s); ++i) push(ViewCol(s, i).seq);
        } else if (kind == &PtrSequenceKind) {
            for (int i = 0; i < s->count; ++i) push(PtrItems(s)[i]);
        } else if (kind == &ViewSetKind) {
            for (int i = 0; i < s->count; ++i) push(Entries<View*>(s)[i]);
        } else if (kind == &MutableKind) {
            Sequence* table = SegmentTable(s);
            for (int i = 0; i < table->count; ++i) push(Segments(table)[i].source);
        } else if (kind == &SettableKind) {
            for (int i = 0; i < 2 * ViewWidth(SettableSource(s)); ++i) push(SettableValues(s)[i]);
        }
        for (int slot = 0; slot < 4; ++slot)
            if ((kind->cleanups >> (3 * slot)) & CleanRelease) push(s->data[slot].seq);
    }
    return false;
}

// A view stored into a cell of m must not lead back to m nor to one of its
// override layers: the layer would hold a view that reads from itself.
bool ReachesLayers(Sequence* root, Sequence* m) {
    return Walk(root, [m](Sequence* s) {
        return s == m || (s->dispatch == &SettableKind && Rep<SettableRep>(s)->owner == m);
    });
}

}  // namespace

bool Reaches(Sequence* root, Sequence* target) {
    return target && Walk(root, [target](Sequence* s) { return s == target; });
}

// ---- resizecol -------------------------------------------------------------

Column ResizeIntVector(Column col, int pos, int delta, int* error) {
    int n = col.seq ? col.seq->count : 0;
    int64_t total = int64_t(n) + delta;
    if (pos < 0 || pos > n || total < pos || total > INT32_MAX) {
        *error = ErrRowRange;
        return Column{nullptr, -1};
    }
    int32_t* out;
    Sequence* vec = NewIntVector(int(total), &out);
    int keepTail = n - pos - (delta < 0 ? -delta : 0);
    for (int r = 0; r < n; ++r) {
        int to = r < pos ? r : r + delta;
        if (r >= pos && r < n - keepTail) continue;  // removed
        Item item;
        if (GetItem(r, col, &item) != ItemType::Int) {
            *error = ErrRowRange;
            return Column{nullptr, -1};
        }
        out[to] = item.i;
    }
    return Column{vec, -1};
}

bool CellWouldCycle(View* v, View* sub) { return IsMutableView(v) && ReachesLayers(sub, ViewCol(v, 0).seq); }

}  // namespace tavrel
