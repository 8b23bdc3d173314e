// Derived views: identity cases, missing results, structural compatibility,
// and getters over a source whose row count changes in place.
#include "tests/unit/engine_fixture.h"

#include <cstring>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"

using namespace tavrel;

namespace {

struct DerivedTest : EngineTest {};

Column IntColumn(const std::vector<int32_t>& values) {
    return ViewCol(IntView(values), 0);
}

// Column 0 of v read row by row; Error items appear as -1000 - code.
std::vector<int> Read(View* v) {
    std::vector<int> out;
    for (int r = 0; r < ViewSize(v); ++r) {
        Item item;
        ItemType t = GetViewItem(v, r, 0, &item);
        out.push_back(t == ItemType::Int ? item.i : t == ItemType::Error ? -1000 - item.e : -2000);
    }
    return out;
}

// Reads row r of column 0 through the getter alone, without GetItem's check.
ItemType RawRead(View* v, int row, Item* item) {
    item->col = ViewCol(v, 0);
    return item->col.seq->getter(row, item);
}

constexpr int RowError = -1000 - ErrRowRange;

TEST_F(DerivedTest, ViewsWithoutRowsAndFullRangesAreReturnedThemselves) {
    View* empty = IntView({});
    View* v = IntView({1, 2, 3});
    EXPECT_EQ(StepView(empty, 5, 0, 1, 1), empty);
    EXPECT_EQ(FirstRows(v, 3), v);
    EXPECT_EQ(LastRows(v, 9), v);
    EXPECT_EQ(ConcatView(empty, v), v);
    EXPECT_EQ(ConcatView(v, empty), v);
    EXPECT_EQ(PairViews(v, NewCountView(3)), v);
    EXPECT_EQ(PairViews(NewCountView(3), v), v);
    EXPECT_NE(FirstRows(v, 2), v);
}

TEST_F(DerivedTest, MissingResults) {
    View* v = IntView({1, 2, 3});
    EXPECT_EQ(StepView(v, -1, 0, 1, 1), nullptr);
    EXPECT_EQ(StepView(v, 1, 0, -1, 1), nullptr);
    EXPECT_EQ(StepView(v, 1 << 20, 0, 1 << 20, 1), nullptr);  // rows beyond int
    EXPECT_EQ(FirstRows(v, -1), nullptr);
    EXPECT_EQ(RemapView(v, {nullptr, -1}, 0, -1), nullptr);
    EXPECT_EQ(ColMapView(v, IntColumn({0, 1})), nullptr);
    EXPECT_EQ(ColMapView(v, IntColumn({-1})), nullptr);
    EXPECT_EQ(ConcatView(nullptr, v), nullptr);
    EXPECT_EQ(BlockedView(PairViews(v, IntView({4, 5, 6}))), nullptr);
    // width 1 is enough: items that are not subviews count no rows
    EXPECT_EQ(ViewSize(BlockedView(v)), 0);
}

TEST_F(DerivedTest, MetasCompatibleComparesTypesNotNames) {
    auto meta = [](const char* desc) { return ParseWholeDescription(desc, std::strlen(desc)); };
    EXPECT_TRUE(MetasCompatible(meta("a,b:I"), meta("x,y:I")));
    EXPECT_TRUE(MetasCompatible(meta("s[a,b:D]"), meta("t[c,d:D]")));
    EXPECT_TRUE(MetasCompatible(meta(""), EmptyMetaView()));
    EXPECT_FALSE(MetasCompatible(meta("a,b:I"), meta("a,b:L")));
    EXPECT_FALSE(MetasCompatible(meta("a"), meta("a,b")));
    EXPECT_FALSE(MetasCompatible(meta("s[a,b:D]"), meta("s[a,b:F]")));
    EXPECT_FALSE(MetasCompatible(meta("s[a]"), meta("s:V")));
}

// A mutable view changes its row count in place; simulate it by changing
// the count of the source column, and check that every derived getter
// keeps to the source's current rows.
TEST_F(DerivedTest, GettersFollowASourceThatShrinks) {
    Sequence* vec;
    View* v = IntView({10, 11, 12, 13}, &vec);
    View* rev = StepView(v, 4, -1, 1, -1);
    View* cat = ConcatView(v, IntView({20, 21}));
    View* map = RemapView(v, IntColumn({3, 0, -1}), 0, -1);
    EXPECT_EQ(Read(rev), (std::vector<int>{13, 12, 11, 10}));
    EXPECT_EQ(Read(cat), (std::vector<int>{10, 11, 12, 13, 20, 21}));
    EXPECT_EQ(Read(map), (std::vector<int>{13, 10, 10}));

    vec->count = 2;
    EXPECT_EQ(Read(rev), (std::vector<int>{11, 10, 11, 10}));
    EXPECT_EQ(Read(cat), (std::vector<int>{10, 11, 20, 21, RowError, RowError}));
    EXPECT_EQ(Read(map), (std::vector<int>{RowError, 10, 10}));

    vec->count = 0;  // no rows: the step getter must not take a modulo by 0
    EXPECT_EQ(Read(rev), (std::vector<int>(4, RowError)));
    EXPECT_EQ(Read(cat), (std::vector<int>{20, 21, RowError, RowError, RowError, RowError}));
    EXPECT_EQ(Read(map), (std::vector<int>(3, RowError)));
    vec->count = 4;
}

TEST_F(DerivedTest, GettersCheckTheirOwnRows) {
    View* v = IntView({1, 2, 3});
    View* blocks = NewView(ParseWholeDescription("b[n:I]", 6));
    Sequence* subs = NewPtrSequence(ItemType::View, nullptr, 2);
    PtrItems(subs)[0] = Retain(v);
    PtrItems(subs)[1] = Retain(IntView({0, 0}));
    SetViewColumn(blocks, 0, {subs, -1});
    View* views[] = {StepView(v, 2, 0, 1, 1), ConcatView(v, v), RemapView(v, IntColumn({0}), 0, -1),
                     BlockedView(blocks)};
    for (View* d : views) {
        ASSERT_NE(d, nullptr);
        Item item;
        for (int row : {-1, ViewSize(d), 1 << 30}) {
            EXPECT_EQ(RawRead(d, row, &item), ItemType::Error) << ViewCol(d, 0).seq->dispatch->name;
            EXPECT_EQ(item.e, ErrRowRange);
        }
    }
    EXPECT_EQ(Read(views[3]), (std::vector<int>{1, 2, 3, 0, 0}));
}

TEST_F(DerivedTest, RowMapsReadThroughTheirGetter) {
    View* v = IntView({5, 6, 7});
    EXPECT_EQ(Read(RemapView(v, NewIota(3), 0, -1)), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(Read(RemapView(v, NewIota(3), 1, 2)), (std::vector<int>{6, 7}));
    // an offset and count past the end of the map fail on access only
    EXPECT_EQ(Read(RemapView(v, NewIota(3), 2, 3)), (std::vector<int>{7, RowError, RowError}));
    // a column of a derived view, whose getter needs the Column's pos
    View* maps = StepView(IntView({2, 1, 0}), 3, 0, 1, 1);
    EXPECT_EQ(Read(RemapView(v, ViewCol(maps, 0), 0, -1)), (std::vector<int>{7, 6, 5}));
}

TEST_F(DerivedTest, DerivedViewsOfZeroWidthKeepTheirRowCount) {
    View* d = NewDerivedView(EmptyMetaView(), NewIntVector(7));
    EXPECT_EQ(ViewWidth(d), 0);
    EXPECT_EQ(ViewSize(d), 7);
    View* rev = StepView(NewCountView(3), 3, -1, 1, -1);
    EXPECT_EQ(ViewWidth(rev), 0);
    EXPECT_EQ(ViewSize(rev), 3);
    Item item;
    EXPECT_EQ(GetItem(2, ViewCol(rev, 0), &item), ItemType::Int);
}

// Bulk readers resolve rows through remap and step levels to the column
// beneath instead of calling the getter per row.  Over chains with
// back-references, bad entries, offsets, strides, negative steps, maps
// that are derived columns and a source that shrinks, a window of rows
// must resolve whenever every row of it reads, and only to rows that read
// the same items (or fail the same way) as the getter does.
TEST_F(DerivedTest, ResolvedRowsReadWhatTheGettersRead) {
    Sequence* vec;
    View* v = IntView({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, &vec);
    View* derivedMap = StepView(IntView({9, 0, 4}), 3, 0, 1, 1);
    View* chains[] = {
        RemapView(v, IntColumn({3, -1, 9, 0, -2, 5}), 0, -1),
        RemapView(v, IntColumn({3, 7, 10, 1}), 0, -1),          // 10 is past the rows
        RemapView(v, IntColumn({-1, 2, -1, -2, 4}), 1, 3),      // offset past a bad first entry
        RemapView(v, IntColumn({1, 2, 3}), 1, 5),               // count past the map
        RemapView(v, ViewCol(derivedMap, 0), 0, -1),
        StepView(v, 7, 3, 2, -3),
        StepView(RemapView(v, IntColumn({8, 6, 4, 2, 0}), 0, -1), 9, 1, 1, 2),
        RemapView(StepView(v, 10, -1, 1, -1), IntColumn({0, 9, 4, -1}), 0, -1),
        RemapView(ConcatView(v, IntView({20, 21})), IntColumn({11, 0, 10}), 0, -1),
    };
    for (int count : {10, 6, 0}) {
        vec->count = count;
        for (View* d : chains) {
            ASSERT_NE(d, nullptr);
            Column c = ViewCol(d, 0);
            std::vector<int> want = Read(d);
            int n = ViewSize(d);
            for (int first = 0; first < n; ++first) {
                for (int dir : {1, -1}) {
                    int len = dir > 0 ? n - first : first + 1;
                    std::vector<int32_t> rows(static_cast<size_t>(len), 0);
                    Column below;
                    bool resolved = ResolveRows(c, first, len, dir, &below, rows.data());
                    bool reads = true;
                    for (int i = 0; i < len; ++i) reads = reads && want[size_t(first + i * dir)] > -1000;
                    // A column beneath that is of another kind may still
                    // fail a row: it then fails it as the chain's getter does.
                    if (reads) {
                        EXPECT_TRUE(resolved) << count << " " << first << " " << dir;
                    }
                    if (!resolved) {
                        EXPECT_FALSE(reads);
                        continue;
                    }
                    for (int i = 0; i < len; ++i) {
                        // bulk readers read these rows without a check
                        ASSERT_GE(rows[size_t(i)], 0);
                        ASSERT_LT(rows[size_t(i)], below.seq->count);
                        Item item;
                        ItemType t = GetItem(rows[size_t(i)], below, &item);
                        int got = t == ItemType::Int ? item.i : t == ItemType::Error ? -1000 - item.e : -2000;
                        EXPECT_EQ(got, want[size_t(first + i * dir)]);
                    }
                }
            }
        }
    }
    vec->count = 10;
    EXPECT_TRUE(PlainRowChain(ViewCol(chains[0], 0)));
    EXPECT_TRUE(PlainRowChain(ViewCol(chains[6], 0)));
    EXPECT_FALSE(PlainRowChain(ViewCol(chains[4], 0)));  // its map's entries are read by a getter
    EXPECT_FALSE(PlainRowChain(ViewCol(v, 0)));
    Column below;
    int32_t row;
    EXPECT_FALSE(ResolveRows(ViewCol(v, 0), 0, 1, 1, &below, &row));  // no remap or step
}

}  // namespace
