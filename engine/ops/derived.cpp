// Derived views and row maps: the kinds "step", "concat", "remap" and
// "blocked" and the builders over them, which derive views without copying
// rows (their ops are in binding/ops_derived.cpp).
//
// All columns of a derived view share one Sequence; a Column's pos names
// the source column.  Every getter recomputes its source row from the
// source's current state and checks it before forwarding, so no getter can
// read outside a source, even one whose row count changes in place.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/getters.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"

namespace tavrel {

namespace {

// "step": row r of the Sequence shows source row (r / rate) * step + start,
// taken modulo the source's current rows.
struct ZB_SLOTS StepRep {
    View* source;  // held
    intptr_t start;
    intptr_t rate;
    intptr_t step;
    static bool Holds(const Dispatch* d) { return d == &StepKind; }
};

// "concat": the rows of first, then those of second.
struct ZB_SLOTS ConcatRep {
    View* first;   // held
    View* second;  // held
    static bool Holds(const Dispatch* d) { return d == &ConcatKind; }
};

// "remap": row r shows the source row named by entry offset + r of the map;
// a negative entry refers back that many entries, one level only.
struct ZB_SLOTS RemapRep {
    View* source;     // held
    Sequence* map;    // the row map (held)
    intptr_t offset;  // first entry of the map used
    intptr_t mapPos;  // the map Column's pos (maps that are columns of derived
                      // views need it for their getter)
    static bool Holds(const Dispatch* d) { return d == &RemapKind; }
};

// "blocked": the rows of each subview of a one-column view of subviews, with
// a separator row between them (read from the last subview).
struct ZB_SLOTS BlockedRep {
    View* blocks;    // held
    Sequence* ends;  // int vector: running row totals of the subviews (held)
    static bool Holds(const Dispatch* d) { return d == &BlockedKind; }
};

// Hands the item on to column pos of src at the given row: the tail of
// every derived getter.  pos may name the hidden slot of a zero-width view
// (slot 0), which holds the row-count Sequence.
inline ItemType ForwardRow(View* src, int64_t row, Item* item) {
    int pos = item->col.pos;
    if (pos < 0 || pos > ViewWidth(src)) return ItemError(item, ErrColumnRange);
    Column c = ViewCol(src, pos);
    if (!c.seq || row < 0 || row >= c.seq->count) return ItemError(item, ErrRowRange);
    item->col = c;
    return c.seq->getter(int(row), item);
}

// One level of a read through a "step", "concat" or "remap" Sequence: the
// column and row that row of c reads, checked as ForwardRow checks them;
// otherwise the engine error.  Every getter recomputes this from the
// source's current state.
bool ForwardColumnRow(View* src, int pos, int64_t row, Column* next, int* err) {
    if (pos < 0 || pos > ViewWidth(src)) return *err = ErrColumnRange, false;
    Column c = ViewCol(src, pos);
    if (!c.seq || row < 0 || row >= c.seq->count) return *err = ErrRowRange, false;
    *next = c;
    return true;
}

bool StepHop(Column c, int64_t* row, Column* next, int* err) {
    Sequence* self = c.seq;
    const StepRep* rep = Rep<StepRep>(self);
    int64_t rate = rep->rate;
    View* src = rep->source;
    int64_t n = ViewSize(src);  // the source's current rows: it may shrink
    if (*row < 0 || *row >= self->count || rate <= 0 || n <= 0) return *err = ErrRowRange, false;
    // 64-bit arithmetic: (row / rate) * step + start cannot overflow it.
    int64_t m = (*row / rate) * int64_t(rep->step) + int64_t(rep->start);
    m %= n;
    if (m < 0) m += n;
    *row = m;
    return ForwardColumnRow(src, c.pos, m, next, err);
}

bool ConcatHop(Column c, int64_t* row, Column* next, int* err) {
    Sequence* self = c.seq;
    if (*row < 0 || *row >= self->count) return *err = ErrRowRange, false;
    View* a = Rep<ConcatRep>(self)->first;
    int na = ViewSize(a);
    if (*row >= na) {
        *row -= na;
        return ForwardColumnRow(Rep<ConcatRep>(self)->second, c.pos, *row, next, err);
    }
    return ForwardColumnRow(a, c.pos, *row, next, err);
}

bool RemapHop(Column c, int64_t* row, Column* next, int* err) {
    Sequence* self = c.seq;
    if (*row < 0 || *row >= self->count) return *err = ErrRowRange, false;
    const RemapRep* rep = Rep<RemapRep>(self);
    Sequence* map = rep->map;
    int mapPos = int(rep->mapPos);
    int64_t idx = int64_t(rep->offset) + *row;
    int32_t e;
    if (!MapEntry(map, mapPos, idx, &e)) return *err = ErrRowRange, false;
    if (e < 0) {  // a back-reference, one level only
        if (!MapEntry(map, mapPos, idx + e, &e) || e < 0) return *err = ErrRowRange, false;
    }
    *row = e;
    return ForwardColumnRow(rep->source, c.pos, e, next, err);
}

using Hop = bool (*)(Column c, int64_t* row, Column* next, int* err);

Hop HopOf(Sequence* s);

// The getter of the three kinds: follows a chain of them level by level in
// a loop, so a read through a chain of any depth uses no stack per level.
ItemType HopGetter(int row, Item* item) {
    Column c = item->col;
    int64_t r = row;
    for (Hop hop = HopOf(c.seq); hop; hop = HopOf(c.seq)) {
        int err;
        if (!hop(c, &r, &c, &err)) return ItemError(item, err);
    }
    item->col = c;
    return c.seq->getter(int(r), item);
}

// "blocked": row r lies in the first block i with
// ends[i] + i >= r; r == ends[i] + i is separator i, read from the last
// subview.  ends[i] + i strictly increases, so a binary search finds i.
ItemType BlockedGetter(int row, Item* item) {
    Sequence* self = item->col.seq;
    if (row < 0 || row >= self->count) return ItemError(item, ErrRowRange);
    Sequence* endsSeq = Rep<BlockedRep>(self)->ends;
    const int32_t* ends = IntVectorData(endsSeq);
    int lo = 0, hi = endsSeq->count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (int64_t(ends[mid]) + mid >= row) hi = mid;
        else lo = mid + 1;
    }
    if (lo == endsSeq->count) return ItemError(item, ErrRowRange);
    View* blocks = Rep<BlockedRep>(self)->blocks;
    int block = lo;
    int64_t subRow = row;
    if (row == int64_t(ends[lo]) + lo) {
        block = ViewSize(blocks) - 1;
        subRow = lo;
    } else if (lo > 0) {
        subRow -= lo + int64_t(ends[lo - 1]);
    }
    Item sub;
    if (GetViewItem(blocks, block, 0, &sub) != ItemType::View || !sub.v)
        return ItemError(item, ErrRowRange);
    return ForwardRow(sub.v, subRow, item);
}

constexpr uint16_t ReleaseSlot0 = SlotFlags(0, CleanRelease);
constexpr uint16_t ReleaseSlots01 = SlotFlags(0, CleanRelease) | SlotFlags(1, CleanRelease);

}  // namespace

const Dispatch StepKind = {"step", HopGetter, ReleaseSlot0, nullptr};
const Dispatch ConcatKind = {"concat", HopGetter, ReleaseSlots01, nullptr};
const Dispatch RemapKind = {"remap", HopGetter, ReleaseSlots01, nullptr};

namespace {

Hop HopOf(Sequence* s) {
    if (s->dispatch == &StepKind) return StepHop;
    if (s->dispatch == &ConcatKind) return ConcatHop;
    if (s->dispatch == &RemapKind) return RemapHop;
    return nullptr;
}

}  // namespace
const Dispatch BlockedKind = {"blocked", BlockedGetter, ReleaseSlots01, nullptr};

namespace {

// True for an int vector in memory or in a mapped file: entries that never
// change once made, so a map built from them stays true.
bool FixedIntMap(Sequence* map) { return map && map->getter == FixedKinds[Get_i32].getter; }

// A pending run of VisitRowRuns: rows first, first + dir, ... of col.
struct RowRun {
    Column col;
    int64_t first;
    int64_t count;
    int dir;
};

// Column pos of src when a derived getter could forward to it, else null.
Sequence* ForwardColumn(View* src, int pos, Column* out) {
    if (!src || pos < 0 || pos > ViewWidth(src)) return nullptr;
    *out = ViewCol(src, pos);
    return out->seq;
}

// The runs a concat column reads rows lo .. hi (ascending) from, in the
// order of dir; false when the getter should handle them itself.
bool SplitConcat(const RowRun& r, int64_t lo, int64_t hi, std::vector<RowRun>& pieces) {
    Sequence* self = r.col.seq;
    Column ca, cb;
    const ConcatRep* rep = Rep<ConcatRep>(self);
    if (!ForwardColumn(rep->first, r.col.pos, &ca) || !ForwardColumn(rep->second, r.col.pos, &cb))
        return false;
    int64_t na = ViewSize(rep->first);
    auto add = [&](Column c, int64_t from, int64_t to) {  // ascending from .. to
        if (from > to) return;
        pieces.push_back(r.dir > 0 ? RowRun{c, from, to - from + 1, 1} : RowRun{c, to, to - from + 1, -1});
    };
    if (r.dir > 0) {
        add(ca, lo, std::min(hi, na - 1));
        add(cb, std::max(lo, na) - na, hi - na);
    } else {
        add(cb, std::max(lo, na) - na, hi - na);
        add(ca, lo, std::min(hi, na - 1));
    }
    return true;
}

// The same for a step column of rate 1 and step 1 or -1: contiguous source
// rows, split where they wrap around the source's current rows.
bool SplitStep(const RowRun& r, std::vector<RowRun>& pieces) {
    Sequence* self = r.col.seq;
    const StepRep* rep = Rep<StepRep>(self);
    int64_t step = rep->step;
    View* src = rep->source;
    int64_t n = src ? ViewSize(src) : 0;
    Column c;
    if (rep->rate != 1 || (step != 1 && step != -1) || n <= 0 || !ForwardColumn(src, r.col.pos, &c))
        return false;
    int dir = int(r.dir * step);
    int64_t row = r.first;
    for (int64_t left = r.count; left > 0;) {
        int64_t m = (row * step + int64_t(rep->start)) % n;
        if (m < 0) m += n;
        int64_t len = std::min(left, dir > 0 ? n - m : m + 1);
        pieces.push_back(RowRun{c, m, len, dir});
        row += r.dir * len;
        left -= len;
    }
    return true;
}

}  // namespace

void VisitRowRuns(Column c, int first, int count, int dir, RowRunVisitor run, void* ctx) {
    std::vector<RowRun> pending{RowRun{c, first, count, dir}};
    std::vector<RowRun> pieces;
    while (!pending.empty()) {
        RowRun r = pending.back();
        pending.pop_back();
        if (r.count <= 0) continue;
        Sequence* s = r.col.seq;
        int64_t last = r.first + (r.count - 1) * r.dir;
        int64_t lo = std::min(r.first, last), hi = std::max(r.first, last);
        bool inside = s && lo >= 0 && hi < s->count;
        pieces.clear();
        bool split = inside && ((s->dispatch == &ConcatKind && SplitConcat(r, lo, hi, pieces)) ||
                                (s->dispatch == &StepKind && SplitStep(r, pieces)));
        if (!split) {
            run(ctx, r.col, int(r.first), int(r.count), r.dir);
            continue;
        }
        // Last piece first onto the list: the first is taken next.
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending.push_back(*it);
    }
}

namespace {

// One remap level over rows[0 .. count): each row of self replaced by the
// row of the source column it names, back-references resolved; false at
// the first row that a read through the getter would fail.
bool ResolveRemapLevel(Sequence* self, int pos, int32_t* rows, int count, Column* next) {
    const RemapRep* rep = Rep<RemapRep>(self);
    if (!ForwardColumn(rep->source, pos, next)) return false;
    Sequence* map = rep->map;
    int mapPos = int(rep->mapPos);
    int64_t offset = rep->offset, below = next->seq->count, size = map->count;
    const uint8_t* fixed = FixedIntMap(map) ? Rep<FixedData>(map)->bytes : nullptr;
    for (int i = 0; i < count; ++i) {
        int64_t idx = offset + rows[i];
        if (rows[i] < 0 || rows[i] >= self->count || idx < 0 || idx >= size) return false;
        int32_t e;
        if (fixed) {
            std::memcpy(&e, fixed + idx * 4, 4);
            if (e < 0) {
                if (idx + e < 0) return false;
                std::memcpy(&e, fixed + (idx + e) * 4, 4);
            }
        } else if (!MapEntry(map, mapPos, idx, &e) || (e < 0 && !MapEntry(map, mapPos, idx + e, &e))) {
            return false;
        }
        if (e < 0 || e >= below) return false;
        rows[i] = e;
    }
    return true;
}

// One step level over rows[0 .. count), as StepHop reads it.
bool ResolveStepLevel(Sequence* self, int pos, int32_t* rows, int count, Column* next) {
    const StepRep* rep = Rep<StepRep>(self);
    int64_t rate = rep->rate, step = rep->step, start = rep->start;
    View* src = rep->source;
    int64_t n = src ? ViewSize(src) : 0;
    if (rate <= 0 || n <= 0 || !ForwardColumn(src, pos, next)) return false;
    int64_t below = next->seq->count;
    for (int i = 0; i < count; ++i) {
        int64_t r = rows[i];
        if (r < 0 || r >= self->count) return false;
        int64_t m = ((r / rate) * step + start) % n;
        if (m < 0) m += n;
        if (m >= below) return false;
        rows[i] = int32_t(m);
    }
    return true;
}

bool IsRowMapping(Sequence* s) { return s && (s->dispatch == &RemapKind || s->dispatch == &StepKind); }

}  // namespace

// The first level of a remap column over an ascending window of its rows
// that lies inside it and inside its fixed map: the entries are copied
// with one check each instead of one per bound.  False when that does not
// apply or an entry names no row (the general loop then decides).
bool ResolveRemapWindow(Column c, int first, int count, Column* next, int32_t* rows) {
    if (c.seq->dispatch != &RemapKind || count <= 0) return false;
    const RemapRep* rep = Rep<RemapRep>(c.seq);
    int64_t idx = int64_t(rep->offset) + first;
    if (!FixedIntMap(rep->map) || first < 0 || first + int64_t(count) > c.seq->count || idx < 0 ||
        idx + count > rep->map->count || !ForwardColumn(rep->source, c.pos, next))
        return false;
    const uint8_t* map = Rep<FixedData>(rep->map)->bytes + idx * 4;
    std::memcpy(rows, map, size_t(count) * 4);
    uint32_t below = uint32_t(next->seq->count);
    bool inside = true;
    for (int i = 0; i < count; ++i) inside &= uint32_t(rows[i]) < below;  // a back-reference is negative
    return inside;
}

bool ResolveRows(Column c, int first, int count, int dir, Column* below, int32_t* rows) {
    if (!IsRowMapping(c.seq)) return false;
    Column at = c;
    if (dir > 0 && ResolveRemapWindow(c, first, count, &at, rows)) {
        if (!IsRowMapping(at.seq)) {
            *below = at;
            return true;
        }
    } else {
        at = c;
        for (int i = 0; i < count; ++i) rows[i] = int32_t(first + int64_t(i) * dir);
    }
    do {
        Column next;
        bool ok = at.seq->dispatch == &RemapKind ? ResolveRemapLevel(at.seq, at.pos, rows, count, &next)
                                                 : ResolveStepLevel(at.seq, at.pos, rows, count, &next);
        if (!ok) return false;
        at = next;
    } while (IsRowMapping(at.seq));
    *below = at;
    return true;
}

bool PlainRowChain(Column c) {
    bool any = false;
    while (IsRowMapping(c.seq)) {
        Column next;
        if (c.seq->dispatch == &RemapKind) {
            const RemapRep* rep = Rep<RemapRep>(c.seq);
            if (!FixedIntMap(rep->map) || !ForwardColumn(rep->source, c.pos, &next)) return false;
        } else if (!ForwardColumn(Rep<StepRep>(c.seq)->source, c.pos, &next)) {
            return false;
        }
        c = next;
        any = true;
    }
    return any;
}

View* NewDerivedView(View* meta, Sequence* seq) {
    View* v = NewView(meta);
    int w = ViewWidth(v);
    for (int i = 0; i < w; ++i) SetViewColumns(v, i, 1, seq, i);
    if (w == 0) SetViewColumns(v, 0, 1, seq, 0);
    return v;
}

View* StepView(View* v, int count, int start, int rate, int step) {
    if (!v) return nullptr;
    if (ViewSize(v) == 0) return v;
    int64_t rows = int64_t(count) * rate;
    if (count < 0 || rate < 0 || rows > INT_MAX) return nullptr;
    Sequence* seq = NewSequence(int(rows), &StepKind, 0);
    *Rep<StepRep>(seq) = StepRep{Retain(v), start, rate, step};
    return NewDerivedView(ViewMeta(v), seq);
}

View* FirstRows(View* v, int n) {
    if (!v || n < 0) return nullptr;
    return n < ViewSize(v) ? StepView(v, n, 0, 1, 1) : v;
}

View* LastRows(View* v, int n) {
    if (!v || n < 0) return nullptr;
    int rows = ViewSize(v);
    return n < rows ? StepView(v, n, rows - n, 1, 1) : v;
}

View* ConcatView(View* a, View* b) {
    if (!a || !b || !MetasCompatible(ViewMeta(a), ViewMeta(b))) return nullptr;
    int na = Rows(a), nb = Rows(b);
    if (na == 0) return b;
    if (nb == 0) return a;
    if (int64_t(na) + nb > INT_MAX) return nullptr;
    Sequence* seq = NewSequence(na + nb, &ConcatKind, 0);
    *Rep<ConcatRep>(seq) = ConcatRep{Retain(a), Retain(b)};
    return NewDerivedView(ViewMeta(a), seq);
}

View* RemapView(View* v, Column map, int offset, int count) {
    if (!v || !map.seq) return nullptr;
    if (count < 0) count = map.seq->count;
    if (ViewWidth(v) == 0) return NewCountView(count);
    Sequence* seq = NewSequence(count, &RemapKind, 0);
    *Rep<RemapRep>(seq) = RemapRep{Retain(v), Retain(map.seq), offset, map.pos};
    return NewDerivedView(ViewMeta(v), seq);
}

namespace {


// The remap Sequence v reads all its columns through in order, or null.
Sequence* PlainRemap(View* v) {
    int w = ViewWidth(v);
    Sequence* s = w > 0 ? ViewCol(v, 0).seq : nullptr;
    if (!s || s->dispatch != &RemapKind) return nullptr;
    for (int i = 0; i < w; ++i)
        if (ViewCol(v, i).seq != s || ViewCol(v, i).pos != i) return nullptr;
    return s;
}

// The source row entry idx of a remap names, back-reference resolved, or
// INT32_MAX (beyond every row: reads fail as before) when it names none.
int32_t ResolvedEntry(Sequence* map, int pos, int64_t idx) {
    int32_t e;
    if (!MapEntry(map, pos, idx, &e)) return INT32_MAX;
    if (e < 0 && (!MapEntry(map, pos, idx + e, &e) || e < 0)) return INT32_MAX;
    return e;
}

}  // namespace

View* RemapComposed(View* v, Sequence* map) {
    Sequence* inner = v ? PlainRemap(v) : nullptr;
    if (!inner || !FixedIntMap(map) || !FixedIntMap(Rep<RemapRep>(inner)->map))
        return RemapView(v, Column{map, -1}, 0, -1);
    int n = map->count;
    int32_t* out;
    Sequence* composed = NewIntVector(n, &out);
    Sequence* innerMap = Rep<RemapRep>(inner)->map;
    int64_t innerOffset = Rep<RemapRep>(inner)->offset;
    for (int r = 0; r < n; ++r) {
        int32_t e = ResolvedEntry(map, -1, r);
        // Rows beyond v read nothing; so must they through the new map.
        out[r] = e < inner->count ? ResolvedEntry(innerMap, -1, innerOffset + e) : INT32_MAX;
    }
    // v's own structure: its names may differ from the source's (rename).
    View* flat = RemapView(Rep<RemapRep>(inner)->source, Column{composed, -1}, 0, n);
    return NewDerivedView(ViewMeta(v), ViewCol(flat, 0).seq);
}

View* PairViews(View* a, View* b) {
    if (!a || !b) return nullptr;
    int na = Rows(a), nb = Rows(b);
    if (na > nb) a = FirstRows(a, nb);
    else if (na < nb) b = FirstRows(b, na);
    int wa = ViewWidth(a), wb = ViewWidth(b);
    if (wb == 0) return a;
    if (wa == 0) return b;
    // The structure is copied into plain columns rather than derived as a
    // concatenation of the two: a chain of pairs would otherwise read every
    // column description through one level per earlier pair.
    std::vector<std::string> names;
    std::string types;
    std::vector<View*> subs;
    for (View* side : {a, b}) {
        View* m = ViewMeta(side);
        for (int i = 0; i < ViewWidth(side); ++i) {
            names.emplace_back(MetaName(m, i));
            types.push_back(MetaTypeLetter(m, i));
            subs.push_back(MetaSubview(m, i));
        }
    }
    View* r = NewView(BuildMeta(names, types, subs));
    for (int i = 0; i < wa; ++i) SetViewColumn(r, i, ViewCol(a, i));
    for (int i = 0; i < wb; ++i) SetViewColumn(r, wa + i, ViewCol(b, i));
    return r;
}

View* ColMapView(View* v, Column cols) {
    if (!v || !cols.seq) return nullptr;
    int n = cols.seq->count;
    if (n <= 0) return NewCountView(Rows(v));
    std::vector<int32_t> picked(n);
    for (int i = 0; i < n; ++i) {
        if (!MapEntry(cols.seq, cols.pos, i, &picked[i]) || picked[i] < 0 ||
            picked[i] >= ViewWidth(v))
            return nullptr;
    }
    View* r = NewView(RemapView(ViewMeta(v), cols, 0, n));
    for (int i = 0; i < n; ++i) SetViewColumn(r, i, ViewCol(v, picked[i]));
    return r;
}

View* ColOmitView(View* v, Column cols) {
    int w = ViewWidth(v);
    std::vector<char> omitted(w, 0);
    for (int i = 0; cols.seq && i < cols.seq->count; ++i) {
        int32_t c;
        if (MapEntry(cols.seq, cols.pos, i, &c) && c >= 0 && c < w) omitted[c] = 1;
    }
    std::vector<int32_t> keep;
    for (int c = 0; c < w; ++c)
        if (!omitted[c]) keep.push_back(c);
    int32_t* ints;
    Sequence* kept = NewIntVector(int(keep.size()), &ints);
    if (!keep.empty()) std::memcpy(ints, keep.data(), keep.size() * sizeof ints[0]);
    return ColMapView(v, {kept, -1});
}

View* BlockedView(View* v) {
    if (!v || ViewWidth(v) != 1) return nullptr;
    int k = Rows(v);
    int32_t* ends;
    Sequence* endsSeq = NewIntVector(k, &ends);
    int64_t total = 0;
    for (int i = 0; i < k; ++i) {
        Item sub;
        if (GetViewItem(v, i, 0, &sub) == ItemType::View && sub.v) total += Rows(sub.v);
        if (total > INT_MAX) return nullptr;
        ends[i] = int32_t(total);
    }
    Sequence* seq = NewSequence(int(total), &BlockedKind, 0);
    *Rep<BlockedRep>(seq) = BlockedRep{Retain(v), Retain(endsSeq)};
    View* sub = MetaSubview(ViewMeta(v), 0);
    return NewDerivedView(sub ? sub : EmptyMetaView(), seq);
}

}  // namespace tavrel
