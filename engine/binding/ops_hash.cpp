// The ops that hash and match rows (strlookup, hashview, rowhash, hashcol,
// getinfo, hashfind, the set operators and their maps, omitmap, bitruns)
// around engine/ops/hash.
#include <cstring>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/ops/derived.h"
#include "engine/ops/hash.h"
#include "engine/ops/rowkeys.h"
#include "engine/ops/sort.h"

namespace tavrel {

namespace {

// Exposes row hashing and row matching as ops that overwrite the first item with their answer. The
// set operators rest on row maps: a map op returns the row numbers themselves, and its view
// counterpart sends the same map through RemapBy. Difference is the complement of the
// intersection, and union appends to the first view the difference taken with the operands
// swapped. A null map travels through these helpers as a null view.
inline ItemType ColumnResult(Item* a, Sequence* seq) {
    a[0].col = Column{seq, -1};
    return ItemType::Column;
}

inline ItemType ViewResult(Item* a, View* v) {
    a[0].v = v;
    return ItemType::View;
}

// Complements the intersection over the rows of a: with 5 rows and an intersection of 0 and 3, the
// map is 1, 2, 4.
Sequence* ExceptMapOf(View* a, View* b) {
    Sequence* isect = IntersectMap(a, b);
    if (!isect) return nullptr;
    return OmitMap(Column{isect, -1}, Rows(a));
}

View* RemapBy(View* v, Sequence* map) {
    if (!map) return nullptr;
    return RemapComposed(v, map);
}

}  // namespace

ItemType OpStrlookup(Item* a) {
    a[0].i = LookupString(a[0].s, a[1].col);
    return ItemType::Int;
}

ItemType OpHashview(Item* a) {
    return ColumnResult(a, HashView(a[0].v));
}

ItemType OpRowhash(Item* a) {
    View* v = a[0].v;
    int r = a[1].i;
    if (r < 0 || r >= Rows(v)) return ItemError(a, ErrRowRange);
    a[0].i = HashRow(v, r);
    return ItemType::Int;
}

ItemType OpHashcol(Item* a) {
    // Only the first letter of the type word counts, and the list is converted to that type before
    // hashing.
    ItemType t = TypeFromLetter(uint8_t(a[0].s[0]));
    Column col = ListAsColumn(t, a[1].o);
    if (!col.seq) return ItemType::Nil;
    return ColumnResult(a, HashColumn(t, col));
}

ItemType OpGetinfo(Item* a) {
    View *va = a[0].v, *vb = a[1].v;
    Sequence* parts[3];
    // Modes 0 and 1 look at the first view only; any other value matches both views. The order of
    // the three parts is what the script sees, so it must stay fixed within each mode.
    if (a[2].i == 0) {
        RowHashTable t;
        BuildRowTable(t, va);
        parts[0] = t.firsts;
        parts[1] = t.slots;
        parts[2] = t.hashes;
    } else if (a[2].i == 1) {
        RowGroups g = GroupRows(va);
        parts[0] = g.firsts;
        parts[1] = g.ends;
        parts[2] = g.rows;
    } else {
        RowMatches m = MatchRows(va, vb);
        parts[0] = m.groups;
        parts[1] = m.ends;
        parts[2] = m.matches;
    }
    return ColumnResult(a, NewPtrSequence(ItemType::Column, parts, 3));
}

ItemType OpHashfind(Item* a) {
    View *v = a[0].v, *m = a[2].v;
    int r = a[1].i;
    if (r < 0 || r >= Rows(v)) return ItemError(a, ErrRowRange);
    a[0].i = FindRowGroup(v, r, m, a[3].col, a[4].col, a[5].col);
    return ItemType::Int;
}

ItemType OpUniquemap(Item* a) {
    return ColumnResult(a, DistinctRows(a[0].v));
}

ItemType OpUnique(Item* a) {
    return ViewResult(a, RemapBy(a[0].v, DistinctRows(a[0].v)));
}

ItemType OpIsectmap(Item* a) {
    return ColumnResult(a, IntersectMap(a[0].v, a[1].v));
}

ItemType OpIntersect(Item* a) {
    return ViewResult(a, RemapBy(a[0].v, IntersectMap(a[0].v, a[1].v)));
}

ItemType OpExceptmap(Item* a) {
    return ColumnResult(a, ExceptMapOf(a[0].v, a[1].v));
}

ItemType OpExcept(Item* a) {
    return ViewResult(a, RemapBy(a[0].v, ExceptMapOf(a[0].v, a[1].v)));
}

// The map holds row numbers of the second view, not of the union: for rows x, y and y, z it is
// just 1.
ItemType OpUnionmap(Item* a) {
    return ColumnResult(a, ExceptMapOf(a[1].v, a[0].v));
}

ItemType OpUnion(Item* a) {
    View *va = a[0].v, *vb = a[1].v;
    View* rest = RemapBy(vb, ExceptMapOf(vb, va));
    // The first view goes in whole, so duplicates within it stay.
    return ViewResult(a, rest ? ConcatView(va, rest) : nullptr);
}

ItemType OpOmitmap(Item* a) {
    return ColumnResult(a, OmitMap(a[0].col, a[1].i));
}

ItemType OpBitruns(Item* a) { return ColumnResult(a, BitRuns(a[0].col)); }

}  // namespace tavrel
