// Sequences and their life cycle: allocation, reference counts, release
// pools, the per-thread engine state, views and the view getter.
#include "engine/core/sequence.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "engine/core/meta.h"
#include "engine/core/objects.h"

namespace tavrel {

// ---- per-thread state ------------------------------------------------

ObjectHooks Objects = {};

namespace {
thread_local EngineThreadState state = {};
}  // namespace

EngineThreadState* ThreadState() { return &state; }

// ---- allocation and references -------------------------------------

Sequence* AllocSequence(int count, const Dispatch* kind, size_t extra) {
    auto* seq = static_cast<Sequence*>(std::calloc(1, sizeof(Sequence) + extra));
    if (!seq) std::abort();  // memory exhaustion is not recoverable here
    seq->count = count;
    seq->dispatch = kind;
    seq->getter = kind->getter;
    // The default every layout that keeps its data in the extra area starts
    // from: slot 0 points at it, slot 1 says its size.
    seq->data[0].p = seq->extra();
    seq->data[1].i = intptr_t(extra);
    return seq;
}

Sequence* NewSequence(int count, const Dispatch* kind, size_t extra) {
    Sequence* seq = AllocSequence(count, kind, extra);
    ReleasePool* pool = ThreadState()->pool;
    // Every engine entry point opens a pool scope; a Sequence made outside
    // one would never be released, so such a call is a programming error.
    if (!pool) std::abort();
    pool->entries.push_back(seq);
    seq->refs = 1;
    return seq;
}

Sequence* ShrinkSequence(Sequence* seq, int count, size_t extra) {
    std::vector<Sequence*>& entries = ThreadState()->pool->entries;
    auto at = std::find(entries.rbegin(), entries.rend(), seq);
    // Anything else holding it would keep the old address.
    if (at == entries.rend() || seq->refs != 1 || size_t(seq->data[1].i) < extra) std::abort();
    // A large block shrinks in place; realloc fails only to grow.
    auto* cut = static_cast<Sequence*>(std::realloc(seq, sizeof(Sequence) + extra));
    if (cut) seq = cut;
    seq->count = count;
    seq->data[0].p = seq->extra();
    seq->data[1].i = intptr_t(extra);
    *at = seq;
    return seq;
}

void PreferLargePages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t large = uintptr_t(2) << 20;
    uintptr_t from = (uintptr_t(p) + large - 1) & ~(large - 1), to = (uintptr_t(p) + bytes) & ~(large - 1);
    if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

static void DestroySequence(Sequence* seq) {
    const Dispatch* kind = seq->dispatch;
    if (kind->cleaner) kind->cleaner(seq);
    unsigned flags = seq->dispatch->cleanups;
    for (int slot = 0; flags != 0 && slot < 4; ++slot, flags >>= 3) {
        if (flags & CleanRelease)
            AdjustRefs(seq->data[slot].seq, -1);
        else if (flags & CleanFree)
            std::free(seq->data[slot].p);
    }
    std::free(seq);
}

// Sequences whose last reference went while another one was being
// destroyed.  Destroying them in a loop instead of recursively keeps the
// stack flat however long a chain of derived views is.
namespace {
thread_local std::vector<Sequence*> pendingDestroy;
thread_local bool destroying = false;
}  // namespace

Sequence* AdjustRefs(Sequence* seq, int delta) {
    if (!seq) return nullptr;
    ZB_CHECK(seq->refs + delta >= 0);  // released more often than retained
    seq->refs += delta;
    if (seq->refs > 0) {
        if (delta < 0 && endedMetaPairs.load(std::memory_order_relaxed) != 0) ReapEndedMeta();
        return seq;
    }
    if (destroying) {
        pendingDestroy.push_back(seq);
        return nullptr;
    }
    destroying = true;
    DestroySequence(seq);
    while (!pendingDestroy.empty()) {
        Sequence* next = pendingDestroy.back();
        pendingDestroy.pop_back();
        DestroySequence(next);
    }
    destroying = false;
    if (endedMetaPairs.load(std::memory_order_relaxed) != 0) ReapEndedMeta();
    return nullptr;
}

Sequence* PoolKeep(Sequence* seq) {
    if (seq) {
        Retain(seq);
        ThreadState()->pool->entries.push_back(seq);
    }
    return seq;
}

ItemType GetItem(int row, Column col, Item* item) {
    if (!col.seq || row < 0 || row >= col.seq->count) return ItemError(item, ErrRowRange);
    item->col = col;
    return col.seq->getter(row, item);
}

ItemType GetViewItem(View* v, int row, int colIndex, Item* item) {
    if (colIndex < 0 || colIndex >= ViewWidth(v)) return ItemError(item, ErrColumnRange);
    return GetItem(row, ViewCol(v, colIndex), item);
}

// ---- release pools -------------------------------------------------

ReleasePool* PoolEnter() {
    EngineThreadState* ts = ThreadState();
    ReleasePool* previous = ts->pool;
    ts->pool = new ReleasePool;
    return previous;
}

void PoolLeave(ReleasePool* previous) {
    EngineThreadState* ts = ThreadState();
    ReleasePool* pool = ts->pool;
    // Releasing may destroy objects whose cleaners open nested scopes, so
    // the entries are taken out before they are released.
    while (!pool->entries.empty()) {
        std::vector<Sequence*> entries;
        entries.swap(pool->entries);
        for (Sequence* seq : entries) AdjustRefs(seq, -1);
    }
    delete pool;
    ts->pool = previous;
}

// ---- the view kind ---------------------------------------------------

static ItemType ViewGetter(int row, Item* item) {
    View* v = item->col.seq;
    item->col = ViewCol(v, row);
    return ItemType::Column;
}

static void ViewCleaner(Sequence* v) {
    Column* cols = ViewColumns(v);
    for (int i = 0; i <= v->count; ++i) AdjustRefs(cols[i].seq, -1);
}

const Dispatch ViewKind = {"view", ViewGetter, SlotFlags(1, CleanRelease), ViewCleaner};

static size_t ViewExtraSize(int width) {
    return size_t(width + 1) * sizeof(Column) + size_t(width + 1);
}

static View* AllocView(int width) {
    View* v = NewSequence(width, &ViewKind, ViewExtraSize(width));
    Rep<ViewRep>(v)->types = v->extra() + size_t(width + 1) * sizeof(Column);
    Rep<ViewRep>(v)->meta = nullptr;
    for (int i = 0; i <= width; ++i) ViewColumns(v)[i].pos = -1;
    return v;
}

// Text of a String item, or of an Object item's string form.
static const char* ItemText(ItemType t, Item* item) {
    if (t == ItemType::String) return item->s;
    if (t == ItemType::Object) return Objects.text(item->o);
    return "";
}

View* NewView(View* meta) {
    int width = ViewSize(meta);
    View* v = AllocView(width);

    // The held meta view must carry an in-memory string column of names:
    // name lookups cache their index on it.
    View* held = meta;
    Sequence* names = ViewCol(meta, 0).seq;
    if (names && !IsStringKind(names)) {
        Sequence* copy = NewStringCollector(true);
        for (int r = 0; r < width; ++r) {
            Item item;
            ItemType t = GetItem(r, ViewCol(meta, 0), &item);
            StringCollectorAdd(ItemText(t, &item), -1, copy);
        }
        StringCollectorFinish(copy);
        held = NewView(ViewMeta(meta));
        SetViewColumns(held, 0, 1, copy, -1);
        // Any view may be handed in as a structure (data's first
        // argument): copy only the columns both views have.
        for (int i = 1; i < ViewWidth(held) && i < ViewWidth(meta); ++i)
            SetViewColumn(held, i, ViewCol(meta, i));
    }
    Rep<ViewRep>(v)->meta = Retain(held);

    uint8_t* types = ViewTypes(v);
    for (int r = 0; r < width; ++r) {
        Item item;
        ItemType t = GetViewItem(meta, r, 1, &item);
        types[r] = uint8_t(TypeFromLetter(static_cast<unsigned char>(ItemText(t, &item)[0])));
    }
    types[width] = 0;
    return v;
}

void SetViewColumns(View* v, int first, int n, Sequence* seq, int pos) {
    AdjustRefs(seq, n);
    Column* cols = ViewColumns(v);
    for (int i = first; i < first + n; ++i) {
        AdjustRefs(cols[i].seq, -1);
        cols[i].seq = seq;
        cols[i].pos = pos;
    }
}

// ---- letters and error messages --------------------------------------

ItemType TypeFromLetter(int ch) {
    switch (ch) {
    case 0: return ItemType::Nil;
    case 'B': return ItemType::Bytes;
    case 'C': return ItemType::Column;
    case 'D': return ItemType::Double;
    case 'F': return ItemType::Float;
    case 'I': return ItemType::Int;
    case 'L': return ItemType::Wide;
    case 'O': return ItemType::Object;
    case 'S': return ItemType::String;
    case 'V': return ItemType::View;
    default: return ItemType::Error;
    }
}

char LetterFromType(ItemType t) {
    static const char letters[] = {0, 'I', 'L', 'F', 'D', 'S', 'B', 'O', 'C', 'V'};
    unsigned k = unsigned(t);
    return k < sizeof letters ? letters[k] : '?';
}

const char* ErrorMessage(int code) {
    static const char* const messages[] = {
        "column index out of range",
        "row index out of range",
        "cannot insert in zero-width view",
        "item count not a multiple of column width",
        "rename arg count must be even",
        "nead at least one row",
        "wrong number of arguments",
        "column file was cut short while it was mapped",
        "invalid column file",
        "integer overflow",
    };
    if (code < 0 || code >= int(sizeof messages / sizeof messages[0])) return "?";
    return messages[code];
}

}  // namespace tavrel
