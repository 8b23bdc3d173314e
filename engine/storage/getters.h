// The fixed-width getter family get_i0 .. get_f64r.  Each reads the
// FixedData bytes of its Sequence (an in-memory vector or bytes in a mapping) at the given row,
// without bounds checks (GetItem checks first).  "r" variants read the other
// byte order.
#pragma once

#include <cstdint>

#include "engine/core/sequence.h"
#include "engine/storage/format.h"

enum FixedGetterId : int {
    Get_i0, Get_i1, Get_i2, Get_i4, Get_i8, Get_i16, Get_i32, Get_i64,
    Get_f32, Get_f64, Get_i16r, Get_i32r, Get_i64r, Get_f32r, Get_f64r,
    FixedGetterCount
};

// One kind per getter, named after it ("get_i32"); in-memory vectors use
// these kinds directly, mapped columns only borrow their getters.
extern const Dispatch FixedKinds[FixedGetterCount];

// The getter for a fixed-width column of the given data size and rows.
FixedGetterId PickFixedGetterId(int64_t size, int64_t rows, bool isFloat, bool swapped);
Getter PickFixedGetter(int64_t size, int64_t rows, bool isFloat, bool swapped);
