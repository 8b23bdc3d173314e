// Grouping, ungrouping and joins: views with a column of subviews built
// lazily over group lists, the flattening of such a column, and the nested
// left join.
#pragma once

#include "engine/core/sequence.h"

namespace tavrel {

extern const Dispatch GroupedKind;  // "grouped"
extern const Dispatch UngroupKind;  // "ungroup"

// A one-column view named `name` whose row k is the subview of v's rows
// rows[ends[k - 1]] .. rows[ends[k] - 1] (ends[-1] = 0), built on first
// access and cached.  Null when ends is not a non-decreasing list of
// offsets within rows.
View* GroupedView(View* v, Column ends, Column rows, const char* name);
// A sequence of views (NewPtrSequence, View items) read as the column of
// their row counts (0 for a null view); returns it.
Sequence* AsRowCounts(Sequence* views);
// The row counts of the subviews of a column of GroupedView, or of a
// remap or step of one (a join's column), taken from its ends without
// building the subviews (each would have exactly that many rows); null
// for a column of another kind or one with a row that does not read.
Sequence* GroupedCounts(Column col);
// The distinct rows of columns `cols` of v, each paired with the subview
// (column `name`) of the other columns of its rows, in first-seen order;
// null when a column number is out of range.
View* GroupByColumns(View* v, Column cols, const char* name);

// The rows of the subviews in column n of v spliced in place of their
// parent rows.  Null when column n is not a subview column, a subview's
// structure differs from the declared one (*error = -1), or a subview
// cannot be read (*error = its engine error code).
View* UngroupView(View* v, int n, int* error = nullptr);

// For each row of a, in column `name` the rows of b (without the columns
// they share) whose shared columns equal the row's.
View* JoinViews(View* a, View* b, const char* name);
// The inner join: the rows of UngroupView(JoinViews(a, b, "?"), width(a)),
// without the nested step (a row of a once per matching row of b).
View* InnerJoinViews(View* a, View* b);

}  // namespace tavrel
