// Core vector kinds: pointer sequences, iota, int/wide/float/double
// vectors, strings and byte strings (with the string collector), count
// views, and the per-thread MetaMeta/EmptyMeta pair.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/sequence.h"
#include "engine/core/getters.h"

namespace tavrel {

// ---- "sequence": n retained Sequence pointers in the extra area ----

static ItemType PtrSequenceGetter(int row, Item* item) {
    Sequence* s = item->col.seq;
    Sequence* elem = PtrItems(s)[row];
    switch (Rep<PtrSeqRep>(s)->type) {
    case intptr_t(ItemType::Column):
        item->col = Column{elem, -1};
        return ItemType::Column;
    case intptr_t(ItemType::View):
        item->v = elem;
        return ItemType::View;
    default:
        return ItemType::Nil;
    }
}

static void PtrSequenceCleaner(Sequence* s) {
    Sequence** items = PtrItems(s);
    for (int i = 0; i < s->count; ++i) AdjustRefs(items[i], -1);
}

const Dispatch PtrSequenceKind = {"sequence", PtrSequenceGetter, 0, PtrSequenceCleaner};

Sequence* NewPtrSequence(ItemType type, Sequence* const* items, int n) {
    if (n < 0) n = 0;
    Sequence* s = NewSequence(n, &PtrSequenceKind, size_t(n) * sizeof(Sequence*));
    Rep<PtrSeqRep>(s)->type = intptr_t(type);
    if (items) {
        Sequence** slots = PtrItems(s);
        for (int i = 0; i < n; ++i) slots[i] = Retain(items[i]);
    }
    return s;
}

// ---- iota and fixed-width vectors --------------------------------------

static ItemType IotaGetter(int row, Item* item) {
    item->i = row;
    return ItemType::Int;
}

const Dispatch IotaKind = {"iota", IotaGetter, 0, nullptr};

Column NewIota(int n) { return Column{NewSequence(n, &IotaKind, 0), -1}; }

template <typename T>
static Sequence* NewFixedVector(FixedGetterId kind, int n, T** out) {
    if (n < 0) n = 0;
    Sequence* s = NewSequence(n, &FixedKinds[kind], size_t(n) * sizeof(T));
    if (out) *out = reinterpret_cast<T*>(Rep<FixedVector>(s)->bytes);
    return s;
}

Sequence* NewIntVector(int n, int32_t** out) { return NewFixedVector(Get_i32, n, out); }
Sequence* ShrinkIntVector(Sequence* s, int n) { return ShrinkSequence(s, n, size_t(n) * sizeof(int32_t)); }
Sequence* NewWideVector(int n, int64_t** out) { return NewFixedVector(Get_i64, n, out); }
Sequence* NewFloatVector(int n, float** out) { return NewFixedVector(Get_f32, n, out); }
Sequence* NewDoubleVector(int n, double** out) { return NewFixedVector(Get_f64, n, out); }

bool FixedVector::Holds(const Dispatch* d) { return d >= FixedKinds && d < FixedKinds + FixedGetterCount; }

bool IsIntVector(Sequence* s) { return s && s->dispatch == &FixedKinds[Get_i32]; }

View* NewCountView(int n) {
    View* v = NewView(EmptyMetaView());
    SetViewColumns(v, 0, 1, NewSequence(n, &FixedKinds[Get_i0], 0), -1);
    return v;
}

// ---- strings and byte strings --------------------------------------------

// What StringRep::table points at while the items are being collected.
struct StringCollector {
    std::string bytes;
    std::vector<uint32_t> lengths;
};

static ItemType StringGetter(int row, Item* item) {
    item->s = StringTable(item->col.seq)[row];
    return ItemType::String;
}

static ItemType BytesGetter(int row, Item* item) {
    const char* const* table = StringTable(item->col.seq);
    item->b.ptr = reinterpret_cast<const uint8_t*>(table[row]);
    item->b.len = int32_t(table[row + 1] - table[row]);
    return ItemType::Bytes;
}

static void StringCleaner(Sequence* s) {
    StringRep* rep = Rep<StringRep>(s);
    if (rep->collecting) {  // never finished
        delete static_cast<StringCollector*>(rep->table);
        rep->table = nullptr;
        rep->collecting = 0;
    }
}

constexpr uint16_t StringCleanups = SlotFlags(0, CleanFree) | SlotFlags(2, CleanRelease);
const Dispatch StringKind = {"string", StringGetter, StringCleanups, StringCleaner};
const Dispatch BytesKind = {"string", BytesGetter, StringCleanups, StringCleaner};

Sequence* NewStringCollector(bool strings) {
    Sequence* s = NewSequence(0, strings ? &StringKind : &BytesKind, 0);
    StringRep* rep = Rep<StringRep>(s);
    rep->table = new StringCollector;
    rep->unused = 0;
    rep->collecting = 1;
    return s;
}

void StringCollectorAdd(const void* ptr, int len, Sequence* s) {
    ZB_CHECK(Rep<StringRep>(s)->collecting);
    auto* c = static_cast<StringCollector*>(Rep<StringRep>(s)->table);
    const char* p = static_cast<const char*>(ptr);
    bool strings = s->dispatch == &StringKind;
    if (len < 0) {
        len = int(std::strlen(p)) + 1;
        c->bytes.append(p, size_t(len));
    } else {
        c->bytes.append(p, size_t(len));
        if (strings) {  // string items always carry their terminator
            c->bytes.push_back('\0');
            ++len;
        }
    }
    c->lengths.push_back(uint32_t(len));
    ++s->count;
}

Sequence* StringCollectorFinish(Sequence* s) {
    StringRep* rep = Rep<StringRep>(s);
    if (!rep->collecting) return s;
    auto* c = static_cast<StringCollector*>(rep->table);
    size_t n = c->lengths.size();
    size_t table = (n + 1) * sizeof(char*);
    auto* block = static_cast<char*>(std::malloc(table + c->bytes.size() + 1));
    if (!block) std::abort();
    auto** ptrs = reinterpret_cast<const char**>(block);
    char* bytes = block + table;
    if (!c->bytes.empty()) std::memcpy(bytes, c->bytes.data(), c->bytes.size());
    bytes[c->bytes.size()] = '\0';
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        ptrs[i] = bytes + at;
        at += c->lengths[i];
    }
    ptrs[n] = bytes + at;
    delete c;
    rep->table = block;
    rep->collecting = 0;
    return s;
}

// ---- MetaMeta and EmptyMeta ------------------------------------------

static Sequence* StringsOf(std::initializer_list<const char*> items) {
    Sequence* s = NewStringCollector(true);
    for (const char* item : items) StringCollectorAdd(item, -1, s);
    return StringCollectorFinish(s);
}

View* EmptyMetaView() {
    EngineThreadState* ts = ThreadState();
    if (ts->emptyMeta) return ts->emptyMeta;

    // Both views are permanent: they hold each other and are never freed,
    // so they are made with references beyond those of the pool.
    PoolScope scope;
    View* mm = NewSequence(3, &ViewKind, 4 * sizeof(Column) + 4);
    Rep<ViewRep>(mm)->types = mm->extra() + 4 * sizeof(Column);
    Rep<ViewRep>(mm)->meta = Retain(mm);
    uint8_t* types = ViewTypes(mm);
    types[0] = uint8_t(ItemType::String);
    types[1] = uint8_t(ItemType::String);
    types[2] = uint8_t(ItemType::View);
    types[3] = 0;
    for (int i = 0; i < 4; ++i) ViewColumns(mm)[i].pos = -1;
    SetViewColumns(mm, 0, 1, StringsOf({"name", "type", "subv"}), -1);
    SetViewColumns(mm, 1, 1, StringsOf({"S", "S", "V"}), -1);

    View* em = NewView(mm);
    Retain(em);
    ts->emptyMeta = em;
    Sequence* subs[3] = {em, em, em};
    SetViewColumns(mm, 2, 1, NewPtrSequence(ItemType::View, subs, 3), -1);
    return em;
}

// A thread's pair outlives its exit handler while views made in it are
// still held (archive channels are closed by Tcl after the handlers run),
// so it is freed by whichever release leaves it holding only itself.
namespace {
thread_local View* endedEmptyMeta = nullptr;
}  // namespace
std::atomic<int> endedMetaPairs{0};

// The references the pair holds on its own parts: the permanent one and
// the three of MetaMeta's subview column on EmptyMeta, MetaMeta's on
// itself and EmptyMeta's, and MetaMeta's on that column.
static bool MetaPairUnused(View* em) {
    View* mm = ViewMeta(em);
    return em->refs == 4 && mm->refs == 2 && ViewCol(mm, 2).seq->refs == 1;
}

static void FreeMetaPair(View* em) {
    View* mm = ViewMeta(em);
    Sequence* subs = ViewCol(mm, 2).seq;
    // Cut the cycle at MetaMeta: its self reference and its column of
    // EmptyMeta go first, then everything falls by ordinary counting.
    Rep<ViewRep>(mm)->meta = nullptr;
    ViewCol(mm, 2).seq = nullptr;
    Release(subs);
    Release(em);
    Release(mm);
}

void ReapEndedMeta() {
    View* em = endedEmptyMeta;
    if (!em || !MetaPairUnused(em)) return;
    endedEmptyMeta = nullptr;
    endedMetaPairs.fetch_sub(1, std::memory_order_relaxed);
    FreeMetaPair(em);
}

void EndThreadMeta() {
    EngineThreadState* ts = ThreadState();
    View* em = ts->emptyMeta;
    if (!em || endedEmptyMeta) return;
    ts->emptyMeta = nullptr;
    endedEmptyMeta = em;
    endedMetaPairs.fetch_add(1, std::memory_order_relaxed);
    ReapEndedMeta();
}

// ---- bit vectors ---------------------------------------------------------

namespace {

// Same getter and name as the fixed-width kind, but the bytes live in a
// heap block (freed with it) so that SetBit can grow them.
const Dispatch BitVectorKind = {"get_i1", FixedKinds[Get_i1].getter, SlotFlags(0, CleanFree) | KindFixedBytes, nullptr};

struct ZB_SLOTS BitVectorRep {
    uint8_t* bytes;     // FixedData::bytes, a heap block
    intptr_t capacity;  // its size in bytes
    static bool Holds(const Dispatch* d) { return d == &BitVectorKind; }
};

int BitBytes(Sequence* v) { return int(Rep<BitVectorRep>(v)->capacity); }

}  // namespace

Sequence* NewBitVector(int n) {
    if (n < 0) n = 0;
    Sequence* v = NewSequence(n, &BitVectorKind, 0);
    int bytes = (n + 7) / 8;
    auto* block = static_cast<uint8_t*>(std::calloc(size_t(bytes > 0 ? bytes : 1), 1));
    *Rep<BitVectorRep>(v) = BitVectorRep{block, bytes};
    return v;
}

int SetBit(Sequence*& vec, int i) {
    if (i < 0) return 0;
    if (!vec) vec = NewBitVector(i + 1);
    uint8_t* bits = Rep<BitVectorRep>(vec)->bytes;
    if (i < vec->count && ((bits[i >> 3] >> (i & 7)) & 1)) return 0;
    if (i >= vec->count) {
        int bytes = BitBytes(vec);
        if (i / 8 >= bytes) {
            int64_t grown = int64_t(bytes) + bytes / 2;
            if (grown * 8 <= i) grown = i / 8 + 1;
            bits = static_cast<uint8_t*>(std::realloc(bits, size_t(grown)));
            std::memset(bits + bytes, 0, size_t(grown - bytes));
            *Rep<BitVectorRep>(vec) = BitVectorRep{bits, intptr_t(grown)};
        }
        vec->count = i + 1;
    }
    bits[i >> 3] |= uint8_t(1u << (i & 7));
    return BitBytes(vec) * 8;
}

}  // namespace tavrel
