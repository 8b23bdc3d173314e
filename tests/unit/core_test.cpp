// Engine core internals: reference counts and destruction, pools, views,
// vectors and the string collector.
#include "tests/unit/engine_fixture.h"

#include "engine/binding/binding.h"
#include "engine/core/meta.h"

using namespace tavrel;

namespace {

int cleanerRuns = 0;
void CountingCleaner(Sequence*) { ++cleanerRuns; }
const Dispatch CountingKind = {"counting", nullptr, SlotFlags(0, CleanRelease), CountingCleaner};

struct CoreTest : EngineTest {};

TEST_F(CoreTest, PoolReleasesWhatNobodyRetained) {
    cleanerRuns = 0;
    Sequence* kept;
    {
        PoolScope scope;
        Sequence* inner = NewSequence(0, &CountingKind, 0);
        inner->data[0].p = nullptr;  // holds no Sequence
        kept = NewSequence(0, &CountingKind, 0);
        kept->data[0].seq = Retain(inner);  // released by kept's cleanups
        Retain(kept);
    }
    EXPECT_EQ(cleanerRuns, 0);
    EXPECT_EQ(kept->refs, 1);
    Release(kept);
    EXPECT_EQ(cleanerRuns, 2);  // kept, then inner through its slot
}

TEST_F(CoreTest, GetItemChecksBounds) {
    PoolScope scope;
    int32_t* ints;
    Sequence* vec = NewIntVector(3, &ints);
    ints[0] = 7;
    ints[2] = -1;
    Item item;
    EXPECT_EQ(GetItem(0, Column{vec, -1}, &item), ItemType::Int);
    EXPECT_EQ(item.i, 7);
    for (int row : {-1, 3}) {
        EXPECT_EQ(GetItem(row, Column{vec, -1}, &item), ItemType::Error);
        EXPECT_EQ(item.e, ErrRowRange);
    }
    EXPECT_EQ(GetItem(0, Column{nullptr, -1}, &item), ItemType::Error);
}

TEST_F(CoreTest, ShrunkIntVectorKeepsItsFirstValuesAndItsPool) {
    // Sizes on both sides of where the allocator maps a block of its own,
    // each cut while an older and a newer vector stand beside it in the
    // pool: the older one is found behind the newer.
    for (int n : {5, 3000000}) {
        Sequence* kept;
        {
            PoolScope scope;
            int32_t *ints, *other;
            Sequence* vec = NewIntVector(n, &ints);
            Sequence* newer = NewIntVector(2, &other);
            for (int r = 0; r < n; ++r) ints[r] = r * 3;
            int cut = n / 2 + 1;
            vec = ShrinkIntVector(vec, cut);
            ASSERT_EQ(vec->count, cut);
            ASSERT_EQ(newer->count, 2);
            Item item;
            for (int row : {0, cut - 1}) {
                ASSERT_EQ(GetItem(row, Column{vec, -1}, &item), ItemType::Int);
                EXPECT_EQ(item.i, row * 3);
            }
            EXPECT_EQ(GetItem(cut, Column{vec, -1}, &item), ItemType::Error);
            EXPECT_EQ(ShrinkIntVector(newer, 0)->count, 0);
            kept = Retain(vec);
        }
        // the pool released its entry for the moved vector, not the old address
        EXPECT_EQ(kept->refs, 1);
        Release(kept);
    }
}

TEST_F(CoreTest, StringCollectorKeepsTerminatorsAndLengths) {
    PoolScope scope;
    Sequence* s = NewStringCollector(true);
    StringCollectorAdd("abc", -1, s);
    StringCollectorAdd("xyz", 2, s);  // explicit length: terminator added
    StringCollectorAdd("", -1, s);
    StringCollectorFinish(s);
    ASSERT_EQ(s->count, 3);
    Item item;
    const char* expect[] = {"abc", "xy", ""};
    for (int r = 0; r < 3; ++r) {
        ASSERT_EQ(GetItem(r, Column{s, -1}, &item), ItemType::String);
        EXPECT_STREQ(item.s, expect[r]);
    }
    Sequence* b = NewStringCollector(false);
    StringCollectorAdd("a\0b", 3, b);
    StringCollectorAdd("", 0, b);
    StringCollectorFinish(b);
    ASSERT_EQ(GetItem(0, Column{b, -1}, &item), ItemType::Bytes);
    EXPECT_EQ(item.b.len, 3);
    EXPECT_EQ(item.b.ptr[2], 'b');
    ASSERT_EQ(GetItem(1, Column{b, -1}, &item), ItemType::Bytes);
    EXPECT_EQ(item.b.len, 0);
}

TEST_F(CoreTest, UnfinishedCollectorIsFreed) {
    PoolScope scope;
    Sequence* s = NewStringCollector(true);
    StringCollectorAdd("never finished", -1, s);
}

TEST_F(CoreTest, MetaMetaDescribesItself) {
    PoolScope scope;
    View* em = EmptyMetaView();
    View* mm = ViewMeta(em);
    EXPECT_EQ(ViewSize(em), 0);
    EXPECT_EQ(ViewWidth(em), 3);
    EXPECT_EQ(ViewSize(mm), 3);
    EXPECT_EQ(ViewMeta(mm), mm);
    EXPECT_EQ(EmptyMetaView(), em);
}

TEST_F(CoreTest, CountViewsAndTypeLetters) {
    PoolScope scope;
    View* v = NewCountView(5);
    EXPECT_EQ(ViewWidth(v), 0);
    EXPECT_EQ(ViewSize(v), 5);
    EXPECT_EQ(ViewSize(NewCountView(0)), 0);
    View* meta = ParseWholeDescription("a:Q,b:I,c", 9);
    ASSERT_NE(meta, nullptr);
    View* w = NewView(meta);
    EXPECT_EQ(ViewType(w, 0), ItemType::Error);
    EXPECT_EQ(ViewType(w, 1), ItemType::Int);
    EXPECT_EQ(ViewType(w, 2), ItemType::String);
    EXPECT_EQ(ViewSize(w), 0);  // no columns stored yet
}

TEST_F(CoreTest, ParserNeverReadsPastTheText) {
    PoolScope scope;
    // Each text is cut at every length; every prefix either parses or is
    // rejected, and nothing reads beyond it (checked under ASan).
    for (const char* text : {"a:I,b[c:S,d[e:D]],f:V", "x[a,]", "a:"}) {
        size_t len = std::strlen(text);
        for (size_t cut = 0; cut <= len; ++cut) {
            std::string copy(text, cut);
            const char* pos = copy.data();
            ParseDescription(&pos, copy.data() + copy.size());
            EXPECT_LE(pos, copy.data() + copy.size());
        }
    }
}

}  // namespace
