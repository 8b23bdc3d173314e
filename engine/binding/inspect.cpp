// Small ops that expose columns, variables and script objects.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpColconv(Item*) { return FailWith("colconv: not implemented yet"); }
ItemType OpDebug(Item*) { return FailWith("debug: not implemented yet"); }
ItemType OpDeps(Item*) { return FailWith("deps: not implemented yet"); }
ItemType OpGetcol(Item*) { return FailWith("getcol: not implemented yet"); }
ItemType OpRef(Item*) { return FailWith("ref: not implemented yet"); }
ItemType OpRefs(Item*) { return FailWith("refs: not implemented yet"); }
ItemType OpTo(Item*) { return FailWith("to: not implemented yet"); }
ItemType OpType(Item*) { return FailWith("type: not implemented yet"); }
ItemType OpViewascol(Item*) { return FailWith("viewascol: not implemented yet"); }
ItemType OpViewconv(Item*) { return FailWith("viewconv: not implemented yet"); }
