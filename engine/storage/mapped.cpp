// Mapped column files: open, load and lazy decoding.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpOpen(Item*) { return FailWith("open: not implemented yet"); }
ItemType OpLoad(Item*) { return FailWith("load: not implemented yet"); }
