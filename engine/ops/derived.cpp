// Derived views and row maps.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpBlocked(Item*) { return FailWith("blocked: not implemented yet"); }
ItemType OpClone(Item*) { return FailWith("clone: not implemented yet"); }
ItemType OpCoerce(Item*) { return FailWith("coerce: not implemented yet"); }
ItemType OpColmap(Item*) { return FailWith("colmap: not implemented yet"); }
ItemType OpColomit(Item*) { return FailWith("colomit: not implemented yet"); }
ItemType OpConcat(Item*) { return FailWith("concat: not implemented yet"); }
ItemType OpCountview(Item*) { return FailWith("countview: not implemented yet"); }
ItemType OpData(Item*) { return FailWith("data: not implemented yet"); }
ItemType OpFirst(Item*) { return FailWith("first: not implemented yet"); }
ItemType OpIota(Item*) { return FailWith("iota: not implemented yet"); }
ItemType OpLast(Item*) { return FailWith("last: not implemented yet"); }
ItemType OpNamecol(Item*) { return FailWith("namecol: not implemented yet"); }
ItemType OpOnecol(Item*) { return FailWith("onecol: not implemented yet"); }
ItemType OpPair(Item*) { return FailWith("pair: not implemented yet"); }
ItemType OpProduct(Item*) { return FailWith("product: not implemented yet"); }
ItemType OpRemap(Item*) { return FailWith("remap: not implemented yet"); }
ItemType OpRemapsub(Item*) { return FailWith("remapsub: not implemented yet"); }
ItemType OpRepeat(Item*) { return FailWith("repeat: not implemented yet"); }
ItemType OpReverse(Item*) { return FailWith("reverse: not implemented yet"); }
ItemType OpSlice(Item*) { return FailWith("slice: not implemented yet"); }
ItemType OpSpread(Item*) { return FailWith("spread: not implemented yet"); }
ItemType OpStep(Item*) { return FailWith("step: not implemented yet"); }
ItemType OpTag(Item*) { return FailWith("tag: not implemented yet"); }
ItemType OpTake(Item*) { return FailWith("take: not implemented yet"); }
