// The serializer: ChunkBuffer, the writer and its pieces, the canonical
// column encodings, Serialize, and the ops emit, save and write.
//
// Output order: header; column data depth-first in column order (strings:
// data then sizes; a subview block after the data of all its subviews);
// the top-level TOC; the tail.  Every item is fetched through GetItem, so
// views of any kind serialize the same way.
#include "engine/storage/serialize.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/core/meta.h"
#include "engine/core/objects.h"
#include "engine/storage/mapped.h"

namespace tavrel {

// ---- ChunkBuffer -------------------------------------------------------------

void ChunkBuffer::Spill() {
    if (!last || last->used == ChunkSize) {
        auto* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk)));
        if (!chunk) throw std::bad_alloc();
        chunk->prev = last;
        chunk->used = 0;
        last = chunk;
    }
    std::memcpy(last->bytes + last->used, inlineBytes, inlineLength);
    last->used += inlineLength;
    chunkBytes += inlineLength;
    inlineLength = 0;
}

void ChunkBuffer::Append(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        if (inlineLength == InlineSize) Spill();
        size_t k = std::min(n, InlineSize - inlineLength);
        std::memcpy(inlineBytes + inlineLength, p, k);
        inlineLength += k;
        p += k;
        n -= k;
    }
}

void ChunkBuffer::Flatten(uint8_t* out) const {
    size_t at = chunkBytes;
    for (const Chunk* c = last; c; c = c->prev) {
        at -= c->used;
        std::memcpy(out + at, c->bytes, c->used);
    }
    if (inlineLength) std::memcpy(out + chunkBytes, inlineBytes, inlineLength);
}

void ChunkBuffer::Clear() {
    while (last) {
        Chunk* prev = last->prev;
        std::free(last);
        last = prev;
    }
    chunkBytes = 0;
    inlineLength = 0;
}

// ---- the writer --------------------------------------------------------------

Writer::~Writer() {
    // Queued blocks may still be being written.
    if (pending) early->finish(target);
    for (void* q : queued) std::free(q);
    for (Piece& p : pieces) std::free(p.owned);
}

// Position beyond which the file could no longer get its tail.
static bool LimitReached(Writer& w) {
    if (w.position >= MaxFileLength - int64_t(TailSize)) w.failed = true;
    return w.failed;
}

// Waits until the blocks queued before are written, then frees them.
static void FinishQueued(Writer& w) {
    if (w.pending && !w.early->finish(w.target)) w.deliveryFailed = true;
    w.pending = false;
    for (void* q : w.queued) std::free(q);
    w.queued.clear();
}

// Hands the pieces completed since the last delivery to the queue action
// (their bytes kept until the next FinishQueued), or when `last` to the
// write action, after what was queued.  After a failed write (or
// serializing) nothing more is written, but serializing goes on, so that a
// view that cannot be stored fails with its own message whatever the disk
// did.
static void DeliverPieces(Writer& w, bool last) {
    FinishQueued(w);
    WriteAction send = last ? w.write : w.early->queue;
    for (; w.sent < w.pieces.size(); ++w.sent) {
        Piece& p = w.pieces[w.sent];
        if (!w.deliveryFailed && !w.failed) {
            if (!last) w.pending = true;
            if (!send(w.target, p.data, p.len)) w.deliveryFailed = true;
        }
        if (last) std::free(p.owned);
        else if (p.owned) w.queued.push_back(p.owned);
        p.owned = nullptr;
    }
    w.gathered = 0;
}

// Pushes a piece; with early delivery, delivers once enough has gathered.
static void AddPiece(Writer& w, const uint8_t* data, size_t len, void* owned) {
    w.pieces.push_back(Piece{data, len, owned});
    w.position += int64_t(len);
    LimitReached(w);
    if (w.early && (w.gathered += len) >= w.early->every) DeliverPieces(w, false);
}

int64_t AppendPiece(Writer& w, void* owned, size_t len) {
    int64_t at = w.position;
    if (len == 0 || w.failed) {
        std::free(owned);
        return at;
    }
    AddPiece(w, static_cast<const uint8_t*>(owned), len, owned);
    return at;
}

// After bytes of a mapping were read straight: a cut under them fails the
// writer with the message of a cut read.
static bool MappingSound(Writer& w, Sequence* mapped) {
    if (MappedReadsSound(mapped)) return true;
    w.failed = true;
    w.message = ErrorMessage(ErrFileCut);
    return false;
}

int64_t AppendBorrowed(Writer& w, const void* bytes, size_t len, Sequence* mapped) {
    int64_t at = w.position;
    if (len == 0 || w.failed) return at;
    if (mapped) {
        // A write from pages that a cut removed fails in the kernel instead
        // of raising the signal that marks the mapping cut: each page is
        // read here first, so a cut is reported as one.
        const auto* p = static_cast<const volatile uint8_t*>(bytes);
        for (size_t k = 0; k < len; k += 4096) (void)p[k];
        (void)p[len - 1];
        if (!MappingSound(w, mapped)) return at;
    }
    if (mapped && (w.borrowed.empty() || w.borrowed.back() != mapped)) w.borrowed.push_back(mapped);
    AddPiece(w, static_cast<const uint8_t*>(bytes), len, nullptr);
    return at;
}

uint8_t* AppendCopy(Writer& w, const void* bytes, size_t len) {
    auto* copy = static_cast<uint8_t*>(std::malloc(len ? len : 1));
    if (!copy) throw std::bad_alloc();
    if (len) std::memcpy(copy, bytes, len);
    AppendPiece(w, copy, len);
    return w.failed ? nullptr : copy;
}

int64_t AppendChunks(Writer& w, ChunkBuffer& buffer) {
    int64_t at = w.position;
    buffer.TakeChunks([&](ChunkBuffer::Chunk* c) {
        if (w.failed) {
            std::free(c);
            return;
        }
        AddPiece(w, c->bytes, c->used, c);
    });
    if (buffer.inlineLength) AppendCopy(w, buffer.inlineBytes, buffer.inlineLength);
    buffer.Clear();
    return at;
}

void PadTo16(Writer& w) {
    static const uint8_t zeros[Alignment] = {};
    if (w.position <= UnalignedLimit || w.failed) return;
    size_t pad = size_t(-w.position & (Alignment - 1));
    if (pad == 0) return;
    AddPiece(w, zeros, pad, nullptr);
}

void PutVarint(ChunkBuffer& out, uint32_t value) {
    uint8_t bytes[MaxVarintBytes];
    int n = EncodeVarint(value, bytes);
    for (int i = 0; i < n; ++i) out.Append(bytes[i]);
}

void PutVarint(Writer& w, uint32_t value) { PutVarint(*w.toc, value); }

void PutRef(Writer& w, int64_t start) {
    if (w.failed) return;
    auto size = uint32_t(w.position - start);
    PutVarint(w, size);
    if (size > 0) PutVarint(w, uint32_t(start));
}

// ---- reading items -------------------------------------------------------------

static int64_t DoubleToWide(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547748e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return int64_t(d);
}

// Stops the serialization; the message (if any) becomes the error.
static void Fail(Writer& w, const char* message) {
    w.failed = true;
    if (message) w.message = message;
}

static void FetchFailed(Writer& w, ItemType t, Item* item) {
    Fail(w, t == ItemType::Error ? ErrorMessage(item->e) : nullptr);
}

// One cell as a number (integer and floating forms); false when the cell
// has no value.
static bool FetchNumber(Writer& w, Column col, int row, int64_t* iv, double* dv) {
    Item item;
    ItemType t = GetItem(row, col, &item);
    switch (t) {
    case ItemType::Int: *iv = item.i; *dv = item.i; return true;
    case ItemType::Wide: *iv = item.w; *dv = double(item.w); return true;
    case ItemType::Float: *dv = item.f; *iv = DoubleToWide(item.f); return true;
    case ItemType::Double: *dv = item.d; *iv = DoubleToWide(item.d); return true;
    case ItemType::String:
    case ItemType::Object: Objects.number(t, &item, iv, dv); return true;
    case ItemType::Nil:
    case ItemType::Error: FetchFailed(w, t, &item); return false;
    default: *iv = 0; *dv = 0; return true;
    }
}

// The bytes one cell contributes to a string or bytes column.  `hold`
// keeps a temporary value alive until the caller has copied the bytes.
static bool FetchText(Writer& w, Column col, int row, bool isString, const uint8_t** p, size_t* n,
                      Tcl_Obj** hold) {
    Item item;
    ItemType t = GetItem(row, col, &item);
    switch (t) {
    case ItemType::String:
        *p = reinterpret_cast<const uint8_t*>(item.s);
        *n = std::strlen(item.s);
        return true;
    case ItemType::Bytes:
        *p = item.b.ptr;
        *n = size_t(item.b.len);
        break;
    case ItemType::Nil:
    case ItemType::Error: FetchFailed(w, t, &item); return false;
    default:
        if (!Objects.cellText(t, &item, isString, p, n, hold)) {
            Fail(w, "invalid view");
            return false;
        }
        break;
    }
    if (isString) {  // a string ends at its first NUL
        if (const void* nul = std::memchr(*p, 0, *n)) *n = size_t(static_cast<const uint8_t*>(nul) - *p);
    }
    return true;
}

// A subview cell as a view; null when it is none (a script value that is
// no view fails with its conversion's report, the message left empty).
static View* FetchView(Writer& w, Column col, int row) {
    Item item;
    ItemType t = GetItem(row, col, &item);
    if (t == ItemType::View && item.v) return item.v;
    if (t == ItemType::Object) return Objects.asView(item.o);
    if (t == ItemType::Nil || t == ItemType::Error) {
        FetchFailed(w, t, &item);
        return nullptr;
    }
    Fail(w, "invalid view");
    return nullptr;
}

// ---- columns read straight from their bytes -----------------------------------
//
// A column whose items come from a fixed-width getter (an in-memory vector
// or a decoded column of a mapped file), or from an in-memory string
// vector, is read straight from its bytes with the getter's own formula
// instead of through a getter call per cell; the values, and so the bytes
// written, are the same.  A mapping cut short meanwhile fails the save as
// the getter would.

namespace {

struct FixedSource {
    const uint8_t* bytes;
    FixedGetterId id;
    Sequence* mapped;  // null for memory
};

bool DirectFixed(Column col, int rows, FixedSource* src) {
    Sequence* seq = col.seq;
    if (!seq || col.pos >= 0 || seq->count < rows) return false;
    Getter g = FixedGetterOf(seq);
    for (int id = 0; id < FixedGetterCount; ++id) {
        if (g == FixedKinds[id].getter) {
            *src = FixedSource{Rep<FixedData>(seq)->bytes, FixedGetterId(id),
                               FixedColumnMapping(seq)};
            return true;
        }
    }
    return false;
}

template <typename T>
void ReadWidths(const uint8_t* bytes, int rows, int32_t* out) {
    for (int r = 0; r < rows; ++r) {
        T v;
        std::memcpy(&v, bytes + size_t(r) * sizeof(T), sizeof(T));
        out[r] = int32_t(v);
    }
}

// The Int values of a column as the writer stores them; false when one
// cannot be read (the writer then says why).
bool GatherInts(Writer& w, Column col, int rows, int32_t* out) {
    FixedSource src;
    if (DirectFixed(col, rows, &src)) {
        const uint8_t* b = src.bytes;
        bool direct = true;
        switch (src.id) {
        case Get_i0: std::memset(out, 0, size_t(rows) * 4); break;
        case Get_i1: for (int r = 0; r < rows; ++r) out[r] = SubByteValue<1>(b, r); break;
        case Get_i2: for (int r = 0; r < rows; ++r) out[r] = SubByteValue<2>(b, r); break;
        case Get_i4: for (int r = 0; r < rows; ++r) out[r] = SubByteValue<4>(b, r); break;
        case Get_i8: ReadWidths<int8_t>(b, rows, out); break;
        case Get_i16: ReadWidths<int16_t>(b, rows, out); break;
        case Get_i32: if (rows > 0) std::memcpy(out, b, size_t(rows) * 4); break;
        default: direct = false;  // other byte order, or not Int items
        }
        if (direct) return MappingSound(w, src.mapped);
    }
    int64_t iv;
    double dv;
    for (int r = 0; r < rows; ++r) {
        if (!FetchNumber(w, col, r, &iv, &dv)) return false;
        out[r] = int32_t(uint32_t(uint64_t(iv)));
    }
    return true;
}

}  // namespace

// ---- integer encodings -----------------------------------------------------------

namespace {

// Width codes 0..6 and their widths in bits.
constexpr int CodeWidth[7] = {0, 1, 2, 4, 8, 16, 32};

int WidthCode(int64_t lo, int64_t hi) {
    int fromHi = hi == 0 ? 0 : hi == 1 ? 1 : hi <= 3 ? 2 : hi <= 15 ? 3 : hi <= 127 ? 4 : hi <= 32767 ? 5 : 6;
    int fromLo = lo == 0 ? 0 : lo >= -128 ? 4 : lo >= -32768 ? 5 : 6;
    return std::max(fromHi, fromLo);
}

struct BitWriter {
    std::vector<uint8_t>& out;
    uint64_t count = 0;
    void Put(int bit) {
        if ((count & 7) == 0) out.push_back(0);
        if (bit) out.back() |= uint8_t(0x80 >> (count & 7));
        ++count;
    }
    void Gamma(uint64_t k) {  // Elias gamma code of k >= 1
        int bits = 0;
        while ((k >> (bits + 1)) != 0) ++bits;
        for (int i = 0; i < bits; ++i) Put(0);
        for (int i = bits; i >= 0; --i) Put(int((k >> i) & 1));
    }
};

// The width code of `rows` values read through get(r) (0 counts as one of
// them).  The widths end at 2^k - 1 above 0 and at -2^k below, so ORs of
// the values and of the complemented negative ones decide, which the
// compiler turns into vector code over sixteen independent lanes.
template <typename Get>
int WidthCodeOf(Get get, int rows) {
    constexpr int Lanes = 16;
    uint32_t pos[Lanes] = {}, neg[Lanes] = {};
    auto add = [&](int k, int32_t v) {
        auto m = uint32_t(v >> 31);  // all ones when negative
        pos[k] |= uint32_t(v) & ~m;
        neg[k] |= (~uint32_t(v) | 1) & m;  // -1 still marks a negative
    };
    int r = 0;
    for (; r + Lanes <= rows; r += Lanes)
        for (int k = 0; k < Lanes; ++k) add(k, get(r + k));
    for (; r < rows; ++r) add(0, get(r));
    uint32_t p = 0, n = 0;
    for (int k = 0; k < Lanes; ++k) {
        p |= pos[k];
        n |= neg[k];
    }
    // The greatest value below the next power of two, the least above -2^k.
    auto below = [](uint32_t bits) { return bits == 0 ? 0 : int64_t((uint64_t(2) << (31 - __builtin_clz(bits))) - 1); };
    return WidthCode(n == 0 ? 0 : -below(n) - 1, below(p));
}

// Packs `rows` values of `width` bits (1, 2 or 4), low bits first.
template <int Width, typename Get>
void PackBits(Get get, int rows, uint8_t* block) {
    constexpr int PerByte = 8 / Width;
    constexpr uint32_t Mask = (1u << Width) - 1;
    int full = rows / PerByte;
    for (int i = 0; i < full; ++i) {
        uint32_t b = 0;
        for (int k = 0; k < PerByte; ++k) b |= (uint32_t(get(i * PerByte + k)) & Mask) << (k * Width);
        block[i] = uint8_t(b);
    }
    uint32_t b = 0;
    for (int r = full * PerByte; r < rows; ++r) b |= (uint32_t(get(r)) & Mask) << ((r - full * PerByte) * Width);
    if (rows % PerByte) block[full] = uint8_t(b);
}

// The canonical block for `rows` values read through get(r); null with
// size 0 for a column that stores nothing.
template <typename Get>
uint8_t* EncodeWith(Get get, int rows, bool modification, size_t* size, bool* failed) {
    *size = 0;
    if (*failed || rows <= 0) return nullptr;
    int code = WidthCodeOf(get, rows);
    if (code == 0) return nullptr;
    int width = CodeWidth[code];
    if (code <= 3 && rows <= 4) width = rows <= 2 ? 4 : code == 3 ? 4 : 2;  // tiny columns widen
    size_t n = (size_t(rows) * size_t(width) + 7) / 8;
    auto* block = static_cast<uint8_t*>(std::malloc(n));
    if (!block) throw std::bad_alloc();
    // Little-endian values, each width in a loop of its own.
    switch (width) {
    case 1: PackBits<1>(get, rows, block); break;
    case 2: PackBits<2>(get, rows, block); break;
    case 4: PackBits<4>(get, rows, block); break;
    case 8:
        for (int r = 0; r < rows; ++r) block[r] = uint8_t(get(r));
        break;
    case 16:
        for (int r = 0; r < rows; ++r) {
            auto v = uint32_t(get(r));
            block[2 * size_t(r)] = uint8_t(v);
            block[2 * size_t(r) + 1] = uint8_t(v >> 8);
        }
        break;
    default:
        for (int r = 0; r < rows; ++r) {
            auto v = uint32_t(get(r));
            for (int k = 0; k < 4; ++k) block[4 * size_t(r) + k] = uint8_t(v >> (8 * k));
        }
        break;
    }
    *size = n;
    if (modification && width == 1 && RunLengthEligible(rows)) {
        std::vector<uint8_t> runs;
        uint64_t bits;
        EncodeRunLength(block, rows, runs, &bits);
        if (RunLengthPays(bits, rows)) {
            std::memcpy(block, runs.data(), runs.size());
            *size = runs.size();
        }
    }
    return block;
}

}  // namespace

void EncodeRunLength(const uint8_t* bits, int rows, std::vector<uint8_t>& out, uint64_t* bitCount) {
    out.clear();
    BitWriter bw{out};
    auto bit = [&](int r) { return (bits[r / 8] >> (r % 8)) & 1; };
    if (rows > 0) {
        bw.Put(bit(0));
        int r = 0;
        while (r < rows) {
            int v = bit(r), start = r;
            while (r < rows && bit(r) == v) ++r;
            bw.Gamma(uint64_t(r - start));
        }
    }
    *bitCount = bw.count;
}

void EncodeIntegers(const int32_t* values, int rows, bool modification, std::vector<uint8_t>& out) {
    size_t size;
    bool failed = false;
    uint8_t* block = EncodeWith([&](int r) { return values[r]; }, rows, modification, &size, &failed);
    out.assign(block, block + size);
    std::free(block);
}

// Appends an encoded block and references it; wide columns above 1 MiB
// start at a multiple of 16.
static bool AppendColumnData(Writer& w, uint8_t* block, size_t size, int rows) {
    if (AlignsColumnData(size, rows)) PadTo16(w);
    int64_t start = AppendPiece(w, block, size);
    PutRef(w, start);
    return size > 0;
}

// The same for bytes of the view being written, referenced where they are.
static bool AppendColumnBytes(Writer& w, const uint8_t* bytes, size_t size, int rows, Sequence* mapped) {
    if (size > 127 && size / size_t(rows) >= 2) PadTo16(w);
    int64_t start = AppendBorrowed(w, bytes, size, mapped);
    PutRef(w, start);
    return size > 0;
}

bool EmitIntegers(Writer& w, const int32_t* values, int rows) {
    size_t size;
    uint8_t* block = EncodeWith([&](int r) { return values[r]; }, rows, w.modification, &size, &w.failed);
    return AppendColumnData(w, block, size, rows);
}

bool EmitFixedColumn(Writer& w, Column col, ItemType kind, int rows) {
    if (w.failed) return false;
    int64_t iv;
    double dv;
    FixedSource src;
    bool direct = DirectFixed(col, rows, &src);
    if (kind == ItemType::Int && direct && src.id == Get_i32) {
        // 32-bit values the writer keeps at 32 bits are written as they are.
        const uint8_t* b = src.bytes;
        auto at = [b](int r) {
            int32_t v;
            std::memcpy(&v, b + size_t(r) * 4, 4);
            return v;
        };
        int code = WidthCodeOf(at, rows);
        if (!MappingSound(w, src.mapped)) return false;
        if (code == 6) return AppendColumnBytes(w, b, size_t(rows) * 4, rows, src.mapped);
        size_t size;
        uint8_t* block = EncodeWith(at, rows, w.modification, &size, &w.failed);
        return AppendColumnData(w, block, size, rows);
    }
    if (kind == ItemType::Int) {
        // Read once, then measured and encoded from the array.
        std::unique_ptr<int32_t[], void (*)(void*)> values(
            static_cast<int32_t*>(std::malloc(size_t(std::max(rows, 1)) * 4)), std::free);
        if (!values) throw std::bad_alloc();
        if (!GatherInts(w, col, rows, values.get())) {
            w.failed = true;
            return false;
        }
        return EmitIntegers(w, values.get(), rows);
    }
    // L, F and D: raw little-endian values, no width reduction.
    size_t each = kind == ItemType::Float ? 4 : 8;
    size_t size = size_t(rows) * each;
    if (direct && ((kind == ItemType::Wide && src.id == Get_i64) || (kind == ItemType::Double && src.id == Get_f64)))
        return AppendColumnBytes(w, src.bytes, size, rows, src.mapped);
    auto* block = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!block) throw std::bad_alloc();
    for (int r = 0; r < rows; ++r) {
        if (!FetchNumber(w, col, r, &iv, &dv)) {
            std::free(block);
            return false;
        }
        uint8_t* at = block + size_t(r) * each;
        if (kind == ItemType::Wide) {
            std::memcpy(at, &iv, 8);
        } else if (kind == ItemType::Float) {
            float f = float(dv);
            std::memcpy(at, &f, 4);
        } else {
            std::memcpy(at, &dv, 8);
        }
    }
    return AppendColumnData(w, block, size, rows);
}

// The data reference, the sizes (when anything is stored) and the empty
// memo list of a string column whose data block is `data`.
// The bytes are `owned` (freed by the writer), else borrowed.
static void PutTextColumn(Writer& w, const uint8_t* data, size_t len, uint8_t* owned, Sequence* mapped,
                          const int32_t* sizes, int rows) {
    if (len >= size_t(MaxFileLength)) {
        std::free(owned);
        w.failed = true;
        return;
    }
    int64_t start = owned ? AppendPiece(w, owned, len) : AppendBorrowed(w, data, len, mapped);
    PutRef(w, start);
    if (len > 0) EmitIntegers(w, sizes, rows);
    PutVarint(w, 0);  // no memo entries
}

// A decoded column of a mapped file stored as the writer stores it: its
// bytes copied as they are.  False when it is stored otherwise.
static bool EmitStoredText(Writer& w, Sequence* seq, bool isString, int rows) {
    if (seq->count != rows || (seq->dispatch == &MappedStringKind) != isString) return false;
    std::unique_ptr<int32_t[], void (*)(void*)> sizes(static_cast<int32_t*>(std::malloc(size_t(rows) * 4)),
                                                      std::free);
    if (!sizes) throw std::bad_alloc();
    const uint8_t* bytes;
    uint32_t len;
    Sequence* mapped;
    if (!MappedTextCanonical(seq, sizes.get(), &bytes, &len, &mapped)) return false;
    PutTextColumn(w, bytes, len, nullptr, mapped, sizes.get(), rows);
    return true;
}

// The zero bytes among p[0 .. n), eight at a time: each word's zero bytes
// become 1 in their byte of a per-byte counter, summed before it can wrap.
static size_t CountZeroBytes(const char* p, size_t n) {
    constexpr uint64_t Low7 = 0x7f7f7f7f7f7f7f7fULL, Low8 = 0x00ff00ff00ff00ffULL;
    size_t count = 0, k = 0;
    while (k + 8 <= n) {
        uint64_t lanes = 0;  // eight byte counters
        for (int round = 0; round < 255 && k + 8 <= n; ++round, k += 8) {
            uint64_t x;
            std::memcpy(&x, p + k, 8);
            lanes += ~(((x & Low7) + Low7) | x | Low7) >> 7;
        }
        uint64_t pairs = (lanes & Low8) + ((lanes >> 8) & Low8);
        count += size_t((pairs * 0x0001000100010001ULL) >> 48);
    }
    for (; k < n; ++k) count += p[k] == 0;
    return count;
}

// An in-memory string or bytes vector, read straight from its table.
static bool EmitMemoryText(Writer& w, Sequence* seq, bool isString, int rows) {
    const Dispatch& kind = isString ? StringKind : BytesKind;
    if (seq->getter != kind.getter || seq->dispatch != &kind || Rep<StringRep>(seq)->collecting) return false;
    const char* const* table = StringTable(seq);
    std::unique_ptr<int32_t[], void (*)(void*)> sizes(static_cast<int32_t*>(std::malloc(size_t(rows) * 4)),
                                                      std::free);
    if (!sizes) throw std::bad_alloc();
    // Without empty rows or NULs inside strings the vector's bytes are the
    // stored bytes: every string is kept with its NUL, so then each row
    // holds one NUL, at its end.
    size_t bound = size_t(table[rows] - table[0]);
    bool verbatim = true;
    for (int r = 0; r < rows; ++r) {
        size_t kept = size_t(table[r + 1] - table[r]);
        sizes[size_t(r)] = int32_t(kept);
        if (isString && kept < 2) verbatim = false;
    }
    if (isString && verbatim) verbatim = CountZeroBytes(table[0], bound) == size_t(rows);
    if (isString && !verbatim) {
        for (int r = 0; r < rows; ++r) {
            size_t n = std::strlen(table[r]);
            sizes[size_t(r)] = n ? int32_t(n + 1) : 0;
        }
    }
    if (verbatim) {
        PutTextColumn(w, reinterpret_cast<const uint8_t*>(table[0]), bound, nullptr, nullptr, sizes.get(), rows);
        return true;
    }
    auto* data = static_cast<uint8_t*>(std::malloc(bound ? bound : 1));
    if (!data) throw std::bad_alloc();
    size_t at = 0;
    for (int r = 0; r < rows; ++r) {
        const char* p = table[r];
        size_t n = isString ? std::strlen(p) : size_t(table[r + 1] - p);
        if (n == 0) continue;
        std::memcpy(data + at, p, n);
        at += n;
        if (isString) data[at++] = 0;
    }
    PutTextColumn(w, data, at, data, nullptr, sizes.get(), rows);
    return true;
}

void EmitStringColumn(Writer& w, Column col, bool isString, int rows) {
    if (w.failed) return;
    ChunkBuffer data;
    // A column whose every row is empty stores nothing; a file can claim
    // any number of such rows in a few bytes.
    bool empty = col.pos < 0 && MappedStringAllEmpty(col.seq);
    if (empty) rows = 0;
    if (rows > 0 && col.pos < 0 && col.seq->count >= rows &&
        (EmitStoredText(w, col.seq, isString, rows) || EmitMemoryText(w, col.seq, isString, rows)))
        return;
    // Allocated when the first stored row needs it.
    std::unique_ptr<int32_t[], void (*)(void*)> sizes(nullptr, std::free);
    for (int r = 0; r < rows; ++r) {
        const uint8_t* p;
        size_t n;
        Tcl_Obj* hold = nullptr;
        if (!FetchText(w, col, r, isString, &p, &n, &hold)) return;
        if (n > 0) {
            data.Append(p, n);
            if (isString) data.Append(uint8_t(0));  // stored with its NUL
            if (!sizes) {
                sizes.reset(static_cast<int32_t*>(std::calloc(size_t(rows), sizeof(int32_t))));
                if (!sizes) throw std::bad_alloc();
            }
            sizes[size_t(r)] = int32_t(n + (isString ? 1 : 0));
        }
        if (hold) Objects.release(hold);
        if (data.Length() >= size_t(MaxFileLength)) {
            w.failed = true;
            return;
        }
    }
    bool stored = data.Length() > 0;
    int64_t start = AppendChunks(w, data);
    PutRef(w, start);
    if (stored) EmitIntegers(w, sizes.get(), rows);
    PutVarint(w, 0);  // no memo entries
}

// ---- views -------------------------------------------------------------------------

bool FitsDeclared(Writer& w, View* declared, View* sub) {
    // Readers decode a subview by the structure its column declares; one of
    // another layout would be read as different columns.  A subview without
    // rows stores no references, so any structure reads back.
    if (ViewSize(declared) == 0 || ViewSize(sub) == 0 || MetasCompatible(declared, ViewMeta(sub))) return true;
    Fail(w, "invalid view");
    return false;
}

static void EmitSubviewBlock(Writer& w, View* view, int c, int rows) {
    View* subMeta = MetaSubview(ViewMeta(view), c);
    bool own = ViewSize(subMeta) == 0;  // rows carry their own description
    ChunkBuffer block;
    ChunkBuffer* saved = w.toc;
    w.toc = &block;
    for (int r = 0; r < rows && !w.failed; ++r) {
        View* sub = FetchView(w, ViewCol(view, c), r);
        if (!sub || !FitsDeclared(w, subMeta, sub)) {
            w.failed = true;
            break;
        }
        EmitView(w, sub, own);
    }
    w.toc = saved;
    int64_t start = AppendChunks(w, block);
    PutRef(w, start);
}

bool EmitFlatColumn(Writer& w, Column col, ItemType t, int rows) {
    switch (t) {
    case ItemType::Int: case ItemType::Wide: case ItemType::Float: case ItemType::Double:
        EmitFixedColumn(w, col, t, rows);
        return true;
    case ItemType::String: case ItemType::Bytes:
        EmitStringColumn(w, col, t == ItemType::String, rows);
        return true;
    default:
        return false;
    }
}

void EmitColumns(Writer& w, View* view) {
    if (!ViewCol(view, 0).seq) {
        PutVarint(w, 0);
        return;
    }
    int rows = ViewSize(view);
    PutVarint(w, uint32_t(rows));
    int width = ViewWidth(view);
    if (rows <= 0 || width == 0) return;
    for (int c = 0; c < width && !w.failed; ++c) {
        ItemType t = ViewType(view, c);
        if (t == ItemType::View) {
            EmitSubviewBlock(w, view, c, rows);
        } else if (t == ItemType::Error) {
            // A reader cannot locate anything after a column of an unknown
            // type, so nothing more is written for this view.
            return;
        } else {
            EmitFlatColumn(w, ViewCol(view, c), t, rows);  // O, C and Nil have no stored form
        }
    }
}

// A name holding a delimiter of the description text would be read back
// as other columns, so such a structure cannot be stored.
static bool NamesStorable(Writer& w, View* meta) {
    for (int i = 0; i < ViewSize(meta); ++i) {
        const char* name = MetaName(meta, i);
        if (name && std::strpbrk(name, ":,[]")) {
            std::string msg = std::string("cannot store column name \"") + name + "\"";
            Fail(w, msg.c_str());
            return false;
        }
        View* sub = MetaTypeLetter(meta, i) == 'V' ? MetaSubview(meta, i) : nullptr;
        if (sub && !NamesStorable(w, sub)) return false;
    }
    return true;
}

void EmitView(Writer& w, View* view, bool withDescription) {
    PutVarint(w, 0);  // reserved
    if (withDescription) {
        if (!NamesStorable(w, ViewMeta(view))) {
            w.failed = true;
            return;
        }
        std::string desc;
        FormatDescription(ViewMeta(view), desc);
        PutVarint(w, uint32_t(desc.size()));
        w.toc->Append(desc.data(), desc.size());
    }
    EmitColumns(w, view);
}

// ---- Serialize -----------------------------------------------------------------------

static void EmitTopLevelToc(Writer& w, View* view) { EmitView(w, view, true); }

static int64_t SerializeOrThrow(View* view, TocEmitter emitToc, void* target, StartAction start,
                                WriteAction write, bool modification, std::string* message,
                                const EarlyDelivery* early) {
    Writer w;
    w.modification = modification;
    if (early) {
        w.early = early;
        w.target = target;
        w.write = write;
    }
    uint8_t* header = AppendCopy(w, HeaderTemplate, HeaderSize);
    ChunkBuffer toc;
    w.toc = &toc;
    emitToc(w, view);
    PadTo16(w);
    int64_t tocPos = AppendChunks(w, toc);
    PadTo16(w);
    if (w.failed || LimitReached(w)) {
        if (message) *message = w.message;
        return -1;
    }

    int64_t total = w.position + TailSize;
    uint8_t tail[TailSize];
    WriteTail(tail, uint32_t(w.position), uint32_t(tocPos), modification);
    AppendCopy(w, tail, TailSize);
    WriteBigEndian32(header + 4, uint32_t(total));

    if (early) {
        DeliverPieces(w, true);
        target = w.deliveryFailed ? nullptr : early->header(w.target, w.pieces[0].data, w.pieces[0].len);
    } else {
        if (start) target = start(target, total);
        for (Piece& p : w.pieces) {
            if (target) target = write(target, p.data, p.len);
            std::free(p.owned);
            p.owned = nullptr;
        }
    }
    for (Sequence* mapped : w.borrowed) {
        if (!MappedReadsSound(mapped)) {
            if (message) *message = ErrorMessage(ErrFileCut);
            return -1;
        }
    }
    return target ? total : -2;
}

int64_t SerializeWith(View* view, TocEmitter emitToc, void* target, StartAction start, WriteAction write,
                      bool modification, std::string* message, const EarlyDelivery* early) {
    if (message) message->clear();
    if (!emitToc) emitToc = EmitTopLevelToc;
    // Allocation failure is an error result: nothing may throw into Tcl.
    try {
        return SerializeOrThrow(view, emitToc, target, start, write, modification, message, early);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (message) *message = "not enough memory to serialize the view";
    return -1;
}


// ---- saving to a file ------------------------------------------------------------------

namespace {

// Blocks are written at their offsets; the pieces written while the view is
// still serialized go through a thread of their own, so that the kernel
// copies them while the next ones are built.  The thread touches only the
// blocks and the file.
struct FileTarget {
    int fd;
    int error = 0;          // errno of the failed write, 0 while all went well
    off_t offset;           // where the next block goes
    off_t unflushed = 0;    // start of the bytes whose writeback was not started
    struct Block {
        const uint8_t* data;
        size_t len;
        off_t at;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Block> blocks;  // waiting for the thread
    bool busy = false;          // the thread is writing one
    bool stop = false;
    bool inlineOnly = false;    // no thread could be started
    std::thread thread;

    FileTarget(int fd, off_t offset) : fd(fd), offset(offset) {}
    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;
    ~FileTarget() {
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }
};

// Writeback is started every few MB while the file is written, so that the
// disk works while the rest is serialized and the final fsync has little
// left to wait for.
constexpr off_t WritebackStep = off_t(8) << 20;
// Bytes serialized before they are written: large writes, few calls.
constexpr size_t DeliveryStep = size_t(4) << 20;

// errno of a failed write, or 0.
int WriteAt(int fd, const uint8_t* block, size_t len, off_t at) {
    while (len > 0) {
        ssize_t n = ::pwrite(fd, block, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        block += n;
        len -= size_t(n);
        at += n;
    }
    return 0;
}

// After the bytes before `end` were written.
void StartWriteback(FileTarget* t, off_t end) {
    if (end - t->unflushed < WritebackStep) return;
    // Only a hint: where it is not supported the fsync does it all.
    sync_file_range(t->fd, t->unflushed, end - t->unflushed, SYNC_FILE_RANGE_WRITE);
    t->unflushed = end;
}

// A large block goes in steps, so that the disk starts on its first MB
// while the rest is copied.
int WriteInSteps(FileTarget* t, const uint8_t* block, size_t len, off_t at) {
    while (len > 0) {
        size_t step = std::min(len, size_t(WritebackStep));
        if (int e = WriteAt(t->fd, block, step, at)) return e;
        at += off_t(step);
        block += step;
        len -= step;
        StartWriteback(t, at);
    }
    return 0;
}

void WriterThread(FileTarget* t) {
    std::unique_lock<std::mutex> hold(t->mutex);
    for (;;) {
        t->changed.wait(hold, [t] { return t->stop || !t->blocks.empty(); });
        if (t->blocks.empty()) return;
        std::vector<FileTarget::Block> now;
        now.swap(t->blocks);
        t->busy = true;
        bool failed = t->error != 0;
        hold.unlock();
        int e = 0;
        for (const FileTarget::Block& b : now)
            if (!failed && !e) e = WriteInSteps(t, b.data, b.len, b.at);
        hold.lock();
        if (e && !t->error) t->error = e;
        t->busy = false;
        t->changed.notify_all();
    }
}

void* WriteToFile(void* target, const uint8_t* block, size_t len);

void* QueueToFile(void* target, const uint8_t* block, size_t len) {
    auto* t = static_cast<FileTarget*>(target);
    if (t->inlineOnly) return WriteToFile(t, block, len);
    if (!t->thread.joinable()) {
        try {
            t->thread = std::thread(WriterThread, t);
        } catch (const std::system_error&) {
            t->inlineOnly = true;  // no thread to be had: written here
            return WriteToFile(t, block, len);
        }
    }
    {
        std::lock_guard<std::mutex> hold(t->mutex);
        if (t->error) return nullptr;
        t->blocks.push_back({block, len, t->offset});
    }
    t->offset += off_t(len);
    t->changed.notify_all();
    return t;
}

void* FinishFile(void* target) {
    auto* t = static_cast<FileTarget*>(target);
    std::unique_lock<std::mutex> hold(t->mutex);
    t->changed.wait(hold, [t] { return t->blocks.empty() && !t->busy; });
    return t->error ? nullptr : t;
}

void* WriteToFile(void* target, const uint8_t* block, size_t len) {
    auto* t = static_cast<FileTarget*>(target);
    if (!t->error) t->error = WriteInSteps(t, block, len, t->offset);
    t->offset += off_t(len);
    return t->error ? nullptr : t;
}

void* WriteHeaderToFile(void* target, const uint8_t* block, size_t len) {
    auto* t = static_cast<FileTarget*>(target);
    if (!t->error) t->error = WriteAt(t->fd, block, len, 0);
    return t->error ? nullptr : t;
}

// A name beside the target that no other process can predict, so that
// nobody can plant a link or a file there first.
bool OpenSibling(const std::string& target, std::string& name, int* fd, mode_t mode) {
    for (int attempt = 0; attempt < 32; ++attempt) {
        uint64_t bits = 0;
        if (getentropy(&bits, sizeof bits) != 0) return false;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx~", static_cast<unsigned long long>(bits));
        // A name near the length limit leaves no room for the suffix.
        size_t slash = target.find_last_of('/') + 1;
        name = target.size() - slash > 200 ? target.substr(0, slash) + suffix : target + suffix;
        *fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (*fd >= 0 || errno != EEXIST) return *fd >= 0;
    }
    return false;
}

// Ignores SIGXFSZ while it lives: a write past the file-size limit then
// fails with EFBIG instead of ending the process.
// Saves of several threads share one ignoring: the first saves the action,
// the last puts it back (each restoring its own would leave SIG_IGN behind
// whenever two saves overlap).
std::mutex fileSizeMutex;
int fileSizeIgnorers = 0;
struct sigaction fileSizeSaved;

struct IgnoreFileSizeSignal {
    IgnoreFileSizeSignal() {
        std::lock_guard<std::mutex> hold(fileSizeMutex);
        if (fileSizeIgnorers++ > 0) return;
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &fileSizeSaved);
    }
    ~IgnoreFileSizeSignal() {
        std::lock_guard<std::mutex> hold(fileSizeMutex);
        if (--fileSizeIgnorers == 0) sigaction(SIGXFSZ, &fileSizeSaved, nullptr);
    }
    IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
    IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;
};

// A signal that ends the process while a save writes removes the new file
// first, so that the target stays as it was and nothing is left beside it.
// Only signals whose action is the default are taken: one the program
// handles or ignores stays the program's.  The handlers are in place while
// any save of any thread runs.
constexpr int EndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int EndingSignalCount = sizeof EndingSignals / sizeof EndingSignals[0];
constexpr int TempSlotCount = 64;

// Read by the handler: a state (0 free, 1 being filled, 2 held) and a path.
struct TempSlot {
    std::atomic<int> state{0};
    char path[PATH_MAX];
};
TempSlot tempSlots[TempSlotCount];
std::mutex endingMutex;
int savesRunning = 0;
bool endingTaken[EndingSignalCount];

void RemoveTempsAndEnd(int sig) {
    for (TempSlot& t : tempSlots)
        if (t.state.load() == 2) unlink(t.path);
    signal(sig, SIG_DFL);
    raise(sig);
}

bool ActionIs(int sig, void (*handler)(int)) {
    struct sigaction now;
    sigaction(sig, nullptr, &now);
    return !(now.sa_flags & SA_SIGINFO) && now.sa_handler == handler;
}

void SetAction(int sig, void (*handler)(int)) {
    struct sigaction act = {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
}

struct RemoveOnSignal {
    TempSlot* slot = nullptr;
    sigset_t ending, unblocked;
    // Installs the handlers and blocks the signals until Hold.
    RemoveOnSignal() {
        sigemptyset(&ending);
        for (int sig : EndingSignals) sigaddset(&ending, sig);
        pthread_sigmask(SIG_BLOCK, &ending, &unblocked);
        std::lock_guard<std::mutex> lock(endingMutex);
        for (int i = 0; savesRunning == 0 && i < EndingSignalCount; ++i) {
            endingTaken[i] = ActionIs(EndingSignals[i], SIG_DFL);
            if (endingTaken[i]) SetAction(EndingSignals[i], RemoveTempsAndEnd);
        }
        ++savesRunning;
    }
    // PATH (when the file was created) is removed by a signal from now on;
    // a signal that came since the constructor is handled here.
    void Hold(const std::string* path) {
        for (TempSlot& t : tempSlots) {
            int expected = 0;
            if (!path || path->size() >= PATH_MAX) break;
            if (!t.state.compare_exchange_strong(expected, 1)) continue;
            std::memcpy(t.path, path->c_str(), path->size() + 1);
            t.state.store(2);
            slot = &t;
            break;
        }
        pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
    }
    ~RemoveOnSignal() {
        if (slot) slot->state.store(0);
        std::lock_guard<std::mutex> lock(endingMutex);
        if (--savesRunning > 0) return;
        // An action the program set meanwhile is left as it is.
        for (int i = 0; i < EndingSignalCount; ++i)
            if (endingTaken[i] && ActionIs(EndingSignals[i], RemoveTempsAndEnd)) SetAction(EndingSignals[i], SIG_DFL);
    }
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
};

}  // namespace

// The new file is written beside the target and renamed over it only when
// all of it reached the disk: a failure (a full disk, the file-size limit,
// the process being killed) leaves the target as it was, and views mapped
// from the old file go on reading the old bytes, which the rename keeps
// alive.
SaveOutcome SaveToFile(View* view, const char* nativeTarget) {
    SaveOutcome result;
    std::string target = nativeTarget;
    struct stat st;
    bool exists = lstat(target.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        // Replacing the link would cut it: the file it names is replaced.
        char* resolved = realpath(target.c_str(), nullptr);
        if (!resolved) {
            result.throughChannel = true;
            return result;
        }
        target = resolved;
        std::free(resolved);
        exists = stat(target.c_str(), &st) == 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        result.throughChannel = true;
        return result;
    }
    // Renaming over a file needs only the directory's permission; a file
    // the caller may not write is refused as writing it in place would be.
    if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        result.what = "couldn't open";
        result.code = errno;
        return result;
    }

    std::string temp;
    int fd;
    // A new file gets 0666 before the umask, as any new file; one that
    // replaces another is its owner's alone until it has the other's owner
    // and permissions.
    RemoveOnSignal cleanup;
    bool opened = OpenSibling(target, temp, &fd, exists ? 0600 : 0666);
    int openError = errno;
    cleanup.Hold(opened ? &temp : nullptr);
    if (!opened) {
        result.what = "couldn't open";
        result.code = openError;
        return result;
    }
    if (exists) {
        // A replaced file keeps its permissions and, where allowed, owner.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* not allowed: ours */ }
        fchmod(fd, st.st_mode & 07777);
    }
    // The pieces after the header are written while the rest is serialized;
    // the header, which holds the total, comes last.
    FileTarget out(fd, HeaderSize);
    EarlyDelivery early{QueueToFile, FinishFile, WriteHeaderToFile, DeliveryStep};
    int64_t total;
    {
        IgnoreFileSizeSignal guard;
        total = SerializeWith(view, EmitTopLevelToc, &out, nullptr, WriteToFile, false, &result.message, &early);
    }
    int code = out.error;
    if (total >= 0 && fsync(fd) != 0) code = errno;
    if (close(fd) != 0 && total >= 0 && !code) code = errno;
    if (total >= 0 && !code && rename(temp.c_str(), target.c_str()) != 0) code = errno;
    if (total < 0 || code) {
        unlink(temp.c_str());
        if (total != -1) {  // else the serializer's own message
            result.what = "error writing";
            result.code = code ? code : EIO;
        }
        return result;
    }
    // The rename itself lasts once the directory is on disk.
    std::string dir = target.substr(0, target.find_last_of('/') + 1);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    result.total = total;
    return result;
}

}  // namespace tavrel
