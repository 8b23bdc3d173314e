// Worker threads for the operations on big views.  Workers only read and
// write plain engine memory handed to them (typed arrays, vectors); they
// never call getters, touch per-thread engine state, pools or Tcl.
#pragma once

#include <cstdint>

namespace tavrel {

// Threads an operation may use, at least 1: ZORBIX_THREADS when the
// process first asks (a positive number), else the machine's cores, until
// SetWorkerThreads changes it.
int WorkerThreads();
// n <= 0 restores the default (ZORBIX_THREADS or the cores).
void SetWorkerThreads(int n);

// Views of fewer rows than this stay on the calling thread: starting
// threads costs more than they save.  Settable so that tests can drive the
// threaded paths on small data.
int ParallelMinRows();
void SetParallelMinRows(int rows);  // rows <= 0 restores the default

// Threads for an operation over `rows` rows: 1 below ParallelMinRows.
int ThreadsFor(int64_t rows);

// Runs task(ctx, i) for i in 0 .. parts-1, part 0 on the calling thread and
// the others on threads of their own; returns when all have finished.
void RunParts(int parts, void (*task)(void* ctx, int part), void* ctx);

// RunParts for a callable: f(part) for part 0 .. parts-1.
template <typename F>
void RunEach(int parts, const F& f) {
    RunParts(parts, [](void* ctx, int part) { (*static_cast<const F*>(ctx))(part); },
             const_cast<void*>(static_cast<const void*>(&f)));
}

// Splits `count` items into `parts` nearly equal runs: the first item of
// run `part` (part == parts gives count).
inline int64_t PartStart(int64_t count, int parts, int part) { return count * part / parts; }

}  // namespace tavrel
