// Running the frames of a stream of one or more channels: hands the frames
// that a call completes to the feed engine (engine/engine.hpp) with the
// accumulator's reduction, and keeps what is pending.
#pragma once

#include "welch/engine/buffer.hpp"
#include "setup.hpp"
#include "source.hpp"

namespace welch {

struct PairSums;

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

// Thrown by run_frames where Ctrl-C stopped the run and SIGINT's handler
// then let the call go on: the call is made again from its inputs (which
// the handler may have changed), with redone_after_signals below.
struct Again {};

// Adds to `sums` (reduction.size doubles) what the frames that the n
// samples of each channel (sources[c], exported by the caller for the whole
// call) complete after `before` contribute, adds their count to `frames`
// and returns what is pending afterwards.  The frames run on the engine
// with the lock released, and no Python code runs from the caller's
// exports until the last sample is read.  Then the handlers of the signals
// that came meanwhile run (engine/engine.hpp: signals), so that a call that
// returns has had them all: one that raises makes the call fail, and a
// call that is to store its sums does so only after this returned.
// Nothing outside `sums`, `frames` and the result is written, so a failure
// (Failure: MemoryError, or what a signal handler raised) or Again leaves
// the caller's state as it was.
Pending run_frames(const Setup& setup, const Pending& before, const Source* sources, Py_ssize_t channels, Py_ssize_t n,
                   const Reduction& reduction, double* sums, long long& frames);

// The same for Welch's pair, into its PairSums.
Pending run_frames(const Setup& setup, const Pending& before, const Samples& x, const Samples& y, Py_ssize_t n,
                   PairSums& sums);

// How many times the call that this thread runs was made again (below).
extern thread_local int times_redone;

// body() until it ends without Again: a call whose run Ctrl-C stopped, and
// whose SIGINT handler did not raise, is made again from the start.  Its
// runs stop for Ctrl-C until it has been made again twice; after that a
// handler that never raises runs at each run's end, so that presses that
// come faster than a run cannot make the call again and again for ever.
template <class Body>
auto redone_after_signals(const Body& body) -> decltype(body())
{
    struct Restored {  // a call inside a handler counts on its own
        int saved = times_redone;
        ~Restored() { times_redone = saved; }
    } restored;
    times_redone = 0;
    for (;;) {
        try {
            return body();
        } catch (const Again&) {
            ++times_redone;
        }
    }
}

// The number of frames in `length` samples.
inline Py_ssize_t frame_count(Py_ssize_t length, Py_ssize_t nft, Py_ssize_t nstep) noexcept
{
    return length < nft ? 0 : (length - nft) / nstep + 1;
}

}  // namespace welch
