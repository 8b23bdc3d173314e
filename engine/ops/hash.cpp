// Hashing, row tables and set operations.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpBitruns(Item*) { return FailWith("bitruns: not implemented yet"); }
ItemType OpExcept(Item*) { return FailWith("except: not implemented yet"); }
ItemType OpExceptmap(Item*) { return FailWith("exceptmap: not implemented yet"); }
ItemType OpGetinfo(Item*) { return FailWith("getinfo: not implemented yet"); }
ItemType OpHashcol(Item*) { return FailWith("hashcol: not implemented yet"); }
ItemType OpHashfind(Item*) { return FailWith("hashfind: not implemented yet"); }
ItemType OpHashview(Item*) { return FailWith("hashview: not implemented yet"); }
ItemType OpIntersect(Item*) { return FailWith("intersect: not implemented yet"); }
ItemType OpIsectmap(Item*) { return FailWith("isectmap: not implemented yet"); }
ItemType OpOmitmap(Item*) { return FailWith("omitmap: not implemented yet"); }
ItemType OpRowhash(Item*) { return FailWith("rowhash: not implemented yet"); }
ItemType OpStrlookup(Item*) { return FailWith("strlookup: not implemented yet"); }
ItemType OpUnion(Item*) { return FailWith("union: not implemented yet"); }
ItemType OpUnionmap(Item*) { return FailWith("unionmap: not implemented yet"); }
ItemType OpUnique(Item*) { return FailWith("unique: not implemented yet"); }
ItemType OpUniquemap(Item*) { return FailWith("uniquemap: not implemented yet"); }
