// The frame loops' vector width for each transform length, chosen on the
// machine that runs by timing the widths it has (tuning.cpp).
#pragma once

#include "frame_loops.hpp"

namespace welch {

// The variant that runs transforms of `points` points: the one that
// TARVEX_WELCH_VARIANT names, where this machine has it; else the fastest of
// the widths this machine has on frames of that length, timed the first time
// a length is asked for in the process and kept.  The same length gives the
// same variant for the life of the process (and of a child it forks), so a
// reduction made for a length and the run that uses it agree.  The first call
// for a length takes a few milliseconds, with the interpreter lock held (the
// callers set up a feed; no feed runs yet); any thread may call it.
const Variant& tuned_variant(Py_ssize_t points) noexcept;

}  // namespace welch
