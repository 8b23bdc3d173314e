// loop and the view pipeline.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpLoop(Item*) { return FailWith("loop: not implemented yet"); }
ItemType OpView(Item*) { return FailWith("view: not implemented yet"); }
