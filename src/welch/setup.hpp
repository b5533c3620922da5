// The analysis set-up that both accumulators (Welch, WelchMatrix) work
// with, read once from an estimator, and the checks of the `detrend` and
// `workers` arguments.
#pragma once

#include "welch/engine/buffer.hpp"
#include "welch/engine/detrend.hpp"
#include "module.hpp"

namespace welch {

// How `detrend` was given: the value the attribute gives back.
enum class DetrendGiven { Constant, Linear, False, None, Callable };

// A callable detrend: the function, and the state of the module that took it
// (a feed calls NumPy's functions of it around each call of the function).
// Copying takes another reference to the function, so it needs the
// interpreter lock, as every copy of a set-up has it.  An object's
// tp_clear drops the function (reset()); a feed then refuses.
class DetrendFunction {
public:
    DetrendFunction() noexcept = default;
    DetrendFunction(const ModuleState& st, PyObject* function) : state_(&st), function_(Ref::borrow(function)) {}
    DetrendFunction(const DetrendFunction& other) : state_(other.state_), function_(other.function_.copy()) {}
    DetrendFunction& operator=(const DetrendFunction& other)
    {
        if (this != &other) {
            state_ = other.state_;
            function_ = other.function_.copy();
        }
        return *this;
    }
    DetrendFunction(DetrendFunction&&) noexcept = default;
    DetrendFunction& operator=(DetrendFunction&&) = default;

    // Borrowed; null where none was given or it was cleared.
    PyObject* get() const noexcept { return function_.get(); }
    const ModuleState& state() const noexcept { return *state_; }
    // For tp_traverse.
    int visit(visitproc visit, void* arg) const
    {
        Py_VISIT(function_.get());
        return 0;
    }
    // For tp_clear.
    void reset() { function_.reset(); }

private:
    const ModuleState* state_ = nullptr;
    Ref function_;
};

struct Setup {
    Py_ssize_t nft = 0, nstep = 0, nout = 0;
    Py_ssize_t nfft = 0;    // transform length, at least NFT: frames zero-padded to it; nout = nfft / 2 + 1
    Buffer<double> window;  // NFT samples
    double rate = 0.0;
    DetrendGiven detrend = DetrendGiven::Constant;
    DetrendFunction function;  // where detrend is Callable
    Py_ssize_t workers = 1;    // as given
    // The estimates' bins: one-sided, or all nfft in numpy.fft.fftfreq
    // order, expanded from one-sided sums of real signals (bin nfft - k is the
    // conjugate of bin k).
    bool onesided = true;
    int threads = 1;  // what `workers` means here, at most the usable cores

    Detrend detrend_kind() const noexcept
    {
        return detrend == DetrendGiven::Constant ? Detrend::Constant
               : detrend == DetrendGiven::Linear ? Detrend::Linear
                                                 : Detrend::None;
    }
};

// Two set-ups whose sums add up: the same frames and the same sums, so the
// same NFT, Nstep, nfft, window, detrend (a callable: the very same object)
// and rate.  Else ValueError, naming the
// first of these that differs and its two values.
void check_mergeable(const ModuleState& st, const Setup& a, const Setup& b);

// Reads NFT, Nstep, Nout, window and rate from `estimator`, and nfft where
// it has one (else nfft = NFT), and checks them; throws Failure (ValueError
// naming the value that is wrong).
void read_estimator(const ModuleState& st, PyObject* estimator, Setup& setup);

// The bin frequencies: numpy.fft.rfftfreq(nfft, 1 / rate), Nout of them,
// or, two-sided (not setup.onesided), numpy.fft.fftfreq(nfft, 1 / rate).
Buffer<double> frequencies(const ModuleState& st, const Setup& setup);

// Reads only NFT and Nstep, with the same checks.
void read_framing(const ModuleState& st, PyObject* estimator, Py_ssize_t& nft, Py_ssize_t& nstep);

// 'constant', 'linear', False, None or a callable, else ValueError.
DetrendGiven parse_detrend(const ModuleState& st, PyObject* detrend);
// What the `detrend` attribute gives back (and a pickle holds): the name,
// False, None or the function itself.
Ref detrend_object(const ModuleState& st, const Setup& setup);

// The `channels` argument of the many-channel accumulators: an int from 1
// to `most`, else ValueError.
Py_ssize_t parse_channels(PyObject* value, Py_ssize_t most);

// A flag argument (onesided, complex) by its truth, NumPy's booleans too.
bool parse_flag(PyObject* value);

// Checks `workers` as scipy.fft does and returns the thread count it means,
// at most the cores that this process may use.
int parse_workers(const ModuleState& st, PyObject* workers, Py_ssize_t& given);

// Checks the `detrend` and `workers` arguments (workers unless null, when
// the default stays) into `setup`, in that order.
void read_options(const ModuleState& st, PyObject* detrend, PyObject* workers, Setup& setup);

}  // namespace welch
