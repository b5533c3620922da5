// Running the frames of a stream of one or more channels: the block loop
// that gathers frames into a block, has scipy.fft.rfft transform it and
// hands the spectra to the accumulator's own reduction.
#pragma once

#include "buffer.hpp"
#include "setup.hpp"

#include <complex>

namespace welch {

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

    const double* row(int channel) const noexcept { return samples.data() + channel * held; }
};

// The samples of one call: `channels` signals of n float64 samples, either
// one-dimensional arrays (a Welch pair: x and y) or the rows of one
// two-dimensional array (WelchMatrix).  They are exported anew for every
// block, since Python code runs between blocks.
struct Signals {
    int channels;
    Py_ssize_t n;
    PyObject* vectors[2];  // channels (1 or 2) vectors, or NULLs
    PyObject* matrix;      // an array of shape (channels, n), or NULL
};

// What a feed does with the spectra of each block, with the interpreter
// lock released: `spectra` holds Nout bins for frame k of channel c in row
// c * count + k.  It must not throw.
struct Reduction {
    void (*add)(void* context, const std::complex<double>* spectra, Py_ssize_t count);
    void* context;
    // The frames of a block, where the reduction chooses them (0: the loop's
    // own choice for two channels).
    Py_ssize_t frames_per_block;
};

// Hands the frames that the samples complete after `before` to `reduction`,
// block by block, adds their count to `frames` and returns what is pending
// afterwards.  Nothing outside what `reduction` writes, `frames` and the
// result is written, so a failure leaves the caller's state as it was.
Pending run_frames(const Setup& setup, const Pending& before, const Signals& signals,
                   const Reduction& reduction, long long& frames);

// The number of frames in `length` samples.
inline Py_ssize_t frame_count(Py_ssize_t length, Py_ssize_t nft, Py_ssize_t nstep) noexcept
{
    return length < nft ? 0 : (length - nft) / nstep + 1;
}

}  // namespace welch
