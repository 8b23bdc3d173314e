// Value order and equality of items, rows and views, and the stable row
// sort built on them.  Everything reads items through getters, so it works
// the same on stored, derived and mutable views.
#pragma once

#include <cstdint>

#include "engine/core/sequence.h"

namespace tavrel {

// Sign of the comparison of two items of one type: Int, Wide signed; Float,
// Double by IEEE order with a NaN on either side comparing equal; String
// byte-wise (unsigned, up to the terminator); Bytes unsigned then by length;
// View by CompareViews; any other type always -1 (the first operand counts
// as smaller whichever way round it is called).
int CompareItems(ItemType type, const Item& a, const Item& b);

// Rows compared column by column with the types of A: -1, 0 or 1.
int CompareRows(View* a, int rowA, View* b, int rowB);
// Row equality with the types of A: IEEE equality for floats (a NaN equals
// nothing), Nil/Object/Column/other columns ignored.
bool RowsEqual(View* a, int rowA, View* b, int rowB);
// The strict order of sorting: by column values, then by row index.
bool RowLess(View* v, int a, int b);
// Views ordered by structure (their meta views), then row by row, then by
// row count: -1, 0 or 1.
int CompareViews(View* a, View* b);

// Sorts the row numbers p[0..n) in place by RowLess, with q[0..n) as
// scratch; on entry p and q hold the same row numbers in the same order.
void SortRowMap(View* v, int32_t* p, int n, int32_t* q);
// The sorting permutation of v's rows as an int column.
Column SortMap(View* v);

// max (sign 1) or min (sign -1) of column col into *out, as the column's
// type; Error "nead at least one row" for an empty column.
ItemType ColumnExtreme(View* v, int col, int sign, Item* out);
// The sum of column col into *out: Wide for I and L columns (exact, or
// Error "integer overflow" when it does not fit), Double for F and D; Nil
// for a column of another type.
ItemType ColumnSum(View* v, int col, Item* out);

// Reads one item of column `col` of view `v` for comparing or hashing,
// as the view's type `type` expects it.  A cell whose getter reports an
// error (a derived row out of range) reads as a harmless value of `type`
// and is recorded for the running operation, see TakeReadError.
ItemType ReadCell(View* v, int row, int col, ItemType type, Item* out);
// The first error code recorded by ReadCell since the last call, or -1;
// clears it.  Only the command entry takes it: it fails the ops that compare
// or hash with that engine error instead of a result built from it.
int TakeReadError();
// Puts back a record taken by TakeReadError (-1 for none).
void PutReadError(int code);

}  // namespace tavrel
