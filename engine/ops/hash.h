// Hashing of bytes, columns, views and rows; open-addressing row tables
// with the polynomial probe sequence; grouping and matching of equal rows;
// the cached string index; bit vectors; the maps of the set operators.
//
// Hash values are 32-bit with wrapping arithmetic and are only ever
// compared for equality.  Every table here is a set of int vectors (kind
// "get_i32") owned by the running command's release pool.
#pragma once

#include <cstdint>

#include "engine/core/sequence.h"

namespace tavrel {

int32_t HashBytes(const void* p, int len);

// One hash per item of the column (its seq->count items), as an int vector.
Sequence* HashColumn(ItemType type, Column col);
// One hash per row: the XOR of the column hashes.  Empty for a view with
// columns but no rows; rows(V) zeros for a zero-width view.
Sequence* HashView(View* v);
// Entry `row` of HashView(v), computed for that row alone.
int32_t HashRow(View* v, int row);

// Slots for n entries at a load factor of at most 3/4: a power of two >= 4.
int HashTableSize(int n);
// size + low[log2(size)]: a primitive polynomial of degree log2(size).
int ProbePoly(int size);

// Walks the probe sequence of hash h over `slots` (size a power of two);
// calls match(k) for each slot holding k + 1, stopping with true on the
// first match.  Returns the slot index where the walk ended (found or
// empty) and sets *found.  At a load of at most 3/4 the walk meets an empty
// slot within 2 * (size - 1) steps; a fuller table ends the walk there,
// not found, at index -1.
template <typename Match>
inline int ProbeSlots(const int32_t* slots, int size, int poly, int32_t h, Match match,
                      bool* found) {
    uint32_t mask = uint32_t(size - 1);
    uint32_t incr = uint32_t(h ^ (h >> 3)) & mask;
    if (incr == 0) incr = mask;
    uint32_t idx = ~uint32_t(h) & mask;
    *found = false;
    for (int64_t step = 0, limit = 2 * int64_t(size); step < limit; ++step) {
        idx = (idx + incr) & mask;
        int32_t s = slots[idx];
        if (s == 0) return int(idx);
        if (match(s - 1)) {
            *found = true;
            return int(idx);
        }
        incr <<= 1;
        if (incr > mask) incr ^= uint32_t(poly);
    }
    return -1;
}

// A transient table over the rows of `source`.
struct RowHashTable {
    View* source;
    int poly;
    int groupCount;     // distinct rows entered so far
    Sequence* firsts;   // firsts[k]: first source row of group k
    Sequence* slots;    // 0 (empty) or k + 1
    Sequence* hashes;   // hashes[r]: hash of source row r
};

// Looks row r of v (hash h) up in t: the group number, or -1.  When not
// found and v is t.source itself, the row starts a new group (the result is
// still -1; the new group is t.groupCount - 1).
int FindOrAddRow(View* v, int r, int32_t h, RowHashTable& t);
// Builds t over the rows of v; groups numbered in order of first occurrence,
// firsts->count = number of groups.
void BuildRowTable(RowHashTable& t, View* v);

// The first row of each distinct row of v, in order: the firsts of
// BuildRowTable(v), computed without building the visible table.
Sequence* DistinctRows(View* v);

// Rows of a view gathered by equal value.
struct RowGroups {
    Sequence* firsts;  // first row of each group, in order of first occurrence
    Sequence* ends;    // ends[k]: end offset of group k in rows
    Sequence* rows;    // the rows ordered by group, ascending within each group
};
RowGroups GroupRows(View* v);

// Lays out rows by group: count each group, then place every row at its
// group's next offset (on the worker threads for many rows).  Rows keep
// ascending order within each group; groupOf[r] < 0 leaves row r out.
// ends[k] receives the end offset of group k, *out the rows (an int
// vector); returns the number of rows laid out.
int LayOutByGroup(const int32_t* groupOf, int rows, int groups, int32_t* ends, Sequence** out);

// Rows of B matched against the groups of equal rows of A.
struct RowMatches {
    Sequence* groups;   // for each row of A its group number
    Sequence* ends;     // ends[k]: end offset of group k's matches
    Sequence* matches;  // rows of B ordered by the group of A they equal
};
RowMatches MatchRows(View* a, View* b);

// What MatchRows computes before laying the matches out: the groups of A
// and, for each row of B, the group of A it equals or -1.
struct GroupProbe {
    Sequence* groups;  // for each row of A its group number
    Sequence* firsts;  // first row of A of each group
    Sequence* probe;   // for each row of B its group, -1 when none
    int groupCount;
};
GroupProbe ProbeRowGroups(View* a, View* b);

// The inner join of probe against build when build's rows are distinct
// one-Int keys lying close together and build is small beside probe: the
// rows of probe that match, ascending, and beside each the row of build it
// equals.  False, with nothing made, for keys of any other kind.
bool JoinDistinctIntRows(View* probe, View* build, Sequence** probeRows, Sequence** buildRows);

// Row of the first item equal to text in a String column, or -1.  The
// index behind it is cached with in-memory string columns.
int LookupString(const char* text, Column col);

// The group of m (the slot number less one) whose first row equals row r
// of v, found in a row table given as its vectors (firsts, slots, hashes,
// as getinfo shows them); -1 when none is, or the views differ in
// structure.  The vectors may hold anything: every read is checked.
int FindRowGroup(View* v, int r, View* m, Column firsts, Column slots, Column hashes);
// The runs of equal bits of an int column (nonzero is 1): the first bit,
// then the length of each run.  No rows give no runs.
Sequence* BitRuns(Column c);

// Ascending int vector of 0 .. n-1 without the listed values.
Sequence* OmitMap(Column list, int n);
// Rows of A (ascending, duplicates kept) that have an equal row in B; null
// when the structures of A and B differ.
Sequence* IntersectMap(View* a, View* b);

}  // namespace tavrel
