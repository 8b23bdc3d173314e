// The native path of loop -where and -index: conditions of the common forms
// over the row's columns are evaluated over whole columns instead of by the
// expression engine once per row.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <vector>

#include "engine/binding/loopbody.h"
#include "engine/core/sequence.h"

namespace tavrel {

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

// What a plain loop body does, when it is a single incr, set, append or
// lappend of a scalar whose words are literal text and elements of the
// loop's array naming columns: such a body reads each of them exactly once
// per row and nothing else can see the array while it runs, so the loop
// may store those elements before each row instead of fetching them
// through read traces.  False when the body is of another form, a command is not the
// built-in one, or a variable involved carries traces of its own.
bool StoredReads(Tcl_Interp* interp, View* view, Tcl_Obj* arrayName, Tcl_Obj* body, StoredBody& out);

}  // namespace tavrel
