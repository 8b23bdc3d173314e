// Modification sets: ComputeChanges over a mutable view's segment table and
// override layers, emitmods (the set in the framing of a column file) and
// loadmods (a set applied to a base view).
#include "engine/storage/modsets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"
#include "engine/ops/hash.h"
#include "engine/ops/mutable.h"

namespace {

Sequence* IntVectorOf(const std::vector<int32_t>& values) {
    int32_t* out;
    Sequence* vec = NewIntVector(int(values.size()), &out);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(int32_t));
    return vec;
}

// Half-open and clamped to the vector: 3 to 5 sets bits 3 and 4, and a range with from >= to sets
// nothing, so callers pass empty gaps unchecked.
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
        // All entries share one empty meta view, so each takes a reference of its own.
        PtrItems(subs)[i] = Retain(EmptyMetaView());
    }
    SetViewColumn(out, 0, ViewCol(meta, 0));
    SetViewColumns(out, 1, 1, StringCollectorFinish(types), -1);
    SetViewColumns(out, 2, 1, subs, -1);
    return out;
}

}  // namespace

// Compares by walking the segment table, not by comparing cells: gaps between base segments are
// deletions, segments with a source are insertions, and the override layer's slot map gives the
// changed cells.
Changes ComputeChanges(View* mv) {
    Sequence* m = ViewCol(mv, 0).seq;
    View* layered = m->data[0].seq;  // the base as the segments read it
    Sequence* st = OwnSettable(m, layered);
    Changes c{};
    // With an override layer the base is the view beneath it, so later reads of changed values
    // must go through layered, not c.base.
    c.base = st ? SettableSource(st) : layered;
    int nb = ViewSize(c.base);
    c.deleted = NewBitVector(nb);
    c.insertedPos = NewBitVector(m->count);

    Sequence* table = SegmentTable(m);
    const Segment* seg = Segments(table);
    std::vector<Segment> runs;
    std::vector<int32_t> lengths;
    int end = 0;  // end of the previous base segment's base rows
    // The last entry only closes the table: its start ends the segment before it.
    for (int i = 0; i + 1 < table->count; ++i) {
        int len = seg[i + 1].start - seg[i].start;
        if (seg[i].source) {
            runs.push_back(seg[i]);
            // Lengths are kept apart because, once base segments are left out, the next run's
            // start no longer ends this one.
            lengths.push_back(len);
            SetBitRange(c.insertedPos, seg[i].start, seg[i].start + len);
        } else {
            // Base segments must come in ascending base order. With nb 10 and segments of 3 rows
            // at offset 0 and 5 rows at offset 5, rows 3 and 4 are marked and end becomes 10.
            SetBitRange(c.deleted, end, seg[i].offset);
            end = seg[i].offset + len;
        }
    }
    // Marks the tail after the last base segment, or the whole base when no base segment is left.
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
            // k numbers the surviving base rows and b is the row in the base: in the example
            // above, base row 6 has k = 4. Overrides of deleted rows are never visited, so they
            // are not reported.
            for (int j = 0; j < len; ++j, ++k) {
                int b = seg[i].offset + j;
                if (!TestBit(rowBits, b)) continue;
                // INT32_MIN sorts before any other slot, so the search lands on the first pair
                // whose key is b, if there is one.
                auto at = std::lower_bound(bySource.begin(), bySource.end(),
                                           std::make_pair(int32_t(b), INT32_MIN));
                if (at == bySource.end() || at->first != b) continue;
                changedRows.push_back(b);
                slots.push_back(at->second);
                SetBit(c.changed, k);
            }
        }
    }
    c.changedRows = IntVectorOf(changedRows);
    c.slots = IntVectorOf(slots);
    // Also the way out when there is no override layer: st is null then, and the code below needs
    // it.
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
        // Row s of raw tells, column by column, whether slot s overrides that cell.
        SetViewColumns(raw, col, 1, padded, -1);
    }
    // Reorders slot rows to match changedRows, so row i of items describes row i of values.
    c.items = RemapView(raw, Column{c.slots, -1}, 0, -1);
    return c;
}

ItemType OpEmitmods(Item*) { return FailWith("emitmods: not implemented yet"); }
ItemType OpLoadmods(Item*) { return FailWith("loadmods: not implemented yet"); }
