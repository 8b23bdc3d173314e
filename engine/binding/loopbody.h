// Plain loop bodies of one incr, set, append or lappend of row elements:
// what such a body does each row, and running it without evaluating it.
#pragma once

#include <tcl.h>

#include <string>
#include <vector>

#include "engine/binding/objref.h"
#include "engine/core/sequence.h"

namespace tavrel {

// A pool scope for the rows of a loop: what the getters of one row create
// is released after that row, at the cost of a check when nothing was.
class RowPool {
public:
    RowPool() : saved_(PoolEnter()) {}
    ~RowPool() { PoolLeave(saved_); }
    void Flush() {
        if (!ThreadState()->pool->entries.empty()) {
            PoolLeave(saved_);
            saved_ = PoolEnter();
        }
    }
    RowPool(const RowPool&) = delete;
    RowPool& operator=(const RowPool&) = delete;

private:
    ReleasePool* saved_;
};

// A body of one incr, set, append or lappend whose target is a literal
// scalar name and whose other words are literal text and elements of the
// loop's array naming columns.
struct StoredBody {
    enum class Command { Incr, Set, Append, Lappend };
    // One piece of a word: a column's cell (-1 for "#"), or literal text
    // (column kLiteral) with its backslashes already replaced.
    struct Part {
        static constexpr int kLiteral = -2;
        int column;
        std::string text;
    };
    Command command;
    std::string name;    // the command word
    std::string target;  // the variable the command writes
    std::vector<std::vector<Part>> words;  // the words after the target
    // Each column the words read (-1 for "#"), once, in column order with
    // "#" last.
    std::vector<int> columns;
};

// The interpreter's records of an array element that carries one of the
// loop's read traces, and of its array: they stay while the trace does
// (an element is not freed while traced, and unsetting it removes the
// trace).  Null when there is no such element.
struct TracedElement {
    void* element = nullptr;
    void* array = nullptr;
};
// Found by name from the frame the loop runs in, once its trace is placed.
TracedElement FindTracedElement(Tcl_Interp* interp, Tcl_Obj* arrayName, Tcl_Obj* element);
// Called from the element's read trace: gives it the value of the item as
// setting the element from the loop's frame would, whichever frame reads
// it (a value the element alone holds takes a number in place).  False,
// with any message in the interpreter result, when the value cannot be
// made or set.
bool StoreTracedElement(Tcl_Interp* interp, const TracedElement& where, Tcl_Obj* arrayName, Tcl_Obj* element,
                        ItemType type, Item* item);

// False when the name reaches, through links made by upvar, global or
// variable, an element of an array (or an array): a body writing it would
// see the loop's elements change.  True for names of no variable.
bool NoElementAlias(Tcl_Interp* interp, const std::string& name);

// Runs rows `first` .. of the body as the built-in command would run them,
// for as long as it can show that nothing but the command's own variable
// could tell the difference: Tcl's own command, no traces on the variables
// involved or the command, no step traces, limits, resolvers, pending async
// events or cancellation, the target no element of any array, each value
// one the command takes without an error.  The loop's elements are left
// untouched.  Returns the row at which it stopped (the caller evaluates the
// body from there), or -1 after an error it could not foresee, left in the
// interpreter result.  `result` gets the last row's command result.
int RunStoredBody(Tcl_Interp* interp, View* view, Tcl_Obj* arrayName, const StoredBody& body, int first,
                  ObjRef& result);

}  // namespace tavrel
