// The column file format: every byte of it is described here, once, with
// the constants and the small readers and writers that the reader
// (mapped.cpp), the serializer (serialize.cpp), the modification sets
// (modsets.cpp) and the fuzz targets share.  Nothing here knows Sequences
// or Tcl: only bytes.
//
// ---- overall layout -----------------------------------------------------
//
//   header (8) | column data | top-level TOC | tail (16)
//
// Positions are byte offsets from the header's first byte, never from the
// start of a host file, so a column file can be appended to any other file
// (an executable, an older column file) and is found from its last 16
// bytes.  The writer produces this order; readers rely only on the tail
// and on the positions stored in TOCs.
//
// ---- header -------------------------------------------------------------
//
//   0  'J' when multi-byte numbers are little-endian, 'L' when big-endian
//   1  the other letter
//   2  0x1A
//   3  0x00
//   4  total length of the column file, tail included, big-endian
//
// Readers look at byte 0 only.
//
// ---- tail: four big-endian words ----------------------------------------
//
//   w0  0x80000000
//   w1  length of the column file less the tail (the tail's position)
//   w2  0x80000000 (0x90000000 in a modification set) plus the distance
//       from the TOC's start to the tail (the TOC and its padding)
//   w3  position of the top-level TOC
//
// Readers check the tail's first byte and use w1 and w3; only the
// modification sets look at w2.
//
// ---- varints ------------------------------------------------------------
//
// Every count, length and position in a TOC: 7-bit groups, most
// significant first, the top bit set on the last byte only (0 is 0x80, 128
// is 0x01 0x80).  Values stay below 2^31.
//
// ---- column references and TOCs -----------------------------------------
//
// A column reference is a varint size and, when the size is not 0, a varint
// position.  Position 0 (where the header lies) marks data stored inline
// right after the reference; the writer never produces it.
//
// A view's TOC: a reserved varint (0), the structure description when
// present (varint length, then the text), the row count, and when there are
// rows and columns, per column in description order:
//   I, L, F, D  one reference to the data
//   S, B        the data reference; when its size is not 0 a sizes
//               reference (an I column); then a memo-list reference
//   V           one reference to the subview block: one TOC per row, back
//               to back, carrying a description exactly when the column is
//               declared V without a structure of its own
//   O, C, Nil   nothing (not stored); an unknown letter ends the TOC
//
// A memo list holds entries of a varint row gap and a column reference
// each, replacing single rows' items; the writer's lists are empty.
//
// ---- integer widths -----------------------------------------------------
//
// The width of an integer column is not stored: DeriveColumnWidth gives it
// from the data size and the row count.  Widths 1, 2 and 4 are unsigned and
// packed from each byte's low bits upward; 8, 16, 32 and 64 are signed in
// the file's byte order; 0 and every invalid width read as zeros.  F and D
// columns of width 32 hold floats, of width 64 doubles.  Strings are stored
// with their NUL, which their size counts; an empty string is not stored.
//
// ---- run-length bit columns ---------------------------------------------
//
// Only in modification sets: an integer column of at least 128 rows whose
// data is shorter than rows / 8 bytes holds 0/1 rows as a bit stream read
// from each byte's top bit down: row 0's value, then the lengths of the
// alternating runs as Elias gamma codes (floor(log2 k) zero bits, then k in
// binary).  The stream ends where no 1 bit is left.
//
// ---- alignment ----------------------------------------------------------
//
// Once the file passes 1 MiB the writer pads with zeros to a multiple of 16
// before fixed-width data of more than 127 bytes and at least 2 bytes per
// row, before the top-level TOC and before the tail.  Readers never depend
// on it.
//
// ---- modification sets --------------------------------------------------
//
// The framing of a column file (w2 marked 0x90000000) around a TOC of: the
// reserved 0, a second reserved 0, the deleted base rows (a bit column of
// rows(base) rows), the changed surviving rows (a bit column), when that
// stores data the changed cells (their count, then per column an items bit
// column and, when it stores data, the new values of the rows whose bit is
// set), the inserted rows (row count and references, as in a view TOC),
// and when there are inserted rows their positions (a bit column).  No
// description is stored: a set is read with its base's structure.  New
// values of changed V cells are one block of entries, each starting with a
// SubviewForm varint in the place of a TOC's reserved varint.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

// ---- header and tail ------------------------------------------------------

constexpr uint32_t HeaderSize = 8;
constexpr uint8_t LittleEndianMark = 'J';
constexpr uint8_t BigEndianMark = 'L';
// The header the writer starts with; the length goes into bytes 4 to 7.
constexpr uint8_t HeaderTemplate[HeaderSize] = {LittleEndianMark, BigEndianMark, 0x1A, 0, 0, 0, 0, 0};

constexpr uint32_t TailSize = 16;
constexpr uint32_t TailMark = 0x80000000u;        // w0, and w2 of a column file
constexpr uint32_t ModSetTailMark = 0x90000000u;  // w2 of a modification set
constexpr uint32_t TailMarkBits = 0xF0000000u;    // the mark's part of w2
// A host file of this many bytes or fewer holds no column file.
constexpr size_t SmallestHost = 24;

// A column file stays below 2^31 bytes (larger ones need another tail).
constexpr int64_t MaxFileLength = int64_t(1) << 31;

inline uint32_t ReadBigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void WriteBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A column file found at the end of a host's bytes.
struct TailWords {
    size_t start;     // where the column file starts in the host
    uint32_t length;  // its length, tail included
    uint32_t w2;
    uint32_t toc;     // the top-level TOC's position
};

// Locates the column file at the end of the n bytes at host; false when
// there is none: too short, no tail mark, a length beyond the host, or a
// TOC position outside the part between header and tail.
inline bool ReadTail(const uint8_t* host, size_t n, TailWords* out) {
    if (n <= SmallestHost || host[n - TailSize] != TailMark >> 24) return false;
    const uint8_t* tail = host + n - TailSize;
    uint64_t w1 = ReadBigEndian32(tail + 4);
    uint32_t w3 = ReadBigEndian32(tail + 12);
    uint64_t length = w1 + TailSize;
    if (w1 < HeaderSize || length > n || length >= uint64_t(MaxFileLength)) return false;
    if (w3 < HeaderSize || w3 >= w1) return false;
    *out = TailWords{size_t(n - length), uint32_t(length), ReadBigEndian32(tail + 8), w3};
    return true;
}

// The tail of a column file whose tail starts at tailPos and whose
// top-level TOC starts at tocPos.
inline void WriteTail(uint8_t* out, uint32_t tailPos, uint32_t tocPos, bool modification) {
    WriteBigEndian32(out, TailMark);
    WriteBigEndian32(out + 4, tailPos);
    WriteBigEndian32(out + 8, (modification ? ModSetTailMark : TailMark) + (tailPos - tocPos));
    WriteBigEndian32(out + 12, tocPos);
}

// ---- varints ----------------------------------------------------------------

constexpr uint32_t VarintLimit = 0x80000000u;  // values stay below
constexpr uint8_t VarintEnd = 0x80;            // marks a varint's last byte
constexpr int MaxVarintBytes = 5;

// The varint of value into out, first byte first; its length.
inline int EncodeVarint(uint32_t value, uint8_t* out) {
    uint8_t groups[MaxVarintBytes];
    int n = 0;
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value);
    groups[0] |= VarintEnd;  // the last byte written ends the varint
    for (int i = 0; i < n; ++i) out[i] = groups[n - 1 - i];
    return n;
}

// ---- integer widths -------------------------------------------------------

// Width in bits of an integer column from its data size and row count; -1
// for the combinations that are invalid (read as zeros).
inline int DeriveColumnWidth(int64_t size, int64_t rows) {
    // Tiny columns: rows 0..7 by sizes 0..6; -1 marks an invalid pair.
    static constexpr int8_t tiny[8][7] = {
        {0, -1, -1, -1, -1, -1, -1},
        {0, 8, 16, 1, 32, 2, 4},
        {0, 4, 8, 1, 16, 2, -1},
        {0, 2, 4, 8, 1, -1, 16},
        {0, 2, 4, -1, 8, 1, -1},
        {0, 1, 2, 4, -1, 8, -1},
        {0, 1, 2, 4, -1, -1, 8},
        {0, 1, 2, -1, 4, -1, -1},
    };
    if (size < 0 || rows < 0) return -1;
    if (rows > 7 || size > 6) {
        if (rows == 0) return -1;
        int64_t width = size * 8 / rows;
        return width <= 64 ? int(width) : -1;  // wider is invalid; keeps the result in an int
    }
    return tiny[rows][size];
}

// ---- run-length bit columns -------------------------------------------------

constexpr int RunLengthMinRows = 128;

// An integer column of `rows` rows in `size` bytes is in the run-length
// form.
inline bool IsRunLengthColumn(uint32_t size, int rows) {
    return size > 0 && rows >= RunLengthMinRows && size < uint32_t(rows) / 8;
}

// The writer's choice, for a plain 1-bit column of `rows` rows: whether
// eligible at all, and whether a run-length form of `bits` bits pays.
inline bool RunLengthEligible(int rows) { return rows >= RunLengthMinRows && rows % 8 == 0; }
inline bool RunLengthPays(uint64_t bits, int rows) { return bits + bits / 4 < uint64_t(rows); }

// ---- alignment --------------------------------------------------------------

constexpr int64_t UnalignedLimit = 0xFFFFF;  // files up to 1 MiB are never padded
constexpr int64_t Alignment = 16;

// Fixed-width data that is padded to the alignment in a large file.
inline bool AlignsColumnData(size_t size, int rows) {
    return size > 127 && size / size_t(rows) >= 2;
}

// ---- modification sets ------------------------------------------------------

// The first varint of each entry of a changed V cell's value block.
enum SubviewForm : uint32_t {
    CompleteView = 0,  // the rest of a view TOC
    NestedSet = 1,     // a set against the cell's base subview, from the second reserved varint on
};

}  // namespace tavrel
