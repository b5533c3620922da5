// The feed engine: runs the frames of C channels through gathering,
// detrending, windowing, the transform and a reduction, on the pool's
// threads, with the interpreter lock released.
//
// How to use it (Welch: C = 2 and the pair reduction; WelchMatrix: C
// channels and a reduction of its own):
//  1. With the lock held, describe each channel's samples as a Channel: the
//     float64 samples pending from earlier calls, then the samples of this
//     call in the input's own element type and byte order (a Source, from an
//     export held for the whole run: source.hpp).  Stream index s of a
//     channel is pending[s] below pending_length, else sample
//     s - pending_length of the source.
//  2. Describe the frames to run (FrameRun) and the reduction (Reduction).
//  3. Call run_engine with `sums` of reduction.size doubles (zeroed or
//     holding earlier sums: the run adds to them).  It releases the lock,
//     hands the work to the pool once, takes the lock back, and says how the
//     run ended (RunEnd): done, failed with an exception set (MemoryError
//     where memory ran out, the transform's included; RuntimeError with the
//     transform library's text for any other exception of it), or stopped
//     by Ctrl-C, with `sums` untouched (a reduction by chunks) or
//     to be dropped (by bins) unless done.  With the linear detrend, a frame
//     that holds an infinity or a NaN fails the run with SciPy's ValueError
//     (its least-squares fit refuses such frames).
//
// Signals.  While the pool's threads read the inputs, no Python code runs
// on the calling thread either: a signal handler could free or move the
// memory of an input under them (NumPy's ndarray.resize(refcheck=False)
// frees an array's memory whatever exports of it are held).  So the run
// only looks, about every kPollSeconds, whether Ctrl-C came
// (PyOS_InterruptOccurred, which takes SIGINT's flag down) and stops every
// part if it did; the caller runs SIGINT's handler, and every other
// signal's, once nothing reads the inputs any more (run_frames, feed.hpp).
//
// The reduction, one of two kinds.
//
// By chunks (reduction.add): add(context, spectra, frames, channels, bins,
// partial) adds what `frames` consecutive frames contribute to `partial`
// (reduction.size doubles, zeroed at the start of each chunk).  spectra
// holds, for frame k and channel c, `bins` complex values (re, im
// interleaved) from spectra + 2 * bins * (k * channels + c): the one-sided
// transform of the frame, unnormalised, as numpy.fft.rfft gives it.  It is
// called with at most reduction.batch frames (at least 1; the engine rounds
// it up to its vector width), on any pool thread, without the interpreter
// lock: it must not throw, allocate through Python or touch a Python object,
// and it must write only `partial` (and memory of its own context that no
// other call uses at the same time: calls on different threads run at once).
// Determinism: the frames are cut into chunks by their count and the size
// of the sums alone, not by the thread count; each chunk is reduced into its
// own partial sums, frame after frame, and the partial sums are added into
// `sums` in chunk order.  So the same input and frames give the same bits
// whatever the scheduling and the thread count (workers=1 runs every chunk
// on the calling thread).
//
// By bins (reduction.add_bins, for sums far larger than a cache, which one
// set per chunk would stream through memory on every batch): the threads
// transform a batch of reduction.batch frames (rounded up to the vector
// width) into one shared buffer, and each adds the batch into the sums of
// a range of bins, straight into `sums`: add_bins(context, spectra, first,
// last, sums) adds the batch's frames to the sums of bins [first, last).
// Bin j of the batch is a spectra.frames x spectra.channels column-major
// matrix (leading dimension spectra.ld) at spectra.data + 2 * j *
// spectra.stride, whose element (k, c) is the complex conjugate of bin j of
// channel c of the batch's frame k.  The same rules as `add` hold, but that
// it writes only the sums of its own bins; calls for the same bins never run
// at once, and run in batch order.  So every bin's sums are added batch
// after batch, whatever the thread count: workers=k gives the bits of
// workers=1.
// By bins, the first batch sets the sums of every bin (spectra.first)
// instead of adding to them, so `sums` may be left unset there (and is left
// so by a run of no frames); by chunks the partial sums are added to `sums`.
// A run that fails leaves `sums` partly written: the caller passes sums of
// its own, to be dropped then.
#pragma once

#include "detrend.hpp"

#include <Python.h>

#include <cstddef>

namespace welch {

// The element types the engine reads straight from an input's memory.
enum class Element : unsigned char {
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float16,
    Float32,
    Float64,
    LongDouble,  // the C long double of the machine (NumPy's longdouble), rounded to float64 as NumPy rounds it
};

// The value of an IEEE binary16 number (NumPy's float16), exactly.
inline double half_value(unsigned bits) noexcept
{
    const unsigned exponent = (bits >> 10) & 0x1f, fraction = bits & 0x3ff;
    const double sign = bits & 0x8000 ? -1.0 : 1.0;
    if (exponent == 0) return sign * static_cast<double>(fraction) * 0x1p-24;  // zero and subnormals
    if (exponent == 31) return fraction ? __builtin_nan("") : sign * __builtin_inf();
    return sign * static_cast<double>(fraction | 0x400) * __builtin_ldexp(1.0, static_cast<int>(exponent) - 25);
}

// The samples of one channel in this call, as they lie in memory.
struct Source {
    const char* data = nullptr;  // sample 0
    Py_ssize_t stride = 0;       // bytes between samples (any sign)
    Element element = Element::Float64;
    bool swapped = false;  // stored in the byte order opposite to the machine's
};

struct Channel {
    const double* pending = nullptr;
    Py_ssize_t pending_length = 0;
    Source source;
};

// The frames of one run: their length, hop, window, detrend, where the
// first starts and how many (the C++ engine's, unrelated to the Python
// class Framing, which holds a SciPy call's set-up).
struct FrameRun {
    Py_ssize_t nft = 0;              // frame length
    Py_ssize_t nfft = 0;             // transform length, at least nft (0: nft): frames zero-padded from nft on
    Py_ssize_t nstep = 0;            // hop between frame starts
    const double* window = nullptr;  // NFT values
    Detrend detrend = Detrend::Constant;
    Py_ssize_t first = 0;   // stream index where frame 0 starts
    Py_ssize_t frames = 0;  // frames to run

    Py_ssize_t points() const noexcept { return nfft > nft ? nfft : nft; }  // of the transform
};

// A batch of spectra, bin by bin (add_bins above).
struct Spectra {
    const double* data;
    Py_ssize_t frames, channels;
    Py_ssize_t ld;      // complex values between a bin's channels
    Py_ssize_t stride;  // complex values between bins
    bool first;         // the run's first batch: its bins' sums are set, not added to
};

// Either add or add_bins is set (above).  prepare, if set, is called with
// the interpreter lock held once a run knows how many parts it hands out,
// before any of them starts: false (an exception set) refuses the run.
struct Reduction {
    size_t size = 0;       // doubles in one set of sums
    Py_ssize_t batch = 1;  // the most frames one call of add takes (add_bins: every call but the last)
    void (*add)(const void* context, const double* spectra, Py_ssize_t frames, Py_ssize_t channels, Py_ssize_t bins,
                double* partial) noexcept = nullptr;
    void (*add_bins)(const void* context, const Spectra& spectra, Py_ssize_t first, Py_ssize_t last,
                     double* sums) noexcept = nullptr;
    bool (*prepare)(const void* context, int parts) noexcept = nullptr;
    const void* context = nullptr;
    const struct Products* products = nullptr;  // the products reduction (below), which the engine runs itself
};

// Runs the frames on up to `threads` threads (see above); the lock must be
// held and is held again on return.  Not noexcept: a thread that the
// interpreter ends while it takes the lock back during finalisation leaves
// through here in a forced unwind, once the pool's threads have stopped
// using what the run holds (pool.hpp).
enum class RunEnd {
    Done,
    Failed,       // an exception is set
    Interrupted,  // Ctrl-C came: SIGINT's flag is down, its handler not yet run
};
// With `hear_ctrl_c` false the run does not look for Ctrl-C, whose handler
// then runs at its end with the others'.
RunEnd run_engine(const FrameRun& frames_run, const Channel* channels, Py_ssize_t channel_count, int threads,
                  const Reduction& reduction, double* sums, bool hear_ctrl_c = true);

// The pair reduction of Welch (channels 0 and 1): partial holds |X|^2 over
// `bins` doubles, then |Y|^2, then conj(X) Y as `bins` complex values;
// size 4 * bins, bins = points / 2 + 1 for a transform of `points`
// (FrameRun::points).  The engine knows it and runs it fused with the transform
// (frame_loops.cpp), without unpacking the spectra.
Reduction pair_reduction(Py_ssize_t points) noexcept;

// The products reduction: sums over frames of conj(S_a) S_b for a list of
// (a, b) pairs of signals, a signal being a real channel of the run or a
// complex one made of two (its real and imaginary parts: complex input is
// read as two real channels, each transformed with the real FFT, and its
// spectrum put together from theirs).  It serves many independent channels
// (the products (c, c): C powers, not C^2 products) and many given pairs
// beside Welch's pair and the matrix, fused with the transform as the pair
// is.
//
// Layout of one set (reduction.size doubles): product after product, each
// of width(p) doubles: a power (a == b, real) `bins` doubles, a cross
// product `bins` complex values (re, im interleaved), where bins is
// nfft / 2 + 1 (one-sided; only where every signal is real) or nfft (every
// bin, in the FFT's order: two_sided, which a complex signal needs).
//
// With `store` set the run adds nothing: frame k of the run (0 from the
// run's first frame) writes its own products at store + k * size, so that
// an average over frames other than the mean (the median) can be taken of
// them afterwards; `sums` is then not read or written and may be null.
struct Signal {
    Py_ssize_t re = 0;   // the channel of its real part
    Py_ssize_t im = -1;  // the channel of its imaginary part; -1: a real signal
};
struct Product {
    Py_ssize_t a = 0, b = 0;  // conj(S_a) S_b
};
struct Products {
    const Signal* signals = nullptr;
    Py_ssize_t signal_count = 0;
    const Product* products = nullptr;
    Py_ssize_t product_count = 0;
    bool two_sided = false;
    double* store = nullptr;

    // The bins of one product, for a transform of nfft points.
    Py_ssize_t bins(Py_ssize_t nfft) const noexcept { return two_sided ? nfft : nfft / 2 + 1; }
    // The doubles of product p, and of one set.
    size_t width(Py_ssize_t p, Py_ssize_t nfft) const noexcept
    {
        const size_t n = static_cast<size_t>(bins(nfft));
        return products[p].a == products[p].b ? n : 2 * n;
    }
    size_t size(Py_ssize_t nfft) const noexcept
    {
        size_t total = 0;
        for (Py_ssize_t p = 0; p < product_count; ++p) total += width(p, nfft);
        return total;
    }
};

// The reduction of `products` (which must outlive every run of it) for a
// transform of nfft points.
Reduction products_reduction(const Products& products, Py_ssize_t nfft) noexcept;

// Sample i of a source as float64.
double sample_of(const Source& source, Py_ssize_t i) noexcept;

}  // namespace welch
