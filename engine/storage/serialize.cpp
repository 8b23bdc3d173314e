// The serializer: emit, save, write.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpSave(Item*) { return FailWith("save: not implemented yet"); }
ItemType OpEmit(Item*) { return FailWith("emit: not implemented yet"); }
ItemType OpWrite(Item*) { return FailWith("write: not implemented yet"); }
