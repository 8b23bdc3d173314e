// Hashing, probing, bit vectors, the string index and the sort order on
// values scripts cannot make (NaN).
#include "tests/unit/engine_fixture.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/core/meta.h"
#include "engine/ops/hash.h"
#include "engine/ops/sort.h"

using namespace tavrel;

namespace {

struct HashTest : EngineTest {};

View* ViewOf(const char* desc) {
    View* v = NewView(ParseWholeDescription(desc, std::strlen(desc)));
    return v;
}

Sequence* Doubles(const std::vector<double>& vals) {
    double* d;
    Sequence* s = NewDoubleVector(int(vals.size()), &d);
    for (size_t i = 0; i < vals.size(); ++i) d[i] = vals[i];
    return s;
}

Sequence* Ints(const std::vector<int>& vals) {
    int32_t* p;
    Sequence* s = NewIntVector(int(vals.size()), &p);
    for (size_t i = 0; i < vals.size(); ++i) p[i] = vals[i];
    return s;
}

std::vector<int> IntsOf(Sequence* s) {
    std::vector<int> out;
    for (int i = 0; i < s->count; ++i) {
        Item it;
        EXPECT_EQ(GetItem(i, Column{s, -1}, &it), ItemType::Int);
        out.push_back(it.i);
    }
    return out;
}

TEST_F(HashTest, HashBytesValues) {
    EXPECT_EQ(uint32_t(HashBytes("abc", 3)), 0xEDB255A3u);
    EXPECT_EQ(HashBytes("", 0), 0);
    EXPECT_EQ(HashBytes(nullptr, 0), 0);
    // Bytes count as signed: high bytes sign-extend before the XOR.
    const char hi[] = "\xff";
    EXPECT_EQ(uint32_t(HashBytes(hi, 1)), ((uint32_t(-32640) * 1000003u) ^ 0xffffffffu) ^ 1u);
    // The length takes part: embedded zeros differ from shorter values.
    EXPECT_NE(HashBytes("a\0", 2), HashBytes("a", 1));
}

TEST_F(HashTest, TableSizesAndPolynomials) {
    struct { int n, size; } sizes[] = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {6, 8},
                                        {7, 16}, {12, 16}, {13, 32}, {1000000, 2097152}};
    for (auto c : sizes) EXPECT_EQ(HashTableSize(c.n), c.size) << c.n;
    EXPECT_EQ(ProbePoly(4), 7);
    EXPECT_EQ(ProbePoly(8), 11);
    EXPECT_EQ(ProbePoly(256), 256 + 29);
    EXPECT_EQ(ProbePoly(1 << 30), (1 << 30) + 83);
}

// At the largest load the tables allow, every walk still meets an empty
// slot: fill all but a quarter of the slots and probe every hash.
TEST_F(HashTest, ProbeWalksAlwaysEnd) {
    std::mt19937 rng(5);
    for (int k = 2; k <= 12; ++k) {
        int size = 1 << k, poly = ProbePoly(size);
        std::vector<int32_t> slots(size_t(size), 0);
        std::vector<int> order(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i) order[size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (int i = 0; i < size * 3 / 4; ++i) slots[size_t(order[size_t(i)])] = 1;
        for (int h = -2 * size; h < 2 * size; ++h) {
            bool found;
            int at = ProbeSlots(slots.data(), size, poly, h, [](int) { return false; }, &found);
            ASSERT_GE(at, 0) << "size " << size << " hash " << h;
            EXPECT_EQ(slots[size_t(at)], 0);
        }
    }
}

TEST_F(HashTest, BitVectorsGrow) {
    PoolScope scope;
    Sequence* v = nullptr;
    EXPECT_EQ(SetBit(v, 3), 8);  // created with one byte
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 4);
    EXPECT_EQ(SetBit(v, 3), 0);
    EXPECT_EQ(SetBit(v, 5), 8);
    EXPECT_EQ(v->count, 6);
    EXPECT_EQ(SetBit(v, 40), 48);  // 1.5 x 1 byte is too small: 6 bytes
    EXPECT_EQ(SetBit(v, 41), 48);
    EXPECT_EQ(SetBit(v, 100), 104);
    EXPECT_EQ(v->count, 101);
    std::vector<int> want(101, 0);
    for (int i : {3, 5, 40, 41, 100}) want[size_t(i)] = 1;
    EXPECT_EQ(IntsOf(v), want);
    EXPECT_STREQ(v->dispatch->name, "get_i1");
    EXPECT_EQ(SetBit(v, -1), 0);

    Sequence* w = NewBitVector(20);
    EXPECT_EQ(w->count, 20);
    EXPECT_EQ(SetBit(w, 19), 24);
    EXPECT_EQ(SetBit(w, 24), 32);  // 3 bytes grow to 4 (1.5 x 3 = 4)
    EXPECT_TRUE(TestBit(w, 24));
    EXPECT_FALSE(TestBit(w, 23));
}

TEST_F(HashTest, StringIndexIsCachedOnlyOnInMemoryStrings) {
    PoolScope scope;
    Sequence* s = NewStringCollector(true);
    for (const char* t : {"a", "b", "a", ""}) StringCollectorAdd(t, -1, s);
    StringCollectorFinish(s);
    Column col{s, -1};
    EXPECT_EQ(s->data[2].seq, nullptr);
    EXPECT_EQ(LookupString("a", col), 0);
    Sequence* index = s->data[2].seq;
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->count, HashTableSize(4));
    EXPECT_EQ(index->data[2].i, ProbePoly(index->count));
    EXPECT_EQ(LookupString("", col), 3);
    EXPECT_EQ(LookupString("c", col), -1);
    EXPECT_EQ(s->data[2].seq, index);  // reused

    // A column of another kind keeps its slots.
    Sequence* ints = Ints({1, 2});
    Slot before = ints->data[2];
    EXPECT_EQ(LookupString("1", Column{ints, -1}), -1);
    EXPECT_EQ(ints->data[2].p, before.p);
}

// A view (d:D, i:I) over the given rows.
View* DoubleIntView(const std::vector<double>& d, const std::vector<int>& i) {
    View* v = ViewOf("d:D,i:I");
    SetViewColumn(v, 0, Column{Doubles(d), -1});
    SetViewColumn(v, 1, Column{Ints(i), -1});
    return v;
}

TEST_F(HashTest, NaNRules) {
    PoolScope scope;
    double nan = std::nan("");
    View* v = DoubleIntView({nan, nan, 1.0, -0.0, 0.0}, {1, 1, 1, 1, 1});
    EXPECT_FALSE(RowsEqual(v, 0, v, 1));
    EXPECT_EQ(CompareRows(v, 0, v, 1), 0);
    EXPECT_EQ(CompareRows(v, 0, v, 2), 0);
    EXPECT_TRUE(RowsEqual(v, 3, v, 4));
    EXPECT_EQ(HashRow(v, 3), HashRow(v, 4));

    Item a[OpArgItems];
    a[0].v = v; a[1].i = 0; a[2].v = v; a[3].i = 1;
    ASSERT_EQ(OpRoweq(a), ItemType::Int);
    EXPECT_EQ(a[0].i, 0);
    a[0].v = v; a[1].i = 0; a[2].v = v; a[3].i = 1;
    ASSERT_EQ(OpRowcmp(a), ItemType::Int);
    EXPECT_EQ(a[0].i, 0);

    // NaN rows never merge; -0.0 and 0.0 do.
    a[0].v = v;
    ASSERT_EQ(OpUniquemap(a), ItemType::Column);
    EXPECT_EQ(IntsOf(a[0].col.seq), (std::vector<int>{0, 1, 2, 3}));

    // max keeps a leading NaN (nothing compares above it), min too.
    a[0].v = v; a[1].i = 0;
    ASSERT_EQ(OpMax(a), ItemType::Double);
    EXPECT_TRUE(std::isnan(a[0].d));
}

// The sort through gathered keys makes exactly the moves of SortRowMap
// with RowLess, also for orders that are not transitive: NaN equal to
// everything, Object columns smaller both ways.
TEST_F(HashTest, SortMatchesSortRowMapOnIrregularOrders) {
    std::mt19937 rng(11);
    double nan = std::nan("");
    for (int round = 0; round < 40; ++round) {
        PoolScope scope;
        int n = 1 + int(rng() % 300);
        std::vector<double> d(static_cast<size_t>(n));
        std::vector<int> i(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r) {
            int x = int(rng() % 6);
            d[size_t(r)] = x == 0 ? nan : x == 1 ? -0.0 : double(x);
            i[size_t(r)] = int(rng() % 3);
        }
        View* v = round % 2 ? DoubleIntView(d, i) : nullptr;
        if (!v) {  // (i:I, d:D), and every fourth round an Object column last
            v = ViewOf(round % 4 == 0 ? "i:I,d:D,o:O" : "i:I,d:D");
            SetViewColumn(v, 0, Column{Ints(i), -1});
            SetViewColumn(v, 1, Column{Doubles(d), -1});
            if (round % 4 == 0) SetViewColumn(v, 2, Column{Ints(i), -1});
        }
        std::vector<int32_t> p(static_cast<size_t>(n)), q(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r) p[size_t(r)] = q[size_t(r)] = r;
        SortRowMap(v, p.data(), n, q.data());
        Item a[OpArgItems];
        a[0].v = v;
        ASSERT_EQ(OpSortmap(a), ItemType::Column);
        std::vector<int> got = IntsOf(a[0].col.seq);
        EXPECT_EQ(got, std::vector<int>(p.begin(), p.end())) << "round " << round;
    }
}

TEST_F(HashTest, HashViewAgreesWithHashRowAndColumns) {
    PoolScope scope;
    View* v = DoubleIntView({1.5, -2.0, 0.0}, {7, -7, 0});
    Sequence* hv = HashView(v);
    Sequence* hd = HashColumn(ItemType::Double, ViewCol(v, 0));
    Sequence* hi = HashColumn(ItemType::Int, ViewCol(v, 1));
    for (int r = 0; r < 3; ++r) {
        int32_t want = IntVectorData(hd)[r] ^ IntVectorData(hi)[r];
        EXPECT_EQ(IntVectorData(hv)[r], want);
        EXPECT_EQ(HashRow(v, r), want);
    }
}

}  // namespace
