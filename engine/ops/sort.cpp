// Sorting, comparison and aggregates.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpCompare(Item*) { return FailWith("compare: not implemented yet"); }
ItemType OpCompat(Item*) { return FailWith("compat: not implemented yet"); }
ItemType OpMax(Item*) { return FailWith("max: not implemented yet"); }
ItemType OpMin(Item*) { return FailWith("min: not implemented yet"); }
ItemType OpRowcmp(Item*) { return FailWith("rowcmp: not implemented yet"); }
ItemType OpRoweq(Item*) { return FailWith("roweq: not implemented yet"); }
ItemType OpSort(Item*) { return FailWith("sort: not implemented yet"); }
ItemType OpSortmap(Item*) { return FailWith("sortmap: not implemented yet"); }
ItemType OpSum(Item*) { return FailWith("sum: not implemented yet"); }
