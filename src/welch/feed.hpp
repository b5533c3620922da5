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

// A feed's inputs as run_frames takes them again where a callable detrend
// runs.  The function runs Python code between batches of frames, which may
// resize or free the memory of an input whatever exports of it are held
// (ndarray.resize(refcheck=False)), so no pointer into an input is kept
// across a call of it: after each call the inputs are exported again
// (the exports held before are let go first) and their sources read anew.
// again() runs no Python code (source.hpp: expose) and gives the sources of
// every channel and, in `length`, their samples (-1 where the inputs no
// longer agree in length); it throws Failure where an input is no longer one
// the engine reads.
class Inputs {
public:
    virtual const Source* again(Py_ssize_t& length) const = 0;

protected:
    ~Inputs() = default;
};

// For a call that cannot take its inputs again: a callable detrend is
// refused there (TypeError).
class NoInputs final : public Inputs {
public:
    const Source* again(Py_ssize_t& length) const override;
};

// The (channels, n) rows of a WelchMatrix feed, and the arrays of a
// WelchChannels feed, taken again as their expose() takes them.
class RowsAgain final : public Inputs {
public:
    RowsAgain(Rows& rows, Py_ssize_t channels, const char* name) noexcept
        : rows_(rows), channels_(channels), name_(name)
    {
    }
    const Source* again(Py_ssize_t& length) const override;

private:
    Rows& rows_;
    Py_ssize_t channels_;
    const char* name_;
};

class ArraysAgain final : public Inputs {
public:
    ArraysAgain(Arrays& arrays, Py_ssize_t channels, bool complex) noexcept
        : arrays_(arrays), channels_(channels), complex_(complex)
    {
    }
    const Source* again(Py_ssize_t& length) const override;

private:
    Arrays& arrays_;
    Py_ssize_t channels_;
    bool complex_;
};

// The two signals of a pair (Welch's x and y), taken again as their
// expose() takes them; a length of -1 where they no longer agree.
class PairAgain final : public Inputs {
public:
    PairAgain(Samples& x, Samples& y) noexcept : x_(x), y_(y) {}
    const Source* again(Py_ssize_t& length) const override;

private:
    Samples& x_;
    Samples& y_;
    mutable Source sources_[2];
};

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
//
// Where setup's detrend is a callable, the frames run in batches (about
// kBatchBytes of segments, one frame at least): each batch's segments are
// gathered under the lock into a new float64 array of shape (signals,
// frames, NFT) (complex128 where `complex`: engine channels 2c and 2c + 1
// are the real and imaginary parts of signal c), the function is called on
// it, its result checked (ValueError for another shape, TypeError for
// another kind of numbers) and copied into memory of the run's own, and the
// engine runs those frames with Nstep = NFT and no detrend into `sums` (a
// reduction by bins: into sums of its own after the first batch, added;
// one that stores: each batch's frames after the last's).  Between calls
// the inputs are taken again from `inputs` (above); the pending samples are
// those a named detrend leaves.  What the function raises fails the call.
Pending run_frames(const Setup& setup, const Pending& before, const Source* sources, Py_ssize_t channels, Py_ssize_t n,
                   const Reduction& reduction, double* sums, long long& frames, bool complex = false,
                   const Inputs& inputs = NoInputs());

// The bytes of segments that a batch of a callable detrend holds at most
// (unless one frame takes more).
constexpr size_t kBatchBytes = size_t(2) << 20;

// The same for Welch's pair, into its PairSums.
Pending run_frames(const Setup& setup, const Pending& before, Samples& x, Samples& y, Py_ssize_t n, PairSums& sums);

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

// The frames that n more samples complete after `before`.
inline Py_ssize_t frames_completed(const Setup& setup, const Pending& before, Py_ssize_t n) noexcept
{
    if (before.skip > 0 && before.skip >= n) return 0;
    return frame_count(before.held + (n - before.skip), setup.nft, setup.nstep);
}

// The end of a feed of an average kept frame by frame (the median), for sums
// that keep every frame's set of `products` in a store (ChannelSums,
// MatrixSums): room for the frames that the n samples of the `channels`
// engine channels complete after `pending`, after the frames kept, which the
// run writes (and nothing else: a feed that fails leaves the frames kept as
// they were); the frames counted and `pending` stored at the end.  Returns
// their count; `method` names the feed in the message of OverflowError.
template <class Sums>
Ref feed_stored(const Setup& setup, Sums& sums, Pending& pending, const Source* sources, Py_ssize_t channels,
                Py_ssize_t n, Products products, bool complex, const Inputs& inputs, const char* method)
{
    const Py_ssize_t total = frames_completed(setup, pending, n);
    if (sums.frames > kFrameLimit - total) refuse(PyExc_OverflowError, "%s: more than 2**62 frames", method);
    sums.reserve(total);
    products.store = sums.store.data() + sums.stored();
    long long frames = 0;
    Pending after = run_frames(setup, pending, sources, channels, n, products_reduction(products, setup.nfft), nullptr,
                               frames, complex, inputs);
    sums.frames += frames;
    pending = std::move(after);
    return must(PyLong_FromLongLong(frames));
}

}  // namespace welch
