// Mutable views: the segment table (growth, sentinel, splits and the
// references its sources hold), the override layers and the slot map, the
// reachability check against cycles, and the parts ComputeChanges derives.
#include "tests/unit/engine_fixture.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"
#include "engine/ops/hash.h"
#include "engine/ops/mutable.h"
#include "engine/ops/modsets.h"

using namespace tavrel;

namespace {

// Adds nothing to EngineTest, so these cases share its set-up but run under a suite name of their
// own.
struct MutableTest : EngineTest {};

// Reads one column through GetViewItem, so splices, overrides and derived views are all resolved
// as a reader would see them.
std::vector<int32_t> Ints(View* v, int col = 0) {
    std::vector<int32_t> out;
    for (int r = 0; r < ViewSize(v); ++r) {
        Item item;
        ItemType t = GetViewItem(v, r, col, &item);
        // A cell that is no integer becomes a marker instead of stopping the loop: an error gives
        // -1000 minus its code, any other type gives -1099. The comparison in the calling test
        // then fails at the row concerned.
        out.push_back(t == ItemType::Int ? item.i : -1000 - (t == ItemType::Error ? item.e : 99));
    }
    return out;
}

// The table is reached through the sequence behind column 0, so the view passed must be mutable
// and have at least one column.
Sequence* Table(View* m) { return SegmentTable(ViewCol(m, 0).seq); }
// The table keeps its capacity in bytes, so dividing by the size of a Segment gives the number of
// entries it has room for.
int Capacity(View* m) { return int(Table(m)->data[1].i / intptr_t(sizeof(Segment))); }

// The table's invariants: starts ascending from 0, no empty segment but
// the sentinel, whose start is the row count.
void ExpectWellFormed(View* m) {
    // The table is fetched anew on each call, because a splice that outgrows the old one may leave
    // an earlier pointer stale. The ASSERT below returns from this helper only; the calling test
    // goes on.
    Sequence* table = Table(m);
    const Segment* seg = Segments(table);
    int n = table->count;
    ASSERT_GE(n, 1);
    // For an empty view this entry is the sentinel itself, whose start 0 is also the row count.
    EXPECT_EQ(seg[0].start, 0);
    // Strictly ascending starts are what rule out empty segments: a segment of no rows would share
    // its start with the next one.
    for (int i = 0; i + 1 < n; ++i) EXPECT_LT(seg[i].start, seg[i + 1].start) << "segment " << i;
    EXPECT_EQ(seg[n - 1].start, ViewSize(m));
    EXPECT_EQ(seg[n - 1].source, nullptr);
}

TEST_F(MutableTest, FreshTablesHoldTheSentinel) {
    View* v = IntView({1, 2, 3});
    View* m = MakeMutable(v);
    // One segment for the three base rows plus the sentinel. The empty view below has no rows to
    // cover, so its table holds the sentinel alone.
    ASSERT_EQ(Table(m)->count, 2);
    EXPECT_EQ(Segments(Table(m))[1].start, 3);
    ExpectWellFormed(m);
    View* e = MakeMutable(IntView({}));
    EXPECT_EQ(Table(e)->count, 1);
    ExpectWellFormed(e);
    int src;
    Sequence* seq = ViewCol(m, 0).seq;
    // With three rows, positions 0 to 3 are valid, since 3 is where rows are appended. Position 4
    // and negative ones belong to no segment and give -1.
    EXPECT_EQ(FindSegment(seq, 0, &src), 0);
    EXPECT_EQ(FindSegment(seq, 3, &src), 1);  // the sentinel
    EXPECT_EQ(FindSegment(seq, 4, &src), -1);
    EXPECT_EQ(FindSegment(seq, -1, &src), -1);
}

// Checks the rows against a plain vector given the same insertions, and records each capacity seen
// on the way.
TEST_F(MutableTest, TableGrowsByHalfPlusFive) {
    View* m = MakeMutable(IntView({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    View* w = IntView({7});
    std::vector<int> capacities{Capacity(m)};
    std::vector<int32_t> expect(10, 0);
    for (int i = 0; i < 40; ++i) {
        // The modulus is the row count plus one, so appending at the end is a possible position
        // too. The first four positions are 0, 7, 1 and 7, which mixes the front and the inside of
        // segments.
        int at = (i * 7) % (ViewSize(m) + 1);
        ASSERT_EQ(SpliceRows(&m, at, 0, w), SpliceStatus::Ok);
        expect.insert(expect.begin() + at, 7);
        if (Capacity(m) != capacities.back()) capacities.push_back(Capacity(m));
        ExpectWellFormed(m);
    }
    EXPECT_EQ(Ints(m), expect);
    // 2, then 3 * floor(n / 2) + 5 each time the table is full.
    ASSERT_GE(capacities.size(), 4u);
    EXPECT_EQ(capacities[0], 2);
    // The sequence thus begins 2, 8, 17, 29: for example 3 * (17 / 2) + 5 = 3 * 8 + 5 = 29, with
    // the division rounding down.
    for (size_t i = 1; i < capacities.size(); ++i)
        EXPECT_EQ(capacities[i], 3 * (capacities[i - 1] / 2) + 5);
}

TEST_F(MutableTest, SourcesAreRetainedPerSegment) {
    View* v = IntView({0, 1, 2, 3, 4, 5});
    View* w = IntView({10, 11, 12, 13});
    // Counts are compared with this starting value because the view may already be referenced
    // elsewhere before it becomes a source.
    int before = w->refs;
    View* m = ReplaceRows(v, 2, 0, w);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(w->refs, before + 1);
    // Splitting the inserted segment keeps a reference in each part.
    ASSERT_EQ(SpliceRows(&m, 4, 0, IntView({99})), SpliceStatus::Ok);
    // Position 4 lies between 11 and 12, so w now backs the two segments 10 11 and 12 13, with 99
    // between them.
    EXPECT_EQ(w->refs, before + 2);
    EXPECT_EQ(Ints(m), (std::vector<int32_t>{0, 1, 10, 11, 99, 12, 13, 2, 3, 4, 5}));
    // Removes 1, 10, 11, 99, 12, 13 and 2. Both segments of w go as a whole, and each must give
    // its reference back.
    ASSERT_EQ(SpliceRows(&m, 1, 7, nullptr), SpliceStatus::Ok);
    EXPECT_EQ(w->refs, before);
    EXPECT_EQ(Ints(m), (std::vector<int32_t>{0, 3, 4, 5}));
    ExpectWellFormed(m);
}

// Every refusal has to come before the first change to the table, which the last two checks
// confirm through the rows and the segment count.
TEST_F(MutableTest, RefusedSplicesChangeNothing) {
    View* m = MakeMutable(IntView({1, 2, 3}));
    View* w = IntView({9});
    // Three ways to leave the range of a three-row view: a start past the end, a start of 2 with 2
    // rows to delete (2 + 2 > 3), and a negative count.
    EXPECT_EQ(SpliceRows(&m, 4, 0, w), SpliceStatus::BadRange);
    EXPECT_EQ(SpliceRows(&m, 2, 2, w), SpliceStatus::BadRange);
    EXPECT_EQ(SpliceRows(&m, 0, -1, w), SpliceStatus::BadRange);
    EXPECT_EQ(SpliceRows(&m, 0, 0, NewCountView(2)), SpliceStatus::Incompatible);
    // Inserting m into itself would make it hold a reference to itself. The step view in the next
    // call reads from m, so the check must look through derived views as well.
    EXPECT_EQ(SpliceRows(&m, 0, 0, m), SpliceStatus::Cycle);
    EXPECT_EQ(SpliceRows(&m, 0, 0, StepView(m, 2, 0, 1, 1)), SpliceStatus::Cycle);
    EXPECT_EQ(Ints(m), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(Table(m)->count, 2);
}

TEST_F(MutableTest, SlotMapGrowsAndOverwrites) {
    Sequence* map = NewSlotMap();
    std::vector<int> capacities;
    for (int k = 0; k < 60; ++k) {
        SlotMapPut(map, 1000 - k, k);
        // Here the capacity is kept in entries, unlike the byte count of the segment table.
        if (capacities.empty() || capacities.back() != map->data[1].i) capacities.push_back(int(map->data[1].i));
    }
    // Each step fits 3 * floor(n / 2) + 10: from 10 to 25, from 25 to 3 * 12 + 10 = 46, and from
    // 46 to 3 * 23 + 10 = 79, which holds all 60 entries.
    EXPECT_EQ(capacities, (std::vector<int>{10, 25, 46, 79}));
    // Key 990 was stored at k = 10, so this replaces its value and the count stays at 60.
    SlotMapPut(map, 990, 500);
    EXPECT_EQ(map->count, 60);
    EXPECT_EQ(SlotMapGet(map, 990, -1), 500);
    EXPECT_EQ(SlotMapGet(map, 941, -1), 59);
    EXPECT_EQ(SlotMapGet(map, 5, -1), -1);
}

// Keys that share their low bits (multiples of a large power of two) and
// dense runs, overwritten and looked up across many growths of the index.
TEST_F(MutableTest, SlotMapIndexAgreesWithAModel) {
    Sequence* map = NewSlotMap();
    std::vector<std::pair<int, int>> model;
    for (int k = 0; k < 30000; ++k) {
        // The three families never meet, so 30000 puts make 30000 entries. Nonzero multiples of
        // 65536 start at 196608, above the dense keys, and end at 29997 * 65536 = 1965883392,
        // which still fits an int and lies below INT32_MAX - 29999.
        int key = k % 3 == 0 ? k * 65536 : k % 3 == 1 ? k : INT32_MAX - k;
        model.emplace_back(key, k);
        SlotMapPut(map, key, k);
    }
    // As no key repeats, the model's index k is also the insertion index, which the checks on the
    // parallel arrays rely on.
    for (int k = 0; k < 30000; k += 7) {
        SlotMapPut(map, model[size_t(k)].first, -k);
        model[size_t(k)].second = -k;
    }
    EXPECT_EQ(map->count, 30000);
    int wrong = 0;
    for (auto& [key, value] : model) wrong += SlotMapGet(map, key, 12345) != value;
    EXPECT_EQ(wrong, 0);
    // Near misses of each family: 2 and 65536 * 2 are absent because k = 2 produced INT32_MAX - 2,
    // and the last key is just past the end of the descending run.
    for (int absent : {-1, 2, 65536 * 2, INT32_MAX - 30001}) EXPECT_EQ(SlotMapGet(map, absent, 12345), 12345);
    // The parallel arrays keep insertion order for the modification-set writer.
    EXPECT_EQ(SlotMapKeys(map)[3], 3 * 65536);
    // Overwriting changes the value in place and does not move the entry to the end.
    EXPECT_EQ(SlotMapValues(map)[7], -7);
}

// The entries in key order, for maps sorted directly and by digits (keys
// needing one to three digit passes), and again after each kind of change.
TEST_F(MutableTest, SlotMapKeyOrderFollowsChanges) {
    for (int n : {1, 100, 5000, 40000}) {
        // The largest keys need 11, 22 and 31 bits.
        for (int largest : {2047, 3000000, INT32_MAX}) {
            Sequence* map = NewSlotMap();
            std::vector<std::pair<int, int>> model;
            // The start value depends only on the case, so each run draws the same keys. Unsigned
            // arithmetic lets the products wrap without undefined behaviour.
            uint32_t x = uint32_t(n) * 2654435761u + uint32_t(largest);
            // Sorting the pairs orders them by key, since each key occurs once in the model.
            // Calling this after each change shows whether an order obtained earlier is wrongly
            // reused.
            auto check = [&](const char* when) {
                std::vector<std::pair<int, int>> want = model;
                std::sort(want.begin(), want.end());
                const ChangedCell* got = SlotMapInKeyOrder(map);
                ASSERT_NE(got, nullptr);
                int wrong = 0;
                for (size_t i = 0; i < want.size(); ++i)
                    wrong += got[i].row != want[i].first || got[i].slot != want[i].second;
                EXPECT_EQ(wrong, 0) << when << " n=" << n << " largest=" << largest;
            };
            for (int k = 0; k < n; ++k) {
                x = x * 1103515245u + 12345u;
                int key = int(x % (uint32_t(largest) + 1u));
                // A repeated key is skipped to keep the model free of duplicates. Values stored so
                // far are k, never negative, so a result of -1 means the key is absent. With
                // largest = 2047 the map holds at most 2048 entries, whatever n is.
                if (SlotMapGet(map, key, -1) >= 0) continue;
                SlotMapPut(map, key, k);
                model.emplace_back(key, k);
            }
            check("built");
            SlotMapPut(map, model.front().first, -1);
            model.front().second = -1;
            check("overwritten");
            // The search steps over keys already taken and wraps from INT32_MAX to 0, because
            // adding one there would overflow.
            int fresh = largest;
            while (SlotMapGet(map, fresh, -1) >= 0) fresh = fresh == INT32_MAX ? 0 : fresh + 1;
            SlotMapPut(map, fresh, -2);
            model.emplace_back(fresh, -2);
            check("added");
        }
    }
}

TEST_F(MutableTest, OverridesAttachToSourceRows) {
    View* v = IntView({0, 1, 2, 3});
    Item value;
    value.i = 42;
    // The view v is not itself mutable, so the result is a new mutable view over it; later calls
    // on m change it in place and return m.
    View* m = SetCell(v, 2, 0, &value);
    ASSERT_TRUE(IsMutableView(m));
    Sequence* seq = ViewCol(m, 0).seq;
    Sequence* st = OwnSettable(seq, seq->data[0].seq);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(MutableBase(seq), v);
    // One row replaced by two shifts the rest down by one. The 42 moves from position 2 to 3 with
    // its source row, because the override is keyed by the row of v and not by the position in m.
    ASSERT_EQ(SpliceRows(&m, 0, 1, IntView({7, 8})), SpliceStatus::Ok);
    EXPECT_EQ(Ints(m), (std::vector<int32_t>{7, 8, 1, 42, 3}));
    // One layer per source; values vectors sized by the slot bit vector.
    value.i = 5;
    // Position 4 is now row 3 of v, so this cell joins the layer that already holds row 2 and
    // takes its second slot.
    ASSERT_EQ(SetCell(m, 4, 0, &value), m);
    EXPECT_EQ(OwnSettable(seq, seq->data[0].seq), st);
    EXPECT_EQ(SettableSlots(st)->count, 2);
    EXPECT_GE(SettableValues(st)[0]->count, 2);
    // The bit vector's size is in bytes, and each of its bits stands for one slot, hence the
    // factor of 8.
    EXPECT_EQ(SettableValues(st)[0]->count, (int(SettableSlotBits(st)[0]->data[1].i)) * 8);
    value.i = 6;
    ASSERT_EQ(SetCell(m, 0, 0, &value), m);  // an inserted row: a layer of its own
    EXPECT_EQ(Ints(m), (std::vector<int32_t>{6, 8, 1, 42, 5}));
    EXPECT_EQ(Ints(v), (std::vector<int32_t>{0, 1, 2, 3}));
    // The view has five rows and one column, so row 5 and column 1 are both one past the end, and
    // SetCell reports this with null.
    EXPECT_EQ(SetCell(m, 5, 0, &value), nullptr);
    EXPECT_EQ(SetCell(m, 0, 1, &value), nullptr);
}

TEST_F(MutableTest, OverrideValuesAreOwnedCopies) {
    View* meta = ParseWholeDescription("s:S,b:B,v:V", 11);
    View* t = NewView(meta);
    Sequence* strings = NewStringCollector(true);
    Sequence* bytes = NewStringCollector(false);
    Sequence* views = NewPtrSequence(ItemType::View, nullptr, 2);
    for (int r = 0; r < 2; ++r) {
        StringCollectorAdd("x", -1, strings);
        StringCollectorAdd("y", 1, bytes);
        // The pointer is written straight into the array, so the reference the sequence holds must
        // be taken by hand.
        PtrItems(views)[r] = Retain(IntView({r}));
    }
    SetViewColumns(t, 0, 1, StringCollectorFinish(strings), -1);
    SetViewColumns(t, 1, 1, StringCollectorFinish(bytes), -1);
    SetViewColumns(t, 2, 1, views, -1);
    std::string text = "changed";
    View* sub = IntView({5, 6});
    int subRefs = sub->refs;
    Item value;
    value.s = text.c_str();
    View* m = SetCell(t, 1, 0, &value);
    text = "overwritten";
    // The value starts with a zero byte, so it survives only if the length is used rather than a
    // terminator.
    value.b = ByteRef{reinterpret_cast<const uint8_t*>("\0\1\2"), 3};
    ASSERT_EQ(SetCell(m, 1, 1, &value), m);
    value.v = sub;
    ASSERT_EQ(SetCell(m, 0, 2, &value), m);
    // An overriding subview is shared rather than copied: the layer keeps exactly one more
    // reference to it.
    EXPECT_EQ(sub->refs, subRefs + 1);
    // A second value for a cell already overridden replaces the first one.
    value.s = "again";
    ASSERT_EQ(SetCell(m, 1, 0, &value), m);
    Item item;
    ASSERT_EQ(GetViewItem(m, 1, 0, &item), ItemType::String);
    EXPECT_STREQ(item.s, "again");
    ASSERT_EQ(GetViewItem(m, 1, 1, &item), ItemType::Bytes);
    EXPECT_EQ(item.b.len, 3);
    EXPECT_EQ(item.b.ptr[2], 2);
    ASSERT_EQ(GetViewItem(m, 0, 2, &item), ItemType::View);
    EXPECT_EQ(item.v, sub);
    // Row 0 has no string override, although its subview has one, so this read falls through to
    // the base column.
    ASSERT_EQ(GetViewItem(m, 0, 0, &item), ItemType::String);
    EXPECT_STREQ(item.s, "x");
    // A view that reads from m cannot become one of its cells.
    value.v = StepView(m, 1, 0, 1, 1);
    EXPECT_EQ(SetCell(m, 0, 2, &value), nullptr);
}

TEST_F(MutableTest, ReachesFollowsEveryHeldReference) {
    View* v = IntView({1, 2});
    View* m = MakeMutable(v);
    Sequence* seq = ViewCol(m, 0).seq;
    EXPECT_TRUE(Reaches(m, seq));
    // The path to seq runs through a remapped concatenation in which only the second part is m.
    // The same remap over v alone must not be reported.
    EXPECT_TRUE(Reaches(RemapView(ConcatView(v, m), NewIota(2), 0, -1), seq));
    EXPECT_FALSE(Reaches(RemapView(v, NewIota(2), 0, -1), seq));
    Sequence* holder = NewPtrSequence(ItemType::View, &m, 1);
    EXPECT_TRUE(Reaches(holder, seq));
    // Holding goes one way: m refers to v, but v knows nothing of m.
    EXPECT_FALSE(Reaches(v, seq));
}

TEST_F(MutableTest, ResizeIntVector) {
    int error = -1;
    Column col = ViewCol(IntView({1, 2, 3}), 0);
    // A positive count inserts that many zeros before the given row.
    Column grown = ResizeIntVector(col, 1, 2, &error);
    ASSERT_NE(grown.seq, nullptr);
    std::vector<int32_t> got(IntVectorData(grown.seq), IntVectorData(grown.seq) + grown.seq->count);
    EXPECT_EQ(got, (std::vector<int32_t>{1, 0, 0, 2, 3}));
    // A negative count deletes rows from the given one on. Starting again from three rows shows
    // that the first call left the column as it was.
    Column shrunk = ResizeIntVector(col, 0, -2, &error);
    ASSERT_EQ(shrunk.seq->count, 1);
    EXPECT_EQ(IntVectorData(shrunk.seq)[0], 3);
    // Only one row is left from row 2 on, so deleting two is refused with a null sequence and the
    // error code set.
    EXPECT_EQ(ResizeIntVector(col, 2, -2, &error).seq, nullptr);
    EXPECT_EQ(error, ErrRowRange);
}

TEST_F(MutableTest, ComputeChangesParts) {
    View* base = IntView({0, 1, 2, 3, 4, 5});
    View* m = ReplaceRows(base, 1, 2, IntView({10, 11, 12}));  // 0 10 11 12 3 4 5
    Item value;
    value.i = 40;
    ASSERT_EQ(SetCell(m, 5, 0, &value), m);                    // base row 4
    value.i = 50;
    ASSERT_EQ(SetCell(m, 6, 0, &value), m);                    // base row 5
    ASSERT_EQ(SpliceRows(&m, 6, 1, nullptr), SpliceStatus::Ok);  // drops base row 5
    Changes c = ComputeChanges(m);
    EXPECT_EQ(c.base, base);
    // Base rows 0, 3 and 4 survive: 1 and 2 were replaced and 5 was dropped.
    EXPECT_EQ(c.survivors, 3);
    EXPECT_EQ(Ints(IntView({TestBit(c.deleted, 0), TestBit(c.deleted, 1), TestBit(c.deleted, 2),
                            TestBit(c.deleted, 3), TestBit(c.deleted, 4), TestBit(c.deleted, 5)})),
              (std::vector<int32_t>{0, 1, 1, 0, 0, 1}));
    ASSERT_EQ(c.changed->count, 3);
    // This map has one bit per surviving row, not per base row. Base row 4 is the third survivor,
    // hence bit 2.
    EXPECT_TRUE(TestBit(c.changed, 2));
    EXPECT_FALSE(TestBit(c.changed, 0));
    ASSERT_EQ(c.changedRows->count, 1);
    // Here the row is given by its number in the base. The override on base row 5 does not appear,
    // because that row was deleted afterwards.
    EXPECT_EQ(IntVectorData(c.changedRows)[0], 4);
    EXPECT_EQ(IntVectorData(c.slots)[0], 0);
    EXPECT_EQ(Ints(c.values), std::vector<int32_t>{40});
    EXPECT_EQ(Ints(c.items), std::vector<int32_t>{1});
    EXPECT_EQ(Ints(c.inserted), (std::vector<int32_t>{10, 11, 12}));
    // One bit for each row of the final view 0 10 11 12 3 40. Bits 1 to 3 mark the inserted rows,
    // and position 4 is base row 3 again.
    EXPECT_EQ(c.insertedPos->count, 6);
    EXPECT_TRUE(TestBit(c.insertedPos, 3));
    EXPECT_FALSE(TestBit(c.insertedPos, 4));
}

}  // namespace
