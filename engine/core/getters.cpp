// The fixed-width getters and the width derivation of integer columns.
#include "engine/core/getters.h"

#include <cstring>

namespace tavrel {

namespace {

// Decodes one cell of a fixed-width column into an Item and returns the type that tells how to
// read it. The Item arrives holding the Column to read and leaves holding the value in the same
// storage, so each getter must fetch its bytes before it writes. Multi-byte getters share one
// reader, whose Swap parameter picks the byte order at compile time.
inline const uint8_t* Bytes(Item* item) {
    return Rep<FixedData>(item->col.seq)->bytes;
}

template <typename T, bool Swap>
inline T ReadAt(const uint8_t* p) {
    T v;
    if constexpr (Swap) {
        uint8_t tmp[sizeof(T)];
        for (size_t k = 0; k < sizeof(T); ++k) tmp[k] = p[sizeof(T) - 1 - k];
        std::memcpy(&v, tmp, sizeof(T));
    } else {
        // Copying avoids an aligned load, so p may have any alignment.
        std::memcpy(&v, p, sizeof(T));
    }
    return v;
}

// Touches no bytes: every row reads as 0.
ItemType get_i0(int, Item* item) {
    item->i = 0;
    return ItemType::Int;
}

// Unsigned sub-byte widths: row r at bit offset r*Bits, low bits first.
template <int Bits>
ItemType get_bits(int row, Item* item) {
    // With Bits = 2, row 5 is in byte 1, shifted right by 2.
    item->i = SubByteValue<Bits>(Bytes(item), row);
    return ItemType::Int;
}

ItemType get_i8(int row, Item* item) {
    // The cast makes the byte signed: 0xFF reads as -1.
    item->i = static_cast<int8_t>(Bytes(item)[row]);
    return ItemType::Int;
}

template <typename T, bool Swap>
ItemType get_int(int row, Item* item) {
    T v = ReadAt<T, Swap>(Bytes(item) + size_t(row) * sizeof(T));
    if constexpr (sizeof(T) == 8) {
        item->w = v;
        return ItemType::Wide;
    } else {
        item->i = v;
        return ItemType::Int;
    }
}

template <bool Swap>
ItemType get_f32(int row, Item* item) {
    // Widening row first keeps the offset from overflowing an int: row 600,000,000 starts at byte
    // 2,400,000,000.
    uint32_t bits = ReadAt<uint32_t, Swap>(Bytes(item) + size_t(row) * 4);
    // Clears the other half of the first word, which the 4-byte copy leaves untouched.
    item->w = 0;
    std::memcpy(&item->f, &bits, 4);
    return ItemType::Float;
}

template <bool Swap>
ItemType get_f64(int row, Item* item) {
    uint64_t bits = ReadAt<uint64_t, Swap>(Bytes(item) + size_t(row) * 8);
    std::memcpy(&item->d, &bits, 8);
    return ItemType::Double;
}

}  // namespace

// Entries must stay in FixedGetterId order, since the ids index this table.
const Dispatch FixedKinds[FixedGetterCount] = {
    {"get_i0", get_i0, KindFixedBytes, nullptr},
    {"get_i1", get_bits<1>, KindFixedBytes, nullptr},
    {"get_i2", get_bits<2>, KindFixedBytes, nullptr},
    {"get_i4", get_bits<4>, KindFixedBytes, nullptr},
    {"get_i8", get_i8, KindFixedBytes, nullptr},
    {"get_i16", get_int<int16_t, false>, KindFixedBytes, nullptr},
    {"get_i32", get_int<int32_t, false>, KindFixedBytes, nullptr},
    {"get_i64", get_int<int64_t, false>, KindFixedBytes, nullptr},
    {"get_f32", get_f32<false>, KindFixedBytes, nullptr},
    {"get_f64", get_f64<false>, KindFixedBytes, nullptr},
    {"get_i16r", get_int<int16_t, true>, KindFixedBytes, nullptr},
    {"get_i32r", get_int<int32_t, true>, KindFixedBytes, nullptr},
    {"get_i64r", get_int<int64_t, true>, KindFixedBytes, nullptr},
    {"get_f32r", get_f32<true>, KindFixedBytes, nullptr},
    {"get_f64r", get_f64<true>, KindFixedBytes, nullptr},
};

}  // namespace tavrel
