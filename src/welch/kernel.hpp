// The module's own loops over raw memory: gathering frames, detrending and
// windowing them into a block, and adding the spectra of a block to the
// sums.  They run with the interpreter lock released and allocate nothing.
#pragma once

#include <Python.h>

#include <complex>

namespace welch {

enum class Detrend { Constant, Linear, None };

// One signal's stream as the loops see it: the samples still pending from
// earlier calls, then the samples of this call (`stride` bytes apart).
// Stream index s is pending[s] below pending_length, else
// chunk[(s - pending_length) * stride].
struct Stream {
    const double* pending;
    Py_ssize_t pending_length;
    const char* chunk;
    Py_ssize_t stride;
};

// Copies the n samples of the stream from index `start` on to `out`.
void read_stream(const Stream& s, Py_ssize_t start, Py_ssize_t n, double* out) noexcept;

struct Frames {
    Py_ssize_t first;   // stream index where the block's first frame starts
    Py_ssize_t step;    // Nstep
    Py_ssize_t count;   // frames in the block
    Py_ssize_t length;  // NFT
};

// Writes frame i of channel c (streams[c]) to row c * count + i of
// `block`: detrended, then multiplied by `window`.
void prepare_frames(const Stream* streams, int channels, const Frames& frames, const double* window,
                    Detrend detrend, double* block, int threads) noexcept;

// The room add_spectra needs beside the sums, in doubles.
Py_ssize_t spectra_scratch(Py_ssize_t count, Py_ssize_t bins, int threads) noexcept;

// Adds, for frame i, |X|^2 to xx, |Y|^2 to yy and conj(X) Y to xy, where X
// is row i of `spectra` and Y row count + i.  With one thread the frames are
// added in order; with more, each thread sums a run of frames (the first
// into the sums, the others into `scratch`) and the runs are added in order.
void add_spectra(const std::complex<double>* spectra, Py_ssize_t count, Py_ssize_t bins, double* xx,
                 double* yy, std::complex<double>* xy, int threads, double* scratch) noexcept;

}  // namespace welch
