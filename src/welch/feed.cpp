// The frames of one call: the stream of each signal is what is pending
// from earlier calls followed by this call's samples, read where they lie;
// the engine runs every frame the call completes in one hand-off, and the
// samples from the next frame's start on (or the gap before it) are kept.
// No array of all frames and no float64 copy of the input is made, so memory
// does not grow with the signal, whatever its element type.
#include "feed.hpp"

#include "engine.hpp"
#include "estimator/error.hpp"

namespace welch {

void Sums::add(const Sums& other) noexcept
{
    for (size_t j = 0; j < xx.size(); ++j) {
        xx[j] += other.xx[j];
        yy[j] += other.yy[j];
        xy[j] += other.xy[j];
    }
    frames += other.frames;
}

namespace {

Channel channel_of(const Buffer<double>& pending, const Samples& samples, Py_ssize_t offset)
{
    Channel c;
    c.pending = pending.data();
    c.pending_length = static_cast<Py_ssize_t>(pending.size());
    c.source = samples.source();
    c.source.data += offset * c.source.stride;
    return c;
}

// Stream samples [start, start + n) of a channel, as float64.
void read_channel(const Channel& c, Py_ssize_t start, Py_ssize_t n, double* out) noexcept
{
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t s = start + i;
        out[i] = s < c.pending_length ? c.pending[s] : sample_of(c.source, s - c.pending_length);
    }
}

}  // namespace

Pending run_frames(const Setup& setup, const Pending& before, const Samples& x, const Samples& y, Py_ssize_t n,
                   Sums& sums)
{
    Pending after;
    if (before.skip > 0 && before.skip >= n) {  // wholly in the gap; nothing is pending
        after.skip = before.skip - n;
        return after;
    }
    const Py_ssize_t offset = before.skip;  // samples of this call in the gap
    const Py_ssize_t length = static_cast<Py_ssize_t>(before.x.size()) + (n - offset);
    const Py_ssize_t nft = setup.nft, nstep = setup.nstep, nout = setup.nout;
    const Py_ssize_t total = frame_count(length, nft, nstep);
    const Channel channels[2] = {channel_of(before.x, x, offset), channel_of(before.y, y, offset)};

    if (total > 0) {
        Framing framing;
        framing.nft = nft;
        framing.nstep = nstep;
        framing.window = setup.window.data();
        framing.detrend = setup.detrend_kind();
        framing.first = 0;
        framing.frames = total;
        // The engine adds to one array: |X|^2, |Y|^2, then conj(X) Y.
        Buffer<double> added(static_cast<size_t>(4 * nout));
        if (!run_engine(framing, channels, 2, setup.threads, pair_reduction(nout), added.data()))
            estimator::fail(__LINE__);
        for (Py_ssize_t j = 0; j < nout; ++j) {
            sums.xx[j] += added[j];
            sums.yy[j] += added[nout + j];
            sums.xy[j] += std::complex<double>(added[2 * nout + 2 * j], added[2 * nout + 2 * j + 1]);
        }
        sums.frames += total;
    }

    // What is left: the samples from the next frame's start on, or the gap
    // before it.  (Written so that nothing overflows for a huge Nstep.)
    Py_ssize_t next = 0;
    if (total > 0) {
        const Py_ssize_t last = (total - 1) * nstep;
        if (nstep > length - last) {
            after.skip = nstep - (length - last);
            return after;
        }
        next = last + nstep;
    }
    const size_t keep = static_cast<size_t>(length - next);
    after.x = Buffer<double>(keep);
    after.y = Buffer<double>(keep);
    read_channel(channels[0], next, length - next, after.x.data());
    read_channel(channels[1], next, length - next, after.y.data());
    return after;
}

}  // namespace welch
