// The op table: rows {name, signature, proc, flags}, closed by a null row.
//
// How an op fails, and so which failures carry which message:
// - An argument the command cannot convert by its signature letter fails
//   with the conversion's own message, or "<op>: invalid <word>" when the
//   conversion left none.
// - An op returns Error with an engine code in item 0: the message is
//   ErrorMessage(code) ("row index out of range" ...).
// - An op returns View with a null view: the message is "invalid view".
// - An op returns Nil: the interpreter result it leaves is the message.  Ops
//   that must fail with an empty message reset the result and leave it
//   empty: load and loadmods over bytes that hold no column file, mutinfo
//   of a view that is not mutable, sum over a column that is not numeric,
//   get with a column name the view does not have, save when the view
//   cannot be serialized.
// - An op flagged OpReadsCells compares or hashes cells: a cell that fails
//   to read (a derived row out of range) is recorded while the op runs, and
//   the command turns the first one recorded into the op's Error result
//   in place of a result built from it (or of an error the op found in
//   what it read, such as sum's "integer overflow").  The record is cleared when each
//   command starts, so an op never sees another command's failed read.
//   Unflagged ops ignore failed reads (hashfind and strlookup answer "not
//   found" for them).
#pragma once

#include <cstdint>

#include "engine/core/sequence.h"

namespace tavrel {

using OpProc = ItemType (*)(Item* args);

constexpr uint32_t OpReadsCells = 1;

struct OpEntry {
    const char* name;
    const char* signature;  // result letter, ':', argument letters
    OpProc proc;
    uint32_t flags;
};

extern const OpEntry OpTable[];
extern const OpEntry* const SafeOpTable;  // from "append" on

constexpr int OpArgItems = 20;  // size of the Item array handed to an op

}  // namespace tavrel
