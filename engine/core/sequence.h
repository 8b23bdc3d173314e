// The object shapes of the view engine: Item, Sequence, Dispatch, Column,
// View, the release pool and the per-thread engine state.
//
// Every engine object is a Sequence: a fixed header plus a zero-filled extra
// area in one calloc'd block.  A kind is a constant Dispatch (name, getter,
// packed cleanup flags, optional cleaner).  Items are produced on demand by
// calling the Sequence's own `getter` pointer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

// Values of the embedding interpreter: the engine below binding holds
// them as opaque pointers (Object cells, "X" argument words) and reaches
// them only through the hooks of core/objects.h.
struct Tcl_Obj;

#include "engine/core/check.h"

namespace tavrel {

enum class ItemType : uint8_t {
    Nil = 0,
    Int = 1,
    Wide = 2,
    Float = 3,
    Double = 4,
    String = 5,
    Bytes = 6,
    Object = 7,
    Column = 8,
    View = 9,
    Error = 10,
};

// Engine error codes carried by Error items (messages in ErrorMessage).
enum ErrorCode : int32_t {
    ErrColumnRange = 0,
    ErrRowRange = 1,
    ErrZeroWidth = 2,
    ErrNotMultiple = 3,
    ErrRenameOdd = 4,
    ErrNeedRow = 5,
    ErrArgCount = 6,
    ErrFileCut = 7,      // a mapped file shrank or changed under its reader
    ErrFileCorrupt = 8,  // a stored subview does not decode
    ErrOverflow = 9,     // an integer result does not fit its type
};

struct Sequence;
using View = Sequence;  // a Sequence of kind "view"

// A reference to one column: a Sequence and, for the kinds that serve several
// columns from one Sequence (derived and mutable views), which of them.
struct Column {
    Sequence* seq;  // the column's Sequence (not owned by the Column itself)
    int32_t pos;    // source column for shared Sequences, -1 otherwise
};

struct ByteRef {
    const uint8_t* ptr;  // first byte, valid while the item's source lives
    int32_t len;         // length in bytes
};

struct ArgList {                // the remaining words of an "X" argument
    Tcl_Obj* const* objv;       // borrowed from the command's words
    int32_t objc;               // how many
};

// One cell value: two words, interpreted through a separate ItemType.
// Getters receive the Column being read in `col` and overwrite the union
// with the value.  Pointers in it are borrowed from the Sequence read.
union Item {
    int32_t i;        // Int
    int64_t w;        // Wide
    float f;          // Float
    double d;         // Double
    const char* s;    // String, NUL-terminated
    ByteRef b;        // Bytes
    Tcl_Obj* o;       // Object
    Column col;       // Column, and the column a getter is asked to read
    View* v;          // View
    int32_t e;        // Error: an ErrorCode
    ArgList x;        // argument words of an "X" argument
};
static_assert(sizeof(Item) == 16, "Item is two words");

using Getter = ItemType (*)(int row, Item* item);
using Cleaner = void (*)(Sequence* seq);

// Cleanup flags: three bits per data slot, slot 0 lowest.
constexpr uint16_t CleanRelease = 1;  // slot holds a Sequence to release
constexpr uint16_t CleanFree = 2;     // slot holds a heap block to free
constexpr uint16_t SlotFlags(int slot, uint16_t flags) { return uint16_t(flags << (3 * slot)); }
// Kind property (above the slot flags): slot 0 holds the bytes the fixed-width
// getters read (FixedData), whatever the other slots hold.
constexpr uint16_t KindFixedBytes = 1u << 12;

// A kind: constant, one per kind of Sequence.
struct Dispatch {
    const char* name;   // kind name, shown by debugging tools
    Getter getter;      // the getter new Sequences of this kind start with
    uint16_t cleanups;  // SlotFlags per data slot plus Kind* properties
    Cleaner cleaner;    // runs before the slot cleanups, or null
};

// A data slot: pointer-sized, holding a pointer, a Sequence or an integer.
// Code reads the slots only through its kind's layout (Rep below).
union Slot {
    void* p;
    Sequence* seq;
    intptr_t i;
    const char* c;
};

// The fixed header of every engine object; its size is part of the mapped
// reading paths' speed, so it stays 56 bytes.
struct Sequence {
    int32_t count;             // number of items (rows, or columns of a view)
    int32_t refs;              // references; the Sequence is freed at zero
    const Dispatch* dispatch;  // its kind
    Getter getter;             // item reader; usually dispatch->getter, may be
                               // swapped for a faster one after a check
    Slot data[4];              // kind-specific, read through Rep<Layout>
    // the extra area follows directly

    uint8_t* extra() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(Sequence) == 56, "Sequence header size");

// ---- typed slot layouts ------------------------------------------------
//
// Each kind names the meaning of its four data slots in a plain struct of at
// most four pointer-sized fields with a static `Holds(const Dispatch*)` that
// says which kinds use it.  Rep<Layout>(seq) is the one way to reach them; in
// checked builds it stops when seq is of another kind, so no slot is ever
// read with another kind's meaning.  The layouts alias the slots, hence the
// attribute that tells the compiler so.
#define ZB_SLOTS [[gnu::may_alias]]

template <typename T>
inline T* Rep(Sequence* seq) {
    static_assert(sizeof(T) <= sizeof(Sequence::data) && alignof(T) <= alignof(Slot),
                  "a layout fits the four data slots");
    static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>,
                  "a layout is plain data");
    ZB_CHECK(seq && T::Holds(seq->dispatch));
    return reinterpret_cast<T*>(seq->data);
}

// Slot 0 of the kinds marked KindFixedBytes: what the fixed-width getters
// read.  A bare header without a kind (a getter pointed at encoded bytes
// directly) has only this slot.
struct ZB_SLOTS FixedData {
    const uint8_t* bytes;
    static bool Holds(const Dispatch* d) { return !d || (d->cleanups & KindFixedBytes); }
};

// ---- allocation and references -------------------------------------------

Sequence* AllocSequence(int count, const Dispatch* kind, size_t extra);
Sequence* NewSequence(int count, const Dispatch* kind, size_t extra);
// Cuts a sequence just made by NewSequence on this thread, still held by
// its pool alone, to count items and extra bytes, keeping the first ones;
// the sequence may move.  Lets a vector sized for the most it can hold
// give back what it did not use.
Sequence* ShrinkSequence(Sequence* seq, int count, size_t extra);
// Asks the system to back the whole large pages inside [p, p + bytes) as
// such once touched: one fault per 2 MB instead of per 4 KB, for buffers
// written once straight through.  Only a hint; a no-op where unknown.
void PreferLargePages(void* p, size_t bytes);
Sequence* AdjustRefs(Sequence* seq, int delta);
inline Sequence* Retain(Sequence* s) { return AdjustRefs(s, 1); }
inline void Release(Sequence* s) { AdjustRefs(s, -1); }
// Adds a reference owned by the current pool: keeps s alive until the
// running command ends.  Null in, null out.
Sequence* PoolKeep(Sequence* s);

// Holds one reference to a Sequence, or none; move-only.  A function that
// keeps a Sequence beyond the running command's pool, or hands one on with
// its reference, holds it in a SeqRef.
class SeqRef {
public:
    SeqRef() = default;
    // Takes a reference of its own to s; null holds none.
    explicit SeqRef(Sequence* s) : seq_(Retain(s)) {}
    SeqRef(SeqRef&& other) noexcept : seq_(other.seq_) { other.seq_ = nullptr; }
    SeqRef& operator=(SeqRef&& other) noexcept {
        if (this != &other) {
            Release(seq_);
            seq_ = other.seq_;
            other.seq_ = nullptr;
        }
        return *this;
    }
    SeqRef(const SeqRef&) = delete;
    SeqRef& operator=(const SeqRef&) = delete;
    ~SeqRef() { Release(seq_); }

    Sequence* get() const { return seq_; }
    explicit operator bool() const { return seq_ != nullptr; }
    // Hands the reference on: the caller now owns it (stores it in a slot
    // that its kind releases, or releases it itself).
    [[nodiscard]] Sequence* Hand() {
        Sequence* s = seq_;
        seq_ = nullptr;
        return s;
    }

private:
    Sequence* seq_ = nullptr;
};

// Fetch one item with a bounds check; out-of-range rows give Error code 1.
ItemType GetItem(int row, Column col, Item* item);
ItemType GetViewItem(View* v, int row, int colIndex, Item* item);

// ---- release pools ------------------------------------------------------

struct ReleasePool {
    std::vector<Sequence*> entries;
};

struct CommandContext;

// Per-thread engine state (zeroed when the thread starts).
struct EngineThreadState {
    CommandContext* context;
    uint32_t debugFlags;
    ReleasePool* pool;
    View* emptyMeta;
};

EngineThreadState* ThreadState();

ReleasePool* PoolEnter();
void PoolLeave(ReleasePool* previous);

// RAII pool scope for every engine entry point.
struct PoolScope {
    ReleasePool* saved;
    PoolScope() : saved(PoolEnter()) {}
    ~PoolScope() { PoolLeave(saved); }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;
};

// ---- views -----------------------------------------------------------

extern const Dispatch ViewKind;
extern const Dispatch PtrSequenceKind;  // "sequence"
extern const Dispatch IotaKind;
extern const Dispatch StringKind;       // "string", String items
extern const Dispatch BytesKind;        // "string", Bytes items

inline Column* ViewColumns(View* v) { return reinterpret_cast<Column*>(v->extra()); }
inline Column& ViewCol(View* v, int i) { return ViewColumns(v)[i]; }
// "view": the Columns (count + 1, the last a spare for zero-width views that
// keeps the row count) then the types fill the extra area.
struct ZB_SLOTS ViewRep {
    uint8_t* types;  // count + 1 ItemType bytes, in the extra area
    View* meta;      // the meta view describing the columns (held)
    static bool Holds(const Dispatch* d) { return d == &ViewKind; }
};

inline uint8_t* ViewTypes(View* v) { return Rep<ViewRep>(v)->types; }
inline ItemType ViewType(View* v, int i) { return ItemType(ViewTypes(v)[i]); }
inline View* ViewMeta(View* v) { return Rep<ViewRep>(v)->meta; }
inline int ViewWidth(View* v) { return v->count; }
inline int ViewSize(View* v) {
    Sequence* s = ViewColumns(v)[0].seq;
    return s ? s->count : 0;
}
// Row count of a view, never negative (a count view may carry one).
inline int Rows(View* v) {
    int n = ViewSize(v);
    return n > 0 ? n : 0;
}

View* NewView(View* meta);
void SetViewColumns(View* v, int first, int n, Sequence* seq, int pos);
inline void SetViewColumn(View* v, int i, Column c) { SetViewColumns(v, i, 1, c.seq, c.pos); }

// ---- core vectors ----------------------------------------------------

Sequence* NewPtrSequence(ItemType type, Sequence* const* items, int n);
// "sequence": count retained Sequences in the extra area.
struct ZB_SLOTS PtrSeqRep {
    Sequence** items;  // the extra area
    intptr_t type;     // ItemType of the items: Column or View
    static bool Holds(const Dispatch* d) { return d == &PtrSequenceKind; }
};
inline Sequence** PtrItems(Sequence* s) { return Rep<PtrSeqRep>(s)->items; }

Sequence* NewIntVector(int n, int32_t** ints = nullptr);
// An int vector from NewIntVector cut to its first n values (n at most its
// count), as ShrinkSequence.
Sequence* ShrinkIntVector(Sequence* s, int n);
// In-memory fixed-width vectors ("get_i32" ...): the values in the extra area.
struct ZB_SLOTS FixedVector {
    uint8_t* bytes;  // the extra area (FixedData::bytes)
    intptr_t size;   // its size in bytes
    intptr_t poly;   // an int vector of hash slots: the probe polynomial
                     // of its size, kept beside it (0 otherwise)
    static bool Holds(const Dispatch* d);
};
inline int32_t* IntVectorData(Sequence* s) { return reinterpret_cast<int32_t*>(Rep<FixedVector>(s)->bytes); }
bool IsIntVector(Sequence* s);

Column NewIota(int n);
View* NewCountView(int n);
View* EmptyMetaView();
// At thread end: the pair is freed now if nothing else holds it, else by
// the release that leaves it unused.
void EndThreadMeta();
void ReapEndedMeta();
extern std::atomic<int> endedMetaPairs;  // threads whose pair awaits that release

// In-memory fixed-width vectors of other types ("get_i64", "get_f32",
// "get_f64"), storage in the extra area like NewIntVector.
Sequence* NewWideVector(int n, int64_t** out = nullptr);
Sequence* NewFloatVector(int n, float** out = nullptr);
Sequence* NewDoubleVector(int n, double** out = nullptr);

// Bit vectors: kind "get_i1" over a growable heap byte block; item i is the
// Int 0 or 1.  TestBit also reads the other fixed-width one-bit columns.
Sequence* NewBitVector(int n);
// Sets bit i, creating the vector (when null) or growing it as needed: 0
// when the bit was already set, otherwise the capacity in bits.
int SetBit(Sequence*& vec, int i);
inline bool TestBit(Sequence* vec, int i) {
    if (!vec || i < 0 || i >= vec->count) return false;
    return (Rep<FixedData>(vec)->bytes[i >> 3] >> (i & 7)) & 1;
}

// String collector: build a string or byte-string Sequence item by item.
Sequence* NewStringCollector(bool strings);
void StringCollectorAdd(const void* ptr, int len, Sequence* collector);
Sequence* StringCollectorFinish(Sequence* collector);
// "string" (String or Bytes items).  While collected, `collector` is set and
// `table` points at the collector; finished, `table` is one heap block of
// count + 1 pointers (item i runs from table[i] to table[i + 1]) followed by
// the item bytes.
struct ZB_SLOTS StringRep {
    void* table;       // the finished table (freed with it) or the collector
    intptr_t unused;
    Sequence* index;   // a hash index over the items, built on demand (held)
    intptr_t collecting;
    static bool Holds(const Dispatch* d) { return d == &StringKind || d == &BytesKind; }
};
inline const char* const* StringTable(Sequence* s) {
    return static_cast<const char* const*>(Rep<StringRep>(s)->table);
}
inline bool IsStringKind(Sequence* s) { return s && s->getter == StringKind.getter; }

// ---- letters and errors ----------------------------------------------

ItemType TypeFromLetter(int ch);
char LetterFromType(ItemType t);
const char* ErrorMessage(int code);

inline ItemType ItemError(Item* item, int code) {
    item->e = code;
    return ItemType::Error;
}

}  // namespace tavrel
