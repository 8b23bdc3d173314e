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
#include <vector>

// Values of the embedding interpreter: the engine below binding holds
// them as opaque pointers (Object cells, "X" argument words) and reaches
// them only through the hooks of core/objects.h.
struct Tcl_Obj;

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

struct Column {
    Sequence* seq;
    int32_t pos;
};

struct ByteRef {
    const uint8_t* ptr;
    int32_t len;
};

struct ArgList {  // the remaining words of an "X" argument
    Tcl_Obj* const* objv;
    int32_t objc;
};

// One cell value: two words, interpreted through a separate ItemType.
union Item {
    int32_t i;
    int64_t w;
    float f;
    double d;
    const char* s;
    ByteRef b;
    Tcl_Obj* o;
    Column col;
    View* v;
    int32_t e;
    ArgList x;
};
static_assert(sizeof(Item) == 16, "Item is two words");

using Getter = ItemType (*)(int row, Item* item);
using Cleaner = void (*)(Sequence* seq);

// Cleanup flags: three bits per data slot, slot 0 lowest.
constexpr uint16_t CleanRelease = 1;  // slot holds a Sequence to release
constexpr uint16_t CleanFree = 2;     // slot holds a heap block to free
constexpr uint16_t SlotFlags(int slot, uint16_t flags) { return uint16_t(flags << (3 * slot)); }

struct Dispatch {
    const char* name;
    Getter getter;
    uint16_t cleanups;
    Cleaner cleaner;
};

// A data slot: pointer-sized, holding a pointer, a Sequence or an integer.
union Slot {
    void* p;
    Sequence* seq;
    intptr_t i;
    const char* c;
};

struct Sequence {
    int32_t count;
    int32_t refs;
    const Dispatch* dispatch;
    Getter getter;
    Slot data[4];
    // the extra area follows directly

    uint8_t* extra() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// ---- allocation and references -------------------------------------------

Sequence* AllocSequence(int count, const Dispatch* kind, size_t extra);
Sequence* NewSequence(int count, const Dispatch* kind, size_t extra);
Sequence* AdjustRefs(Sequence* seq, int delta);
inline Sequence* Retain(Sequence* s) { return AdjustRefs(s, 1); }
inline void Release(Sequence* s) { AdjustRefs(s, -1); }
// Adds a reference owned by the current pool: keeps s alive until the
// running command ends.  Null in, null out.
Sequence* PoolKeep(Sequence* s);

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
inline uint8_t* ViewTypes(View* v) { return static_cast<uint8_t*>(v->data[0].p); }
inline ItemType ViewType(View* v, int i) { return ItemType(ViewTypes(v)[i]); }
inline View* ViewMeta(View* v) { return v->data[1].seq; }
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
inline Sequence** PtrItems(Sequence* s) { return static_cast<Sequence**>(s->data[0].p); }

Sequence* NewIntVector(int n, int32_t** ints = nullptr);
inline int32_t* IntVectorData(Sequence* s) { return static_cast<int32_t*>(s->data[0].p); }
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

// Bit vectors: kind "get_i1" over a heap byte block (data[0]) whose size in
// bytes is kept in data[1]; item i is the Int 0 or 1.
Sequence* NewBitVector(int n);
// Sets bit i, creating the vector (when null) or growing it as needed: 0
// when the bit was already set, otherwise the capacity in bits.
int SetBit(Sequence*& vec, int i);
inline bool TestBit(Sequence* vec, int i) {
    if (!vec || i < 0 || i >= vec->count) return false;
    return (static_cast<const uint8_t*>(vec->data[0].p)[i >> 3] >> (i & 7)) & 1;
}

// String collector: build a string or byte-string Sequence item by item.
Sequence* NewStringCollector(bool strings);
void StringCollectorAdd(const void* ptr, int len, Sequence* collector);
Sequence* StringCollectorFinish(Sequence* collector);
inline const char* const* StringTable(Sequence* s) {
    return static_cast<const char* const*>(s->data[0].p);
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
