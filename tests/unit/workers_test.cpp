// Worker threads: the setting that limits them, and sort, sum, min and max
// giving on any number of threads exactly what one thread gives.
#include "tests/unit/engine_fixture.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/binding/ops.h"
#include "engine/core/workers.h"
#include "engine/ops/sort.h"

using namespace tavrel;

namespace {

// Restores the default setting whatever a test leaves behind.
struct WorkersTest : EngineTest {
    void TearDown() override {
        SetWorkerThreads(0);
        SetParallelMinRows(0);
    }
};

const int threadCounts[] = {1, 2, 3, 7, 16};

TEST_F(WorkersTest, SettingLimitsThreads) {
    int cores = WorkerThreads();
    EXPECT_GE(cores, 1);
    SetWorkerThreads(3);
    EXPECT_EQ(WorkerThreads(), 3);
    EXPECT_EQ(ThreadsFor(ParallelMinRows() - 1), 1);  // small views stay on one
    EXPECT_EQ(ThreadsFor(ParallelMinRows()), 3);
    SetParallelMinRows(2);
    EXPECT_EQ(ThreadsFor(2), 2);  // never more threads than rows
    EXPECT_EQ(ThreadsFor(1), 1);
    SetWorkerThreads(0);
    EXPECT_EQ(WorkerThreads(), cores);
}

TEST_F(WorkersTest, RunPartsRunsEveryPartOnce) {
    struct Job {
        std::atomic<int> runs[16];
        std::thread::id ids[16];
    } job{};
    RunParts(16, [](void* ctx, int part) {
        auto* j = static_cast<Job*>(ctx);
        j->runs[part]++;
        j->ids[part] = std::this_thread::get_id();
    }, &job);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(job.runs[i].load(), 1) << i;
    EXPECT_EQ(job.ids[0], std::this_thread::get_id());
    EXPECT_NE(job.ids[1], std::this_thread::get_id());
}

// (d:D, i:I) rows: NaN and -0.0 among few values, so that the order is
// not transitive and ties are many.
View* IrregularView(int n, std::mt19937& rng) {
    const char desc[] = "d:D,i:I";
    View* v = NewView(ParseWholeDescription(desc, std::strlen(desc)));
    double* d;
    int32_t* i;
    Sequence* ds = NewDoubleVector(n, &d);
    Sequence* is = NewIntVector(n, &i);
    for (int r = 0; r < n; ++r) {
        int x = int(rng() % 6);
        d[r] = x == 0 ? std::nan("") : x == 1 ? -0.0 : double(x);
        i[r] = int(rng() % 3) == 0 ? INT_MIN : int(rng() % 4);
    }
    SetViewColumn(v, 0, {ds, -1});
    SetViewColumn(v, 1, {is, -1});
    return v;
}

std::vector<int32_t> SortmapOn(View* v, int threads) {
    SetWorkerThreads(threads);
    Item a[OpArgItems];
    a[0].v = v;
    EXPECT_EQ(OpSortmap(a), ItemType::Column);
    const int32_t* p = IntVectorData(a[0].col.seq);
    return std::vector<int32_t>(p, p + a[0].col.seq->count);
}

TEST_F(WorkersTest, SortIsTheSameOnAnyThreads) {
    SetParallelMinRows(2);
    std::mt19937 rng(15);
    for (int n : {5, 17, 1000, 4097}) {
        PoolScope scope;
        View* v = IrregularView(n, rng);
        // The reference: the getter-based merge sort on this thread.
        std::vector<int32_t> p(static_cast<size_t>(n)), q(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r) p[size_t(r)] = q[size_t(r)] = r;
        SortRowMap(v, p.data(), n, q.data());
        for (int t : threadCounts) EXPECT_EQ(SortmapOn(v, t), p) << n << " rows, " << t << " threads";
        // Integers first: the path through encoded records.
        View* swapped = NewView(ParseWholeDescription("i:I,d:D", 7));
        SetViewColumn(swapped, 0, ViewCol(v, 1));
        SetViewColumn(swapped, 1, ViewCol(v, 0));
        std::vector<int32_t> one = SortmapOn(swapped, 1);
        for (int t : threadCounts) EXPECT_EQ(SortmapOn(swapped, t), one) << n << " rows, " << t << " threads";
    }
}

// Random cells of one column type, drawn from a few values each so that
// rows tie on long runs of leading key bytes: the integer limits, -0.0
// beside 0.0, empty strings, strings sharing their first 8 or 16 bytes or
// ending exactly there, high bytes, bytes with zeros inside.
Sequence* TotalOrderColumn(char type, int n, std::mt19937& rng) {
    static const char* const texts[] = {"", "a", "abcdefg", "abcdefgh", "abcdefgha", "abcdefghabcdefgh",
                                        "abcdefghabcdefgh!", "abcdefgh\xff", "\x80", "k1f", "k2",
                                        "abcdefghabcdefgg"};
    static const int64_t wides[] = {INT64_MIN, INT64_MAX, -1, 0, 1, 4294967296, 255, 256};
    static const double reals[] = {-0.0, 0.0, 2.5, -1e300, 1e300, 0.5};
    int pick = int(rng() % 4) + 1;  // how many of the values this column uses
    auto any = [&](int size) { return int(rng() % uint32_t(std::min(size, pick * 3))); };
    switch (type) {
    case 'I': {
        int32_t* p;
        Sequence* s = NewIntVector(n, &p);
        int spread = pick == 1 ? 1000 : 3;
        for (int r = 0; r < n; ++r) {
            int x = int(rng() % 8);
            p[r] = x == 0 ? INT_MIN : x == 1 ? INT_MAX : int(rng() % uint32_t(spread)) - 1;
        }
        return s;
    }
    case 'L': {
        int64_t* p;
        Sequence* s = NewWideVector(n, &p);
        for (int r = 0; r < n; ++r) p[r] = wides[any(8)];
        return s;
    }
    case 'D': {
        double* p;
        Sequence* s = NewDoubleVector(n, &p);
        for (int r = 0; r < n; ++r) p[r] = reals[any(6)];
        return s;
    }
    default: {  // S and B
        Sequence* s = NewStringCollector(type == 'S');
        for (int r = 0; r < n; ++r) {
            const char* t = texts[any(12)];
            if (type == 'B' && rng() % 4 == 0) StringCollectorAdd("ab\0c", 4, s);
            else StringCollectorAdd(t, int(std::strlen(t)), s);
        }
        return StringCollectorFinish(s);
    }
    }
}

// Columns that order rows totally (no NaN, no views) sort by their key
// bytes instead of the merge: the row map must still be the merge's, on
// any number of threads.  Sizes cross the radix sort's bucket and pass
// thresholds.
TEST_F(WorkersTest, TotalOrdersSortAsTheMergeOnAnyThreads) {
    SetParallelMinRows(2);
    std::mt19937 rng(1709);
    const char* layouts[] = {"I,S", "S,I", "L,S,I", "S", "S,S", "I,I,L", "B,I", "D,I", "I,D,S", "S,B"};
    int round = 0;
    for (int n : {2, 3, 65, 300, 5000, 40000}) {
        for (const char* layout : layouts) {
            PoolScope scope;
            std::string desc;
            std::vector<char> types;
            for (const char* c = layout; *c; ++c) {
                if (*c == ',') continue;
                if (!desc.empty()) desc += ',';
                desc += 'c' + std::to_string(types.size()) + ':' + *c;
                types.push_back(*c);
            }
            View* v = NewView(ParseWholeDescription(desc.data(), desc.size()));
            for (size_t c = 0; c < types.size(); ++c)
                SetViewColumn(v, int(c), {TotalOrderColumn(types[c], n, rng), -1});
            std::vector<int32_t> p(static_cast<size_t>(n)), q(static_cast<size_t>(n));
            for (int r = 0; r < n; ++r) p[size_t(r)] = q[size_t(r)] = r;
            SortRowMap(v, p.data(), n, q.data());
            for (int t : threadCounts)
                ASSERT_EQ(SortmapOn(v, t), p) << layout << ", " << n << " rows, " << t << " threads, round " << round;
            ++round;
        }
    }
}

// Runs of a million records and more are split by all threads at once:
// the buckets, down to several levels (most rows share their leading key
// bytes), must be those of one thread.
TEST_F(WorkersTest, LargeRunsSplitAlikeOnAnyThreads) {
    SetParallelMinRows(2);
    std::mt19937 rng(2105);
    const int n = (1 << 21) + 3;
    const int32_t ints[] = {0, 0, 0, 0, 0, 0, 1, 256, 65536, INT_MIN, INT_MAX};
    const char* const texts[] = {"", "k", "k1", "k1f0", "kabcdefg", "kabcdefgh", "kabcdefgi", "\xff"};
    PoolScope scope;
    int32_t* p;
    Sequence* is = NewIntVector(n, &p);
    Sequence* ss = NewStringCollector(true);
    for (int r = 0; r < n; ++r) {
        p[r] = ints[rng() % 11];
        const char* t = texts[rng() % 8];
        StringCollectorAdd(t, int(std::strlen(t)), ss);
    }
    View* v = NewView(ParseWholeDescription("i:I,s:S", 7));
    SetViewColumn(v, 0, {is, -1});
    SetViewColumn(v, 1, {StringCollectorFinish(ss), -1});
    std::vector<int32_t> one = SortmapOn(v, 1);
    for (int r = 1; r < n; ++r) ASSERT_LE(p[one[size_t(r) - 1]], p[one[size_t(r)]]) << r;
    for (int t : {2, 3, 7, 16}) EXPECT_TRUE(SortmapOn(v, t) == one) << t << " threads";
}

TEST_F(WorkersTest, IntegerAggregatesAreTheSameOnAnyThreads) {
    SetParallelMinRows(1024);
    int n = 100003;
    std::vector<int32_t> values(static_cast<size_t>(n));
    std::mt19937 rng(7);
    for (int32_t& x : values) x = int32_t(rng());
    values[size_t(n) - 1] = INT_MIN;
    values[size_t(n) / 3] = INT_MAX;
    int64_t total = 0;
    for (int32_t x : values) total += x;
    PoolScope scope;
    View* v = IntView(values);
    for (int t : threadCounts) {
        SetWorkerThreads(t);
        Item a[OpArgItems];
        a[0].v = v; a[1].i = 0;
        ASSERT_EQ(OpSum(a), ItemType::Wide);
        EXPECT_EQ(a[0].w, total) << t;
        a[0].v = v; a[1].i = 0;
        ASSERT_EQ(OpMin(a), ItemType::Int);
        EXPECT_EQ(a[0].i, INT_MIN) << t;
        a[0].v = v; a[1].i = 0;
        ASSERT_EQ(OpMax(a), ItemType::Int);
        EXPECT_EQ(a[0].i, INT_MAX) << t;
    }
}

}  // namespace
