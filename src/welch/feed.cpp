// The block loop.  For each block of frames:
//   1. export the block and the signals, and with the interpreter lock
//      released gather, detrend and window every channel's frames into it;
//   2. transform the block with scipy.fft.rfft (Python code runs);
//   3. export the spectra and, with the lock released, hand them to the
//      accumulator's reduction.
// No export is held across step 2, and no array of all frames is made: a
// block holds a bounded number of samples, so memory does not grow with the
// signal.
#include "feed.hpp"

#include "arrays.hpp"
#include "estimator/compat.hpp"
#include "parallel.hpp"
#include "refuse.hpp"

#include <algorithm>

namespace welch {

namespace {

// A block holds about kBlockSamples samples of each signal (512 KiB, so
// that the block and its spectra stay in cache), but at least kLeastFrames
// frames, so that the cost of a call of the transform is spread over many.
// With more threads it has proportionally more frames: scipy.fft shares a
// call out between its workers only with profit when each has many rows.
// It never holds more than kMostSamples samples (4 MiB) of each signal,
// unless one frame is longer.  A reduction may choose the block's frames
// itself (WelchMatrix's, products.cpp, for all its channels).
constexpr Py_ssize_t kBlockSamples = 1 << 16;
constexpr Py_ssize_t kLeastFrames = 32;
constexpr Py_ssize_t kMostSamples = 1 << 19;

Py_ssize_t frames_per_block(Py_ssize_t nft, int threads, Py_ssize_t chosen)
{
    if (chosen > 0) return chosen;
    const Py_ssize_t wanted = std::max(kLeastFrames, kBlockSamples / nft) * threads;
    const Py_ssize_t most = std::max<Py_ssize_t>(1, kMostSamples / nft);
    return std::min(most, wanted);
}

Ref transform(PyObject* block, const Setup& setup)
{
    if (setup.workers == 1) {
        PyObject* const args[] = {block};
        return owned(estimator::compat::vectorcall(lib.rfft.get(), args, 1, nullptr));
    }
    Ref workers = owned(PyLong_FromSsize_t(setup.workers));
    Ref names = owned(PyTuple_Pack(1, lib.workers.get()));
    PyObject* const args[] = {block, workers.get()};
    return owned(estimator::compat::vectorcall(lib.rfft.get(), args, 1, names.get()));
}

// The exports of one call's signals, held while the loops read them, and
// the streams over them (pending samples first).
class Held {
public:
    Held(const Signals& signals, const Pending& before, Py_ssize_t offset, Buffer<Stream>& streams)
    {
        if (signals.matrix) {
            matrix_.rows(signals.matrix, signals.channels, signals.n, "X");
            for (int c = 0; c < signals.channels; ++c)
                streams[c] = Stream{before.row(c), before.held,
                                    matrix_.data() + c * matrix_.stride() + offset * matrix_.stride(1),
                                    matrix_.stride(1)};
            return;
        }
        static const char* const names[] = {"x", "y"};
        for (int c = 0; c < signals.channels; ++c) {
            vectors_[c].vector(signals.vectors[c], 'd', signals.n, false, names[c]);
            streams[c] = Stream{before.row(c), before.held, vectors_[c].data() + offset * vectors_[c].stride(),
                                vectors_[c].stride()};
        }
    }

private:
    Export vectors_[2];
    Export matrix_;
};

}  // namespace

Pending run_frames(const Setup& setup, const Pending& before, const Signals& signals,
                   const Reduction& reduction, long long& frames)
{
    Pending after;
    const Py_ssize_t n = signals.n;
    const int channels = signals.channels;
    if (before.skip > 0 && before.skip >= n) {  // wholly in the gap; nothing is pending
        after.skip = before.skip - n;
        return after;
    }
    const Py_ssize_t offset = before.skip;  // samples of this chunk in the gap
    const Py_ssize_t length = before.held + (n - offset);
    const Py_ssize_t nft = setup.nft, nstep = setup.nstep, nout = setup.nout;
    const Py_ssize_t total = frame_count(length, nft, nstep);
    const Py_ssize_t per_block = frames_per_block(nft, setup.threads, reduction.frames_per_block);

    Buffer<Stream> streams(static_cast<size_t>(channels));
    Ref block;
    Py_ssize_t block_frames = 0;
    for (Py_ssize_t first = 0; first < total; first += block_frames) {
        const Py_ssize_t count = std::min(per_block, total - first);
        if (count != block_frames) {
            block = empty_matrix(channels * count, nft);
            block_frames = count;
        }
        {
            Export rows;
            rows.matrix(block.get(), 'd', channels * count, nft, true);
            Held held(signals, before, offset, streams);
            const Frames span{first * nstep, nstep, count, nft};
            double* out = reinterpret_cast<double*>(rows.data());
            Unlocked unlocked;
            prepare_frames(streams.data(), channels, span, setup.window.data(), setup.detrend_kind(), out,
                           setup.threads);
        }
        Ref spectra = transform(block.get(), setup);
        {
            Export view;
            view.matrix(spectra.get(), 'Z', channels * count, nout, false);
            const auto* s = reinterpret_cast<const std::complex<double>*>(view.data());
            Unlocked unlocked;
            reduction.add(reduction.context, s, count);
        }
        frames += count;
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
    after.held = length - next;
    after.samples = Buffer<double>(static_cast<size_t>(channels * after.held));
    Held held(signals, before, offset, streams);
    for (int c = 0; c < channels; ++c)
        read_stream(streams[c], next, after.held, after.samples.data() + c * after.held);
    return after;
}

}  // namespace welch
