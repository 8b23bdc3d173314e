// Mutable views and their modification sets in memory.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpAppend(Item*) { return FailWith("append: not implemented yet"); }
ItemType OpDelete(Item*) { return FailWith("delete: not implemented yet"); }
ItemType OpInsert(Item*) { return FailWith("insert: not implemented yet"); }
ItemType OpMutinfo(Item*) { return FailWith("mutinfo: not implemented yet"); }
ItemType OpRename(Item*) { return FailWith("rename: not implemented yet"); }
ItemType OpReplace(Item*) { return FailWith("replace: not implemented yet"); }
ItemType OpResizecol(Item*) { return FailWith("resizecol: not implemented yet"); }
ItemType OpSet(Item*) { return FailWith("set: not implemented yet"); }
