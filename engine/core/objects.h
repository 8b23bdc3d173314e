// Object cells hold values of the embedding interpreter (Tcl_Obj).  The
// engine below binding never interprets them itself: it keeps the pointer
// and asks these hooks, which binding fills when the package initialises
// (before any engine object exists).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/sequence.h"

namespace tavrel {

struct ObjectHooks {
    // A new empty value with one reference held by the caller.
    Tcl_Obj* (*newEmpty)();
    void (*retain)(Tcl_Obj* obj);
    void (*release)(Tcl_Obj* obj);
    // The value's string form (owned by the value).
    const char* (*text)(Tcl_Obj* obj);
    // A String or Object cell read as a number the way scripts read one:
    // as an integer when it is one, else as a real (0 when neither).
    void (*number)(ItemType type, const Item* item, int64_t* iv, double* dv);
    // The text (isString) or bytes of a cell of any type but String, Bytes,
    // Nil and Error; *hold receives a reference that keeps them alive (to
    // drop with release).  False for a View cell without a view.
    bool (*cellText)(ItemType type, Item* item, bool isString, const uint8_t** p, size_t* n,
                     Tcl_Obj** hold);
    // The value as a view; null when it is none (the conversion reports why).
    View* (*asView)(Tcl_Obj* obj);
};

extern ObjectHooks Objects;

}  // namespace tavrel
