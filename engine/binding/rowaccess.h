// Row listings shared by get, loop and the script layers.
#pragma once

#include "engine/core/sequence.h"

namespace tavrel {

// Appends the cells of rows first .. first + n - 1 (row by row, column by
// column, each preceded by its column name when withNames) to a new list.
// Null with the error in the interpreter result when a cell has no value.
Tcl_Obj* NewRowValues(View* v, int first, int n, bool withNames);

}  // namespace tavrel
