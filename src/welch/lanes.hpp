// Running the frames of one call on several threads at once, each with its
// own blocks, transforms and sums ("lanes").
#pragma once

#include "feed.hpp"
#include "kernel.hpp"

namespace welch {

// The number of lanes that `total` frames are shared out between: 1 where
// they are too few to share (the caller then runs them itself).
int lane_count(const Setup& setup, Py_ssize_t total) noexcept;

// Adds to `sums` the `total` frames of the streams x and y (frame k starts
// at stream index k * Nstep) on `lanes` threads.  Each lane takes a
// contiguous run of the frames and, block by block, gathers, detrends and
// windows them with the lock released, takes the lock only to have
// scipy.fft.rfft transform the block on one worker, and adds the spectra to
// its own sums with the lock released again; the calling thread waits with
// the lock released and then adds the lanes' sums in lane order, so the
// result does not depend on timing.  The streams' memory must stay exported
// by the caller throughout.  On failure (the first exception a lane raised,
// or one of the set-up's) throws Failure and leaves `sums` as it was.
void run_lanes(const Setup& setup, const Stream& x, const Stream& y, Py_ssize_t total, int lanes,
               Sums& sums);

}  // namespace welch
