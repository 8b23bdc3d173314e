// The serializer: any View, with all its subviews, as a column file in the
// canonical form.  The output is built as a list of owned pieces and
// delivered block by block to a target (a byte array or a channel).
//
// Modification sets reuse the writer: SerializeWith a TOC emitter of
// their own and the modification flag, which lets EmitFixedColumn choose
// the run-length form for bit columns and marks the tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/sequence.h"
#include "engine/storage/format.h"

namespace tavrel {

// A growable byte buffer: a 128-byte inline area, spilled as one block
// into 4 KiB chunks when full.
struct ChunkBuffer {
    static constexpr size_t InlineSize = 128;
    static constexpr size_t ChunkSize = 4096;
    struct Chunk {
        Chunk* prev;
        size_t used;
        uint8_t bytes[ChunkSize];
    };

    uint8_t inlineBytes[InlineSize];
    size_t inlineLength = 0;
    Chunk* last = nullptr;  // newest chunk; chunks link to older ones
    size_t chunkBytes = 0;

    ChunkBuffer() = default;
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    ~ChunkBuffer() { Clear(); }

    size_t Length() const { return chunkBytes + inlineLength; }
    void Append(const void* bytes, size_t n);
    void Append(uint8_t byte) {
        if (inlineLength == InlineSize) Spill();
        inlineBytes[inlineLength++] = byte;
    }
    // Copies all bytes, oldest first, to out (Length() bytes).
    void Flatten(uint8_t* out) const;
    // Hands every chunk, oldest first, to take(chunk) which then owns it;
    // the inline bytes stay.  Leaves no chunks.
    template <typename F>
    void TakeChunks(F take);
    void Clear();

private:
    void Spill();
};

template <typename F>
void ChunkBuffer::TakeChunks(F take) {
    Chunk* oldest = nullptr;  // the list reversed: oldest first, linked by prev
    for (Chunk* c = last; c;) {
        Chunk* older = c->prev;
        c->prev = oldest;
        oldest = c;
        c = older;
    }
    last = nullptr;
    chunkBytes = 0;
    while (oldest) {
        Chunk* next = oldest->prev;
        take(oldest);
        oldest = next;
    }
}

// One piece of output: `len` bytes at `data`; `owned` (if set) is freed
// after delivery.
struct Piece {
    const uint8_t* data;
    size_t len;
    void* owned;
};

struct EarlyDelivery;

struct Writer {
    int64_t position = 0;  // bytes produced so far, header included
    std::vector<Piece> pieces;
    ChunkBuffer* toc = nullptr;  // where varints and descriptions go
    bool modification = false;
    bool failed = false;  // size limit reached or an item could not be read
    std::string message;  // why it failed, when that has a message
    // Mappings that pieces point into: each is checked once the pieces are
    // delivered, since a cut under them would have delivered zeros.
    std::vector<Sequence*> borrowed;
    // Early delivery (when set): pieces before `sent` went out, the header
    // (piece 0) stays until the end; `gathered` bytes wait.  Since the last
    // finish, `pending` says whether anything was queued and `queued`
    // holds the blocks to free after it.
    const EarlyDelivery* early = nullptr;
    void* target = nullptr;
    void* (*write)(void* target, const uint8_t* block, size_t len) = nullptr;
    size_t sent = 1;
    size_t gathered = 0;
    bool pending = false;
    bool deliveryFailed = false;  // an action failed: nothing more is written
    std::vector<void*> queued;

    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();
};

// Appends a malloc'd block (freed later; an empty one at once); returns
// the block's position.
int64_t AppendPiece(Writer& w, void* owned, size_t len);
// Appends bytes that stay valid until the pieces are delivered (memory of
// a view being written, or of `mapped` when not null); returns their
// position.
int64_t AppendBorrowed(Writer& w, const void* bytes, size_t len, Sequence* mapped);
// Copies the bytes into a new piece; returns the copy's address.
uint8_t* AppendCopy(Writer& w, const void* bytes, size_t len);
// Moves the buffer's bytes into the pieces; returns their position.
int64_t AppendChunks(Writer& w, ChunkBuffer& buffer);
void PadTo16(Writer& w);
void PutVarint(Writer& w, uint32_t value);
void PutVarint(ChunkBuffer& out, uint32_t value);
// The reference to the data appended since `start`: size, then the
// position when the size is not 0.
void PutRef(Writer& w, int64_t start);

// One view's TOC into the current TOC buffer.
void EmitView(Writer& w, View* view, bool withDescription);
// The row count and the column references of a view.
void EmitColumns(Writer& w, View* view);
// An I, L, F or D column of `rows` rows; whether any data was stored.
bool EmitFixedColumn(Writer& w, Column col, ItemType kind, int rows);
// An S (isString) or B column of `rows` rows.
void EmitStringColumn(Writer& w, Column col, bool isString, int rows);
// A column of type t stored without subviews (I, L, F, D, S, B) by the two
// above; false, writing nothing, for any other type.
bool EmitFlatColumn(Writer& w, Column col, ItemType t, int rows);
// Integer values in the canonical encoding (run-length form allowed in
// modification mode), as EmitFixedColumn writes them.
bool EmitIntegers(Writer& w, const int32_t* values, int rows);

// The canonical encoding of integer values: the data block (empty for a
// zero-width column).  Exposed for tests.
void EncodeIntegers(const int32_t* values, int rows, bool modification, std::vector<uint8_t>& out);
// The run-length form of a bit column (rows bits packed low bit first).
void EncodeRunLength(const uint8_t* bits, int rows, std::vector<uint8_t>& out, uint64_t* bitCount);

// True when `sub` can be stored as a subview of a column declaring the
// structure `declared` (no rows: each row carries its own description);
// otherwise fails the writer with "invalid view".
bool FitsDeclared(Writer& w, View* declared, View* sub);

// Start action: receives the target and the total length, returns the
// target to write to.  Write action: receives the target and a block,
// returns the target for the next block, or null when writing failed.
using StartAction = void* (*)(void* target, int64_t total);
using WriteAction = void* (*)(void* target, const uint8_t* block, size_t len);
// Writes the top-level TOC of `view` into w.toc.
using TocEmitter = void (*)(Writer& w, View* view);

// For targets that can take the header last (a file written at offsets):
// the pieces after the header go out in order as soon as `every` bytes of
// them are complete, so that writing overlaps serializing.  While
// serializing they go to `queue`, which may write them later: their bytes
// stay until `finish` (which returns the target once everything queued is
// written, or null when a write failed).  The last pieces go to the write
// action after a finish, then `header` gets the header.  There is no start
// action then.  The outcome is the same as without.
struct EarlyDelivery {
    WriteAction queue;
    void* (*finish)(void* target);
    WriteAction header;
    size_t every;
};

// Total length, or -1: the size limit (empty message), an item that could
// not be read (*message says why, or is empty when a script value was no
// view and its conversion reported that), or -2: a write action failed.
// A null emitToc writes the view's own TOC.
int64_t SerializeWith(View* view, TocEmitter emitToc, void* target, StartAction start, WriteAction write,
                      bool modification, std::string* message = nullptr, const EarlyDelivery* early = nullptr);

// Saves the column file of a view over the file at a native path.
struct SaveOutcome {
    int64_t total = -1;           // the length written, or -1 when it failed
    bool throughChannel = false;  // not replaceable by renaming: write into it
    const char* what = nullptr;   // the failed step, with errno `code`; when
    int code = 0;                 // null, the serializer failed with `message`
    std::string message;
};
SaveOutcome SaveToFile(View* view, const char* nativeTarget);

}  // namespace tavrel
