// Running the frames of a stream: the block loop that gathers frames into a
// block, has scipy.fft.rfft transform it and adds the spectra to the sums.
#pragma once

#include "buffer.hpp"
#include "setup.hpp"

#include <complex>

namespace welch {

// The most frames a sum may count, far beyond any signal, so that adding
// two counts cannot overflow.
constexpr long long kFrameLimit = 1LL << 62;

struct Sums {
    Buffer<double> xx, yy;
    Buffer<std::complex<double>> xy;
    long long frames = 0;

    Sums() noexcept = default;  // of no bins
    explicit Sums(Py_ssize_t bins)
        : xx(static_cast<size_t>(bins)), yy(static_cast<size_t>(bins)), xy(static_cast<size_t>(bins))
    {
    }
    void add(const Sums& other) noexcept;
};

// What the stream holds between calls: the samples from the start of the
// next frame on (fewer than NFT), or, where Nstep > NFT left a gap, the
// number of samples still to skip before the next frame starts.  One of the
// two is empty.
struct Pending {
    Buffer<double> x, y;
    Py_ssize_t skip = 0;
};

// Adds to `sums` the frames that the n samples of x and y (float64 vectors,
// exported anew for every block) complete after `before`, and returns what
// is pending afterwards.  Python code runs between blocks (the transform);
// nothing outside `sums` and the result is written, so a failure leaves
// the caller's state as it was.  `names` are the inputs' in messages.
Pending run_frames(const ModuleState& st, const Setup& setup, const Pending& before, PyObject* x, PyObject* y, Py_ssize_t n,
                   Sums& sums, const char* const (&names)[2] = {"x", "y"});

// The number of frames in `length` samples.
inline Py_ssize_t frame_count(Py_ssize_t length, Py_ssize_t nft, Py_ssize_t nstep) noexcept
{
    return length < nft ? 0 : (length - nft) / nstep + 1;
}

}  // namespace welch
