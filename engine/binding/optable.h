// The op table: rows {name, signature, proc}, closed by a null row.
#pragma once

#include "engine/core/sequence.h"

using OpProc = ItemType (*)(Item* args);

struct OpEntry {
    const char* name;
    const char* signature;  // result letter, ':', argument letters
    OpProc proc;
};

extern const OpEntry OpTable[];
extern const OpEntry* const SafeOpTable;  // from "append" on

constexpr int OpArgItems = 20;  // size of the Item array handed to an op
