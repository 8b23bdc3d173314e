// The fixed-width getter family get_i0 .. get_f64r.  Each reads the
// FixedData bytes of its Sequence (an in-memory vector or bytes in a mapping) at the given row,
// without bounds checks (GetItem checks first).  "r" variants read the other
// byte order.
#pragma once

#include <cstdint>

#include "engine/core/sequence.h"

namespace tavrel {

enum FixedGetterId : int {
    Get_i0, Get_i1, Get_i2, Get_i4, Get_i8, Get_i16, Get_i32, Get_i64,
    Get_f32, Get_f64, Get_i16r, Get_i32r, Get_i64r, Get_f32r, Get_f64r,
    FixedGetterCount
};

// One kind per getter, named after it ("get_i32"); in-memory vectors use
// these kinds directly, mapped columns only borrow their getters.
extern const Dispatch FixedKinds[FixedGetterCount];

// Row r of an unsigned sub-byte column (Bits 1, 2 or 4): bit offset
// r*Bits, low bits first, as get_i1 .. get_i4 read it.
template <int Bits>
inline int32_t SubByteValue(const uint8_t* bytes, int r) {
    constexpr int perByte = 8 / Bits;
    return (bytes[r / perByte] >> (Bits * (r % perByte))) & ((1 << Bits) - 1);
}

}  // namespace tavrel
