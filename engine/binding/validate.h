// A structural check of views, for tests and fuzz targets: after any
// sequence of operations or any decoded input, every view reachable from the
// one given must still be well formed.  Lives here because only this layer
// sees every kind of Sequence.
#pragma once

#include <string>

#include "engine/core/sequence.h"

namespace tavrel {

// True when v is a well-formed view: of the view kind and referenced; its
// meta view a well-formed view with one row per column; each column's type
// the one its meta row names; every column Sequence referenced, of a known
// kind, holding as many rows as the view has; and so on for the meta views
// and, up to `subviews` of them (read on the way), the subviews of its V
// columns (a subview that cannot be read is the reads' concern).  Otherwise false with *why saying what is wrong where.
bool ValidateView(View* v, std::string* why, long subviews = 1000);

}  // namespace tavrel
