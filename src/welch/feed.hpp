// Running the frames of a stream of one or more channels: hands the frames
// that a call completes to the feed engine (engine.hpp) with the
// accumulator's reduction, and keeps what is pending.
#pragma once

#include "buffer.hpp"
#include "setup.hpp"
#include "source.hpp"

namespace welch {

struct Sums;

// The most frames a sum may count, far beyond any signal, so that adding
// two counts cannot overflow.
constexpr long long kFrameLimit = 1LL << 62;

// What the stream holds between calls: the samples of every channel from
// the start of the next frame on (fewer than NFT), or, where Nstep > NFT
// left a gap, the number of samples still to skip before the next frame
// starts.  One of the two is empty.
struct Pending {
    Buffer<double> samples;  // `held` samples of each channel, channel after channel
    Py_ssize_t held = 0;
    Py_ssize_t skip = 0;

    const double* row(Py_ssize_t channel) const noexcept { return samples.data() + channel * held; }
};

// Adds to `sums` (reduction.size doubles) what the frames that the n
// samples of each channel (sources[c], held by the caller for the whole
// call) complete after `before` contribute, adds their count to `frames`
// and returns what is pending afterwards.  The frames run on the engine
// with the lock released; only signal handlers run Python code meanwhile.
// Nothing outside `sums`, `frames` and the result is written, so a failure
// (Failure: MemoryError, or what a signal handler raised) leaves the
// caller's state as it was.
Pending run_frames(const Setup& setup, const Pending& before, const Source* sources, Py_ssize_t channels,
                   Py_ssize_t n, const Reduction& reduction, double* sums, long long& frames);

// The same for Welch's pair, into its Sums.
Pending run_frames(const Setup& setup, const Pending& before, const Samples& x, const Samples& y, Py_ssize_t n,
                   Sums& sums);

// The number of frames in `length` samples.
inline Py_ssize_t frame_count(Py_ssize_t length, Py_ssize_t nft, Py_ssize_t nstep) noexcept
{
    return length < nft ? 0 : (length - nft) / nstep + 1;
}

}  // namespace welch
