// Modification sets: emitmods, loadmods.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpEmitmods(Item*) { return FailWith("emitmods: not implemented yet"); }
ItemType OpLoadmods(Item*) { return FailWith("loadmods: not implemented yet"); }
