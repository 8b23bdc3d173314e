// Reading column files in place: the mapped-file object, the bounded cursor
// every decode step reads through, and the decoders that turn a column
// file's TOCs into Views whose getters read straight from the mapping.
//
// Invariant: a decoded Sequence never reads outside its column file.  All
// positions and sizes are checked when the TOC holding them is decoded;
// the getters then index only ranges that were checked.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>

#include "engine/core/getters.h"
#include "engine/core/sequence.h"
#include "engine/storage/format.h"

namespace tavrel {

// ---- the mapped-file object ("mapped") ------------------------------------
//
// The extra area holds the release action run by the cleaner, the bytes
// charged to decoded blocks and the guard slot.

extern const Dispatch MappedKind;

struct ZB_SLOTS MappedRep {
    const uint8_t* start;  // first byte of the column file (of the whole
                           // region before it is located)
    intptr_t length;       // its length in bytes
    uint8_t* region;       // start of the whole region
    Slot keep;             // what the release action drops: the length of the
                           // whole reservation (MapFile), the byte-array
                           // object kept by load, or the owner given to MapRegion
    static bool Holds(const Dispatch* d) { return d == &MappedKind; }
};

using ReleaseAction = void (*)(Sequence* mapped);

inline const uint8_t* MappedStart(Sequence* m) { return Rep<MappedRep>(m)->start; }
inline uint32_t MappedLength(Sequence* m) { return uint32_t(Rep<MappedRep>(m)->length); }
// The owner given to MapRegion, for its release action.
inline void* MappedOwner(Sequence* m) { return Rep<MappedRep>(m)->keep.p; }
// Multi-byte numbers of a column file whose first byte is L are big-endian.
inline bool MappedSwapped(Sequence* m) { return MappedLength(m) > 0 && MappedStart(m)[0] == BigEndianMark; }

// Maps a regular file read-only; null when it cannot be opened or mapped
// (*notRegular set when it is a directory, FIFO, device or socket).
Sequence* MapFile(const char* nativePath, bool* notRegular);
// True once another process cut the mapped file short under the mapping
// (reads of the lost part then see zeros).
bool MappedCut(Sequence* mapped);
// The fixed-width getter that reads a decoded fixed column (the column's
// own getter may check its mapping first).
Getter FixedGetterOf(Sequence* seq);
// Wraps bytes that `owner` keeps alive; `release` (given the object, whose
// MappedOwner is owner) drops them when the object goes.  Bytes that lie in
// another mapped file (`within`, kept alive by owner) are cut short with it.
Sequence* MapRegion(const uint8_t* start, size_t length, ReleaseAction release, void* owner,
                    Sequence* within = nullptr);

// Maps a path that only a script-level file system reaches (a file inside
// a mounted archive); null when the path is none such or cannot be read.
// `open` asks it first.  Set by the runtime; none in the plain extension.
using PathMapper = Sequence* (*)(const char* path);
void SetPathMapper(PathMapper mapper);
// The mapping of `path` by the path mapper; null when none is set or it
// does not map the path.
Sequence* MapByPathMapper(const char* path);

// ---- the bounded cursor -------------------------------------------------

// A column reference after decoding: `pos` is the absolute position of the
// data in the column file (inline data included), `size` its length.
struct ColumnRef {
    uint32_t size;
    uint32_t pos;
};

// Reads a column file region [pos, end) byte by byte.  Any read past `end`,
// a varint of 2^31 or more, or a reference outside the column file clears
// `ok`; once cleared, every further read yields 0 and `ok` stays false.
struct Cursor {
    const uint8_t* base = nullptr;  // first byte of the column file
    uint32_t length = 0;            // length of the column file
    uint32_t pos = 0;
    uint32_t end = 0;  // end of the region being read, <= length
    bool ok = false;
    // The row counts read through this cursor come from a view that
    // exists already (a modification set's base), not from the file.
    bool rowsVouched = false;

    Cursor() = default;
    // Region [pos, length) of the mapped file; fails when pos is outside.
    Cursor(Sequence* mapped, uint32_t at);
    Cursor(Sequence* mapped, uint32_t at, uint32_t regionEnd);

    bool Fail() { return ok = false; }
    bool AtEnd() const { return !ok || pos >= end; }
    uint8_t Byte();
    uint32_t Varint();
    bool Skip(uint32_t n);
    // A column reference: size, then the position when size > 0.  Position
    // 0 designates data stored inline right after the reference, which is
    // stepped over.  The data must lie inside the column file.
    ColumnRef Ref();
    // A byte range of the column file, checked.
    bool InFile(uint32_t at, uint32_t n) const { return at <= length && n <= length - at; }
    // While the cursor is good it stays inside its region; a read that would
    // leave it fails through `ok` instead, so a broken bound here is the
    // cursor's own fault, never the file's.  Compiled away in release.
    void Holds() const { ZB_CHECK(!ok || (base != nullptr && end <= length && pos <= end)); }
};

// Steps over one column reference without checking where it points;
// returns its size (inline data stepped over too).
uint32_t SkipColumnRef(Cursor& cur);

// ---- decoding -----------------------------------------------------------

// Locates the column file at the end of the mapped region and narrows the
// object to it; false when the region holds none.  *tocPos receives the
// position of the top-level TOC.
bool LocateColumnFile(Sequence* mapped, uint32_t* tocPos);

// Locates the column file and decodes its top-level view; null when the
// region holds no column file or its top-level TOC is damaged.
View* OpenColumnFile(Sequence* mapped);

// Decoding allocates as it goes; running out of memory fails the read
// like a damaged file, never an exception into Tcl (which would end the
// process).
template <typename F>
View* DecodeNoThrow(F decode) {
    try {
        return decode();
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

// Reads a row count and the column references that follow, advancing the
// cursor.  Null (with cur.ok false) when damaged.
View* DecodeView(Sequence* mapped, Cursor& cur, View* meta);
// Reads a description (varint length and text) and parses it; null, with
// cur.ok false, when damaged or nested deeper than MaxViewDepth.
View* ReadDescription(Cursor& cur);

// An integer, L, F or D column of `rows` rows from one column reference.
Sequence* DecodeFixedColumn(Sequence* mapped, int rows, Cursor& cur, bool isFloat);
// A string (isString) or bytes column from its data, sizes and memo
// references.
Sequence* DecodeStringColumn(Sequence* mapped, int rows, Cursor& cur, bool isString);
// A column of type t stored without subviews (I, L, F, D, S, B), by the
// two above; null, reading nothing, for any other type.
Sequence* DecodeFlatColumn(Sequence* mapped, int rows, Cursor& cur, ItemType t);


// The getter for a stored fixed-width column of the given data size and
// rows (its width derived as the format says, see DeriveColumnWidth).
FixedGetterId PickFixedGetterId(int64_t size, int64_t rows, bool isFloat, bool swapped);
Getter PickFixedGetter(int64_t size, int64_t rows, bool isFloat, bool swapped);

// True for a decoded string or bytes column whose every row is empty
// (one that stores nothing).
bool MappedStringAllEmpty(Sequence* seq);

// A decoded string or bytes column stored exactly as the writer would
// store it (every stored row back to back in row order, no memo entries;
// strings not empty and ending in their only NUL): its sizes into
// sizesOut (one per row), the stored bytes and the mapping they lie in.
// False otherwise, and when the mapping was cut.
bool MappedTextCanonical(Sequence* seq, int32_t* sizesOut, const uint8_t** data, uint32_t* len,
                         Sequence** mapped);
// The mapped-file object whose bytes a decoded fixed column reads (its
// FixedData bytes), or null for a column in memory.
Sequence* FixedColumnMapping(Sequence* seq);
// After bytes of a mapping were read directly: false when another process
// cut the file short meanwhile (a read that fails with ErrFileCut).
bool MappedReadsSound(Sequence* mapped);

// Rows of a decoded subview column whose TOCs were located so far (the
// column walks them a block of rows at a time as it is read).
int MappedViewRowsWalked(Sequence* seq);

// The decoded column kinds.
extern const Dispatch MappedFixKind;     // "mappedfix"
extern const Dispatch MappedStringKind;  // "mappedstring", String items
extern const Dispatch MappedBytesKind;   // "mappedstring", Bytes items
extern const Dispatch MappedViewKind;    // "mappedview"
extern const Dispatch MappedEmptyKind;   // "mappedempty": columns with no stored form

// String and bytes columns.  An offset is 0 for an empty row, the data
// position for a stored one, minus the position of its memo reference for
// a memo entry.
struct ZB_SLOTS MappedStringRep {
    Sequence* offsets;  // int vector of the row offsets (held); null until
                        // the column is first read, and for good when every
                        // row is empty
    int32_t* offs;      // its ints
    Sequence* file;     // the mapped-file object (held)
    Sequence* sizes;    // the sizes column (held)
    static bool Holds(const Dispatch* d) { return d == &MappedStringKind || d == &MappedBytesKind; }
};

// Deepest nesting of subviews (and of brackets in a description) accepted
// from a file: a deeper or cyclic chain of TOCs is damage.
constexpr int MaxViewDepth = 100;

// Decodes a run-length bit stream of `size` bytes at `data` into a new bit
// Sequence ("get_i1") of `rows` rows; null when the runs overflow the rows.
Sequence* DecodeRunLengthBits(const uint8_t* data, uint32_t size, int rows);

}  // namespace tavrel
