// Grouping, ungrouping and joins: the kinds "grouped" (a column of
// subviews over group lists, each built on first access and cached) and
// "ungroup" (subview rows spliced in place of their parents), and the ops
// grouped, group, ungroup, join, ijoin, counts, countscol.
#include "engine/ops/group.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/meta.h"
#include "engine/core/workers.h"
#include "engine/ops/derived.h"
#include "engine/ops/hash.h"
#include "engine/ops/mutable.h"
#include "engine/ops/sort.h"

namespace tavrel {

namespace {

// The Int items of col as an int vector: col's own Sequence when it is one
// already, otherwise a copy (a column of a derived view needs its pos, which
// the kinds here do not keep).  Null when an item is not an Int.
Sequence* AsIntVector(Column col) {
    if (!col.seq) return nullptr;
    if (IsIntVector(col.seq)) return col.seq;
    int32_t* out;
    Sequence* vec = NewIntVector(col.seq->count, &out);
    for (int r = 0; r < col.seq->count; ++r) {
        Item item;
        if (GetItem(r, col, &item) != ItemType::Int) return nullptr;
        out[r] = item.i;
    }
    return vec;
}

// ---- grouped -------------------------------------------------------------

// "grouped": row k is the subview of source rows rows[ends[k-1] .. ends[k]),
// made on first read.  ends was checked to be a non-decreasing list of
// offsets within rows when the kind was built.  All four slots are held.
struct ZB_SLOTS GroupedRep {
    View* source;
    Sequence* ends;   // int vector, one entry per group
    Sequence* rows;   // int vector of source rows, grouped
    Sequence* cache;  // "sequence" of count subviews, null until read
    static bool Holds(const Dispatch* d) { return d == &GroupedKind; }
};

ItemType GroupedGetter(int k, Item* item) {
    Sequence* g = item->col.seq;
    if (k < 0 || k >= g->count) return ItemError(item, ErrRowRange);
    const GroupedRep* rep = Rep<GroupedRep>(g);
    View** cache = PtrItems(rep->cache);
    if (!cache[k]) {
        const int32_t* ends = IntVectorData(rep->ends);
        int start = k > 0 ? ends[k - 1] : 0;
        View* sub = RemapView(rep->source, Column{rep->rows, -1}, start, ends[k] - start);
        if (!sub) return ItemError(item, ErrRowRange);
        cache[k] = Retain(sub);
    }
    item->v = cache[k];
    return ItemType::View;
}

// ---- ungroup -------------------------------------------------------------

// "ungroup": the columns of the source with subview column `column`
// replaced by the `width` columns of its subviews, one row per subview row.
struct ZB_SLOTS UngroupRep {
    View* source;      // held
    Sequence* map;     // int vector (held): entry i for the first row of a
                       // subview of source row i, -j for its row j
    intptr_t column;   // the subview column N
    intptr_t width;    // the subviews' width w
    static bool Holds(const Dispatch* d) { return d == &UngroupKind; }
};

ItemType UngroupGetter(int r, Item* item) {
    Sequence* u = item->col.seq;
    int p = item->col.pos;
    if (r < 0 || r >= u->count) return ItemError(item, ErrRowRange);
    const UngroupRep* rep = Rep<UngroupRep>(u);
    const int32_t* map = IntVectorData(rep->map);
    int e = map[r];
    int j = 0;
    if (e < 0) {
        j = -e;
        if (r + e < 0 || map[r + e] < 0) return ItemError(item, ErrRowRange);
        e = map[r + e];
    }
    View* v = rep->source;
    int n = int(rep->column);
    int w = int(rep->width);
    if (p >= n && p < n + w) {
        Item sub;
        ItemType t = GetViewItem(v, e, n, &sub);
        if (t == ItemType::Error) return ItemError(item, sub.e);
        if (t != ItemType::View || !sub.v) return ItemError(item, ErrRowRange);
        return ForwardRow(sub.v, p - n, j, item);
    }
    return ForwardRow(v, p < n ? p : p - w + 1, e, item);
}

// A meta view of one subview column: name, type "V", sub-structure sub.
View* SubviewColumnMeta(const char* name, View* sub) {
    View* meta = NewView(ViewMeta(EmptyMetaView()));
    Sequence* names = NewStringCollector(true);
    StringCollectorAdd(name, -1, names);
    Sequence* types = NewStringCollector(true);
    StringCollectorAdd("V", 1, types);
    SetViewColumns(meta, 0, 1, StringCollectorFinish(names), -1);
    SetViewColumns(meta, 1, 1, StringCollectorFinish(types), -1);
    SetViewColumns(meta, 2, 1, NewPtrSequence(ItemType::View, &sub, 1), -1);
    return meta;
}


}  // namespace

const Dispatch GroupedKind = {
    "grouped", GroupedGetter,
    uint16_t(SlotFlags(0, CleanRelease) | SlotFlags(1, CleanRelease) | SlotFlags(2, CleanRelease) |
             SlotFlags(3, CleanRelease)),
    nullptr};

const Dispatch UngroupKind = {"ungroup", UngroupGetter,
                              uint16_t(SlotFlags(0, CleanRelease) | SlotFlags(1, CleanRelease)), nullptr};

View* GroupedView(View* v, Column endsCol, Column rowsCol, const char* name) {
    Sequence* ends = AsIntVector(endsCol);
    Sequence* rows = AsIntVector(rowsCol);
    if (!ends || !rows) return nullptr;
    int g = ends->count;
    const int32_t* e = IntVectorData(ends);
    for (int k = 0, prev = 0; k < g; prev = e[k++])
        if (e[k] < prev || e[k] > rows->count) return nullptr;
    Sequence* seq = NewSequence(g, &GroupedKind, 0);
    *Rep<GroupedRep>(seq) = GroupedRep{Retain(v), Retain(ends), Retain(rows),
                                       Retain(NewPtrSequence(ItemType::View, nullptr, g))};
    return NewDerivedView(SubviewColumnMeta(name, ViewMeta(v)), seq);
}

View* UngroupView(View* v, int n, int* error) {
    int ignored;
    if (!error) error = &ignored;
    *error = -1;
    if (n < 0 || n >= ViewWidth(v) || ViewType(v, n) != ItemType::View) return nullptr;
    View* meta = ViewMeta(v);
    View* s0 = MetaSubview(meta, n);
    int w = ViewSize(s0);
    std::vector<int32_t> map;
    int rows = ViewSize(v);
    for (int i = 0; i < rows; ++i) {
        Item sub;
        ItemType t = GetViewItem(v, i, n, &sub);
        if (t == ItemType::Error) {
            *error = sub.e;
            return nullptr;
        }
        if (t != ItemType::View || !sub.v) continue;
        // The ungrouped columns carry the declared types: a subview of
        // another structure would deliver items of other types.
        if (w > 0 && !MetasCompatible(s0, ViewMeta(sub.v))) return nullptr;
        int k = ViewSize(sub.v);
        if (k <= 0) continue;
        if (map.size() + size_t(k) > size_t(INT32_MAX)) return nullptr;
        map.push_back(i);
        for (int j = 1; j < k; ++j) map.push_back(-j);
    }
    Sequence* vec = IntVectorOf(map);
    View* head = ConcatView(FirstRows(meta, n), s0);
    View* newMeta = ConcatView(head, LastRows(meta, ViewWidth(v) - 1 - n));
    Sequence* seq = NewSequence(int(map.size()), &UngroupKind, 0);
    *Rep<UngroupRep>(seq) = UngroupRep{Retain(v), Retain(vec), n, w};
    return NewDerivedView(newMeta, seq);
}

namespace {

// The rows of b that join each row of a.  The table is built over the
// (usually smaller) b side: for each group of equal key rows of b, the rows
// of a that equal it; a row of a without a match gets the empty group g.
struct JoinPlan {
    View* rest;          // b's columns other than the shared ones
    Sequence* groupOfA;  // per row of a: its group of b rows, -1 when none;
                         // a probe without columns reads no rows, so it
                         // may be shorter than a: the rows past it have none
    int groups;          // g
    Sequence* ends;      // g + 1 end offsets into rows; group g is empty
    Sequence* rows;      // rows of b by group, ascending within each group
};

// The group of row r of a in plan, -1 for none.
inline int GroupOfRow(const int32_t* groupOfA, int probed, int r) { return r < probed ? groupOfA[r] : -1; }

// The rows of a in runs, each part its own: how many joined rows each
// run gives, then those rows written in place at the run's offset.
struct IjoinJob {
    const int32_t* groupOfA;
    int probed, rows, parts;
    const int32_t* ends;
    const int32_t* bRowsByGroup;
    bool single;          // every group holds one row of b: group k is row k
    int64_t starts[257];  // joined rows before part p; starts[parts] the total
    int32_t* aRows;
    int32_t* bRows;
};

void CountJoinedPart(void* ctx, int part) {
    auto* job = static_cast<IjoinJob*>(ctx);
    int from = int(PartStart(job->rows, job->parts, part)), to = int(PartStart(job->rows, job->parts, part + 1));
    int64_t total = 0;
    if (job->single) {
        for (int r = from; r < std::min(to, job->probed); ++r) total += job->groupOfA[r] >= 0;
    } else {
        for (int r = from; r < to; ++r) {
            int k = GroupOfRow(job->groupOfA, job->probed, r);
            if (k >= 0) total += job->ends[k] - (k > 0 ? job->ends[k - 1] : 0);
        }
    }
    job->starts[part + 1] = total;
}

void WriteJoinedPart(void* ctx, int part) {
    auto* job = static_cast<IjoinJob*>(ctx);
    int from = int(PartStart(job->rows, job->parts, part)), to = int(PartStart(job->rows, job->parts, part + 1));
    const int32_t* ends = job->ends;
    int64_t j = job->starts[part];
    if (job->single) {
        // The common join with a table of distinct keys: no offsets to
        // read.  Matches come and go at random, so the rows are written
        // without a branch: every row is written at the next place, which
        // only a match keeps; past the part's last place, into a spare.
        int64_t end = job->starts[part + 1];
        if (j == end) return;  // no match: there may be no group to read
        const int32_t* groupOf = job->groupOfA;
        const int32_t* bRowsByGroup = job->bRowsByGroup;
        int32_t spare[2];
        for (int r = from; r < std::min(to, job->probed); ++r) {
            int k = groupOf[r];
            bool inside = j < end;
            int32_t* a = inside ? job->aRows + j : spare;
            int32_t* b = inside ? job->bRows + j : spare + 1;
            *a = r;
            *b = bRowsByGroup[k < 0 ? 0 : k];
            j += k >= 0;
        }
        return;
    }
    for (int r = from; r < to; ++r) {
        int k = GroupOfRow(job->groupOfA, job->probed, r);
        if (k < 0) continue;
        for (int i = k > 0 ? ends[k - 1] : 0; i < ends[k]; ++i, ++j) {
            job->aRows[j] = r;
            job->bRows[j] = job->bRowsByGroup[i];
        }
    }
}

// The shared columns of a and b, as views of each, and b's other columns.
struct JoinKeys {
    View *ka, *kb, *rest;
};

bool JoinKeysOf(View* a, View* b, JoinKeys* keys) {
    // The shared columns: rows of meta(a) equal (name, type, structure) to
    // a row of meta(b), with the position of the first such row of meta(b).
    View* ma = ViewMeta(a);
    View* mb = ViewMeta(b);
    std::vector<int32_t> p, q;
    for (int i = 0; i < ViewSize(ma); ++i) {
        for (int j = 0; j < ViewSize(mb); ++j) {
            if (RowsEqual(ma, i, mb, j)) {
                p.push_back(i);
                q.push_back(j);
                break;
            }
        }
    }
    Sequence* qv = IntVectorOf(q);
    keys->ka = ColMapView(a, Column{IntVectorOf(p), -1});
    keys->kb = ColMapView(b, Column{qv, -1});
    keys->rest = ColMapView(b, Column{OmitMap(Column{qv, -1}, ViewWidth(b)), -1});
    return keys->ka && keys->kb && keys->rest;
}

bool PlanJoin(View* a, View* b, JoinPlan* plan) {
    JoinKeys keys;
    if (!JoinKeysOf(a, b, &keys)) return false;
    View *ka = keys.ka, *kb = keys.kb;
    plan->rest = keys.rest;
    // Each row of a needs only the group its probe found; the matches are
    // never laid out.
    GroupProbe m = ProbeRowGroups(kb, ka);
    int g = m.groupCount;
    plan->groupOfA = m.probe;
    plan->groups = g;
    // The rows of b laid out by group, ascending within each; the last
    // group, g, is empty.
    int32_t* bEnds;
    plan->ends = NewIntVector(g + 1, &bEnds);
    int total = LayOutByGroup(IntVectorData(m.groups), m.groups->count, g, bEnds, &plan->rows);
    bEnds[g] = total;
    return true;
}

}  // namespace

View* JoinViews(View* a, View* b, const char* name) {
    JoinPlan plan;
    if (!PlanJoin(a, b, &plan)) return nullptr;
    // Every row of a reads a group: the rows without one read the empty
    // group g.
    int na = ViewSize(a), probed = plan.groupOfA->count;
    int32_t* groupOfA = IntVectorData(plan.groupOfA);
    if (probed != na) plan.groupOfA = NewIntVector(na, &groupOfA);
    for (int r = 0; r < na; ++r)
        if (r >= probed || groupOfA[r] < 0) groupOfA[r] = plan.groups;
    View* grouped = GroupedView(plan.rest, Column{plan.ends, -1}, Column{plan.rows, -1}, name);
    if (!grouped) return nullptr;
    return PairViews(a, RemapView(grouped, Column{plan.groupOfA, -1}, 0, -1));
}

// The rows of UngroupView(JoinViews(a, b, "?"), width(a)), built straight
// from the join's groups: each row of a repeated once per matching row of
// b, beside that row's other columns.
View* InnerJoinViews(View* a, View* b) {
    JoinKeys keys;
    if (!JoinKeysOf(a, b, &keys)) return nullptr;
    // Against distinct integer keys each row of a meets at most one row of
    // b: the probe writes both maps itself, with no groups between.
    Sequence *aRows, *bRows;
    if (JoinDistinctIntRows(keys.ka, keys.kb, &aRows, &bRows))
        return PairViews(RemapView(a, Column{aRows, -1}, 0, -1), RemapView(keys.rest, Column{bRows, -1}, 0, -1));
    JoinPlan plan;
    if (!PlanJoin(a, b, &plan)) return nullptr;
    // Sized by a first pass over the groups so that the row maps are
    // written once, in place; both passes split over the threads.
    auto job = std::make_unique<IjoinJob>();
    job->groupOfA = IntVectorData(plan.groupOfA);
    job->probed = plan.groupOfA->count;
    job->rows = ViewSize(a);
    job->parts = std::min(ThreadsFor(job->rows), 256);
    job->ends = IntVectorData(plan.ends);
    job->bRowsByGroup = IntVectorData(plan.rows);
    job->single = plan.rows->count == plan.groups;
    job->starts[0] = 0;
    RunParts(job->parts, CountJoinedPart, job.get());
    for (int p = 0; p < job->parts; ++p) job->starts[p + 1] += job->starts[p];
    int64_t total = job->starts[job->parts];
    if (total > INT32_MAX) return nullptr;
    Sequence* aMap = NewIntVector(int(total), &job->aRows);
    Sequence* bMap = NewIntVector(int(total), &job->bRows);
    RunParts(job->parts, WriteJoinedPart, job.get());
    return PairViews(RemapView(a, Column{aMap, -1}, 0, -1), RemapView(plan.rest, Column{bMap, -1}, 0, -1));
}

View* GroupByColumns(View* v, Column cols, const char* name) {
    View* keys = ColMapView(v, cols);
    View* rest = ColMapView(v, Column{OmitMap(cols, ViewWidth(v)), -1});
    if (!keys || !rest) return nullptr;
    RowGroups groups = GroupRows(keys);
    View* firsts = RemapView(keys, Column{groups.firsts, -1}, 0, -1);
    View* grouped = GroupedView(rest, Column{groups.ends, -1}, Column{groups.rows, -1}, name);
    return grouped ? PairViews(firsts, grouped) : nullptr;
}

Sequence* GroupedCounts(Column col) {
    if (!col.seq) return nullptr;
    // The column of a join reads a grouped column through a remap: its
    // rows are resolved to groups first.
    int n = col.seq->count;
    Column below = col;
    std::vector<int32_t> groups;
    if (col.seq->dispatch != &GroupedKind) {
        groups.resize(size_t(n));
        if (!ResolveRows(col, 0, n, 1, &below, groups.data())) return nullptr;
    }
    if (below.seq->dispatch != &GroupedKind) return nullptr;
    const int32_t* ends = IntVectorData(Rep<GroupedRep>(below.seq)->ends);
    int32_t* out;
    Sequence* counts = NewIntVector(n, &out);
    for (int r = 0; r < n; ++r) {
        int k = groups.empty() ? r : groups[size_t(r)];
        out[r] = ends[k] - (k > 0 ? ends[k - 1] : 0);
    }
    return counts;
}

static ItemType CountsGetter(int row, Item* item) {
    View* v = PtrItems(item->col.seq)[row];
    item->i = v ? ViewSize(v) : 0;
    return ItemType::Int;
}

Sequence* AsRowCounts(Sequence* views) {
    views->getter = CountsGetter;
    return views;
}

}  // namespace tavrel
