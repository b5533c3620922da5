// Reading the set-up from an estimator, and the `detrend` and `workers`
// arguments.  Every value is read and converted into local storage first;
// the caller stores the finished Setup.
#include "setup.hpp"

#include "arrays.hpp"
#include "common/compat.hpp"
#include "welch/engine/pool.hpp"
#include "common/integers.hpp"

#include <cmath>
#include <cstring>

#ifdef __linux__
#include <sched.h>
#endif

namespace welch {

namespace {

using common::integer_argument;

// The lowest Py_ssize_t, passed as the least accepted value where the caller makes its own range
// check and wants its own message for zero and negative numbers.
constexpr Py_ssize_t kAnyInteger = PY_SSIZE_T_MIN;

Py_ssize_t positive(PyObject* value, const char* name)
{
    // The 1 is the least value accepted, so zero and negative numbers are refused under the given
    // name.
    return integer_argument(value, name, 1);
}

// The cores this process may run on, at most `cores` (os.cpu_count(), which
// -X cpu_count can lower): those of its affinity mask where it has one of at
// most CPU_SETSIZE cores.
Py_ssize_t usable_cores(Py_ssize_t cores) noexcept
{
#ifdef __linux__
    cpu_set_t set;
    // Where the call fails, for example on a machine with more cores than the set can hold, the
    // count passed in stands.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const Py_ssize_t mask = CPU_COUNT(&set);
        // The mask can only lower the count: with 8 cores and a mask of 2 the result is 2, with
        // `cores` lowered to 4 and a mask of 8 it stays 4.
        if (mask >= 1 && mask < cores) return mask;
    }
#endif
    return cores;
}

}  // namespace

bool parse_flag(PyObject* value)
{
    const int truth = PyObject_IsTrue(value);
    // Taking the truth of an object can raise, as a NumPy array of several elements does; that
    // exception is passed on unchanged.
    if (truth < 0) fail();
    return truth != 0;
}

Py_ssize_t parse_channels(PyObject* value, Py_ssize_t most)
{
    // bool is a subclass of int, so True would otherwise pass as one channel.
    if (!PyLong_Check(value) || PyBool_Check(value))
        refuse(PyExc_ValueError, "channels must be an int of at least 1, not %.100s", Py_TYPE(value)->tp_name);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    // On overflow the call returns -1 without setting an exception, so -1 is a failure only when
    // an exception is set as well.
    if (n == -1 && PyErr_Occurred()) fail();
    // The sign of `overflow` is looked at before `n`, which is -1 on overflow whichever way the
    // value went: a huge positive int must reach the "at most" message below, not this one.
    if (overflow < 0 || (!overflow && n < 1)) refuse(PyExc_ValueError, "channels must be at least 1, not %R", value);
    if (overflow > 0 || n > most) refuse(PyExc_ValueError, "channels must be at most %zd, not %R", most, value);
    return static_cast<Py_ssize_t>(n);
}

void check_mergeable(const ModuleState& st, const Setup& a, const Setup& b)
{
    const char* needs = "merge() needs accumulators of the same NFT, Nstep, window, detrend and rate, not";
    if (a.nft != b.nft) refuse(PyExc_ValueError, "%s NFT %zd and %zd", needs, a.nft, b.nft);
    if (a.nstep != b.nstep) refuse(PyExc_ValueError, "%s Nstep %zd and %zd", needs, a.nstep, b.nstep);
    if (a.nfft != b.nfft)
        refuse(PyExc_ValueError, "merge() needs accumulators of the same nfft, not %zd and %zd", a.nfft, b.nfft);
    if (a.onesided != b.onesided)
        refuse(PyExc_ValueError, "merge() needs accumulators of the same onesided, not %s and %s",
               a.onesided ? "True" : "False", b.onesided ? "True" : "False");
    // The NFT check above has to come first: with equal NFT both windows have the same number of
    // samples, so one index serves both.
    for (size_t i = 0; i < a.window.size(); ++i) {
        if (a.window[i] != b.window[i]) {
            // PyErr_Format has no conversion for a double, so the two samples are wrapped as
            // Python floats to be shown with %R.
            Ref one = must(PyFloat_FromDouble(a.window[i])), other = must(PyFloat_FromDouble(b.window[i]));
            refuse(PyExc_ValueError, "%s windows that differ at sample %zd (%R and %R)", needs,
                   static_cast<Py_ssize_t>(i), one.get(), other.get());
        }
    }
    const bool callable = a.detrend == DetrendGiven::Callable || b.detrend == DetrendGiven::Callable;
    // With a callable on either side the function objects are compared by identity, and a set-up
    // without one holds null, so a callable never matches a named detrend. Otherwise the kinds are
    // compared, where False and None both mean Detrend::None and so merge with each other.
    if (callable ? a.function.get() != b.function.get() : a.detrend_kind() != b.detrend_kind()) {
        Ref one = detrend_object(st, a), other = detrend_object(st, b);
        refuse(PyExc_ValueError, "%s detrend %R and %R", needs, one.get(), other.get());
    }
    // The comparison is exact, with no tolerance: rates that differ in the last bit are refused.
    if (a.rate != b.rate) {
        Ref one = must(PyFloat_FromDouble(a.rate)), other = must(PyFloat_FromDouble(b.rate));
        refuse(PyExc_ValueError, "%s rate %R and %R", needs, one.get(), other.get());
    }
}

void read_framing(const ModuleState& st, PyObject* estimator, Py_ssize_t& nft, Py_ssize_t& nstep)
{
    Ref a = must(PyObject_GetAttr(estimator, st.names.NFT.get()));
    Ref b = must(PyObject_GetAttr(estimator, st.names.Nstep.get()));
    Py_ssize_t length = positive(a.get(), "NFT");
    nstep = positive(b.get(), "Nstep");
    // Written only once Nstep has passed too, so a refusal leaves both outputs as they were.
    nft = length;
}

// Fills only the fields that come from the estimator; `onesided` is left alone, and the detrend
// and workers fields are the work of read_options.
void read_estimator(const ModuleState& st, PyObject* estimator, Setup& setup)
{
    // 1. The five attributes, each read once.
    Ref nft_value = must(PyObject_GetAttr(estimator, st.names.NFT.get()));
    Ref nstep_value = must(PyObject_GetAttr(estimator, st.names.Nstep.get()));
    Ref nout_value = must(PyObject_GetAttr(estimator, st.names.Nout.get()));
    Ref window_value = must(PyObject_GetAttr(estimator, st.names.window.get()));
    Ref rate_value = must(PyObject_GetAttr(estimator, st.names.rate.get()));
    // nfft is optional: an estimator without it (and a pickle of an
    // accumulator made before it existed) transforms NFT points.
    Ref nfft_value = Ref::steal(PyObject_GetAttr(estimator, st.names.nfft.get()));
    if (!nfft_value) {
        // Only a missing attribute counts as absent; an exception of another type raised by a
        // property is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
    }

    // 2. Converted and checked into locals.
    Py_ssize_t nft = positive(nft_value.get(), "NFT");
    Py_ssize_t nstep = positive(nstep_value.get(), "Nstep");
    Py_ssize_t nfft = nft;
    if (nfft_value) {
        nfft = positive(nfft_value.get(), "nfft");
        if (nfft < nft) refuse(PyExc_ValueError, "nfft must be at least NFT = %zd, not %zd", nft, nfft);
        // Far beyond any memory: the sums of a bin take 16 bytes at least.
        if (nfft > PY_SSIZE_T_MAX / 64)
            refuse(PyExc_ValueError, "nfft must be at most %zd, not %zd", PY_SSIZE_T_MAX / 64, nfft);
    }
    // Read without a lower bound so that zero or a negative Nout gets the message below, which
    // states the expected value.
    Py_ssize_t nout = integer_argument(nout_value.get(), "Nout", kAnyInteger);
    // The division rounds down: nfft 256 needs Nout 129, and nfft 255 needs 128.
    if (nout != nfft / 2 + 1) {
        if (nfft_value) refuse(PyExc_ValueError, "Nout must be nfft // 2 + 1 = %zd, not %zd", nfft / 2 + 1, nout);
        refuse(PyExc_ValueError, "Nout must be NFT // 2 + 1 = %zd, not %zd", nft / 2 + 1, nout);
    }

    Buffer<double> window;
    if (PyBool_Check(window_value.get()))  // an int, but no window
        refuse(PyExc_ValueError, "window must be an array of NFT samples or the int 1, not %R", window_value.get());
    if (PyLong_Check(window_value.get())) {
        int overflow = 0;
        long one = PyLong_AsLongAndOverflow(window_value.get(), &overflow);
        if (one == -1 && PyErr_Occurred()) fail();
        if (overflow || one != 1)
            refuse(PyExc_ValueError, "window must be an array of NFT samples or the int 1, not %R", window_value.get());
        // The int 1 stands for a rectangular window, stored as NFT ones so that later code finds
        // samples in either case.
        window = Buffer<double>(static_cast<size_t>(nft), 1.0);
    } else {
        Ref samples = real_vector(st, window_value.get(), "window");
        window = float_values(st, samples.get(), -1, "window");
        if (static_cast<Py_ssize_t>(window.size()) != nft)
            refuse(PyExc_ValueError, "window must have NFT = %zd samples, not %zd", nft,
                   static_cast<Py_ssize_t>(window.size()));
        for (size_t i = 0; i < window.size(); ++i) {
            // A NaN also differs from itself, so a window holding one would fail check_mergeable
            // even against its own copy.
            if (!std::isfinite(window[i])) {
                Ref sample = must(PyFloat_FromDouble(window[i]));
                refuse(PyExc_ValueError, "window must have finite entries, not %R at sample %zd", sample.get(),
                       static_cast<Py_ssize_t>(i));
            }
        }
    }

    double rate = PyFloat_AsDouble(rate_value.get());
    // A rate of -1.0 is also a valid conversion; without an exception set it goes on to the range
    // check below.
    if (rate == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            refuse(PyExc_TypeError, "rate must be a real number, not %.100s", Py_TYPE(rate_value.get())->tp_name);
        }
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            refuse(PyExc_OverflowError, "rate must be positive and finite, not an int too large for a float");
        }
        fail();
    }
    // Written as a negated comparison because NaN fails every comparison: `rate <= 0.0` would let
    // it through.
    if (!(rate > 0.0) || !std::isfinite(rate))
        refuse(PyExc_ValueError, "rate must be positive and finite, not %R", rate_value.get());

    // 3. Stored.
    setup.nft = nft;
    setup.nstep = nstep;
    setup.nfft = nfft;
    setup.nout = nout;
    setup.window = std::move(window);
    setup.rate = rate;
}

Buffer<double> frequencies(const ModuleState& st, const Setup& s)
{
    const bool two_sided = !s.onesided;
    Ref nfft = must(PyLong_FromSsize_t(s.nfft));
    Ref spacing = must(PyFloat_FromDouble(1.0 / s.rate));
    PyObject* const args[] = {nfft.get(), spacing.get()};
    // With nfft 4 and rate 8 the spacing is 0.125: rfftfreq gives 0, 2, 4 (Nout = 3), fftfreq
    // gives 0, 2, -4, -2 (nfft = 4).
    Ref f = must(common::compat::vectorcall((two_sided ? st.fftfreq : st.rfftfreq).get(), args, 2, nullptr));
    return float_values(st, f.get(), two_sided ? s.nfft : s.nout, "f");
}

DetrendGiven parse_detrend(const ModuleState& st, PyObject* detrend)
{
    if (detrend == Py_None) return DetrendGiven::None;
    // Matched by identity, so 0 and NumPy's false are not taken for False and end in the refusal
    // below.
    if (detrend == Py_False) return DetrendGiven::False;
    if (PyUnicode_Check(detrend)) {
        if (PyUnicode_Compare(detrend, st.names.constant.get()) == 0) return DetrendGiven::Constant;
        if (PyUnicode_Compare(detrend, st.names.linear.get()) == 0) return DetrendGiven::Linear;
        // PyUnicode_Compare returns -1 both for "less than" and for an error, so only the
        // exception state tells them apart.
        if (PyErr_Occurred()) fail();
    }
    if (PyCallable_Check(detrend)) return DetrendGiven::Callable;
    refuse(PyExc_ValueError, "detrend must be 'constant', 'linear', False, None or a callable, not %R", detrend);
}

Ref detrend_object(const ModuleState& st, const Setup& setup)
{
    switch (setup.detrend) {
    // The function is null once reset() has dropped it; None is given back then.
    case DetrendGiven::Callable: return Ref::borrow(setup.function.get() ? setup.function.get() : Py_None);
    case DetrendGiven::Constant: return Ref::borrow(st.names.constant.get());
    case DetrendGiven::Linear: return Ref::borrow(st.names.linear.get());
    case DetrendGiven::False: return Ref::borrow(Py_False);
    case DetrendGiven::None: break;
    }
    return Ref::borrow(Py_None);
}

int parse_workers(const ModuleState& st, PyObject* workers, Py_ssize_t& given)
{
    Py_ssize_t n = integer_argument(workers, "workers", kAnyInteger);
    if (n == 0) refuse(PyExc_ValueError, "workers must not be 0");
    // Used when os.cpu_count() returns None because the number is unknown.
    Py_ssize_t cores = 1;
    Ref count = must(PyObject_CallObject(st.cpu_count.get(), nullptr));
    if (count.get() != Py_None) {
        cores = PyLong_AsSsize_t(count.get());
        if (cores == -1 && PyErr_Occurred()) fail();
        if (cores < 1) cores = 1;
    }
    // Negative values count back from the cores: with 8, -1 means 8 threads, -8 means 1, and -9
    // gives 0, which is refused.
    Py_ssize_t threads = n > 0 ? n : cores + 1 + n;
    if (threads < 1) refuse(PyExc_ValueError, "workers must not be below -%zd on this machine, not %zd", cores, n);
    given = n;
    // As scipy.fft takes any positive count, but the pool's threads never
    // end: a call runs on at most the cores that the process may use.
    const Py_ssize_t most = usable_cores(cores);
    // The limit comes after the negative count is resolved: with 8 cores of which 2 are usable, -1
    // gives 8 and then 2, and -7 gives 2.
    if (threads > most) threads = most;
    return threads > kMostThreads ? kMostThreads : static_cast<int>(threads);
}

void read_options(const ModuleState& st, PyObject* detrend, PyObject* workers, Setup& setup)
{
    // Both arguments are checked before a field is written, so a bad `workers` leaves the earlier
    // detrend in place.
    const DetrendGiven kind = parse_detrend(st, detrend);
    Py_ssize_t given = setup.workers;
    const int threads = workers ? parse_workers(st, workers, given) : setup.threads;
    // A detrend that is not callable stores an empty DetrendFunction, which drops the reference to
    // a function set earlier; check_mergeable relies on that null.
    setup.function = kind == DetrendGiven::Callable ? DetrendFunction(st, detrend) : DetrendFunction();
    setup.detrend = kind;
    setup.workers = given;
    setup.threads = threads;
}

}  // namespace welch
