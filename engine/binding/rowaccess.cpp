// Row access: get, def and row listings.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpDef(Item*) { return FailWith("def: not implemented yet"); }
ItemType OpGet(Item*) { return FailWith("get: not implemented yet"); }
