// The native path of loop -where and -index: conditions of the common forms
// over the row's columns are evaluated over whole columns instead of by the
// expression engine once per row.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/sequence.h"

// Called once per column the condition reads (-1 for "#") with the last row
// at which row-by-row evaluation reads it, so that the loop's array is left
// as that evaluation leaves it; false, with a message in the interpreter
// result, when the element cannot be set.
using FilterDeliver = bool (*)(void* ctx, int column, int row);

enum class NativeFilter { Done, Failed, NotHandled };

// Done: `picked` holds the rows for which the condition holds.  Failed: the
// loop fails with the interpreter result.  NotHandled: the condition is not
// of a recognised form (or a cell did not read cleanly) and nothing was
// changed; the caller evaluates it row by row.
NativeFilter FilterNatively(View* view, Tcl_Obj* arrayName, Tcl_Obj* condition, std::vector<int32_t>& picked,
                            FilterDeliver deliver, void* ctx);
