// Internal consistency checks.  ZB_CHECK states an invariant the code relies
// on (a Sequence read with its own kind's layout, a reference count that never
// goes below zero, a cursor inside its buffer).  Debug and sanitizer builds
// stop at the first broken one with its text and place; release builds
// (NDEBUG, as RelWithDebInfo sets it) compile the checks away, so they may sit
// on the hottest paths.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tavrel {

#if !defined(NDEBUG) || defined(ZORBIX_CHECKS)
#define ZORBIX_CHECKED 1
[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: engine invariant broken: %s\n", file, line, what);
    std::abort();
}
#define ZB_CHECK(cond) ((cond) ? void(0) : ::tavrel::CheckFailed(#cond, __FILE__, __LINE__))
#else
#define ZORBIX_CHECKED 0
#define ZB_CHECK(cond) ((void)0)
#endif

}  // namespace tavrel
