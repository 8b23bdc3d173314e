// Derived views and row maps: the kinds "step", "concat", "remap" and
// "blocked", the builders over them, the ops that derive views without
// copying rows, and the small constructors clone, countview, iota and data.
//
// All columns of a derived view share one Sequence; a Column's pos names
// the source column.  Every getter recomputes its source row from the
// source's current state and checks it before forwarding, so no getter can
// read outside a source, even one whose row count changes in place.
#include <climits>
#include <cstring>
#include <vector>

#include "engine/core/meta.h"
#include "engine/ops/derived.h"
#include "engine/core/getters.h"

namespace {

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

// "step": data[0] source view, data[1] start, data[2] rate, data[3] step.
ItemType StepGetter(int row, Item* item) {
    Sequence* self = item->col.seq;
    int64_t rate = self->data[2].i;
    View* src = self->data[0].seq;
    int64_t n = ViewSize(src);  // the source's current rows: it may shrink
    if (row < 0 || row >= self->count || rate <= 0 || n <= 0)
        return ItemError(item, ErrRowRange);
    // 64-bit arithmetic: (row / rate) * step + start cannot overflow it.
    int64_t m = (row / rate) * int64_t(self->data[3].i) + int64_t(self->data[1].i);
    m %= n;
    if (m < 0) m += n;
    return ForwardRow(src, m, item);
}

// "concat": data[0] first view, data[1] second view.
ItemType ConcatGetter(int row, Item* item) {
    Sequence* self = item->col.seq;
    if (row < 0 || row >= self->count) return ItemError(item, ErrRowRange);
    View* a = self->data[0].seq;
    int na = ViewSize(a);
    if (row >= na) return ForwardRow(self->data[1].seq, int64_t(row) - na, item);
    return ForwardRow(a, row, item);
}

// "remap": data[0] source view, data[1] row map, data[2] offset into the
// map, data[3] the map Column's pos (for maps that are columns of derived
// views, whose getter needs it).
ItemType RemapGetter(int row, Item* item) {
    Sequence* self = item->col.seq;
    if (row < 0 || row >= self->count) return ItemError(item, ErrRowRange);
    Sequence* map = self->data[1].seq;
    int mapPos = int(self->data[3].i);
    int64_t idx = int64_t(self->data[2].i) + row;
    int32_t e;
    if (!MapEntry(map, mapPos, idx, &e)) return ItemError(item, ErrRowRange);
    if (e < 0) {  // a back-reference, one level only
        if (!MapEntry(map, mapPos, idx + e, &e) || e < 0) return ItemError(item, ErrRowRange);
    }
    return ForwardRow(self->data[0].seq, e, item);
}

// "blocked": data[0] one-column view of subviews, data[1] int vector of the
// running row totals of its subviews.  Row r lies in the first block i with
// ends[i] + i >= r; r == ends[i] + i is separator i, read from the last
// subview.  ends[i] + i strictly increases, so a binary search finds i.
ItemType BlockedGetter(int row, Item* item) {
    Sequence* self = item->col.seq;
    if (row < 0 || row >= self->count) return ItemError(item, ErrRowRange);
    Sequence* endsSeq = self->data[1].seq;
    const int32_t* ends = IntVectorData(endsSeq);
    int lo = 0, hi = endsSeq->count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (int64_t(ends[mid]) + mid >= row) hi = mid;
        else lo = mid + 1;
    }
    if (lo == endsSeq->count) return ItemError(item, ErrRowRange);
    View* blocks = self->data[0].seq;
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

const Dispatch StepKind = {"step", StepGetter, ReleaseSlot0, nullptr};
const Dispatch ConcatKind = {"concat", ConcatGetter, ReleaseSlots01, nullptr};
const Dispatch RemapKind = {"remap", RemapGetter, ReleaseSlots01, nullptr};
const Dispatch BlockedKind = {"blocked", BlockedGetter, ReleaseSlots01, nullptr};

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
    seq->data[0].seq = Retain(v);
    seq->data[1].i = start;
    seq->data[2].i = rate;
    seq->data[3].i = step;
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
    seq->data[0].seq = Retain(a);
    seq->data[1].seq = Retain(b);
    return NewDerivedView(ViewMeta(a), seq);
}

View* RemapView(View* v, Column map, int offset, int count) {
    if (!v || !map.seq) return nullptr;
    if (count < 0) count = map.seq->count;
    if (ViewWidth(v) == 0) return NewCountView(count);
    Sequence* seq = NewSequence(count, &RemapKind, 0);
    seq->data[0].seq = Retain(v);
    seq->data[1].seq = Retain(map.seq);
    seq->data[2].i = offset;
    seq->data[3].i = map.pos;
    return NewDerivedView(ViewMeta(v), seq);
}

View* PairViews(View* a, View* b) {
    if (!a || !b) return nullptr;
    int na = Rows(a), nb = Rows(b);
    if (na > nb) a = FirstRows(a, nb);
    else if (na < nb) b = FirstRows(b, na);
    int wa = ViewWidth(a), wb = ViewWidth(b);
    if (wb == 0) return a;
    if (wa == 0) return b;
    // Meta views all share one structure, so their concatenation always
    // succeeds; the new view's name column is copied by NewView.
    View* meta = ConcatView(ViewMeta(a), ViewMeta(b));
    if (!meta) return nullptr;
    View* r = NewView(meta);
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
    seq->data[0].seq = Retain(v);
    seq->data[1].seq = Retain(endsSeq);
    View* sub = MetaSubview(ViewMeta(v), 0);
    return NewDerivedView(sub ? sub : EmptyMetaView(), seq);
}
