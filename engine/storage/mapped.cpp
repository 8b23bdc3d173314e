// Mapped column files: open, load, locating a column file at the end of a
// region, and the lazy decoders with their column kinds (mappedfix,
// mappedstring, mappedview, mappedempty).
//
// Every byte of a TOC is read through Cursor, which knows the end of the
// column file.  Damage found while opening makes open/load fail; damage in
// a subview TOC is found when that subview is first read and reported
// there as "invalid column file".
#include "engine/storage/mapped.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/getters.h"
#include "engine/core/meta.h"
#include "engine/core/objects.h"

namespace tavrel {

// ---- the mapped-file object ------------------------------------------------

static ReleaseAction& MappedRelease(Sequence* m) {
    return *reinterpret_cast<ReleaseAction*>(m->extra());
}

// Bytes of subview blocks decoded so far.  The writer stores each block
// once and refers to it once, so a file decodes at most its own length;
// blocks referred to from several places (or through a cycle) could make
// a few bytes expand into exponentially many cells, and are followed only
// until they used a budget proportional to the file.
static uint64_t& MappedDecodedBytes(Sequence* m) {
    return *reinterpret_cast<uint64_t*>(m->extra() + sizeof(ReleaseAction));
}

static void MappedCleaner(Sequence* m) {
    if (ReleaseAction release = MappedRelease(m)) release(m);
}

// What a file of `length` bytes may make the decoder build: subview block
// bytes decoded in all, and the rows of a column whose storage does not
// bound them (memo lists, run-length bits).  A small file may not demand
// gigabytes.
static bool WithinClaimBudget(uint64_t claimed, uint32_t length) {
    return claimed <= 16 * uint64_t(length) + 65536;
}

// False when decoding another `size` bytes of subview blocks exceeds the
// budget.
static bool ChargeBlock(Sequence* m, uint32_t size) {
    uint64_t& used = MappedDecodedBytes(m);
    used += size;
    return WithinClaimBudget(used, MappedLength(m));
}

const Dispatch MappedKind = {"mapped", nullptr, 0, MappedCleaner};

// ---- mapped files cut short by another process ---------------------------
//
// A page of a mapping that lies beyond the end of its file, after another
// process truncated it, raises SIGBUS when read.  The handler below maps
// zero pages over the rest of such a mapping, so the read goes on with
// zeros, and marks the mapping cut; every read through a decoded column
// checks the mark and fails with an error instead of returning what it
// read.  Each mapping is followed by one zero page of its own, so that a
// string read that finds no NUL where the file had one (the file rewritten
// in place) stops inside what this process mapped.

namespace {

struct GuardSlot {
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> start{0};  // 0 while the slot guards nothing
    std::atomic<uintptr_t> end{0};    // end of the file's pages
    std::atomic<bool> cut{false};
};

constexpr int GuardSlotCount = 4096;
GuardSlot guardSlots[GuardSlotCount];
struct sigaction previousBusAction;
uintptr_t pageSize;

void OnBusError(int sig, siginfo_t* info, void* context) {
    // Only a fault of a read carries an address; a SIGBUS sent by kill()
    // or raise() (si_code <= 0) is never a cut mapping, whatever its
    // si_addr happens to read.
    bool fault = info->si_code > 0;
    auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& g : guardSlots) {
        if (!fault) break;
        uintptr_t start = g.start.load(std::memory_order_acquire);
        if (!start || addr < start || addr >= g.end.load(std::memory_order_relaxed)) continue;
        uintptr_t page = addr & ~(pageSize - 1);
        void* zeros = mmap(reinterpret_cast<void*>(page), g.end.load(std::memory_order_relaxed) - page, PROT_READ,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (zeros == MAP_FAILED) break;
        g.cut.store(true, std::memory_order_release);
        return;
    }
    // Not a mapping of ours: what would have happened without this handler.
    if (previousBusAction.sa_flags & SA_SIGINFO) {
        previousBusAction.sa_sigaction(sig, info, context);
    } else if (previousBusAction.sa_handler == SIG_IGN && !fault) {
        return;  // a sent signal the process ignores
    } else if (previousBusAction.sa_handler == SIG_DFL || previousBusAction.sa_handler == SIG_IGN) {
        // A faulting read repeats and ends the process; a sent signal does
        // not come again by itself, so it is raised once more.
        signal(sig, SIG_DFL);
        if (!fault) raise(sig);
    } else {
        previousBusAction.sa_handler(sig);
    }
}

void InstallBusHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        pageSize = uintptr_t(sysconf(_SC_PAGESIZE));
        struct sigaction action = {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &previousBusAction);
    });
}

// A free slot guarding [start, end); -1 when all are taken (the file is
// then copied instead of mapped).
int Guard(uintptr_t start, uintptr_t end) {
    for (int i = 0; i < GuardSlotCount; ++i) {
        bool expected = false;
        if (!guardSlots[i].used.compare_exchange_strong(expected, true)) continue;
        guardSlots[i].cut.store(false);
        guardSlots[i].end.store(end);
        guardSlots[i].start.store(start, std::memory_order_release);
        return i;
    }
    return -1;
}

void Unguard(int i) {
    guardSlots[i].start.store(0, std::memory_order_release);
    guardSlots[i].used.store(false, std::memory_order_release);
}

}  // namespace

static intptr_t& MappedGuard(Sequence* m) {
    return *reinterpret_cast<intptr_t*>(m->extra() + sizeof(ReleaseAction) + sizeof(uint64_t));
}

bool MappedCut(Sequence* m) {
    intptr_t g = MappedGuard(m);
    return g >= 0 && guardSlots[g].cut.load(std::memory_order_acquire);
}

static Sequence* NewMapped(const uint8_t* start, size_t length, ReleaseAction release) {
    Sequence* m = NewSequence(0, &MappedKind, sizeof(ReleaseAction) + sizeof(uint64_t) + sizeof(intptr_t));
    *Rep<MappedRep>(m) = MappedRep{start, intptr_t(length), const_cast<uint8_t*>(start), {nullptr}};
    MappedRelease(m) = release;
    MappedDecodedBytes(m) = 0;
    MappedGuard(m) = -1;
    return m;
}

static void Unmap(Sequence* m) {
    if (MappedGuard(m) >= 0) Unguard(int(MappedGuard(m)));
    munmap(Rep<MappedRep>(m)->region, size_t(Rep<MappedRep>(m)->keep.i));
}

// The file's bytes mapped over the start of REGION.
static bool MapOver(void* region, size_t length, int fd) {
    void* file = mmap(region, length, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
    if (file == MAP_FAILED) file = mmap(region, length, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
    return file != MAP_FAILED;
}

// The file's bytes copied into REGION; *length shrinks to what the file
// still holds when it was cut meanwhile.
static bool ReadInto(void* region, size_t* length, int fd) {
    size_t got = 0;
    while (got < *length) {
        ssize_t n = pread(fd, static_cast<char*>(region) + got, *length - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += size_t(n);
    }
    *length = got;
    return got > 0;
}

Sequence* MapFile(const char* nativePath, bool* notRegular) {
    *notRegular = false;
    InstallBusHandler();
    // Opening a FIFO for reading would wait for a writer for ever; without
    // blocking the open returns at once and the check below refuses it.
    int fd = open(nativePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    void* region = MAP_FAILED;
    size_t reserved = 0, length = 0;
    int slot = -1;
    if (fstat(fd, &st) != 0) {
        st.st_size = 0;
    } else if (!S_ISREG(st.st_mode)) {
        *notRegular = true;
    } else if (st.st_size > 0) {
        // The file's pages, then the zero page that ends every string read.
        length = size_t(st.st_size);
        size_t filePages = (length + pageSize - 1) & ~size_t(pageSize - 1);
        reserved = filePages + pageSize;
        region = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region != MAP_FAILED) {
            auto start = reinterpret_cast<uintptr_t>(region);
            // A mapping no slot watches would die of a cut: with every slot
            // taken, the file is read into memory of its own instead.
            slot = Guard(start, start + filePages);
            if (slot >= 0 ? MapOver(region, length, fd) : ReadInto(region, &length, fd)) {
                mprotect(region, reserved, PROT_READ);
            } else {
                if (slot >= 0) Unguard(slot);
                munmap(region, reserved);
                region = MAP_FAILED;
            }
        }
    }
    close(fd);
    if (region == MAP_FAILED) return nullptr;
    Sequence* m = NewMapped(static_cast<uint8_t*>(region), length, Unmap);
    Rep<MappedRep>(m)->keep.i = intptr_t(reserved);
    MappedGuard(m) = slot;
    return m;
}

Sequence* MapRegion(const uint8_t* start, size_t length, ReleaseAction release, void* owner,
                    Sequence* within) {
    Sequence* m = NewMapped(start, length, release);
    Rep<MappedRep>(m)->keep.p = owner;
    // The guard stays the enclosing mapping's: only its own release frees it.
    if (within) MappedGuard(m) = MappedGuard(within);
    return m;
}

// Written once, when the runtime installs its file system support.
static PathMapper pathMapper = nullptr;

void SetPathMapper(PathMapper mapper) { pathMapper = mapper; }

Sequence* MapByPathMapper(const char* path) { return pathMapper ? pathMapper(path) : nullptr; }

// ---- the cursor ------------------------------------------------------------

Cursor::Cursor(Sequence* mapped, uint32_t at) : Cursor(mapped, at, MappedLength(mapped)) {}

Cursor::Cursor(Sequence* mapped, uint32_t at, uint32_t regionEnd)
    : base(MappedStart(mapped)), length(MappedLength(mapped)), pos(at), end(regionEnd), ok(true) {
    if (end > length || pos > end) Fail();
    Holds();
}

uint8_t Cursor::Byte() {
    if (!ok || pos >= end) {
        Fail();
        return 0;
    }
    ZB_CHECK(pos < end && end <= length);
    return base[pos++];
}

// 7-bit groups, most significant first; the last byte has its top bit
// set.  Values are below 2^31.  Read from the bytes left in the region in
// one loop (walking the TOCs of a long subview column is mostly this);
// a failed read leaves the cursor where byte-by-byte reading would.
static inline uint32_t ReadVarint(Cursor& cur) {
    if (!cur.ok) return 0;
    ZB_CHECK(cur.pos <= cur.end && cur.end <= cur.length);
    const uint8_t* p = cur.base + cur.pos;
    uint32_t left = cur.end - cur.pos;
    uint64_t value = 0;
    for (uint32_t i = 0; i < left; ++i) {
        uint8_t b = p[i];
        value = value << 7 | (b & 0x7F);
        if (value >= VarintLimit) {
            cur.pos += i + 1;
            cur.Fail();
            return 0;
        }
        if (b & VarintEnd) {
            cur.pos += i + 1;
            return uint32_t(value);
        }
    }
    cur.pos = cur.end;
    cur.Fail();
    return 0;
}

uint32_t Cursor::Varint() { return ReadVarint(*this); }

bool Cursor::Skip(uint32_t n) {
    if (!ok || n > end - pos) return Fail();
    pos += n;
    Holds();
    return true;
}

ColumnRef Cursor::Ref() {
    ColumnRef ref{Varint(), 0};
    if (ref.size > 0) {
        ref.pos = Varint();
        if (ref.pos == 0) {
            ref.pos = pos;
            Skip(ref.size);
        }
        if (!InFile(ref.pos, ref.size)) Fail();
    }
    if (!ok) ref = ColumnRef{0, 0};
    ZB_CHECK(!ok || InFile(ref.pos, ref.size));
    Holds();
    return ref;
}

static inline uint32_t StepRef(Cursor& cur) {
    uint32_t size = ReadVarint(cur);
    if (size > 0 && ReadVarint(cur) == 0) cur.Skip(size);
    return cur.ok ? size : 0;
}

uint32_t SkipColumnRef(Cursor& cur) { return StepRef(cur); }

// ---- locating --------------------------------------------------------------

bool LocateColumnFile(Sequence* mapped, uint32_t* tocPos) {
    const uint8_t* region = MappedStart(mapped);
    TailWords tail;
    if (!ReadTail(region, size_t(Rep<MappedRep>(mapped)->length), &tail)) return false;
    Rep<MappedRep>(mapped)->start = region + tail.start;
    Rep<MappedRep>(mapped)->length = intptr_t(tail.length);
    *tocPos = tail.toc;
    return true;
}

// ---- the filler kind: columns that have no stored form ----------------------

struct ZB_SLOTS EmptyRep {
    intptr_t type;      // the column's ItemType
    Sequence* empty;    // an empty view (V) or an empty column Sequence (C), held
    Tcl_Obj* emptyObj;  // an empty Tcl value (O), one Tcl reference
    static bool Holds(const Dispatch* d) { return d == &MappedEmptyKind; }
};

static ItemType EmptyGetter(int, Item* item) {
    const EmptyRep* rep = Rep<EmptyRep>(item->col.seq);
    auto type = ItemType(rep->type);
    switch (type) {
    case ItemType::Int: item->i = 0; return type;
    case ItemType::Wide: item->w = 0; return type;
    case ItemType::Float: item->w = 0; item->f = 0; return type;
    case ItemType::Double: item->d = 0; return type;
    case ItemType::Bytes: item->b = ByteRef{reinterpret_cast<const uint8_t*>(""), 0}; return type;
    case ItemType::View: item->v = rep->empty; return type;
    case ItemType::Column: item->col = Column{rep->empty, -1}; return type;
    case ItemType::Object: item->o = rep->emptyObj; return type;
    default: item->s = ""; return ItemType::String;
    }
}

static void EmptyCleaner(Sequence* seq) {
    if (Tcl_Obj* obj = Rep<EmptyRep>(seq)->emptyObj) Objects.release(obj);
}

const Dispatch MappedEmptyKind = {"mappedempty", EmptyGetter, SlotFlags(1, CleanRelease), EmptyCleaner};

static Sequence* NewEmptyColumn(int rows, ItemType type, View* subMeta) {
    Sequence* seq = NewSequence(rows, &MappedEmptyKind, 0);
    EmptyRep* rep = Rep<EmptyRep>(seq);
    *rep = EmptyRep{intptr_t(type), nullptr, nullptr};
    if (type == ItemType::View) rep->empty = Retain(NewView(subMeta));
    if (type == ItemType::Column) rep->empty = Retain(NewIota(0).seq);
    if (type == ItemType::Object) {
        rep->emptyObj = Objects.newEmpty();
    }
    return seq;
}

FixedGetterId PickFixedGetterId(int64_t size, int64_t rows, bool isFloat, bool swapped) {
    switch (DeriveColumnWidth(size, rows)) {
    case 1: return Get_i1;
    case 2: return Get_i2;
    case 4: return Get_i4;
    case 8: return Get_i8;
    case 16: return swapped ? Get_i16r : Get_i16;
    case 32:
        if (isFloat) return swapped ? Get_f32r : Get_f32;
        return swapped ? Get_i32r : Get_i32;
    case 64:
        if (isFloat) return swapped ? Get_f64r : Get_f64;
        return swapped ? Get_i64r : Get_i64;
    default: return Get_i0;
    }
}

Getter PickFixedGetter(int64_t size, int64_t rows, bool isFloat, bool swapped) {
    return FixedKinds[PickFixedGetterId(size, rows, isFloat, swapped)].getter;
}

// ---- fixed-width columns -----------------------------------------------------

struct ZB_SLOTS MappedFixRep {
    const uint8_t* bytes;  // FixedData::bytes: the column's data in the mapping
    Sequence* file;        // the mapped-file object (held)
    Getter fixed;          // for a guarded mapping the fixed-width getter,
                           // which the column's own getter calls before it
                           // checks the mapping
    static bool Holds(const Dispatch* d) { return d == &MappedFixKind; }
};

static ItemType MappedFixGetter(int row, Item* item) {
    const MappedFixRep* rep = Rep<MappedFixRep>(item->col.seq);
    Sequence* file = rep->file;
    ItemType t = rep->fixed(row, item);
    return MappedCut(file) ? ItemError(item, ErrFileCut) : t;
}

const Dispatch MappedFixKind = {"mappedfix", nullptr, SlotFlags(1, CleanRelease) | KindFixedBytes, nullptr};

Getter FixedGetterOf(Sequence* seq) {
    return seq->getter == MappedFixGetter ? Rep<MappedFixRep>(seq)->fixed : seq->getter;
}

Sequence* DecodeRunLengthBits(const uint8_t* data, uint32_t size, int rows) {
    Sequence* bits = NewSequence(rows, &FixedKinds[Get_i1], (size_t(rows) + 7) / 8);
    uint8_t* out = Rep<FixedVector>(bits)->bytes;
    uint64_t total = uint64_t(size) * 8, at = 0;
    auto bit = [&]() { int b = (data[at >> 3] >> (7 - (at & 7))) & 1; ++at; return b; };
    // One Elias gamma code; 0 when the data ends first.
    auto length = [&]() -> uint64_t {
        int zeros = 0;
        for (;;) {
            if (at >= total) return 0;
            if (bit()) break;
            if (++zeros > 31) {
                // Zero padding may fill the rest of the stream: nothing but
                // zeros left ends it, anything else is a run beyond any row
                // count.
                while (at < total)
                    if (bit()) return uint64_t(1) << 40;
                return 0;
            }
        }
        uint64_t k = 1;
        for (int i = 0; i < zeros; ++i) {
            if (at >= total) return 0;
            k = k << 1 | uint64_t(bit());
        }
        return k;
    };
    auto setRun = [&](uint64_t from, uint64_t n) {
        for (uint64_t r = from; r < from + n;) {
            if ((r & 7) == 0 && from + n - r >= 8) {
                uint64_t full = (from + n - r) / 8;
                std::memset(out + r / 8, 0xFF, size_t(full));
                r += full * 8;
            } else {
                out[r / 8] |= uint8_t(1u << (r & 7));
                ++r;
            }
        }
    };
    if (total == 0) return bits;
    uint64_t p = 0;
    if (bit() == 0) p = length();
    for (;;) {
        uint64_t k = length();
        if (k == 0) break;
        if (p + k > uint64_t(rows)) return nullptr;
        setRun(p, k);
        p += k + length();
    }
    return bits;
}

Sequence* DecodeFixedColumn(Sequence* mapped, int rows, Cursor& cur, bool isFloat) {
    ColumnRef ref = cur.Ref();
    if (!cur.ok) return nullptr;
    // Too few bytes for one bit per row: the run-length form.  (No data
    // at all is simply all zeros, read by the zero-width getter.)
    if (IsRunLengthColumn(ref.size, rows)) {
        // A few bytes of runs can claim any row count; the bit vector they
        // decode into may not outgrow the file that claims it by more than
        // the string offsets may (see DecodeStringColumn).
        if (!cur.rowsVouched && !WithinClaimBudget(uint64_t(rows), cur.length)) return cur.Fail(), nullptr;
        Sequence* bits = DecodeRunLengthBits(cur.base + ref.pos, ref.size, rows);
        if (!bits) cur.Fail();
        return bits;
    }
    Sequence* seq = NewSequence(rows, &MappedFixKind, 0);
    MappedFixRep* rep = Rep<MappedFixRep>(seq);
    *rep = MappedFixRep{cur.base + (ref.size ? ref.pos : 0), Retain(mapped), nullptr};
    seq->getter = PickFixedGetter(ref.size, rows, isFloat, MappedSwapped(mapped));
    if (MappedGuard(mapped) >= 0) {
        rep->fixed = seq->getter;
        seq->getter = MappedFixGetter;
    }
    return seq;
}

Sequence* DecodeFlatColumn(Sequence* mapped, int rows, Cursor& cur, ItemType t) {
    switch (t) {
    case ItemType::Int: case ItemType::Wide: return DecodeFixedColumn(mapped, rows, cur, false);
    case ItemType::Float: case ItemType::Double: return DecodeFixedColumn(mapped, rows, cur, true);
    case ItemType::String: case ItemType::Bytes:
        return DecodeStringColumn(mapped, rows, cur, t == ItemType::String);
    default: return nullptr;
    }
}

// ---- string and bytes columns ----------------------------------------------
//
// The slots are MappedStringRep (mapped.h).  The extra area keeps where the data and the memo list lie and how far the offsets
// are laid out.  An offset is 0 for an empty row, the data position for a
// stored one, minus the position of its memo reference for a memo entry.
//
// Opening a file reads no row of a long column: a read of row r lays out
// the offsets of every row up to r's block of rows that is not laid out
// yet, from the sizes in one pass, and applies the memo entries of those
// rows.  Reading the first value costs one block, a scan of the column
// one pass over the sizes in all.  Sizes that run past the data, or a
// damaged memo list, fail the read that meets them (and every later one)
// with "invalid column file".

namespace {

enum class OffsetsState : int32_t { Partial, Ready, Damaged };

// Columns of up to this many rows are laid out when they are decoded, so
// their damage fails the open; longer ones a block of this many rows at a
// time.
constexpr int OffsetBlockRows = 4096;

struct StringLayout {
    ColumnRef data;
    ColumnRef memo;
    OffsetsState state;
    bool isString;
    int32_t laidOut;   // rows whose offsets are final
    uint32_t at;       // data position of the next stored row
    Cursor entries;    // memo entries not yet applied
    int64_t memoRow;   // row of the entry read last (-1 before the first)
    uint32_t memoAt;   // position of its reference
    bool memoPending;  // that entry is not applied yet
};

StringLayout& Layout(Sequence* seq) { return *reinterpret_cast<StringLayout*>(seq->extra()); }

}  // namespace

static ColumnRef MemoRef(Sequence* seq, int32_t offset) {
    Cursor memo(Rep<MappedStringRep>(seq)->file, uint32_t(-int64_t(offset)));
    return memo.Ref();  // checked when the offsets were laid out
}

static int64_t IntValue(Sequence* seq, int row) {
    Item item;
    ItemType t = GetItem(row, Column{seq, -1}, &item);
    return t == ItemType::Int ? item.i : t == ItemType::Wide ? item.w : 0;
}

// Sets the offsets of rows [from, to) from the sizes read by size(r),
// advancing *at; false when the sizes run past the data (which ends at
// `end`).
template <typename Size>
static bool WalkSizesWith(Size size, int from, int to, uint32_t* at, uint64_t end, int32_t* offs) {
    uint64_t pos = *at;
    for (int r = from; r < to; ++r) {
        int64_t n = size(r);
        if (n == 0) {
            offs[r] = 0;  // a retry after a cut may find other sizes
            continue;
        }
        if (n < 0 || uint64_t(n) > end - pos) return false;
        offs[r] = int32_t(pos);
        pos += uint64_t(n);
    }
    *at = uint32_t(pos);
    return true;
}

// Calls f with a reader of the sizes: those in the widths the writer uses
// are read straight from their bytes (the getters' own formulas), other
// forms through the getter.
template <typename F>
static bool WithSizes(Sequence* sizes, F f) {
    const uint8_t* bytes = Rep<FixedData>(sizes)->bytes;
    Getter g = FixedGetterOf(sizes);
    if (g == FixedKinds[Get_i0].getter) return f([](int) { return int64_t(0); });
    if (g == FixedKinds[Get_i1].getter) return f([&](int r) { return int64_t(SubByteValue<1>(bytes, r)); });
    if (g == FixedKinds[Get_i2].getter) return f([&](int r) { return int64_t(SubByteValue<2>(bytes, r)); });
    if (g == FixedKinds[Get_i4].getter) return f([&](int r) { return int64_t(SubByteValue<4>(bytes, r)); });
    if (g == FixedKinds[Get_i8].getter) return f([&](int r) { return int64_t(int8_t(bytes[r])); });
    if (g == FixedKinds[Get_i16].getter)
        return f([&](int r) {
            int16_t v;
            std::memcpy(&v, bytes + 2 * size_t(r), 2);
            return int64_t(v);
        });
    if (g == FixedKinds[Get_i32].getter)
        return f([&](int r) {
            int32_t v;
            std::memcpy(&v, bytes + 4 * size_t(r), 4);
            return int64_t(v);
        });
    return f([&](int r) { return IntValue(sizes, r); });
}

static bool WalkSizes(Sequence* sizes, int from, int to, StringLayout& layout, int32_t* offs) {
    uint64_t end = uint64_t(layout.data.pos) + layout.data.size;
    if (FixedGetterOf(sizes) == FixedKinds[Get_i0].getter) return true;
    return WithSizes(sizes, [&](auto size) { return WalkSizesWith(size, from, to, &layout.at, end, offs); });
}

// Applies the memo entries of rows below `to`; false when the list is
// damaged or names a row beyond the column.
static bool ApplyMemo(StringLayout& layout, const uint8_t* base, int rows, int to, int32_t* offs) {
    Cursor& entries = layout.entries;
    for (;;) {
        if (!layout.memoPending) {
            if (entries.AtEnd()) return entries.ok || layout.memo.size == 0;
            layout.memoRow += 1 + int64_t(entries.Varint());
            layout.memoAt = entries.pos;
            ColumnRef item = entries.Ref();
            if (!entries.ok || layout.memoRow >= rows) return false;
            if (layout.isString && item.size > 0 && base[item.pos + item.size - 1] != 0) return false;
            layout.memoPending = true;
        }
        if (layout.memoRow >= to) return true;
        offs[layout.memoRow] = -int32_t(layout.memoAt);
        layout.memoPending = false;
    }
}

// Lays out the offsets up to the block of `row`; the column becomes
// damaged when its sizes or memo list are.  False when the mapping was cut
// meanwhile: the layout then stays where it was.
static bool ExtendOffsets(Sequence* seq, int row) {
    StringLayout& layout = Layout(seq);
    Sequence* mapped = Rep<MappedStringRep>(seq)->file;
    int rows = seq->count;
    if (!Rep<MappedStringRep>(seq)->offsets) {
        int32_t* offs;
        Rep<MappedStringRep>(seq)->offsets = Retain(NewIntVector(rows, &offs));
        Rep<MappedStringRep>(seq)->offs = offs;
    }
    auto* offs = Rep<MappedStringRep>(seq)->offs;
    int to = row >= rows - OffsetBlockRows ? rows : (row / OffsetBlockRows + 1) * OffsetBlockRows;
    StringLayout before = layout;
    bool sound = WalkSizes(Rep<MappedStringRep>(seq)->sizes, layout.laidOut, to, layout, offs) &&
                 ApplyMemo(layout, MappedStart(mapped), rows, to, offs);
    // The sizes and memo entries were read straight from the mapping.
    if (MappedCut(mapped)) {
        layout = before;
        return false;
    }
    layout.laidOut = to;
    layout.state = !sound ? OffsetsState::Damaged : to == rows ? OffsetsState::Ready : OffsetsState::Partial;
    return true;
}

// The offsets of the column, laid out at least up to `row` (null when
// every row is empty); -1, or the engine error when they cannot be.
static int ReadyOffsets(Sequence* seq, int row, const int32_t** offs) {
    StringLayout& layout = Layout(seq);
    if (layout.state == OffsetsState::Partial && row >= layout.laidOut && !ExtendOffsets(seq, row))
        return ErrFileCut;
    if (layout.state == OffsetsState::Damaged) return ErrFileCorrupt;
    *offs = Rep<MappedStringRep>(seq)->offs;
    return -1;
}

static ItemType MappedStringGetter(int row, Item* item) {
    Sequence* seq = item->col.seq;
    const int32_t* offs;
    if (int err = ReadyOffsets(seq, row, &offs); err >= 0) return ItemError(item, err);
    int32_t off = offs ? offs[row] : 0;
    Sequence* mapped = Rep<MappedStringRep>(seq)->file;
    const char* base = reinterpret_cast<const char*>(MappedStart(mapped));
    if (off > 0) {
        item->s = base + off;
    } else if (off == 0) {
        item->s = "";
    } else {
        ColumnRef ref = MemoRef(seq, off);
        item->s = ref.size ? base + ref.pos : "";
    }
    if (MappedGuard(mapped) < 0) return ItemType::String;
    // The NUL found when the column was decoded is gone when another
    // process rewrote the file.
    // The scan reads every byte of the string, so a cut under it is seen.
    bool ended = !item->s[0] || std::memchr(item->s, 0, size_t(base + MappedLength(mapped) - item->s));
    return MappedCut(mapped) || !ended ? ItemError(item, ErrFileCut) : ItemType::String;
}

// A cut removes the end of the file: the item's bytes are all there when
// its last one is.
static ItemType CheckedBytes(Sequence* mapped, Item* item) {
    if (MappedGuard(mapped) < 0 || item->b.len <= 0) return ItemType::Bytes;
    volatile uint8_t last = item->b.ptr[item->b.len - 1];
    (void)last;
    return MappedCut(mapped) ? ItemError(item, ErrFileCut) : ItemType::Bytes;
}

static ItemType MappedBytesGetter(int row, Item* item) {
    Sequence* seq = item->col.seq;
    const int32_t* offs;
    if (int err = ReadyOffsets(seq, row, &offs); err >= 0) return ItemError(item, err);
    int32_t off = offs ? offs[row] : 0;
    const uint8_t* base = MappedStart(Rep<MappedStringRep>(seq)->file);
    if (off < 0) {
        ColumnRef ref = MemoRef(seq, off);
        item->b = ByteRef{base + ref.pos, int32_t(ref.size)};
        return CheckedBytes(Rep<MappedStringRep>(seq)->file, item);
    }
    Item size;
    ItemType t = GetItem(row, Column{Rep<MappedStringRep>(seq)->sizes, -1}, &size);
    if (t == ItemType::Error) return ItemError(item, size.e);  // the sizes' mapping was cut
    int64_t len = t == ItemType::Int ? size.i : t == ItemType::Wide ? size.w : 0;
    if (off == 0) len = 0;
    item->b = ByteRef{base + off, int32_t(len)};
    return CheckedBytes(Rep<MappedStringRep>(seq)->file, item);
}

static constexpr uint16_t StringSlots =
    uint16_t(SlotFlags(0, CleanRelease) | SlotFlags(2, CleanRelease) | SlotFlags(3, CleanRelease));
const Dispatch MappedStringKind = {"mappedstring", MappedStringGetter, StringSlots, nullptr};
const Dispatch MappedBytesKind = {"mappedstring", MappedBytesGetter, StringSlots, nullptr};

bool MappedStringAllEmpty(Sequence* seq) {
    return (seq->dispatch == &MappedStringKind || seq->dispatch == &MappedBytesKind) &&
           Layout(seq).memo.size == 0 && FixedGetterOf(Rep<MappedStringRep>(seq)->sizes) == FixedKinds[Get_i0].getter;
}

bool MappedTextCanonical(Sequence* seq, int32_t* sizesOut, const uint8_t** data, uint32_t* len,
                         Sequence** mappedOut) {
    if (seq->dispatch != &MappedStringKind && seq->dispatch != &MappedBytesKind) return false;
    if (seq->getter != seq->dispatch->getter) return false;
    StringLayout& layout = Layout(seq);
    if (layout.memo.size > 0 || layout.state == OffsetsState::Damaged) return false;
    Sequence* mapped = Rep<MappedStringRep>(seq)->file;
    const uint8_t* base = MappedStart(mapped);
    uint64_t pos = layout.data.pos, end = pos + layout.data.size;
    int rows = seq->count;
    bool isString = layout.isString;
    int64_t stored = 0;
    // Each stored row in order, back to back, filling the data; a string
    // row also ends in its only NUL and is not empty.
    bool canonical = WithSizes(Rep<MappedStringRep>(seq)->sizes, [&](auto size) {
        for (int r = 0; r < rows; ++r) {
            int64_t n = size(r);
            sizesOut[r] = int32_t(n);
            if (n == 0) continue;
            if (n < 0 || uint64_t(n) > end - pos) return false;
            if (isString && (n < 2 || base[pos + uint64_t(n) - 1] != 0)) return false;
            pos += uint64_t(n);
            ++stored;
        }
        return pos == end;
    });
    if (canonical && isString) {
        int64_t nuls = 0;
        for (uint64_t at = layout.data.pos; at < end; ++at) nuls += base[at] == 0;
        canonical = nuls == stored;
    }
    if (!canonical || MappedCut(mapped)) return false;
    *data = base + layout.data.pos;
    *len = layout.data.size;
    *mappedOut = mapped;
    return true;
}

Sequence* FixedColumnMapping(Sequence* seq) {
    return seq->dispatch == &MappedFixKind ? Rep<MappedFixRep>(seq)->file : nullptr;
}

bool MappedReadsSound(Sequence* mapped) { return !mapped || !MappedCut(mapped); }

Sequence* DecodeStringColumn(Sequence* mapped, int rows, Cursor& cur, bool isString) {
    ColumnRef data = cur.Ref();
    if (!cur.ok) return nullptr;
    Sequence* sizes = nullptr;
    if (data.size == 0) {
        sizes = NewSequence(rows, &FixedKinds[Get_i0], 0);
    } else {
        // Strings are read up to their NUL: a data area that ends in one
        // keeps every read of it inside the area.
        if (isString && cur.base[data.pos + data.size - 1] != 0) return cur.Fail(), nullptr;
        sizes = DecodeFixedColumn(mapped, rows, cur, false);
        if (!sizes) return nullptr;
    }
    ColumnRef memo = cur.Ref();
    if (!cur.ok) return nullptr;
    // The offsets table is one int per row.  A plainly stored column needs
    // it only when its sizes take at least a bit per row, so its rows stay
    // within 8 per byte of the file; memo lists and run-length sizes can
    // claim any row count, and a small file may not demand gigabytes.
    bool needOffsets = memo.size > 0 || FixedGetterOf(sizes) != FixedKinds[Get_i0].getter;
    if (needOffsets && !WithinClaimBudget(uint64_t(rows), cur.length)) return cur.Fail(), nullptr;
    Sequence* seq = NewSequence(rows, isString ? &MappedStringKind : &MappedBytesKind, sizeof(StringLayout));
    *Rep<MappedStringRep>(seq) = MappedStringRep{nullptr, nullptr, Retain(mapped), Retain(sizes)};
    StringLayout& layout = Layout(seq);
    layout.data = data;
    layout.memo = memo;
    layout.state = needOffsets ? OffsetsState::Partial : OffsetsState::Ready;
    layout.isString = isString;
    layout.laidOut = 0;
    layout.at = data.pos;
    if (memo.size > 0) layout.entries = Cursor(mapped, memo.pos, memo.pos + memo.size);
    layout.memoRow = -1;
    layout.memoPending = false;
    // A short column is laid out now, and its damage fails the open.
    if (needOffsets && rows > 0 && rows <= OffsetBlockRows && ExtendOffsets(seq, rows - 1) &&
        layout.state == OffsetsState::Damaged)
        return cur.Fail(), nullptr;
    return seq;
}

// ---- subview columns ---------------------------------------------------------
//
// A subview column stores one TOC per row, back to back in its block.
// Opening a file walks none of them: a read of row r steps over the TOCs
// not walked yet up to the end of r's block of rows (OffsetBlockRows),
// noting where each starts, then decodes r's TOC into its subview, which
// the column keeps.  The TOC positions and the subviews of a block of rows
// are allocated when the walk reaches it, so neither the open nor the
// first value touches memory in proportion to the rows.  The first value
// costs one block, a scan one walk of the TOCs in all.  A TOC that cannot
// be stepped over fails the read of its row and of every later one with
// "invalid column file"; the rows before it stay readable.  Columns of up
// to a block of rows are walked when decoded, so their damage fails the
// open.

struct ZB_SLOTS MappedViewRep {
    View*** blocks;  // in the extra area after the SubviewLayout: per block
                     // of rows, null until walked, that block's subviews
                     // (held, null until decoded) followed by its TOC
                     // positions (see BlockTocs)
    View* rowMeta;   // the description walked last, parsed (held), when
                     // each row carries its own
    Sequence* file;  // the mapped-file object (held)
    View* subMeta;   // the meta view of the subviews (held; EmptyMeta when
                     // each row carries its own description)
    static bool Holds(const Dispatch* d) { return d == &MappedViewKind; }
};

namespace {

struct SubviewLayout {
    uint32_t at;              // position of the next TOC to walk
    uint32_t end;             // end of the column's stored block
    int32_t walked;           // rows whose TOC positions are known
    OffsetsState state;       // Damaged: the TOC of row `walked` is
    int32_t depth;            // nesting depth of the column
    uint32_t lastLen;         // length of lastText
    const uint8_t* lastText;  // the text of rowMeta (rows usually share one)
};

SubviewLayout& Walked(Sequence* seq) { return *reinterpret_cast<SubviewLayout*>(seq->extra()); }

int BlockCount(int rows) { return int((int64_t(rows) + OffsetBlockRows - 1) / OffsetBlockRows); }
int BlockRows(Sequence* seq, int b) { return std::min(OffsetBlockRows, seq->count - b * OffsetBlockRows); }
int32_t* BlockTocs(View** views, int blockRows) { return reinterpret_cast<int32_t*>(views + blockRows); }

// The subviews and TOC positions of block b, allocated when first asked.
View** NeedBlock(Sequence* seq, int b) {
    View**& block = Rep<MappedViewRep>(seq)->blocks[b];
    if (!block) {
        block = static_cast<View**>(std::calloc(size_t(BlockRows(seq, b)), sizeof(View*) + sizeof(int32_t)));
        if (!block) throw std::bad_alloc();
    }
    return block;
}

}  // namespace

static View* DecodeViewDepth(Sequence* mapped, uint32_t pos, View* meta, int depth);

// The deepest bracket nesting of a description text (an upper bound: a
// bracket used as a type letter counts too).
static int BracketDepth(const uint8_t* text, uint32_t len) {
    int depth = 0, deepest = 0;
    for (uint32_t i = 0; i < len; ++i) {
        if (text[i] == '[') deepest = std::max(deepest, ++depth);
        if (text[i] == ']') --depth;
    }
    return deepest;
}

View* ReadDescription(Cursor& cur) {
    uint32_t len = cur.Varint();
    uint32_t at = cur.pos;
    if (!cur.Skip(len)) return nullptr;
    const uint8_t* text = cur.base + at;
    if (BracketDepth(text, len) > MaxViewDepth) return cur.Fail(), nullptr;
    View* meta = ParseWholeDescription(reinterpret_cast<const char*>(text), len);
    if (!meta) cur.Fail();
    return meta;
}

// How the references of one column of a view are stepped over.
enum StepCode : uint8_t {
    StepNothing,  // O, C, Nil: nothing stored
    StepOne,      // one reference
    StepText,     // data, sizes when there is data, memo list
    StepStop,     // unknown letter: nothing more can be located
};

// The step codes of a meta view's columns, read once for all the rows
// that share it.
static void PlanSteps(View* meta, std::vector<uint8_t>& plan) {
    int width = ViewSize(meta);
    plan.resize(size_t(width));
    for (int c = 0; c < width; ++c) {
        switch (TypeFromLetter(uint8_t(MetaTypeLetter(meta, c)))) {
        case ItemType::Int: case ItemType::Wide: case ItemType::Float:
        case ItemType::Double: case ItemType::View:
            plan[size_t(c)] = StepOne;
            break;
        case ItemType::String: case ItemType::Bytes: plan[size_t(c)] = StepText; break;
        case ItemType::Error: plan[size_t(c)] = StepStop; break;
        default: plan[size_t(c)] = StepNothing; break;
        }
    }
}

// Steps over the references of one view's columns (row count > 0).
static void StepColumns(Cursor& cur, const std::vector<uint8_t>& plan) {
    for (uint8_t step : plan) {
        if (!cur.ok || step == StepStop) return;
        if (step == StepOne) {
            StepRef(cur);
        } else if (step == StepText) {
            if (StepRef(cur) > 0) StepRef(cur);
            StepRef(cur);
        }
    }
}

// Walks the row TOCs up to the end of `row`'s block of rows; the column
// becomes damaged at the first TOC that cannot be stepped over.  False
// when the mapping was cut meanwhile: the layout then stays where it was.
static bool WalkRows(Sequence* seq, int row) {
    SubviewLayout& layout = Walked(seq);
    MappedViewRep* rep = Rep<MappedViewRep>(seq);
    Sequence* mapped = rep->file;
    int to = std::min(seq->count, (row / OffsetBlockRows + 1) * OffsetBlockRows);
    bool ownDescriptions = ViewSize(rep->subMeta) == 0;
    const uint8_t* lastText = layout.lastText;
    uint32_t lastLen = layout.lastLen;
    View* rowMeta = ownDescriptions ? rep->rowMeta : rep->subMeta;
    std::vector<uint8_t> plan;
    if (rowMeta) PlanSteps(rowMeta, plan);
    Cursor walk(mapped, layout.at, layout.end);
    int r = layout.walked;
    int32_t* tocs = nullptr;  // of the block of rows from `first`
    int first = 0;
    for (; r < to; ++r) {
        if (!tocs || r - first == OffsetBlockRows) {
            int b = r / OffsetBlockRows;
            tocs = BlockTocs(NeedBlock(seq, b), BlockRows(seq, b));
            first = b * OffsetBlockRows;
        }
        uint32_t start = walk.pos;
        ReadVarint(walk);  // reserved
        if (ownDescriptions) {
            uint32_t len = ReadVarint(walk);
            const uint8_t* text = walk.base + walk.pos;
            if (!walk.Skip(len)) break;
            if (!lastText || len != lastLen || std::memcmp(text, lastText, len) != 0) {
                rowMeta = BracketDepth(text, len) > MaxViewDepth
                              ? nullptr
                              : ParseWholeDescription(reinterpret_cast<const char*>(text), len);
                if (!rowMeta) {
                    walk.Fail();
                    break;
                }
                lastText = text;
                lastLen = len;
                PlanSteps(rowMeta, plan);
            }
        }
        if (ReadVarint(walk) > 0) StepColumns(walk, plan);
        if (!walk.ok) break;
        tocs[r - first] = int32_t(start);
    }
    // The TOCs were read straight from the mapping: a cut leaves zeros,
    // which must not pass for damage.
    if (MappedCut(mapped)) return false;
    layout.walked = r;
    layout.at = walk.pos;
    layout.state = !walk.ok ? OffsetsState::Damaged : r == seq->count ? OffsetsState::Ready : OffsetsState::Partial;
    if (ownDescriptions && walk.ok && rowMeta != rep->rowMeta) {
        Retain(rowMeta);
        AdjustRefs(rep->rowMeta, -1);
        rep->rowMeta = rowMeta;
        layout.lastText = lastText;
        layout.lastLen = lastLen;
    }
    return true;
}

// Row `row`'s subview, decoded from its TOC; null with *err set when the
// TOC is damaged or the mapping was cut.
static View* DecodeRow(Sequence* seq, int row, int* err) {
    const SubviewLayout& layout = Walked(seq);
    const MappedViewRep* rep = Rep<MappedViewRep>(seq);
    *err = ErrFileCut;
    if (layout.state == OffsetsState::Partial && row >= layout.walked && !WalkRows(seq, row)) return nullptr;
    *err = ErrFileCorrupt;
    if (row >= layout.walked) return nullptr;  // at or past the damaged TOC
    int b = row / OffsetBlockRows;
    auto pos = uint32_t(BlockTocs(rep->blocks[b], BlockRows(seq, b))[row % OffsetBlockRows]);
    View* v = DecodeViewDepth(rep->file, pos, rep->subMeta, layout.depth + 1);
    if (MappedCut(rep->file)) {
        *err = ErrFileCut;
        return nullptr;
    }
    return v;
}

static ItemType MappedViewGetter(int row, Item* item) {
    Sequence* seq = item->col.seq;
    View** block = Rep<MappedViewRep>(seq)->blocks[row / OffsetBlockRows];
    View** cached = block ? &block[row % OffsetBlockRows] : nullptr;
    if (!cached || !*cached) {
        int err = ErrFileCorrupt;  // also when memory ran out
        View* v = DecodeNoThrow([&] { return DecodeRow(seq, row, &err); });
        if (!v) return ItemError(item, err);
        // A row is decoded only once its block was walked.
        cached = &Rep<MappedViewRep>(seq)->blocks[row / OffsetBlockRows][row % OffsetBlockRows];
        *cached = Retain(v);
    }
    item->v = *cached;
    return ItemType::View;
}

static void MappedViewCleaner(Sequence* seq) {
    View*** blocks = Rep<MappedViewRep>(seq)->blocks;
    for (int b = 0; b < BlockCount(seq->count); ++b) {
        if (!blocks[b]) continue;
        for (int r = 0; r < BlockRows(seq, b); ++r) AdjustRefs(blocks[b][r], -1);
        std::free(blocks[b]);
    }
}

int MappedViewRowsWalked(Sequence* seq) { return seq->dispatch == &MappedViewKind ? Walked(seq).walked : 0; }

const Dispatch MappedViewKind = {"mappedview", MappedViewGetter,
                                 uint16_t(SlotFlags(1, CleanRelease) | SlotFlags(2, CleanRelease) |
                                          SlotFlags(3, CleanRelease)),
                                 MappedViewCleaner};

static Sequence* DecodeSubviewColumn(Sequence* mapped, int rows, Cursor& cur, View* subMeta, int depth) {
    ColumnRef block = cur.Ref();
    if (!cur.ok) return nullptr;
    // Every row TOC takes at least two bytes (reserved varint, row count),
    // which also bounds the per-row tables by the file's length.
    if (depth >= MaxViewDepth || block.size / 2 < uint32_t(rows)) return cur.Fail(), nullptr;
    if (!ChargeBlock(mapped, block.size)) return cur.Fail(), nullptr;
    bool ownDescriptions = ViewSize(subMeta) == 0;
    Sequence* seq =
        NewSequence(rows, &MappedViewKind, sizeof(SubviewLayout) + size_t(BlockCount(rows)) * sizeof(View**));
    MappedViewRep* rep = Rep<MappedViewRep>(seq);
    rep->blocks = reinterpret_cast<View***>(seq->extra() + sizeof(SubviewLayout));
    rep->rowMeta = nullptr;
    rep->file = Retain(mapped);
    rep->subMeta = Retain(ownDescriptions ? EmptyMetaView() : subMeta);
    Walked(seq) = SubviewLayout{.at = block.pos,
                                .end = block.pos + block.size,
                                .walked = 0,
                                .state = rows > 0 ? OffsetsState::Partial : OffsetsState::Ready,
                                .depth = depth,
                                .lastLen = 0,
                                .lastText = nullptr};
    // A short column is walked now, and its damage fails the decode.
    if (rows > 0 && rows <= OffsetBlockRows && (!WalkRows(seq, rows - 1) || Walked(seq).state != OffsetsState::Ready))
        return cur.Fail(), nullptr;
    return seq;
}

// ---- views -------------------------------------------------------------------

static View* DecodeViewDepthAt(Sequence* mapped, Cursor& cur, View* meta, int depth) {
    int rows = int(cur.Varint());
    if (!cur.ok) return nullptr;
    int width = ViewSize(meta);
    if (width == 0) return NewCountView(rows);
    View* v = NewView(meta);
    if (rows == 0) return v;
    bool stopped = false;
    for (int c = 0; c < width; ++c) {
        ItemType t = ViewType(v, c);
        Sequence* seq = nullptr;
        if (!stopped) {
            if (t == ItemType::View)
                seq = DecodeSubviewColumn(mapped, rows, cur, MetaSubview(meta, c), depth);
            else
                seq = DecodeFlatColumn(mapped, rows, cur, t);
            // O, C and Nil store nothing and decoding goes on; after an
            // unknown letter the rest of the TOC cannot be located.
            if (t == ItemType::Error) stopped = true;
            if (!cur.ok) return nullptr;
        }
        if (!seq) seq = NewEmptyColumn(rows, t, MetaSubview(meta, c));
        SetViewColumns(v, c, 1, seq, -1);
    }
    return v;
}

View* DecodeView(Sequence* mapped, Cursor& cur, View* meta) { return DecodeViewDepthAt(mapped, cur, meta, 0); }

static View* DecodeViewDepth(Sequence* mapped, uint32_t pos, View* meta, int depth) {
    Cursor cur(mapped, pos);
    cur.Varint();  // reserved
    if (ViewSize(meta) == 0) meta = ReadDescription(cur);
    if (!cur.ok) return nullptr;
    return DecodeViewDepthAt(mapped, cur, meta, depth);
}

View* OpenColumnFile(Sequence* mapped) {
    return DecodeNoThrow([&]() -> View* {
        uint32_t toc;
        if (!LocateColumnFile(mapped, &toc)) return nullptr;
        return DecodeViewDepth(mapped, toc, EmptyMetaView(), 0);
    });
}

}  // namespace tavrel
