// Modification sets: ComputeChanges over a mutable view's segment table and
// override layers, emitmods (the set in the framing of a column file) and
// loadmods (a set applied to a base view).
//
// The bytes of a set, and the two forms of a changed V cell's new value,
// are described in format.h.  Inserted rows are written like any view, so
// their subviews are complete views.  The writer chooses the NestedSet
// form when the new value is a mutable view made from exactly the subview
// the base row holds in that column (for example a subview read out,
// edited and set back), so that a small edit inside a large subview stays
// small; any other value is a CompleteView.
#include "engine/ops/modsets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/core/getters.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"
#include "engine/ops/hash.h"
#include "engine/ops/mutable.h"
#include "engine/storage/mapped.h"
#include "engine/storage/serialize.h"

namespace tavrel {

namespace {

void SetBitRange(Sequence* bits, int from, int to) {
    for (int r = std::max(from, 0); r < to && r < bits->count; ++r) SetBit(bits, r);
}

// A meta view with the names of `meta` and one Int column per name.
View* IntColumnsMeta(View* meta) {
    int w = ViewSize(meta);
    View* out = NewView(ViewMeta(EmptyMetaView()));
    Sequence* types = NewStringCollector(true);
    Sequence* subs = NewPtrSequence(ItemType::View, nullptr, w);
    for (int i = 0; i < w; ++i) {
        StringCollectorAdd("I", 1, types);
        PtrItems(subs)[i] = Retain(EmptyMetaView());
    }
    SetViewColumn(out, 0, ViewCol(meta, 0));
    SetViewColumns(out, 1, 1, StringCollectorFinish(types), -1);
    SetViewColumns(out, 2, 1, subs, -1);
    return out;
}

}  // namespace

Changes ComputeChanges(View* mv) {
    Sequence* m = ViewCol(mv, 0).seq;
    View* layered = Rep<MutableRep>(m)->layered;  // the base as the segments read it
    Sequence* st = OwnSettable(m, layered);
    Changes c{};
    c.base = st ? SettableSource(st) : layered;
    int nb = ViewSize(c.base);
    c.deleted = NewBitVector(nb);
    c.insertedPos = NewBitVector(m->count);

    Sequence* table = SegmentTable(m);
    const Segment* seg = Segments(table);
    std::vector<Segment> runs;
    std::vector<int32_t> lengths;
    int end = 0;  // end of the previous base segment's base rows
    for (int i = 0; i + 1 < table->count; ++i) {
        int len = seg[i + 1].start - seg[i].start;
        if (seg[i].source) {
            runs.push_back(seg[i]);
            lengths.push_back(len);
            SetBitRange(c.insertedPos, seg[i].start, seg[i].start + len);
        } else {
            SetBitRange(c.deleted, end, seg[i].offset);
            end = seg[i].offset + len;
        }
    }
    SetBitRange(c.deleted, end, nb);
    int deletedCount = 0;
    for (int r = 0; r < nb; ++r) deletedCount += TestBit(c.deleted, r);
    c.survivors = nb - deletedCount;
    c.inserted = runs.empty() ? NewView(ViewMeta(mv))
                              : MutableFromRuns(ViewMeta(mv), runs.data(), lengths.data(), int(runs.size()));

    c.changed = NewBitVector(c.survivors);
    std::vector<int32_t> changedRows, slots;
    Sequence* rowBits = st ? SettableRows(st) : nullptr;
    if (rowBits) {
        // Slot of each changed base row, by binary search over the sorted
        // slot map entries.
        Sequence* map = SettableSlots(st);
        std::vector<std::pair<int32_t, int32_t>> bySource;
        for (int i = 0; i < map->count; ++i)
            bySource.emplace_back(SlotMapKeys(map)[i], SlotMapValues(map)[i]);
        std::sort(bySource.begin(), bySource.end());
        int k = 0;
        for (int i = 0; i + 1 < table->count; ++i) {
            if (seg[i].source) continue;
            int len = seg[i + 1].start - seg[i].start;
            for (int j = 0; j < len; ++j, ++k) {
                int b = seg[i].offset + j;
                if (!TestBit(rowBits, b)) continue;
                auto at = std::lower_bound(bySource.begin(), bySource.end(),
                                           std::make_pair(int32_t(b), INT32_MIN));
                if (at == bySource.end() || at->first != b) continue;
                // A base that lost rows after the view was made may leave
                // segments past its end: such rows are not recorded.
                if (k >= c.survivors) continue;
                changedRows.push_back(b);
                slots.push_back(at->second);
                SetBit(c.changed, k);
            }
        }
    }
    c.changedRows = IntVectorOf(changedRows);
    c.slots = IntVectorOf(slots);
    if (changedRows.empty()) {
        c.values = NewCountView(0);
        c.items = NewCountView(0);
        return c;
    }
    c.values = RemapView(layered, Column{c.changedRows, -1}, 0, -1);
    View* meta = ViewMeta(c.base);
    int width = ViewWidth(c.base);
    int nslots = SettableSlots(st)->count;
    View* raw = NewView(IntColumnsMeta(meta));
    for (int col = 0; col < width; ++col) {
        Sequence* padded = NewBitVector(nslots);
        Sequence* bits = SettableSlotBits(st)[col];
        for (int s = 0; s < nslots; ++s)
            if (TestBit(bits, s)) SetBit(padded, s);
        SetViewColumns(raw, col, 1, padded, -1);
    }
    c.items = RemapView(raw, Column{c.slots, -1}, 0, -1);
    return c;
}

// ---- writing ---------------------------------------------------------------

namespace {

void EmitModsBody(Writer& w, View* m);

// The value is a mutable view made from exactly `base`.
bool EditedFrom(View* value, View* base) {
    return IsMutableView(value) && base && MutableBase(ViewCol(value, 0).seq) == base;
}

// The new values of a V column for the changed rows `rows` of c.values.
void EmitSubviewValues(Writer& w, const Changes& c, int col, const std::vector<int32_t>& rows) {
    bool own = ViewSize(MetaSubview(ViewMeta(c.base), col)) == 0;
    ChunkBuffer block;
    ChunkBuffer* saved = w.toc;
    w.toc = &block;
    for (int32_t k : rows) {
        Item value, base;
        if (GetViewItem(c.values, k, col, &value) != ItemType::View || !value.v ||
            !FitsDeclared(w, MetaSubview(ViewMeta(c.base), col), value.v)) {
            w.failed = true;
            break;
        }
        int b = IntVectorData(c.changedRows)[k];
        if (GetViewItem(c.base, b, col, &base) != ItemType::View) base.v = nullptr;
        if (EditedFrom(value.v, base.v)) {
            PutVarint(w, NestedSet);
            EmitModsBody(w, value.v);
        } else {
            EmitView(w, value.v, own);  // its reserved 0 is the CompleteView form
        }
    }
    w.toc = saved;
    PutRef(w, AppendChunks(w, block));
}

// Per column: the items bits, then the values of the rows whose bit is set.
void EmitChangedCells(Writer& w, const Changes& c) {
    int n = ViewSize(c.values);
    int width = ViewWidth(c.base);
    PutVarint(w, uint32_t(n));
    if (n == 0 || width == 0) return;
    for (int col = 0; col < width && !w.failed; ++col) {
        if (!EmitFixedColumn(w, ViewCol(c.items, col), ItemType::Int, n)) continue;
        std::vector<int32_t> rows;
        for (int k = 0; k < n; ++k) {
            Item bit;
            if (GetViewItem(c.items, k, col, &bit) == ItemType::Int && bit.i) rows.push_back(k);
        }
        ItemType t = ViewType(c.base, col);
        if (t == ItemType::View) {
            EmitSubviewValues(w, c, col, rows);
            continue;
        }
        View* picked = RemapView(c.values, Column{IntVectorOf(rows), -1}, 0, -1);
        Column values = ViewCol(picked, col);
        int count = int(rows.size());
        // No values exist for types without a stored form.
        if (!EmitFlatColumn(w, values, t, count)) w.failed = true;
    }
}

// A set TOC from the second reserved varint on.
void EmitModsBody(Writer& w, View* m) {
    Changes c = ComputeChanges(m);
    PutVarint(w, 0);  // reserved
    EmitFixedColumn(w, Column{c.deleted, -1}, ItemType::Int, c.deleted->count);
    if (EmitFixedColumn(w, Column{c.changed, -1}, ItemType::Int, c.survivors)) EmitChangedCells(w, c);
    EmitColumns(w, c.inserted);
    if (ViewSize(c.inserted) > 0)
        EmitFixedColumn(w, Column{c.insertedPos, -1}, ItemType::Int, c.insertedPos->count);
}

}  // namespace

void EmitModsToc(Writer& w, View* m) {
    PutVarint(w, 0);  // reserved
    EmitModsBody(w, m);
}

// ---- reading ---------------------------------------------------------------

namespace {

// A bitmap column of `rows` rows as a bit vector; none (null, ok) when it
// stores no data.  A column that does not hold exactly `rows` bits in the
// canonical form clears cur.ok: the set was made for another base.
Sequence* ReadBitmapColumn(Sequence* mapped, int rows, Cursor& cur) {
    Cursor peek = cur;
    ColumnRef ref = peek.Ref();
    if (!peek.ok) return cur.Fail(), nullptr;
    if (ref.size == 0) {
        cur = peek;
        return nullptr;
    }
    // Bitmaps count rows of the base view, which exists already.
    bool vouched = cur.rowsVouched;
    cur.rowsVouched = true;
    Sequence* col = DecodeFixedColumn(mapped, rows, cur, false);
    cur.rowsVouched = vouched;
    if (!cur.ok || !col) return cur.Fail(), nullptr;
    if (col->dispatch == &FixedKinds[Get_i1]) return col;  // run-length form
    // Plain forms: one bit per row in ceil(rows / 8) bytes, or for up to 7
    // rows the widened tiny forms of one byte.
    bool canonical = rows > 7 ? ref.size == uint32_t(rows + 7) / 8 : rows > 0 && ref.size == 1;
    if (!canonical) return cur.Fail(), nullptr;
    // The canonical padding after the last row is zero: a bit set there was
    // recorded for a longer base.
    uint64_t used = uint64_t(rows) * uint64_t(DeriveColumnWidth(ref.size, rows));
    if (used % 8 != 0 && (cur.base[ref.pos + ref.size - 1] >> (used % 8)) != 0) return cur.Fail(), nullptr;
    if (rows > 7 && FixedGetterOf(col) == FixedKinds[Get_i1].getter) return col;
    Sequence* bits = NewBitVector(rows);
    bool any = false;
    for (int r = 0; r < rows; ++r) {
        Item item;
        if (GetItem(r, Column{col, -1}, &item) != ItemType::Int || item.i < 0 || item.i > 1)
            return cur.Fail(), nullptr;
        if (item.i) {
            SetBit(bits, r);
            any = true;
        }
    }
    return any ? bits : nullptr;
}

// The positions of the set bits, ascending.
std::vector<int32_t> BitPositions(Sequence* bits) {
    std::vector<int32_t> out;
    if (!bits) return out;
    const uint8_t* bytes = Rep<FixedData>(bits)->bytes;
    for (int r = 0; r < bits->count; r += 8) {
        if (bytes[r >> 3] == 0) continue;  // sparse vectors: skip empty bytes
        for (int i = r; i < r + 8 && i < bits->count; ++i)
            if (TestBit(bits, i)) out.push_back(i);
    }
    return out;
}

// An item of a decoded column as the item a cell of type t holds.
bool ItemAs(ItemType t, ItemType got, Item* item) {
    switch (t) {
    case ItemType::Int:
        if (got == ItemType::Wide) item->i = int32_t(item->w);
        return got == ItemType::Int || got == ItemType::Wide;
    case ItemType::Wide:
        if (got == ItemType::Int) item->w = item->i;
        return got == ItemType::Int || got == ItemType::Wide;
    case ItemType::Float:
        if (got == ItemType::Double) item->f = float(item->d);
        if (got == ItemType::Int) item->f = float(item->i);
        return got == ItemType::Float || got == ItemType::Double || got == ItemType::Int;
    case ItemType::Double:
        if (got == ItemType::Float) item->d = item->f;
        if (got == ItemType::Int) item->d = item->i;
        if (got == ItemType::Wide) item->d = double(item->w);
        return got == ItemType::Float || got == ItemType::Double || got == ItemType::Int ||
               got == ItemType::Wide;
    default:
        return got == t;
    }
}

View* DecodeModsBody(Sequence* mapped, Cursor& cur, View* base, int depth);

// One entry of a changed-cells subview block (see the top of the file).
View* DecodeSubviewValue(Sequence* mapped, Cursor& cur, View* subMeta, View* baseSub, int depth) {
    uint32_t form = cur.Varint();
    if (!cur.ok) return nullptr;
    if (form == NestedSet) {
        if (!baseSub) return cur.Fail(), nullptr;
        return DecodeModsBody(mapped, cur, baseSub, depth + 1);
    }
    if (form != CompleteView) return cur.Fail(), nullptr;
    if (ViewSize(subMeta) == 0 && !(subMeta = ReadDescription(cur))) return nullptr;
    View* v = DecodeView(mapped, cur, subMeta);
    if (!v) cur.Fail();
    return v;
}

// Sets the new values of column col for the changed rows `targets` (result
// rows) whose items bit is set in `which`.
bool ApplyColumnValues(Sequence* mapped, Cursor& cur, View*& result, int col,
                       const std::vector<int32_t>& targets, const std::vector<int32_t>& which,
                       int depth) {
    ItemType t = ViewType(result, col);
    int k = int(which.size());
    if (t == ItemType::View) {
        ColumnRef block = cur.Ref();
        if (!cur.ok) return false;
        Cursor walk(mapped, block.pos, block.pos + block.size);
        View* subMeta = MetaSubview(ViewMeta(result), col);
        for (int i = 0; i < k && walk.ok; ++i) {
            int row = targets[size_t(which[size_t(i)])];
            Item base;
            if (GetViewItem(result, row, col, &base) != ItemType::View) base.v = nullptr;
            Item value;
            value.v = DecodeSubviewValue(mapped, walk, subMeta, base.v, depth);
            if (!walk.ok || !value.v) return false;
            if (ViewSize(subMeta) > 0 && !MetasCompatible(subMeta, ViewMeta(value.v))) return false;
            View* next = SetCell(result, row, col, &value);
            if (!next) return false;
            result = next;
        }
        return walk.ok && walk.pos == walk.end;
    }
    // Null too for the types nothing can be set in.
    Sequence* values = DecodeFlatColumn(mapped, k, cur, t);
    if (!cur.ok || !values) return false;
    for (int i = 0; i < k; ++i) {
        Item item;
        ItemType got = GetItem(i, Column{values, -1}, &item);
        if (!ItemAs(t, got, &item)) return false;
        View* next = SetCell(result, targets[size_t(which[size_t(i)])], col, &item);
        if (!next) return false;
        result = next;
    }
    return true;
}

// Applies a set TOC (from the second reserved varint on) to a new mutable
// view over base.  Null, with cur.ok false, when the set does not fit.
View* DecodeModsBody(Sequence* mapped, Cursor& cur, View* base, int depth) {
    if (depth > MaxViewDepth) return cur.Fail(), nullptr;
    cur.Varint();  // reserved
    View* result = MakeMutable(base);
    auto fail = [&cur]() -> View* {
        cur.Fail();
        return nullptr;
    };

    // Deleted base rows, run by run; r rows are gone already.
    Sequence* deleted = ReadBitmapColumn(mapped, ViewSize(base), cur);
    if (!cur.ok) return nullptr;
    std::vector<int32_t> gone = BitPositions(deleted);
    for (size_t i = 0, r = 0; i < gone.size();) {
        size_t j = i;
        while (j + 1 < gone.size() && gone[j + 1] == gone[j] + 1) ++j;
        int n = int(j - i + 1);
        if (SpliceRows(&result, gone[i] - int(r), n, nullptr) != SpliceStatus::Ok) return fail();
        r += size_t(n);
        i = j + 1;
    }

    // Changed cells of the surviving base rows.
    Sequence* changed = ReadBitmapColumn(mapped, ViewSize(result), cur);
    if (!cur.ok) return nullptr;
    if (changed) {
        uint32_t n = cur.Varint();
        std::vector<int32_t> targets = BitPositions(changed);
        if (!cur.ok || n != targets.size()) return fail();
        for (int col = 0; col < ViewWidth(base); ++col) {
            Sequence* which = ReadBitmapColumn(mapped, int(n), cur);
            if (!cur.ok) return nullptr;
            if (!which) continue;
            if (!ApplyColumnValues(mapped, cur, result, col, targets, BitPositions(which), depth)) return fail();
        }
    }

    // Inserted rows, run by run at their final positions.
    View* inserted = DecodeView(mapped, cur, ViewMeta(base));
    if (!cur.ok || !inserted) return fail();
    int k = ViewSize(inserted);
    if (int64_t(ViewSize(result)) + k > INT32_MAX) return fail();
    if (k > 0) {
        Sequence* positions = ReadBitmapColumn(mapped, ViewSize(result) + k, cur);
        if (!cur.ok) return nullptr;
        std::vector<int32_t> at = BitPositions(positions);
        if (int(at.size()) != k) return fail();
        for (int i = 0, m = 0; i < k;) {
            int j = i;
            while (j + 1 < k && at[size_t(j + 1)] == at[size_t(j)] + 1) ++j;
            int n = j - i + 1;
            View* rows = StepView(inserted, n, m, 1, 1);
            if (SpliceRows(&result, at[size_t(i)], 0, rows) != SpliceStatus::Ok) return fail();
            m += n;
            i = j + 1;
        }
    }
    return result;
}

}  // namespace

View* DecodeModSetToc(Sequence* mapped, Cursor& cur, View* base) {
    // The tail marks a set and gives the TOC's extent: the set must use it
    // up to the alignment padding before the tail.
    uint32_t length = MappedLength(mapped);
    if (length < SmallestHost || cur.pos >= length - TailSize) return nullptr;
    uint32_t tail = length - TailSize;
    uint32_t w2 = ReadBigEndian32(MappedStart(mapped) + tail + 8);
    if ((w2 & TailMarkBits) != ModSetTailMark || (w2 & ~TailMarkBits) != tail - cur.pos) return nullptr;
    Cursor toc(mapped, cur.pos, tail);
    toc.Varint();  // reserved
    View* result = DecodeModsBody(mapped, toc, base, 0);
    if (!toc.ok || !result || tail - toc.pos >= Alignment) return nullptr;
    for (uint32_t at = toc.pos; at < tail; ++at)
        if (MappedStart(mapped)[at] != 0) return nullptr;
    cur = toc;
    return result;
}

View* OpenModSet(Sequence* mapped, View* base) {
    return DecodeNoThrow([&]() -> View* {
        uint32_t toc;
        if (!LocateColumnFile(mapped, &toc)) return nullptr;
        Cursor cur(mapped, toc);
        return DecodeModSetToc(mapped, cur, base);
    });
}

}  // namespace tavrel
