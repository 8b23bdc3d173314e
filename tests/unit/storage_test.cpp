// Column storage internals: width derivation and getter choice, varints
// and the tail, the bounded cursor, ChunkBuffer, the canonical integer and run-length
// encodings, the writer's size limit, the subview cache and walk.
#include "tests/unit/engine_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/core/getters.h"
#include "engine/storage/mapped.h"
#include "engine/storage/serialize.h"

using namespace tavrel;

namespace {

struct StorageTest : EngineTest {
    // A mapped-file object over a copy of the bytes.
    static Sequence* Wrap(const std::vector<uint8_t>& bytes) {
        Tcl_Obj* obj = Tcl_NewByteArrayObj(bytes.data(), int(bytes.size()));
        Tcl_IncrRefCount(obj);
        Sequence* m = WrapBytes(obj);
        Tcl_DecrRefCount(obj);
        return m;
    }
};

// The bytes the format's varint writer produces, and what the cursor reads
// back from them.
TEST_F(StorageTest, VarintsEncodeMostSignificantGroupFirst) {
    struct Case { uint32_t value; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {0, {0x80}}, {1, {0x81}}, {127, {0xFF}}, {128, {0x01, 0x80}},
        {1008004, {0x3D, 0x43, 0x84}}, {VarintLimit - 1, {0x07, 0x7F, 0x7F, 0x7F, 0xFF}},
    };
    for (const Case& c : cases) {
        uint8_t out[MaxVarintBytes];
        int n = EncodeVarint(c.value, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
        Cursor cur(Wrap(c.bytes), 0);
        EXPECT_EQ(cur.Varint(), c.value);
        EXPECT_TRUE(cur.ok && cur.AtEnd()) << c.value;
    }
}

// The tail the writer puts after whatever precedes it, and the tails the
// reader refuses.
TEST_F(StorageTest, TailLocatesTheColumnFileBehindAnyHost) {
    // The smallest column file: header, the TOC 80 80 80 at 8, the tail.
    std::vector<uint8_t> file(27, 0x80);
    std::copy(HeaderTemplate, HeaderTemplate + HeaderSize, file.begin());
    WriteBigEndian32(file.data() + 4, 27);
    uint8_t tail[TailSize];
    WriteTail(tail, 11, 8, false);
    std::copy(tail, tail + TailSize, file.begin() + 11);
    EXPECT_EQ(ReadBigEndian32(tail + 8), 0x80000003u);
    WriteTail(tail, 11, 8, true);
    EXPECT_EQ(ReadBigEndian32(tail + 8), 0x90000003u);

    for (size_t hostBytes : {size_t(0), size_t(1), size_t(4096)}) {
        std::vector<uint8_t> host(hostBytes, 0x80);
        host.insert(host.end(), file.begin(), file.end());
        TailWords t;
        ASSERT_TRUE(ReadTail(host.data(), host.size(), &t)) << hostBytes;
        EXPECT_EQ(t.start, hostBytes);
        EXPECT_EQ(t.length, 27u);
        EXPECT_EQ(t.w2, 0x80000003u);
        EXPECT_EQ(t.toc, 8u);
    }

    struct Damage { const char* what; size_t at; uint32_t word; };
    const Damage damages[] = {
        {"no mark", 11, 0x7F000000u},        {"w1 beyond the host", 15, 28},
        {"w1 inside the header", 15, 7},     {"TOC in the header", 23, 7},
        {"TOC at the tail", 23, 11},
    };
    for (const Damage& d : damages) {
        std::vector<uint8_t> bad = file;
        WriteBigEndian32(bad.data() + d.at, d.word);
        TailWords t;
        EXPECT_FALSE(ReadTail(bad.data(), bad.size(), &t)) << d.what;
    }
    TailWords t;
    EXPECT_FALSE(ReadTail(file.data() + 3, file.size() - 3, &t)) << "24 bytes hold none";
}

TEST_F(StorageTest, WidthDerivationTable) {
    // Rows 0..7 by sizes 0..6; -1 is invalid.
    const int expected[8][7] = {
        {0, -1, -1, -1, -1, -1, -1}, {0, 8, 16, 1, 32, 2, 4}, {0, 4, 8, 1, 16, 2, -1},
        {0, 2, 4, 8, 1, -1, 16},     {0, 2, 4, -1, 8, 1, -1}, {0, 1, 2, 4, -1, 8, -1},
        {0, 1, 2, 4, -1, -1, 8},     {0, 1, 2, -1, 4, -1, -1},
    };
    for (int rows = 0; rows < 8; ++rows)
        for (int size = 0; size < 7; ++size)
            EXPECT_EQ(DeriveColumnWidth(size, rows), expected[rows][size]) << rows << "/" << size;
    EXPECT_EQ(DeriveColumnWidth(1000, 8000), 1);
    EXPECT_EQ(DeriveColumnWidth(7, 7), 8);
    EXPECT_EQ(DeriveColumnWidth(24, 3), 64);
    EXPECT_EQ(DeriveColumnWidth(9, 0), -1);
    EXPECT_EQ(DeriveColumnWidth(int64_t(1) << 31, 1), -1);  // no overflow into a valid width
    EXPECT_EQ(DeriveColumnWidth(int64_t(1) << 29, 8), -1);
}

TEST_F(StorageTest, GetterChoiceByWidthAndFlags) {
    struct Case { int64_t size, rows; bool isFloat, swapped; FixedGetterId id; };
    const Case cases[] = {
        {0, 5, false, false, Get_i0},   {1, 8, true, true, Get_i1},     {2, 8, false, true, Get_i2},
        {4, 8, true, false, Get_i4},    {8, 8, true, true, Get_i8},     {16, 8, false, false, Get_i16},
        {16, 8, true, true, Get_i16r},  {32, 8, false, false, Get_i32}, {32, 8, true, false, Get_f32},
        {32, 8, true, true, Get_f32r},  {32, 8, false, true, Get_i32r}, {64, 8, false, false, Get_i64},
        {64, 8, true, false, Get_f64},  {64, 8, false, true, Get_i64r}, {64, 8, true, true, Get_f64r},
        {3, 8, false, false, Get_i0},   {6, 2, false, false, Get_i0},   {40, 8, false, false, Get_i0},
    };
    for (const Case& c : cases) EXPECT_EQ(PickFixedGetterId(c.size, c.rows, c.isFloat, c.swapped), c.id);
}

TEST_F(StorageTest, CursorStaysInsideTheFile) {
    ChunkBuffer buf;
    for (uint32_t v : {0u, 127u, 128u, 1008004u, 0x7FFFFFFFu}) PutVarint(buf, v);
    std::vector<uint8_t> bytes(buf.Length());
    buf.Flatten(bytes.data());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 0xFF, 0x01, 0x80, 0x3D, 0x43, 0x84, 0x07, 0x7F, 0x7F,
                                           0x7F, 0xFF}));
    Sequence* m = Wrap(bytes);
    Cursor cur(m, 0);
    for (uint32_t v : {0u, 127u, 128u, 1008004u, 0x7FFFFFFFu}) EXPECT_EQ(cur.Varint(), v);
    EXPECT_TRUE(cur.ok);
    EXPECT_EQ(cur.Varint(), 0u);  // past the end
    EXPECT_FALSE(cur.ok);
    EXPECT_EQ(cur.Byte(), 0);  // stays failed

    // 2^31 does not fit; a reference may not leave the file; an inline
    // reference's data must fit in the region.
    Sequence* big = Wrap({0x08, 0x00, 0x00, 0x00, 0x80});
    Cursor c2(big, 0);
    c2.Varint();
    EXPECT_FALSE(c2.ok);
    Sequence* refs = Wrap({0x82, 0x83, 0x86, 0x80, 0x01, 0x02, 0x83, 0x80, 0x01});
    Cursor c3(refs, 0);
    ColumnRef r = c3.Ref();  // size 2 at 3
    EXPECT_TRUE(c3.ok);
    EXPECT_EQ(r.size, 2u);
    EXPECT_EQ(r.pos, 3u);
    r = c3.Ref();  // size 6 inline: only 5 bytes follow
    EXPECT_FALSE(c3.ok);
    EXPECT_EQ(Cursor(refs, 10).ok, false);
}

// Bounds that come from the file fail through `ok` in every build: the
// checked builds' assertions are for the cursor's own faults only.
TEST_F(StorageTest, CursorBoundsFromTheFileFailWithoutAborting) {
    Sequence* m = Wrap({0x82, 0x80, 1, 2, 0x85, 0x8F});
    struct Case {
        uint32_t at, end;
        uint32_t skip;
        bool ok;
    } cases[] = {
        {0, 6, 6, true},  {0, 6, 7, false},         {3, 3, 0, true},  {3, 3, 1, false},
        {4, 2, 0, false}, {0, 7, 0, false},         {7, 7, 0, false}, {2, 6, 0xFFFFFFFFu, false},
        {6, 6, 0, true},  {0, 0xFFFFFFFFu, 0, false},
    };
    for (const Case& c : cases) {
        Cursor cur(m, c.at, c.end);
        cur.Skip(c.skip);
        EXPECT_EQ(cur.ok, c.ok) << c.at << " " << c.end << " " << c.skip;
        cur.Holds();
    }
    Cursor refs(m, 4, 6);  // size 5 at 15: past the file
    EXPECT_EQ(refs.Ref().size, 0u);
    EXPECT_FALSE(refs.ok);
}

#if ZORBIX_CHECKED
TEST_F(StorageTest, CursorMovedOutsideItsRegionTripsTheCheck) {
    Sequence* m = Wrap({1, 2, 3});
    Cursor cur(m, 0);
    cur.pos = 4;  // what only a fault in the reader itself could do
    EXPECT_DEATH(cur.Holds(), "engine invariant broken");
}
#endif

TEST_F(StorageTest, SkipColumnRefStepsOverInlineData) {
    Sequence* m = Wrap({0x83, 0x80, 1, 2, 3, 0x82, 0x81, 0x80});
    Cursor cur(m, 0);
    EXPECT_EQ(SkipColumnRef(cur), 3u);
    EXPECT_EQ(cur.pos, 5u);
    EXPECT_EQ(SkipColumnRef(cur), 2u);
    EXPECT_EQ(SkipColumnRef(cur), 0u);
    EXPECT_TRUE(cur.ok);
}

TEST_F(StorageTest, ChunkBufferKeepsOrderAcrossChunks) {
    std::mt19937 rng(7);
    for (size_t total : {0, 1, 127, 128, 129, 4096, 4097, 50000}) {
        ChunkBuffer buf;
        std::vector<uint8_t> want;
        while (want.size() < total) {
            size_t n = std::min<size_t>(rng() % 300 + 1, total - want.size());
            std::vector<uint8_t> part(n);
            for (auto& b : part) b = uint8_t(rng());
            if (n == 1) buf.Append(part[0]); else buf.Append(part.data(), n);
            want.insert(want.end(), part.begin(), part.end());
        }
        ASSERT_EQ(buf.Length(), total);
        std::vector<uint8_t> flat(total);
        buf.Flatten(flat.data());
        EXPECT_EQ(flat, want);
        std::vector<uint8_t> taken;
        buf.TakeChunks([&](ChunkBuffer::Chunk* c) {
            taken.insert(taken.end(), c->bytes, c->bytes + c->used);
            std::free(c);
        });
        taken.insert(taken.end(), buf.inlineBytes, buf.inlineBytes + buf.inlineLength);
        EXPECT_EQ(taken, want);
    }
}

TEST_F(StorageTest, CanonicalIntegersReadBackThroughTheWidthRule) {
    std::mt19937 rng(11);
    const int32_t ranges[] = {0, 1, 3, 15, 127, 32767, 0x7FFFFFFF};
    for (int rows = 1; rows < 40; ++rows) {
        for (int32_t hi : ranges) {
            for (bool negative : {false, true}) {
                std::vector<int32_t> values(static_cast<size_t>(rows));
                for (auto& v : values) {
                    v = hi ? int32_t(rng() % (uint32_t(hi) + 1)) : 0;
                    if (negative && rng() % 2) v = -v - 1;
                }
                std::vector<uint8_t> data;
                EncodeIntegers(values.data(), rows, false, data);
                // The mapped-column getter over the encoded bytes.
                Sequence col;
                std::memset(&col, 0, sizeof col);
                col.count = rows;
                col.data[0].p = data.data();
                col.getter = PickFixedGetter(int64_t(data.size()), rows, false, false);
                for (int r = 0; r < rows; ++r) {
                    Item item;
                    item.col = Column{&col, -1};
                    ASSERT_EQ(col.getter(r, &item), ItemType::Int);
                    ASSERT_EQ(item.i, values[size_t(r)]) << "rows " << rows << " hi " << hi;
                }
            }
        }
    }
}

// The narrowest width that holds every value, whichever row holds the
// value that decides it (the scan runs in lanes with a tail of its own).
TEST_F(StorageTest, CanonicalIntegersTakeTheNarrowestWidth) {
    struct { int32_t value; int width; } cases[] = {
        {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {15, 4}, {16, 8}, {127, 8}, {-1, 8}, {-128, 8},
        {128, 16}, {-129, 16}, {32767, 16}, {-32768, 16}, {32768, 32}, {-32769, 32},
        {INT32_MAX, 32}, {INT32_MIN, 32}};
    const int rows = 69;
    for (auto c : cases) {
        for (int at : {0, 17, 63, 68}) {
            std::vector<int32_t> values(size_t(rows), 0);
            values[size_t(at)] = c.value;
            if (c.width >= 8 && c.value > 0) values[5] = -1 - (c.value >> 9);  // a negative that fits too
            std::vector<uint8_t> data;
            EncodeIntegers(values.data(), rows, false, data);
            EXPECT_EQ(data.size(), (size_t(rows) * size_t(c.width) + 7) / 8) << c.value << " at row " << at;
        }
    }
}

TEST_F(StorageTest, RunLengthRoundTrip) {
    std::mt19937 rng(3);
    for (int rows : {128, 200, 1024, 4096, 100000}) {
        for (int runsWanted : {1, 2, 5, 40}) {
            std::vector<uint8_t> bits((size_t(rows) + 7) / 8);
            int value = int(rng() % 2), r = 0;
            while (r < rows) {
                int len = 1 + int(rng() % uint32_t(2 * rows / runsWanted + 1));
                for (int k = 0; k < len && r < rows; ++k, ++r)
                    if (value) bits[size_t(r) / 8] |= uint8_t(1u << (r % 8));
                value ^= 1;
            }
            std::vector<uint8_t> runs;
            uint64_t count;
            EncodeRunLength(bits.data(), rows, runs, &count);
            EXPECT_EQ(runs.size(), (count + 7) / 8);
            Sequence* decoded = DecodeRunLengthBits(runs.data(), uint32_t(runs.size()), rows);
            ASSERT_NE(decoded, nullptr);
            EXPECT_EQ(std::memcmp(decoded->data[0].p, bits.data(), bits.size()), 0) << rows;
        }
    }
}

TEST_F(StorageTest, ModificationModeChoosesRunLengthForSparseBits) {
    std::vector<int32_t> values(1024, 0);
    for (int r = 100; r < 300; ++r) values[size_t(r)] = 1;
    std::vector<uint8_t> plain, mods;
    EncodeIntegers(values.data(), 1024, false, plain);
    EncodeIntegers(values.data(), 1024, true, mods);
    EXPECT_EQ(plain.size(), 128u);
    EXPECT_LT(mods.size(), 1024u / 8);  // the reader's test for the run-length form
    Sequence* bits = DecodeRunLengthBits(mods.data(), uint32_t(mods.size()), 1024);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(std::memcmp(bits->data[0].p, plain.data(), 128), 0);
    // Not a multiple of 8 rows: never run-length.
    EncodeIntegers(values.data(), 1023, true, mods);
    EXPECT_EQ(mods.size(), 128u);
}

TEST_F(StorageTest, WriterStopsAtTheSizeLimit) {
    Writer w;
    ChunkBuffer toc;
    w.toc = &toc;
    w.position = MaxFileLength - 100;
    AppendCopy(w, "0123456789", 10);
    EXPECT_FALSE(w.failed);
    void* block = std::malloc(100);
    AppendPiece(w, block, 100);
    EXPECT_TRUE(w.failed);
    size_t before = w.pieces.size();
    AppendCopy(w, "x", 1);  // nothing more is kept
    EXPECT_EQ(w.pieces.size(), before);
}

// A target of early delivery that copies queued blocks only when told to
// finish, so that a block freed before its finish is read after the free
// (which the sanitizer build reports); its n-th queue or write fails when
// asked to.
struct LateTarget {
    std::vector<uint8_t> file;
    std::vector<std::pair<const uint8_t*, size_t>> queued;
    size_t offset = HeaderSize;
    int actions = 0, failAt = -1, finishes = 0;
    void Put(const uint8_t* p, size_t n, size_t at) {
        if (file.size() < at + n) file.resize(at + n);
        std::memcpy(file.data() + at, p, n);
    }
    static void* Queue(void* t, const uint8_t* p, size_t n) {
        auto* x = static_cast<LateTarget*>(t);
        if (++x->actions == x->failAt) return nullptr;
        x->queued.emplace_back(p, n);
        return x;
    }
    static void* Finish(void* t) {
        auto* x = static_cast<LateTarget*>(t);
        ++x->finishes;
        for (auto& q : x->queued) {
            x->Put(q.first, q.second, x->offset);
            x->offset += q.second;
        }
        x->queued.clear();
        return x;
    }
    static void* Write(void* t, const uint8_t* p, size_t n) {
        auto* x = static_cast<LateTarget*>(t);
        if (!x->queued.empty() || ++x->actions == x->failAt) return nullptr;  // written before the queue drained
        x->Put(p, n, x->offset);
        x->offset += n;
        return x;
    }
    static void* Header(void* t, const uint8_t* p, size_t n) {
        static_cast<LateTarget*>(t)->Put(p, n, 0);
        return t;
    }
};

// Delivered early in steps of any size, the bytes are those of emit; a
// failed action ends in -2 with every block freed.
TEST_F(StorageTest, EarlyDeliveryGivesTheBytesOfEmit) {
    ASSERT_EQ(Tcl_Eval(interp, "set rows {}; for {set i 0} {$i < 3000} {incr i} "
                               "{ lappend rows s[expr {$i % 77}] [expr {$i % 300}] [expr {$i * 12345678901}] $i.5 }; "
                               "tavrel emit [tavrel def {s i:I w:L d:D {v {x:I}}} "
                               "[concat {*}[lmap {a b c d} $rows {list $a $b $c $d [tavrel def x:I $b]}]]]"),
              TCL_OK);
    Tcl_Obj* emitted = Tcl_GetObjResult(interp);
    int len;
    const uint8_t* bytes = Tcl_GetByteArrayFromObj(emitted, &len);
    std::vector<uint8_t> want(bytes, bytes + len);
    View* v = OpenColumnFile(Wrap(want));
    ASSERT_NE(v, nullptr);
    for (size_t every : {size_t(1), size_t(100), size_t(5000), size_t(1) << 20}) {
        LateTarget t;
        EarlyDelivery early{LateTarget::Queue, LateTarget::Finish, LateTarget::Header, every};
        std::string message;
        EXPECT_EQ(SerializeWith(v, nullptr, &t, nullptr, LateTarget::Write, false, &message, &early), len) << every;
        EXPECT_TRUE(t.file == want) << every;
        if (every < 5000) {
            EXPECT_GT(t.finishes, 2) << every;
        }
    }
    for (int failAt : {1, 3, 50}) {
        LateTarget t;
        t.failAt = failAt;
        EarlyDelivery early{LateTarget::Queue, LateTarget::Finish, LateTarget::Header, 100};
        EXPECT_EQ(SerializeWith(v, nullptr, &t, nullptr, LateTarget::Write, false, nullptr, &early), -2) << failAt;
        EXPECT_EQ(t.actions, failAt);  // nothing more was tried
    }
}

// A save of more than the delivery step writes on its own thread (which the
// thread sanitizer build watches); the file holds the bytes of emit, and a
// second save over it, from the mapping of the first, again.
TEST_F(StorageTest, LargeSaveWrittenOnItsThreadHoldsTheBytesOfEmit) {
    const int rows = 3000000;  // 12 MB of 32-bit values, 12 MB of strings
    int32_t* ints;
    Sequence* is = NewIntVector(rows, &ints);
    Sequence* ss = NewStringCollector(true);
    for (int r = 0; r < rows; ++r) {
        ints[r] = int32_t(uint32_t(r) * 7919u);
        std::string text = "s" + std::to_string(r % 100003);
        StringCollectorAdd(text.data(), int(text.size()), ss);
    }
    View* v = NewView(ParseWholeDescription("i:I,s:S", 7));
    SetViewColumn(v, 0, {is, -1});
    SetViewColumn(v, 1, {StringCollectorFinish(ss), -1});
    auto emit = [](View* view) {
        std::vector<uint8_t> out;
        auto put = [](void* t, const uint8_t* b, size_t n) -> void* {
            auto* o = static_cast<std::vector<uint8_t>*>(t);
            o->insert(o->end(), b, b + n);
            return t;
        };
        EXPECT_GT(SerializeWith(view, nullptr, &out, nullptr, put, false), 0);
        return out;
    };
    auto readFile = [](const std::string& path) {
        std::vector<uint8_t> bytes;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            uint8_t buf[65536];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
            std::fclose(f);
        }
        return bytes;
    };
    std::vector<uint8_t> want = emit(v);
    ASSERT_GT(want.size(), size_t(20) << 20);
    char dir[] = "/tmp/zorbix-save-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/big.col";
    SaveOutcome first = SaveToFile(v, path.c_str());
    EXPECT_EQ(first.total, int64_t(want.size()));
    EXPECT_TRUE(readFile(path) == want);
    // Saved over from its own mapping: the old file stays mapped.
    bool notRegular = false;
    Sequence* mapped = MapFile(path.c_str(), &notRegular);
    ASSERT_NE(mapped, nullptr);
    View* reopened = OpenColumnFile(mapped);
    ASSERT_NE(reopened, nullptr);
    SaveOutcome second = SaveToFile(reopened, path.c_str());
    EXPECT_EQ(second.total, int64_t(want.size()));
    EXPECT_TRUE(readFile(path) == want);
    std::remove(path.c_str());
    rmdir(dir);
}

TEST_F(StorageTest, SubviewsAreDecodedOnceAndCached) {
    ASSERT_EQ(Tcl_Eval(interp, "tavrel emit [tavrel def {{f {a:I}}} [list [tavrel def a:I {1 2}]]]"), TCL_OK);
    Sequence* m = WrapBytes(Tcl_GetObjResult(interp));
    View* v = OpenColumnFile(m);
    ASSERT_NE(v, nullptr);
    Sequence* col = ViewCol(v, 0).seq;
    EXPECT_STREQ(col->dispatch->name, "mappedview");
    Item a, b;
    ASSERT_EQ(GetViewItem(v, 0, 0, &a), ItemType::View);
    ASSERT_EQ(GetViewItem(v, 0, 0, &b), ItemType::View);
    EXPECT_EQ(a.v, b.v);
    EXPECT_EQ(ViewSize(a.v), 2);
    EXPECT_STREQ(ViewCol(a.v, 0).seq->dispatch->name, "mappedfix");
    // Every decoded column holds the mapped-file object.
    EXPECT_GE(m->refs, 3);
}

// A long subview column locates its rows' TOCs as far as it is read, a
// block of rows at a time, and keeps each subview it decoded.
TEST_F(StorageTest, SubviewColumnsWalkTheirRowsAsFarAsRead) {
    ASSERT_EQ(Tcl_Eval(interp, "set rows {}\n"
                               "for {set i 0} {$i < 10000} {incr i} { lappend rows [tavrel def a:I [list $i]] }\n"
                               "tavrel emit [tavrel def {{f {a:I}} {g {a:I}}} [concat {*}[lmap r $rows {list $r $r}]]]"),
              TCL_OK);
    Sequence* m = WrapBytes(Tcl_GetObjResult(interp));
    View* v = OpenColumnFile(m);
    ASSERT_NE(v, nullptr);
    Sequence* f = ViewCol(v, 0).seq;
    EXPECT_EQ(MappedViewRowsWalked(f), 0);
    struct Step {
        int row, walked;
    } steps[] = {{5000, 8192}, {0, 8192}, {8191, 8192}, {8192, 10000}, {9999, 10000}};
    for (const Step& s : steps) {
        Item item;
        ASSERT_EQ(GetViewItem(v, s.row, 0, &item), ItemType::View) << s.row;
        Item cell;
        ASSERT_EQ(GetViewItem(item.v, 0, 0, &cell), ItemType::Int);
        EXPECT_EQ(cell.i, s.row);
        EXPECT_EQ(MappedViewRowsWalked(f), s.walked) << s.row;
        Item again;
        GetViewItem(v, s.row, 0, &again);
        EXPECT_EQ(again.v, item.v);
    }
    // The other column has walked nothing yet.
    EXPECT_EQ(MappedViewRowsWalked(ViewCol(v, 1).seq), 0);

    // A column of one block is walked when it is decoded.
    ASSERT_EQ(Tcl_Eval(interp, "tavrel emit [tavrel def {{f {a:I}}} [lrepeat 4096 [tavrel def a:I 1]]]"), TCL_OK);
    View* small = OpenColumnFile(WrapBytes(Tcl_GetObjResult(interp)));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(MappedViewRowsWalked(ViewCol(small, 0).seq), 4096);
}

// A varint is read from the bytes left in the cursor's region: one that
// the region's end cuts fails there, whatever follows in the file.
TEST_F(StorageTest, VarintsEndInsideTheRegion) {
    Sequence* m = Wrap({0x01, 0x02, 0x83, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x80});
    struct Case {
        uint32_t at, end, value, pos;
        bool ok;
    } cases[] = {
        {0, 3, 0x4103, 3, true}, {0, 2, 0, 2, false}, {2, 3, 3, 3, true},
        {3, 9, 0, 8, false},  // more than 31 bits
        {8, 9, 0, 9, true},       {9, 9, 0, 9, false},
    };
    for (const Case& c : cases) {
        Cursor cur(m, c.at, c.end);
        EXPECT_EQ(cur.Varint(), c.value) << c.at << " " << c.end;
        EXPECT_EQ(cur.ok, c.ok) << c.at << " " << c.end;
        EXPECT_EQ(cur.pos, c.pos) << c.at << " " << c.end;
        cur.Holds();
    }
}

// ---- the bus-error handler of mapped files and the handler before it ----------

// A file of two pages, mapped, then cut to nothing: its first read faults.
static volatile uint8_t* ForeignCutMapping() {
    char name[] = "/tmp/storage-test-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    long page = sysconf(_SC_PAGESIZE);
    if (fd < 0 || ftruncate(fd, 2 * page) != 0) std::abort();
    void* p = mmap(nullptr, size_t(2 * page), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || ftruncate(fd, 0) != 0) std::abort();
    close(fd);
    return static_cast<volatile uint8_t*>(p);
}

// A mapped column file, so that the engine has installed its handler.
static Sequence* MapSomeFile() {
    char name[] = "/tmp/storage-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, "not a column file", 17) != 17) std::abort();
    close(fd);
    bool notRegular;
    Sequence* m = MapFile(name, &notRegular);
    unlink(name);
    if (!m) std::abort();
    return m;
}

static volatile sig_atomic_t appHandlerCalls;
static void* appHandlerFixed;

// What an application's own handler might do: repair its mapping.
static void AppBusHandler(int, siginfo_t* info, void*) {
    appHandlerCalls = appHandlerCalls + 1;
    if (info->si_code > 0) {
        auto page = reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t(sysconf(_SC_PAGESIZE) - 1);
        appHandlerFixed = mmap(reinterpret_cast<void*>(page), size_t(sysconf(_SC_PAGESIZE)), PROT_READ,
                               MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
}

static bool Failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

// Each case runs in a process of its own: the handler is installed once,
// over whatever handler the process had when the first file was mapped.
TEST_F(StorageTest, BusErrorsNotOfMappedFilesGoToThePreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction app = {};
            app.sa_sigaction = AppBusHandler;
            app.sa_flags = SA_SIGINFO;
            sigemptyset(&app.sa_mask);
            sigaction(SIGBUS, &app, nullptr);
            Sequence* m = MapSomeFile();
            kill(getpid(), SIGBUS);
            int sent = appHandlerCalls;
            uint8_t read = ForeignCutMapping()[0];
            _exit(sent == 1 && appHandlerCalls == 2 && appHandlerFixed != MAP_FAILED && read == 0 &&
                          !MappedCut(m)
                      ? 42
                      : 1);
        },
        ::testing::ExitedWithCode(42), "");
    // Without a handler of its own the process ends as it would have.
    EXPECT_EXIT(
        {
            MapSomeFile();
            kill(getpid(), SIGBUS);
            _exit(0);
        },
        Failed, "");
    EXPECT_EXIT(
        {
            MapSomeFile();
            (void)ForeignCutMapping()[0];
            _exit(0);
        },
        Failed, "");
}

}  // namespace
