// Sorting, comparison and aggregates: the order and equality of items, rows
// and views, the stable merge sort of row numbers, and min, max and sum.
//
// The sort compares through gathered typed keys (rowkeys.h) instead of a
// getter call per comparison; it runs exactly the merge sequence of
// SortRowMap, so it reorders rows identically even for orders that are not
// transitive (NaN compares equal to everything, Object cells always smaller).
#include "engine/ops/sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/core/getters.h"
#include "engine/core/workers.h"
#include "engine/ops/derived.h"
#include "engine/ops/mutable.h"
#include "engine/ops/rowkeys.h"
#include "engine/storage/mapped.h"

namespace tavrel {

// ---- reading cells -------------------------------------------------------

namespace {

// First engine error met by ReadColumnItem since the last TakeReadError.
thread_local int readError = -1;

// Replaces an item the getter did not deliver as `type` by a harmless value
// of that type: pointer members are never taken from an item of another
// type.  Numeric members are read as they lie, like the stored bits.
inline void Sanitize(ItemType type, Item* out) {
    static const char empty[1] = {0};
    switch (type) {
    case ItemType::String: out->s = empty; break;
    case ItemType::Bytes: out->b = ByteRef{reinterpret_cast<const uint8_t*>(empty), 0}; break;
    case ItemType::Object: out->o = nullptr; break;
    case ItemType::Column: out->col = Column{nullptr, -1}; break;
    case ItemType::View: out->v = nullptr; break;
    default: break;
    }
}

}  // namespace

ItemType ReadColumnItem(Column col, int row, ItemType type, Item* out) {
    ItemType got;
    if (!col.seq || row < 0 || row >= col.seq->count) {
        got = ItemError(out, ErrRowRange);
    } else {
        out->col = col;
        got = col.seq->getter(row, out);
    }
    if (got == type) return got;
    if (got == ItemType::Error && readError < 0) readError = out->e;
    Sanitize(type, out);
    return got;
}

ItemType ReadCell(View* v, int row, int col, ItemType type, Item* out) {
    if (col < 0 || col >= ViewWidth(v)) {
        if (readError < 0) readError = ErrColumnRange;
        out->w = 0;
        Sanitize(type, out);
        return ItemType::Error;
    }
    return ReadColumnItem(ViewCol(v, col), row, type, out);
}

int TakeReadError() {
    int e = readError;
    readError = -1;
    return e;
}

void PutReadError(int code) { readError = code; }

void GatherKeys(View* v, int rows, const uint8_t* types, int width, RowKeys& out) {
    out.rows = rows;
    out.cols.assign(size_t(width), KeyColumn{});
    size_t n = size_t(rows);
    for (int i = 0; i < width; ++i) {
        KeyColumn& k = out.cols[size_t(i)];
        ItemType t = ItemType(types[i]);
        k.type = t;
        if (!IsValueType(t)) continue;
        Item it;
        switch (t) {
        case ItemType::Int: k.ints.resize(n); break;
        case ItemType::Wide: k.wides.resize(n); break;
        case ItemType::Float: k.floats.resize(n); break;
        case ItemType::Double: k.doubles.resize(n); break;
        case ItemType::String: k.strs.resize(n); k.prefix.resize(n); break;
        case ItemType::Bytes: k.bytes.resize(n); break;
        default: k.views.resize(n); break;
        }
        for (int r = 0; r < rows; ++r) {
            ReadCell(v, r, i, t, &it);
            switch (t) {
            case ItemType::Int: k.ints[size_t(r)] = it.i; break;
            case ItemType::Wide: k.wides[size_t(r)] = it.w; break;
            case ItemType::Float: k.floats[size_t(r)] = it.f; break;
            case ItemType::Double: k.doubles[size_t(r)] = it.d; break;
            case ItemType::String:
                k.strs[size_t(r)] = it.s;
                k.prefix[size_t(r)] = StringPrefix(it.s);
                break;
            case ItemType::Bytes: k.bytes[size_t(r)] = it.b; break;
            default: k.views[size_t(r)] = it.v; break;
            }
        }
    }
}

void StartKeyCopy(const RowKeys& like, RowKeys& out) {
    out.rows = 0;
    out.cols.assign(like.cols.size(), KeyColumn{});
    for (size_t i = 0; i < like.cols.size(); ++i) out.cols[i].type = like.cols[i].type;
}

void AppendKeyRow(const RowKeys& from, int r, RowKeys& to) {
    size_t k = size_t(r);
    for (size_t i = 0; i < from.cols.size(); ++i) {
        const KeyColumn& c = from.cols[i];
        KeyColumn& d = to.cols[i];
        switch (c.type) {
        case ItemType::Int: d.ints.push_back(c.ints[k]); break;
        case ItemType::Wide: d.wides.push_back(c.wides[k]); break;
        case ItemType::Float: d.floats.push_back(c.floats[k]); break;
        case ItemType::Double: d.doubles.push_back(c.doubles[k]); break;
        case ItemType::String:
            d.strs.push_back(c.strs[k]);
            d.prefix.push_back(c.prefix[k]);
            break;
        case ItemType::Bytes: d.bytes.push_back(c.bytes[k]); break;
        case ItemType::View: d.views.push_back(c.views[k]); break;
        default: break;
        }
    }
    ++to.rows;
}

// ---- order and equality -------------------------------------------------

int CompareItems(ItemType type, const Item& a, const Item& b) {
    switch (type) {
    case ItemType::Int: return (a.i > b.i) - (a.i < b.i);
    case ItemType::Wide: return (a.w > b.w) - (a.w < b.w);
    case ItemType::Float: return (a.f > b.f) - (a.f < b.f);
    case ItemType::Double: return (a.d > b.d) - (a.d < b.d);
    case ItemType::String: return std::strcmp(a.s, b.s);
    case ItemType::Bytes: return CompareBytesItems(a.b, b.b);
    case ItemType::View: return CompareViews(a.v, b.v);
    default: return -1;
    }
}

namespace {

bool ItemsEqual(ItemType type, const Item& a, const Item& b) {
    switch (type) {
    case ItemType::Int: return a.i == b.i;
    case ItemType::Wide: return a.w == b.w;
    case ItemType::Float: return a.f == b.f;
    case ItemType::Double: return a.d == b.d;
    case ItemType::String: return std::strcmp(a.s, b.s) == 0;
    case ItemType::Bytes: return BytesItemsEqual(a.b, b.b);
    case ItemType::View: return CompareViews(a.v, b.v) == 0;
    default: return true;
    }
}

inline int Sign(int d) { return (d > 0) - (d < 0); }

}  // namespace

int CompareRows(View* a, int rowA, View* b, int rowB) {
    int w = ViewWidth(a);
    for (int i = 0; i < w; ++i) {
        ItemType t = ViewType(a, i);
        if (!IsValueType(t)) return -1;
        Item x, y;
        ReadCell(a, rowA, i, t, &x);
        ReadCell(b, rowB, i, t, &y);
        int d = CompareItems(t, x, y);
        if (d) return Sign(d);
    }
    return 0;
}

bool RowsEqual(View* a, int rowA, View* b, int rowB) {
    int w = ViewWidth(a);
    for (int i = 0; i < w; ++i) {
        ItemType t = ViewType(a, i);
        if (!IsValueType(t)) continue;
        Item x, y;
        ReadCell(a, rowA, i, t, &x);
        ReadCell(b, rowB, i, t, &y);
        if (!ItemsEqual(t, x, y)) return false;
    }
    return true;
}

bool RowLess(View* v, int a, int b) {
    if (a == b) return false;
    int d = CompareRows(v, a, v, b);
    return d ? d < 0 : a < b;
}

int CompareViews(View* a, View* b) {
    if (a == b) return 0;
    // A missing view (an unreadable cell) sorts before every view.
    if (!a || !b) return a ? 1 : -1;
    int r = CompareViews(ViewMeta(a), ViewMeta(b));
    if (r) return r;
    int na = ViewSize(a), nb = ViewSize(b);
    for (int i = 0; i < na; ++i) {
        if (i >= nb) return 1;
        int d = CompareRows(a, i, b, i);
        if (d) return Sign(d);
    }
    return na < nb ? -1 : 0;
}

// ---- sorting -------------------------------------------------------------

namespace {

// The merge sort of SortRowMap over any strict "less" on its elements
// (row numbers, or records carrying a row number).
template <typename T, typename Less>
void SortRowsWith(T* p, int n, T* q, const Less& less) {
    auto cswap = [&](T& x, T& y) {
        if (!less(y, x)) return false;
        std::swap(x, y);
        return true;
    };
    switch (n) {
    case 0:
    case 1: return;
    case 2: cswap(p[0], p[1]); return;
    case 3:
        cswap(p[0], p[1]);
        if (cswap(p[1], p[2])) cswap(p[0], p[1]);
        return;
    case 4:
        cswap(p[0], p[1]);
        cswap(p[2], p[3]);
        cswap(p[0], p[2]);
        cswap(p[1], p[3]);
        cswap(p[1], p[2]);
        return;
    default: break;
    }
    int h = n / 2;
    SortRowsWith(q, h, p, less);
    SortRowsWith(q + h, n - h, p + h, less);
    T *l = q, *le = q + h, *r = q + h, *re = q + n, *out = p;
    while (l < le && r < re) *out++ = less(*l, *r) ? *l++ : *r++;
    while (l < le) *out++ = *l++;
    while (r < re) *out++ = *r++;
}

// SortRowsWith on up to `threads` threads: the two halves of the upper
// levels of the recursion sort at the same time, each merge stays a single
// sequential pass.  The halves and the merges are those of SortRowsWith, so
// the result is the same sequence whatever the number of threads, even for
// orders that are not transitive.  `less` must read plain memory only.
template <typename T, typename Less>
void SortRowsOn(int threads, T* p, int n, T* q, const Less& less) {
    if (threads <= 1 || n <= 4) {
        SortRowsWith(p, n, q, less);
        return;
    }
    int h = n / 2;
    int left = threads / 2, right = threads - left;
    struct Halves {
        T *p, *q;
        int n, h, left, right;
        const Less* less;
    } halves{p, q, n, h, left, right, &less};
    RunParts(2, [](void* ctx, int part) {
        auto* x = static_cast<Halves*>(ctx);
        if (part == 0) SortRowsOn(x->right, x->q, x->h, x->p, *x->less);
        else SortRowsOn(x->left, x->q + x->h, x->n - x->h, x->p + x->h, *x->less);
    }, &halves);
    T *l = q, *le = q + h, *r = q + h, *re = q + n, *out = p;
    while (l < le && r < re) *out++ = less(*l, *r) ? *l++ : *r++;
    while (l < le) *out++ = *l++;
    while (r < re) *out++ = *r++;
}

// Sorting moves records holding the row number and the first two columns
// encoded as unsigned keys whose order and equality are those of
// CompareItems: Int and Wide with the sign bit flipped, String as its
// 8-byte prefix (StringPrefix).  Comparisons then read the records in
// sequence instead of the key arrays at random rows.
struct SortRecord {
    uint64_t k1, k2;
    int32_t row;
};

enum class KeyCode : uint8_t { None, Number, Text };

KeyCode CodeFor(const KeyColumn* c) {
    if (!c) return KeyCode::None;
    switch (c->type) {
    case ItemType::Int:
    case ItemType::Wide: return KeyCode::Number;
    case ItemType::String: return KeyCode::Text;
    default: return KeyCode::None;
    }
}

uint64_t EncodeKey(const KeyColumn& c, int r) {
    switch (c.type) {
    case ItemType::Int: return uint64_t(uint32_t(c.ints[size_t(r)]) ^ 0x80000000u);
    case ItemType::Wide: return uint64_t(c.wides[size_t(r)]) ^ (uint64_t(1) << 63);
    default: return c.prefix[size_t(r)];
    }
}

struct RecordLess {
    const RowKeys* keys;
    KeyCode code1, code2;
    size_t rest;  // first column not encoded in the records
    // Orders two equal keys of a Text column by the rest of the strings.
    static int TextTail(const KeyColumn& c, uint64_t k, int a, int b) {
        if ((k & 0xff) == 0) return 0;
        return std::strcmp(c.strs[size_t(a)] + 8, c.strs[size_t(b)] + 8);
    }
    bool operator()(const SortRecord& x, const SortRecord& y) const {
        if (x.k1 != y.k1) return x.k1 < y.k1;
        bool tail1 = code1 == KeyCode::Text && (x.k1 & 0xff);
        if (!tail1 && code2 != KeyCode::None && x.k2 != y.k2) return x.k2 < y.k2;
        return Tie(x, y);
    }
    // Equal first keys: the rest of the row, then the row numbers.
    [[gnu::noinline]] bool Tie(const SortRecord& x, const SortRecord& y) const {
        if (x.row == y.row) return false;
        if (code1 == KeyCode::Text)
            if (int d = TextTail(keys->cols[0], x.k1, x.row, y.row)) return d < 0;
        if (code2 != KeyCode::None) {
            if (x.k2 != y.k2) return x.k2 < y.k2;
            if (code2 == KeyCode::Text)
                if (int d = TextTail(keys->cols[1], x.k2, x.row, y.row)) return d < 0;
        }
        for (size_t i = rest; i < keys->cols.size(); ++i) {
            const KeyColumn& c = keys->cols[i];
            int d = CompareKeyCells(c, x.row, c, y.row);
            if (d) return d < 0;
        }
        return x.row < y.row;
    }
};

// Sorts p (and scratch q, both holding 0..n-1) for view v through keys
// gathered once.
// Threads for sorting n rows by these keys: 1 when comparing could read
// through getters (view cells compare their rows).
int SortThreads(const RowKeys& keys, int n) {
    for (const KeyColumn& c : keys.cols)
        if (c.type == ItemType::View) return 1;
    return ThreadsFor(n);
}

struct EncodeJob {
    const RowKeys* keys;
    SortRecord* recs;
    int n, parts;
    bool second;
};

void EncodePart(void* ctx, int part) {
    auto* job = static_cast<EncodeJob*>(ctx);
    int from = int(PartStart(job->n, job->parts, part)), to = int(PartStart(job->n, job->parts, part + 1));
    for (int r = from; r < to; ++r) {
        SortRecord& rec = job->recs[size_t(r)];
        rec.k1 = EncodeKey(job->keys->cols[0], r);
        rec.k2 = job->second ? EncodeKey(job->keys->cols[1], r) : 0;
        rec.row = r;
    }
}

// True when the rows are totally ordered: every key column compares its
// cells consistently (no NaN, no view, Object or other columns).  Then one
// sequence is sorted whatever the algorithm, and the records can be
// ordered by their key bytes instead of the merge sequence.
bool TotalOrder(const RowKeys& keys) {
    for (const KeyColumn& c : keys.cols) {
        switch (c.type) {
        case ItemType::Int:
        case ItemType::Wide:
        case ItemType::String:
        case ItemType::Bytes: break;
        case ItemType::Float:
            for (float f : c.floats)
                if (f != f) return false;
            break;
        case ItemType::Double:
            for (double d : c.doubles)
                if (d != d) return false;
            break;
        default: return false;
        }
    }
    return true;
}

// Byte b of a record's 16 key bytes, most significant first: k1, then k2.
inline unsigned KeyByte(const SortRecord& r, int b) {
    uint64_t k = b < 8 ? r.k1 : r.k2;
    return unsigned(k >> (56 - 8 * (b & 7))) & 0xff;
}

// Most-significant-byte radix sort of records under a total order.  A
// bucket is split by the next key byte while that byte still decides the
// order: k1's bytes always, k2's only after an Int key or a string ending
// within its prefix (else the rest of that string comes first).  Small
// buckets and undecided ties go to a comparison sort by the same order.
struct RadixSorter {
    RecordLess less;
    static constexpr int SmallBucket = 64;

    bool Decides(const SortRecord& first, int b) const {
        if (b < 8) return true;
        if (b >= 16 || less.code2 == KeyCode::None) return false;
        return !(less.code1 == KeyCode::Text && (first.k1 & 0xff));
    }

    // Splits a[0..n), whose records share the key bytes before b, by the
    // first byte from b on in which they differ (tmp: scratch).  False,
    // moving nothing, when no byte left decides their order; else count
    // holds the bucket sizes and *b the byte split.
    bool Split(SortRecord* a, SortRecord* tmp, size_t n, int* at, size_t count[256]) const {
        int b = *at;
        while (n > SmallBucket && Decides(a[0], b)) {
            if (n > 4096) {
                // One pass finds the bytes all records share.
                uint64_t first = b < 8 ? a[0].k1 : a[0].k2, diff = 0;
                for (size_t i = 1; i < n; ++i) diff |= (b < 8 ? a[i].k1 : a[i].k2) ^ first;
                diff &= ~uint64_t(0) >> (8 * (b & 7));
                if (diff == 0) {
                    b = (b & ~7) + 8;
                    continue;
                }
                b = (b & ~7) + __builtin_clzll(diff) / 8;
            }
            std::fill(count, count + 256, size_t(0));
            for (size_t i = 0; i < n; ++i) ++count[KeyByte(a[i], b)];
            if (count[KeyByte(a[0], b)] == n) {
                ++b;
                continue;
            }
            size_t to[256], start = 0;
            for (int k = 0; k < 256; ++k) {
                to[k] = start;
                start += count[k];
            }
            for (size_t i = 0; i < n; ++i) tmp[to[KeyByte(a[i], b)]++] = a[i];
            std::memcpy(a, tmp, n * sizeof(SortRecord));
            *at = b;
            return true;
        }
        return false;
    }

    // Sorts a[0..n) with tmp[0..n) as scratch; all share key bytes < b.
    void Sort(SortRecord* a, SortRecord* tmp, size_t n, int b) const {
        size_t count[256];
        if (!Split(a, tmp, n, &b, count)) {
            std::sort(a, a + n, less);
            return;
        }
        size_t start = 0;
        for (int k = 0; k < 256; ++k) {
            if (count[k] > 1) Sort(a + start, tmp + start, count[k], b + 1);
            start += count[k];
        }
    }
};

// RadixSorter::Split of a large run over `parts` threads: each counts and
// scatters its own stretch of the run, the stretches in order, so the
// buckets are those of the single-threaded split.
struct SplitJob {
    const RadixSorter* sorter;
    SortRecord *a, *tmp;
    size_t n;
    int parts, b;
    uint64_t diff[256];          // per part: the key bits that differ from a[0]
    size_t count[256][256];      // per part and byte value
};

void SplitDiffPart(void* ctx, int part) {
    auto* job = static_cast<SplitJob*>(ctx);
    size_t from = size_t(PartStart(int64_t(job->n), job->parts, part));
    size_t to = size_t(PartStart(int64_t(job->n), job->parts, part + 1));
    bool first = job->b < 8;
    uint64_t key = first ? job->a[0].k1 : job->a[0].k2, diff = 0;
    for (size_t i = from; i < to; ++i) diff |= (first ? job->a[i].k1 : job->a[i].k2) ^ key;
    job->diff[part] = diff;
}

void SplitCountPart(void* ctx, int part) {
    auto* job = static_cast<SplitJob*>(ctx);
    size_t from = size_t(PartStart(int64_t(job->n), job->parts, part));
    size_t to = size_t(PartStart(int64_t(job->n), job->parts, part + 1));
    size_t* count = job->count[part];
    std::fill(count, count + 256, size_t(0));
    for (size_t i = from; i < to; ++i) ++count[KeyByte(job->a[i], job->b)];
}

void SplitScatterPart(void* ctx, int part) {
    auto* job = static_cast<SplitJob*>(ctx);
    size_t from = size_t(PartStart(int64_t(job->n), job->parts, part));
    size_t to = size_t(PartStart(int64_t(job->n), job->parts, part + 1));
    size_t* at = job->count[part];  // by now this part's first slot per byte
    for (size_t i = from; i < to; ++i) job->tmp[at[KeyByte(job->a[i], job->b)]++] = job->a[i];
}

void SplitCopyPart(void* ctx, int part) {
    auto* job = static_cast<SplitJob*>(ctx);
    size_t from = size_t(PartStart(int64_t(job->n), job->parts, part));
    size_t to = size_t(PartStart(int64_t(job->n), job->parts, part + 1));
    std::memcpy(job->a + from, job->tmp + from, (to - from) * sizeof(SortRecord));
}

// The parallel form of Split for runs of a million records and more (the
// result and its outcome are Split's).
bool SplitOn(int threads, const RadixSorter& sorter, SortRecord* a, SortRecord* tmp, size_t n, int* at,
             size_t count[256]) {
    if (threads <= 1 || n < (size_t(1) << 20)) return sorter.Split(a, tmp, n, at, count);
    auto job = std::make_unique<SplitJob>();
    job->sorter = &sorter;
    job->a = a;
    job->tmp = tmp;
    job->n = n;
    job->parts = std::min(threads, 256);
    int b = *at;
    while (sorter.Decides(a[0], b)) {
        job->b = b;
        RunParts(job->parts, SplitDiffPart, job.get());
        uint64_t diff = 0;
        for (int k = 0; k < job->parts; ++k) diff |= job->diff[k];
        diff &= ~uint64_t(0) >> (8 * (b & 7));
        if (diff == 0) {
            b = (b & ~7) + 8;
            continue;
        }
        b = (b & ~7) + __builtin_clzll(diff) / 8;
        job->b = b;
        RunParts(job->parts, SplitCountPart, job.get());
        // Each part's first slot per byte: the buckets in byte order, the
        // parts in row order within each.
        size_t start = 0;
        for (int v = 0; v < 256; ++v) {
            count[v] = 0;
            for (int k = 0; k < job->parts; ++k) {
                size_t c = job->count[k][v];
                job->count[k][v] = start;
                start += c;
                count[v] += c;
            }
        }
        RunParts(job->parts, SplitScatterPart, job.get());
        RunParts(job->parts, SplitCopyPart, job.get());
        *at = b;
        return true;
    }
    return false;
}

// A run of records sharing their key bytes before `b`; b < 0: a run no
// key byte orders, for the comparison sort.
struct RadixTask {
    size_t start, n;
    int b;
};

struct RadixJob {
    const RadixSorter* sorter;
    SortRecord *a, *tmp;
    std::vector<RadixTask> tasks;
    std::atomic<size_t> next{0};
};

void RadixPart(void* ctx, int) {
    auto* job = static_cast<RadixJob*>(ctx);
    for (size_t i; (i = job->next.fetch_add(1)) < job->tasks.size();) {
        const RadixTask& t = job->tasks[i];
        SortRecord* a = job->a + t.start;
        if (t.b < 0) std::sort(a, a + t.n, job->sorter->less);
        else job->sorter->Sort(a, job->tmp + t.start, t.n, t.b);
    }
}

// The radix sort on up to `threads` threads: the calling thread splits the
// records until every bucket is a small share of them, then the threads
// take the buckets, largest first.  Buckets are disjoint runs, and under a
// total order each has one sorted sequence, so the result is the
// single-threaded one.
void RadixSortOn(int threads, const RadixSorter& sorter, SortRecord* a, SortRecord* tmp, size_t n) {
    if (threads <= 1) {
        sorter.Sort(a, tmp, n, 0);
        return;
    }
    RadixJob job{&sorter, a, tmp, {}, {}};
    size_t grain = n / (size_t(threads) * 8) + 1;
    std::vector<RadixTask> open{{0, n, 0}};
    while (!open.empty()) {
        RadixTask t = open.back();
        open.pop_back();
        size_t count[256];
        int b = t.b;
        if (t.n <= grain) {
            job.tasks.push_back(t);
        } else if (!SplitOn(threads, sorter, a + t.start, tmp + t.start, t.n, &b, count)) {
            // A big run that only the comparisons order: the threaded merge.
            std::memcpy(tmp + t.start, a + t.start, t.n * sizeof(SortRecord));
            SortRowsOn(threads, a + t.start, int(t.n), tmp + t.start, sorter.less);
        } else {
            size_t start = t.start;
            for (int k = 0; k < 256; ++k) {
                if (count[k] > 1) open.push_back({start, count[k], b + 1});
                start += count[k];
            }
        }
    }
    std::stable_sort(job.tasks.begin(), job.tasks.end(),
                     [](const RadixTask& x, const RadixTask& y) { return x.n > y.n; });
    RunParts(threads, RadixPart, &job);
}

void SortGathered(View* v, int32_t* p, int n, int32_t* q) {
    RowKeys keys;
    GatherKeys(v, n, ViewTypes(v), ViewWidth(v), keys);
    int threads = SortThreads(keys, n);
    KeyCode code1 = CodeFor(&keys.cols[0]);
    if (code1 == KeyCode::None) {
        SortRowsOn(threads, p, n, q, [&](int32_t a, int32_t b) { return KeyRowLess(keys, a, b); });
        return;
    }
    KeyCode code2 = CodeFor(keys.cols.size() > 1 ? &keys.cols[1] : nullptr);
    // Left uninitialized: the encoding fills rp, and the sorts write rq
    // before they read it (the merge copies rp first).
    std::unique_ptr<SortRecord[]> rp(new SortRecord[size_t(n)]), rq(new SortRecord[size_t(n)]);
    EncodeJob job{&keys, rp.get(), n, threads, code2 != KeyCode::None};
    RunParts(threads, EncodePart, &job);
    RecordLess less{&keys, code1, code2, size_t(code2 != KeyCode::None ? 2 : 1)};
    if (TotalOrder(keys)) {
        RadixSortOn(threads, RadixSorter{less}, rp.get(), rq.get(), size_t(n));
    } else {
        std::memcpy(rq.get(), rp.get(), size_t(n) * sizeof(SortRecord));
        SortRowsOn(threads, rp.get(), n, rq.get(), less);
    }
    for (int k = 0; k < n; ++k) p[k] = rp[size_t(k)].row;
}

}  // namespace

void SortRowMap(View* v, int32_t* p, int n, int32_t* q) {
    SortRowsWith(p, n, q, [v](int32_t a, int32_t b) { return RowLess(v, a, b); });
}

Column SortMap(View* v) {
    int n = ViewSize(v);
    if (n < 0) n = 0;
    if (n <= 1 || ViewWidth(v) == 0) return NewIota(n);
    int32_t *p, *q;
    Sequence* ps = NewIntVector(n, &p);
    NewIntVector(n, &q);
    for (int i = 0; i < n; ++i) p[i] = q[i] = i;
    SortGathered(v, p, n, q);
    return Column{ps, -1};
}

// ---- aggregates -------------------------------------------------------

namespace {

// Int items of a column read straight from an in-memory or mapped 32-bit
// vector, bypassing the getter; null when the column is of another kind.
const uint8_t* DirectInts(Column c) {
    if (c.seq && FixedGetterOf(c.seq) == FixedKinds[Get_i32].getter)
        return Rep<FixedData>(c.seq)->bytes;
    return nullptr;
}

// The same for Wide items and a 64-bit vector.
const uint8_t* DirectWides(Column c) {
    if (c.seq && FixedGetterOf(c.seq) == FixedKinds[Get_i64].getter)
        return Rep<FixedData>(c.seq)->bytes;
    return nullptr;
}

inline int32_t IntAt(const uint8_t* p, int i) {
    int32_t v;
    std::memcpy(&v, p + size_t(i) * 4, 4);
    return v;
}

inline int64_t WideAt(const uint8_t* p, int i) {
    int64_t v;
    std::memcpy(&v, p + size_t(i) * 8, 8);
    return v;
}

// Items of an Int or Wide column read straight from its vector as 64-bit
// integers; null when the column is of another kind or rows from ..
// from + count - 1 do not all lie inside it.
struct DirectIntegers {
    const uint8_t* base;
    bool wide;
    int64_t at(int i) const { return wide ? WideAt(base, i) : IntAt(base, i); }
};

DirectIntegers DirectIntegersOf(Column c, ItemType t, int from, int count) {
    const uint8_t* p = t == ItemType::Int ? DirectInts(c) : t == ItemType::Wide ? DirectWides(c) : nullptr;
    if (!p || from < 0 || count < 0 || count > c.seq->count - from) return {nullptr, false};
    return {p, t == ItemType::Wide};
}

// Integer totals and extremes of a run of a plain vector, split over the
// threads: integers add exactly and compare the same in any order, so the
// parts combine to the single-threaded answer.
struct IntegerScan {
    DirectIntegers d;
    int from, count, parts;
    int sign;                   // 0: sum, 1: max, -1: min (32-bit items)
    __int128 sums[256];         // per part
    int32_t best[256];
};

void IntegerScanPart(void* ctx, int part) {
    auto* job = static_cast<IntegerScan*>(ctx);
    int from = job->from + int(PartStart(job->count, job->parts, part));
    int to = job->from + int(PartStart(job->count, job->parts, part + 1));
    const uint8_t* base = job->d.base;
    if (job->sign == 0) {
        // Local totals keep the loops in registers; 64-bit items need 128.
        if (job->d.wide) {
            __int128 s = 0;
            for (int i = from; i < to; ++i) s += WideAt(base, i);
            job->sums[part] = s;
        } else {
            int64_t s = 0;
            for (int i = from; i < to; ++i) s += IntAt(base, i);
            job->sums[part] = s;
        }
        return;
    }
    // Separate loops: the plain one keeps to registers.  Parts are never
    // empty (at most one per row).
    int32_t best = IntAt(base, from);
    if (job->sign > 0) {
        for (int i = from + 1; i < to; ++i) best = std::max(best, IntAt(base, i));
    } else {
        for (int i = from + 1; i < to; ++i) best = std::min(best, IntAt(base, i));
    }
    job->best[part] = best;
}

// Sum (sign 0) or extreme of count > 0 rows of a plain vector.
void ScanIntegers(IntegerScan& job) {
    // A scan is bound by memory: a thread pays for its start only with a
    // few times the rows a sort needs.
    int perThread = ParallelMinRows() < INT32_MAX / 8 ? ParallelMinRows() * 8 : INT32_MAX;
    int parts = std::max(1, std::min(ThreadsFor(job.count), job.count / perThread));
    job.parts = std::min(parts, int(sizeof job.best / sizeof job.best[0]));
    RunParts(job.parts, IntegerScanPart, &job);
    for (int k = 1; k < job.parts; ++k) {
        job.sums[0] += job.sums[k];
        job.best[0] = job.sign > 0 ? std::max(job.best[0], job.best[k]) : std::min(job.best[0], job.best[k]);
    }
}

// Replaces *cur by any of rows from .. to - 1 of c that is greater (sign 1)
// or less (sign -1), read one cell at a time.
void KeepExtreme(Column c, ItemType t, int from, int to, int sign, Item* cur) {
    for (int i = from; i < to; ++i) {
        Item x;
        ReadColumnItem(c, i, t, &x);
        int d = CompareItems(t, x, *cur);
        if (sign > 0 ? d > 0 : d < 0) *cur = x;
    }
}

// Running max (sign 1) or min (sign -1) of Int rows, read the way the
// row-by-row loop reads them (a failed read counts as the value it gives).
struct IntExtreme {
    int sign;
    bool any;
    int32_t best;
};

void IntExtremeRun(void* ctx, Column col, int from, int count) {
    auto* ext = static_cast<IntExtreme*>(ctx);
    if (count <= 0) return;
    const uint8_t* ints = DirectIntegersOf(col, ItemType::Int, from, count).base;
    int i = from;
    int32_t best = ext->best;
    if (!ext->any) {
        Item first;
        if (ints) first.i = IntAt(ints, i);
        else ReadColumnItem(col, i, ItemType::Int, &first);
        best = first.i;
        ++i;
        ext->any = true;
    }
    if (ints) {
        if (i < from + count) {
            IntegerScan job{{ints, false}, i, from + count - i, 1, ext->sign, {}, {}};
            ScanIntegers(job);
            best = ext->sign > 0 ? std::max(best, job.best[0]) : std::min(best, job.best[0]);
        }
    } else {
        Item cur;
        cur.i = best;
        KeepExtreme(col, ItemType::Int, i, from + count, ext->sign, &cur);
        best = cur.i;
    }
    ext->best = best;
}

// ---- bulk reads through remapped views --------------------------------

// Rows of a remapped column are resolved to the column beneath in chunks
// of this many, a buffer that stays in cache.
constexpr int GatherChunk = 4096;

// Reads rows 0 .. n - 1 of column c in row order for an aggregate.  Runs
// of the columns beneath concat and contiguous step views go to
// cells.Run(col, first, count, dir); rows of remap and other step columns
// are resolved through their remap and step levels and go, a chunk at a
// time, to cells.List(below, rows, k).  A chunk that holds a row whose
// read fails goes to Run on the column itself, whose getter then fails
// row by row as it always did.
template <typename Cells>
void ScanInOrder(Column c, int n, Cells& cells) {
    struct Scan {
        Cells* cells;
        std::vector<int32_t> rows;
    } scan{&cells, {}};
    RowRunVisitor visit = [](void* ctx, Column col, int first, int count, int dir) {
        auto* x = static_cast<Scan*>(ctx);
        if (!col.seq || (col.seq->dispatch != &RemapKind && col.seq->dispatch != &StepKind)) {
            x->cells->Run(col, first, count, dir);
            return;
        }
        x->rows.resize(size_t(std::min(count, GatherChunk)));
        for (int done = 0; done < count;) {
            int k = std::min(GatherChunk, count - done);
            int at = first + done * dir;
            Column below;
            if (ResolveRows(col, at, k, dir, &below, x->rows.data())) x->cells->List(below, x->rows.data(), k);
            else x->cells->Run(col, at, k, dir);
            done += k;
        }
    };
    VisitRowRuns(c, 0, n, 1, visit, &scan);
}

// Integer sums and Int extremes over a remapped column whose remap levels
// all read fixed int vectors (step levels may lie between) down to a
// plain vector: the rows are split over the threads, each resolving and
// reading its own rows.  Integers add
// exactly and compare the same in any order, so the parts combine to the
// single-threaded answer.  A part that meets a row it cannot resolve
// says so, and the caller takes the ordered path instead.
struct RemapScan {
    Column c;
    ItemType type;
    int count, parts;
    int sign;  // 0: sum, 1: max, -1: min
    __int128 sums[256];
    int64_t best[256];
    bool seen[256];
    bool failed[256];
};

void RemapScanPart(void* ctx, int part) {
    auto* job = static_cast<RemapScan*>(ctx);
    int from = int(PartStart(job->count, job->parts, part));
    int to = int(PartStart(job->count, job->parts, part + 1));
    std::vector<int32_t> rows(size_t(std::min(to - from, GatherChunk)));
    __int128 sum = 0;
    int64_t best = 0;
    bool seen = false;
    for (int at = from; at < to;) {
        int k = std::min(GatherChunk, to - at);
        Column below;
        DirectIntegers d{nullptr, false};
        if (ResolveRows(job->c, at, k, 1, &below, rows.data()))
            d = DirectIntegersOf(below, job->type, 0, below.seq->count);
        if (!d.base) {
            job->failed[part] = true;
            return;
        }
        if (job->sign == 0) {
            for (int i = 0; i < k; ++i) sum += d.at(rows[size_t(i)]);
        } else {
            if (!seen) best = d.at(rows[0]);
            seen = true;
            if (job->sign > 0) {
                for (int i = 0; i < k; ++i) best = std::max(best, d.at(rows[size_t(i)]));
            } else {
                for (int i = 0; i < k; ++i) best = std::min(best, d.at(rows[size_t(i)]));
            }
        }
        at += k;
    }
    job->sums[part] = sum;
    job->best[part] = best;
    job->seen[part] = seen;
}

// Runs the threaded scan when it applies; false when it does not (or a
// part failed), leaving the answer to the ordered path.
bool ScanRemapThreaded(Column c, ItemType type, int n, int sign, __int128* sum, int64_t* best) {
    if (type != ItemType::Int && type != ItemType::Wide) return false;
    // Each row costs a dependent read of the map and a scattered read of
    // the column: a thread pays for its start at fewer rows than a scan.
    int perThread = ParallelMinRows() < INT32_MAX / 2 ? ParallelMinRows() * 2 : INT32_MAX;
    int parts = std::min(ThreadsFor(n), n / std::max(perThread, 1));
    // A contiguous step view is better read as the run it is.
    if (parts < 2 || c.seq->dispatch != &RemapKind || !PlainRowChain(c)) return false;
    Column below;
    int32_t row0;
    if (!ResolveRows(c, 0, 1, 1, &below, &row0) || !DirectIntegersOf(below, type, 0, below.seq->count).base)
        return false;
    auto job = std::make_unique<RemapScan>();
    job->c = c;
    job->type = type;
    job->count = n;
    job->parts = std::min(parts, 256);
    job->sign = sign;
    RunParts(job->parts, RemapScanPart, job.get());
    for (int k = 0; k < job->parts; ++k)
        if (job->failed[k]) return false;
    __int128 total = 0;
    for (int k = 0; k < job->parts; ++k) {
        total += job->sums[k];
        if (k == 0) *best = job->best[0];
        else *best = sign > 0 ? std::max(*best, job->best[k]) : std::min(*best, job->best[k]);
    }
    if (sum) *sum = total;
    return true;
}

// The running max (sign 1) or min (sign -1) of any column, read in row
// order the way KeepExtreme reads it: with NaN the answer depends on the
// order, so the order stays.
struct ExtremeCells {
    ItemType type;
    int sign;
    bool any;
    Item cur;
    void Take(const Item& x) {
        if (!any) {
            cur = x;
            any = true;
            return;
        }
        int d = CompareItems(type, x, cur);
        if (sign > 0 ? d > 0 : d < 0) cur = x;
    }
    void Run(Column col, int first, int count, int dir) {
        for (int i = 0; i < count; ++i) {
            Item x;
            ReadColumnItem(col, first + i * dir, type, &x);
            Take(x);
        }
    }
    void List(Column below, const int32_t* rows, int k) {
        if (type == ItemType::Int) {
            if (DirectIntegers d = DirectIntegersOf(below, type, 0, below.seq->count); d.base && k > 0) {
                int i = 0;
                if (!any) {
                    cur.w = 0;
                    cur.i = IntAt(d.base, rows[i++]);
                    any = true;
                }
                int32_t best = cur.i;
                if (sign > 0) {
                    for (; i < k; ++i) best = std::max(best, IntAt(d.base, rows[i]));
                } else {
                    for (; i < k; ++i) best = std::min(best, IntAt(d.base, rows[i]));
                }
                cur.i = best;
                return;
            }
        }
        for (int i = 0; i < k; ++i) {
            Item x;
            ReadColumnItem(below, rows[i], type, &x);
            Take(x);
        }
    }
};

}  // namespace

ItemType ColumnExtreme(View* v, int col, int sign, Item* out) {
    ItemType t = ViewType(v, col);
    Column c = ViewCol(v, col);
    int n = c.seq ? c.seq->count : 0;
    if (n == 0) return ItemError(out, ErrNeedRow);
    Item cur;
    if (t == ItemType::Int && (IsMutableSeq(c.seq) || DirectInts(c))) {
        // Integers compare the same in any order: a plain vector is read
        // straight, a mutable view's unchanged rows in bulk from the
        // columns beneath and each changed cell on its own.
        IntExtreme ext{sign, false, 0};
        if (IsMutableSeq(c.seq)) VisitMutableRuns(c.seq, c.pos, IntExtremeRun, &ext);
        else IntExtremeRun(&ext, c, 0, n);
        cur.w = 0;
        cur.i = ext.best;
    } else if (int64_t best; ScanRemapThreaded(c, t, n, sign, nullptr, &best)) {
        cur.w = 0;
        if (t == ItemType::Int) cur.i = int32_t(best);
        else cur.w = best;
    } else {
        // Concat, step and remap views read what lies beneath them in bulk.
        ExtremeCells cells{t, sign, false, {}};
        ScanInOrder(c, n, cells);
        cur = cells.cur;
    }
    *out = cur;
    return t;
}

namespace {

// Running total of sum: integers wrap in unsigned arithmetic, reals add as
// doubles.
// At most 2^31 items of at most 2^63 each: a 128-bit total is exact, and
// one that the 64-bit result cannot hold is an error instead of a wrapped
// value.  Sums of Int items always fit.
struct SumState {
    ItemType type;
    __int128 ints;
    double reals;
};

// Adds row `row` of col, read through its getter.
void AddCell(SumState* sum, Column col, int row) {
    Item x;
    ReadColumnItem(col, row, sum->type, &x);
    switch (sum->type) {
    case ItemType::Int: sum->ints += x.i; break;
    case ItemType::Wide: sum->ints += x.w; break;
    case ItemType::Float: sum->reals += double(x.f); break;
    default: sum->reals += x.d; break;
    }
}

// Adds rows from .. from + count - 1 of col, straight from a 32- or 64-bit
// vector when the whole run lies inside it.
void SumRun(void* ctx, Column col, int from, int count) {
    auto* sum = static_cast<SumState*>(ctx);
    if (DirectIntegers d = DirectIntegersOf(col, sum->type, from, count); d.base) {
        if (count > 0) {
            IntegerScan job{d, from, count, 1, 0, {}, {}};
            ScanIntegers(job);
            sum->ints += job.sums[0];
        }
        return;
    }
    for (int i = from; i < from + count; ++i) AddCell(sum, col, i);
}

// Integer sums wrap, so any order gives the same total: a run with changed
// cells adds all its rows from the column beneath, then for each changed
// cell the difference between its value and the row it hides.  Reads that
// could fail (a column that is no plain vector, rows past its end) go the
// ordered way instead, so that they fail as they would row by row.
bool SumReplaced(void* ctx, Column below, int from, int count, Column values, const ChangedCell* cells,
                 int n) {
    auto* sum = static_cast<SumState*>(ctx);
    DirectIntegers rows = DirectIntegersOf(below, sum->type, from, count);
    DirectIntegers vals = DirectIntegersOf(values, sum->type, 0, values.seq ? values.seq->count : 0);
    if (!rows.base || (n > 0 && !vals.base)) return false;
    SumRun(ctx, below, from, count);
    // The hidden rows are scattered over the column: fetching a few cells
    // ahead overlaps their cache misses.
    constexpr int ahead = 16;
    size_t width = rows.wide ? 8 : 4;
    __int128 delta = 0;  // exact, as the total it corrects
    for (int i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(rows.base + size_t(cells[i + ahead].row) * width);
        delta += __int128(vals.at(cells[i].slot)) - __int128(rows.at(cells[i].row));
    }
    sum->ints += delta;
    return true;
}

// A sum of rows read in row order: integer runs in bulk in any order,
// real ones in row order, so that a sum of reals gives the bits the
// row-by-row loop gives.
struct SumCells {
    SumState* sum;
    void Add(Column col, int row) { AddCell(sum, col, row); }
    void Run(Column col, int first, int count, int dir) {
        int low = first - count + 1;
        if (dir > 0) SumRun(sum, col, first, count);
        else if (DirectIntegersOf(col, sum->type, low, count).base) SumRun(sum, col, low, count);
        else
            for (int i = 0; i < count; ++i) Add(col, first - i);
    }
    void List(Column below, const int32_t* rows, int k) {
        if (DirectIntegers d = DirectIntegersOf(below, sum->type, 0, below.seq->count); d.base) {
            __int128 s = 0;
            if (d.wide) {
                for (int i = 0; i < k; ++i) s += WideAt(d.base, rows[i]);
            } else {
                int64_t t = 0;  // at most GatherChunk Int items: no overflow
                for (int i = 0; i < k; ++i) t += IntAt(d.base, rows[i]);
                s = t;
            }
            sum->ints += s;
            return;
        }
        if (sum->type == ItemType::Double && FixedGetterOf(below.seq) == FixedKinds[Get_f64].getter) {
            const uint8_t* base = Rep<FixedData>(below.seq)->bytes;
            double r = sum->reals;
            for (int i = 0; i < k; ++i) {
                double x;
                std::memcpy(&x, base + size_t(rows[i]) * 8, 8);
                r += x;
            }
            sum->reals = r;
            return;
        }
        for (int i = 0; i < k; ++i) Add(below, rows[i]);
    }
};

}  // namespace

ItemType ColumnSum(View* v, int col, Item* out) {
    ItemType t = ViewType(v, col);
    Column c = ViewCol(v, col);
    int n = c.seq ? c.seq->count : 0;
    if (t != ItemType::Int && t != ItemType::Wide && t != ItemType::Float && t != ItemType::Double)
        return ItemType::Nil;
    SumState sum{t, 0, 0.0};
    // A mutable view's unchanged rows are summed in bulk from the columns
    // beneath it rather than one forwarded getter call per row.
    bool integers = t == ItemType::Int || t == ItemType::Wide;
    int64_t ignored;
    if (IsMutableSeq(c.seq)) {
        VisitMutableRuns(c.seq, c.pos, SumRun, &sum, integers ? SumReplaced : nullptr);
    } else if (!(integers && ScanRemapThreaded(c, t, n, 0, &sum.ints, &ignored))) {
        // Concat, step and remap views read what lies beneath them in bulk.
        SumCells cells{&sum};
        ScanInOrder(c, n, cells);
    }
    bool overflow = false;
    if (t == ItemType::Int || t == ItemType::Wide) {
        overflow = sum.ints > INT64_MAX || sum.ints < INT64_MIN;
        out->w = int64_t(sum.ints);
        t = ItemType::Wide;
    } else {
        out->d = sum.reals;
        t = ItemType::Double;
    }
    if (overflow) return ItemError(out, ErrOverflow);
    return t;
}

}  // namespace tavrel
