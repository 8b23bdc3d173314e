// Grouping, ungrouping and joins.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpCounts(Item*) { return FailWith("counts: not implemented yet"); }
ItemType OpCountscol(Item*) { return FailWith("countscol: not implemented yet"); }
ItemType OpGroup(Item*) { return FailWith("group: not implemented yet"); }
ItemType OpGrouped(Item*) { return FailWith("grouped: not implemented yet"); }
ItemType OpIjoin(Item*) { return FailWith("ijoin: not implemented yet"); }
ItemType OpJoin(Item*) { return FailWith("join: not implemented yet"); }
ItemType OpUngroup(Item*) { return FailWith("ungroup: not implemented yet"); }
