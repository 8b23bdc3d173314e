// The column-archive mount driver's native half: the per-mount index, the
// handler methods that tclvfs calls, the read-only channel over stored
// file contents, and the path mapper that lets `tavrel open` decode a
// column file where it lies inside a mounted archive.
//
// Rule for this folder: it sits on top of engine/binding (views as Tcl
// values) and engine/storage (mapped regions); nothing in the engine
// includes it.  Every engine object it keeps is held by a reference, so
// an archive stays mapped while a channel or view still reads from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tcl.h>

#include "engine/core/sequence.h"

using namespace tavrel;

// Bytes of one file as stored in an archive.  `keep` (a Sequence, usually
// the files view the row came from) or `keepObj` (a byte-array value)
// owns the bytes; whoever holds a StoredFile holds one reference to each
// that is set.
struct StoredFile {
    const uint8_t* data = nullptr;
    size_t stored = 0;      // length of the stored bytes
    uint64_t size = 0;      // length of the contents once inflated
    bool compressed = false;
    Sequence* keep = nullptr;
    Tcl_Obj* keepObj = nullptr;
    // The mapped file the bytes lie in (kept alive by keep), or null: a
    // read that finds it cut short by another process fails.
    Sequence* within = nullptr;
};

// Releases the references of a StoredFile.
void DropStoredFile(StoredFile& file);

// Inflated bytes per step of a compressed file's channel: an open inflates
// this much at once (so damage near the start fails the open), a read
// never holds more than this of inflated data.
constexpr size_t InflateChunk = 64 * 1024;

// Inflates contents expected to fit in `limit` bytes into a new byte array
// (ref count 0).  Null when they do not inflate (*zerr a zlib code) or turn
// out longer than the limit (*zerr Z_OK).
Tcl_Obj* NewInflatedBytes(const uint8_t* data, size_t stored, size_t limit, int* zerr);

// A new read-only, seekable channel over the file; takes over its
// references (also on failure).  Null with the zlib message in the
// interpreter's result when the first chunk does not inflate.
Tcl_Channel NewArchiveChannel(Tcl_Interp* interp, StoredFile& file);

// Puts a `load` in front of Tcl's own that loads libraries inside script-
// level file systems from in-memory files instead of temporary copies.
// Called by `load {} zorbixpath`, which every interpreter's boot runs.
void WrapLoadCommand(Tcl_Interp* interp);

// Creates the native commands in ::vfs::tbcl::native of the interpreter
// and installs the path mapper of `tavrel open`.  Called by `load {} vfs`.
int TbclNative_Init(Tcl_Interp* interp);
