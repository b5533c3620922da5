// The WelchMatrix type: construction, feed and the attributes of its sums;
// its estimates, merge, pickling and the attributes of its set-up are those
// it shares with Welch (accumulator.hpp).  It reads its set-up, scales its
// estimates, pickles its pending samples and runs its frames as Welch does;
// only its sums (the matrix) and their reduction (the matrix reduction,
// engine/matrix_reduction.cpp) are its own.
//
// In Python terms:
//
//     class WelchMatrix:
//         def __init__(self, estimator, channels, detrend="constant", workers=1, *,
//                      onesided=True, complex=False, average="mean"): ...
//         def feed(self, X) -> int: ...              # X of shape (channels, n)
//         def csd(self, scaling="density"): ...      # (f, P), P (C, C, Nout)
//         def welch(self, scaling="density"): ...    # (f, P), P (C, Nout)
//         def coherence(self): ...                   # (f, Coh), (C, C, Nout)
//         def merge(self, other) -> WelchMatrix: ...
//         S, frames, channels, onesided, complex, average, NFT, Nstep, Nout, rate, detrend, workers, f
//
// Complex signals are read as two real channels of the engine each (their
// real and imaginary parts) and put together in the matrix reduction; the
// median keeps every frame's products, from the engine's products
// reduction in store mode with the C (C + 1) / 2 products of the lower
// triangle (MatrixSums' sets).
#include "matrix_object.hpp"

#include "accumulator.hpp"
#include "arrays.hpp"
#include "common/compat.hpp"
#include "feed.hpp"
#include "welch/engine/matrix_reduction.hpp"
#include "source.hpp"

namespace welch {

namespace {

// What the shared methods need to know of WelchMatrix (accumulator.hpp).
struct MatrixKind {
    using Object = MatrixObject;
    static constexpr const char* spec_name = "tarvex_welch.WelchMatrix";
    static constexpr const char* type_name = "WelchMatrix";
    static constexpr MethodNames names = {"WelchMatrix.csd",   "WelchMatrix.welch",      "WelchMatrix.coherence",
                                          "WelchMatrix.merge", "WelchMatrix.__reduce__", "WelchMatrix.__setstate__",
                                          "WelchMatrix.frames"};
    static bool is_own(PyObject* obj) noexcept { return is_matrix(obj); }
    static void check_merge(const MatrixSums& a, const MatrixSums& b)
    {
        if (a.channels != b.channels)
            refuse(PyExc_ValueError, "merge() needs accumulators of the same channels, not %zd and %zd", a.channels,
                   b.channels);
        if (a.complex != b.complex || a.median != b.median)
            refuse(PyExc_ValueError, "merge() needs accumulators of the same channels, onesided, complex and average");
    }
    static Ref make(ModuleState& st, MatrixCore&& core)
    {
        const Py_ssize_t channels = core.sums.channels;
        return new_matrix(st, std::move(core), channels);
    }
};

using accumulator::object_of;

// Slots --------------------------------------------------------------------

PyObject* matrix_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("estimator"), const_cast<char*>("channels"),
                                const_cast<char*>("detrend"),   const_cast<char*>("workers"),
                                const_cast<char*>("onesided"),  const_cast<char*>("complex"),
                                const_cast<char*>("average"),   nullptr};
        ModuleState& st = state_of_type(type);
        PyObject *estimator = nullptr, *channels_in = nullptr, *detrend = st.names.constant.get(), *workers = nullptr,
                 *onesided = Py_True, *complex = Py_False, *average = st.names.mean.get();
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO$OOO:WelchMatrix", names, &estimator, &channels_in,
                                         &detrend, &workers, &onesided, &complex, &average))
            fail();
        MatrixCore core;
        read_estimator(st, estimator, core.setup);
        const Py_ssize_t channels = parse_channels(channels_in, kMostChannels);
        read_options(st, detrend, workers, core.setup);
        core.setup.onesided = parse_flag(onesided);
        const bool is_complex = parse_flag(complex);
        const bool median = parse_average(st, average);
        if (is_complex && core.setup.onesided)
            refuse(PyExc_ValueError, "complex signals have two-sided spectra: complex=True needs onesided=False");
        // C x C complex sums of every bin: a count past any memory (nfft can
        // ask for it) is refused before it is multiplied out.
        const Py_ssize_t bins = is_complex ? core.setup.nfft : core.setup.nout;
        if (bins > PY_SSIZE_T_MAX / 16 / (channels * channels)) {
            PyErr_NoMemory();
            fail();
        }
        core.sums = MatrixSums(channels, bins, is_complex, median);
        return new_matrix(st, std::move(core), channels);
    });
}

// Methods ------------------------------------------------------------------

// A complex matrix's X as numpy.asarray makes it, refused as real rows are
// (real_rows) unless it has two dimensions and C rows.  (An array that NumPy
// cannot export is left to the conversion's own refusal.)
Ref complex_rows(const ModuleState& st, PyObject* obj, Py_ssize_t channels)
{
    Ref dtype;
    Ref array = as_array(st, obj, dtype);
    TypedView view;
    if (!view.request(array.get(), PyBUF_STRIDES)) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) fail();
        PyErr_Clear();
        return array;
    }
    const Py_buffer& b = view.buffer();
    if (b.ndim != 2) refuse(PyExc_ValueError, "X must have two dimensions (channels, samples), not %d", b.ndim);
    if (b.shape[0] != channels)
        refuse(PyExc_ValueError, "X must have %zd rows (channels), not %zd", channels, b.shape[0]);
    return array;
}

// The products a median keeps of each frame, as MatrixSums lays out a set:
// (i, l) for l <= i, row after row; signal c is engine channel c, or 2c
// and 2c + 1 (real and imaginary part).
struct MedianProducts {
    Buffer<Signal> signals;
    Buffer<Product> products;

    MedianProducts(Py_ssize_t C, bool is_complex)
        : signals(static_cast<size_t>(C)), products(static_cast<size_t>(C * (C + 1) / 2))
    {
        for (Py_ssize_t c = 0; c < C; ++c) {
            signals[c].re = is_complex ? 2 * c : c;
            signals[c].im = is_complex ? 2 * c + 1 : -1;
        }
        size_t p = 0;
        for (Py_ssize_t i = 0; i < C; ++i)
            for (Py_ssize_t l = 0; l <= i; ++l, ++p) {
                products[p].a = i;
                products[p].b = l;
            }
    }
    Products view(bool is_complex, double* store) const noexcept
    {
        Products p;
        p.signals = signals.data();
        p.signal_count = static_cast<Py_ssize_t>(signals.size());
        p.products = products.data();
        p.product_count = static_cast<Py_ssize_t>(products.size());
        p.two_sided = is_complex;
        p.store = store;
        return p;
    }
};

PyObject* matrix_feed(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("X"), nullptr};
        PyObject* x_in;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:feed", names, &x_in)) fail();
        MatrixObject* m = object_of<MatrixKind>(self);
        const ModuleState& st = *m->state;
        // 1. The object's lock, then the signals converted before anything
        // else (their conversion, too, may call back into the object), and
        // only then exported (source.hpp).
        Held held(m->lock, "WelchMatrix.feed", Held::Writes);
        return redone_after_signals([&] {
            MatrixCore& c = m->core;
            const Py_ssize_t C = c.sums.channels;
            const bool is_complex = c.sums.complex;
            // Complex signals: the rows of X (real ones taken with a zero
            // imaginary part), two engine channels each.
            Rows x;
            Arrays complex_x;
            if (is_complex) {
                Ref rows = complex_rows(st, x_in, C);
                PyObject* const input[] = {rows.get()};
                complex_x.convert(st, input, 1, true);
                complex_x.expose(C, true);
            } else {
                x.convert(st, x_in, C, "X");
                x.expose(C, "X");
            }
            const Source* sources = is_complex ? complex_x.sources() : x.sources();
            const Py_ssize_t engine_channels = is_complex ? 2 * C : C;
            const Py_ssize_t n = is_complex ? complex_x.length() : x.length();
            // How a callable detrend takes the inputs again after each call.
            const RowsAgain rows_again(x, C, "X");
            const ArraysAgain arrays_again(complex_x, C, true);
            const Inputs& again = is_complex ? static_cast<const Inputs&>(arrays_again) : rows_again;
            if (c.sums.median) {
                // 2. and 3.: every frame's C(C + 1) / 2 products kept after
                // those of earlier feeds.
                const MedianProducts kept(C, is_complex);
                return feed_stored(c.setup, c.sums, c.pending, sources, engine_channels, n,
                                   kept.view(is_complex, nullptr), is_complex, again, "WelchMatrix.feed");
            }
            // 2. The frames computed into sums of the feed's own (set by its
            // first batch); 3. stored at the end: added to the sums kept, or
            // taken over where there are none yet (the object's first
            // frames), so that one matrix is held, not two.
            MatrixSums added = MatrixSums::unset(C, c.sums.bins, is_complex);
            Pending after;
            if (is_complex) {
                ComplexMatrix context(st.zherk, C, c.setup.nfft);
                after = run_frames(c.setup, c.pending, sources, engine_channels, n, context.reduction(),
                                   reinterpret_cast<double*>(added.s.data()), added.frames, true, again);
            } else {
                after = run_frames(c.setup, c.pending, sources, C, n, matrix_reduction(st.zherk, C, c.setup.nout),
                                   reinterpret_cast<double*>(added.s.data()), added.frames, false, again);
            }
            if (c.sums.frames > 0) return accumulator::store_feed(c, added, std::move(after), "WelchMatrix.feed");
            const long long frames = added.frames;
            c.sums.take(std::move(added));
            c.pending = std::move(after);
            return must(PyLong_FromLongLong(frames));
        });
    });
}

// Attributes ---------------------------------------------------------------

// The channel count is kept with the sums, which __setstate__ replaces
// (with as many channels): read under the lock as they are.
PyObject* get_channels(PyObject* self, void*)
{
    auto count = [](const ModuleState&, const MatrixCore& c) { return must(PyLong_FromSsize_t(c.sums.channels)); };
    return accumulator::read_locked<MatrixKind>(self, "WelchMatrix.channels", count);
}

PyObject* get_complex(PyObject* self, void*)
{
    auto value = [](const ModuleState&, const MatrixCore& c) {
        return Ref::borrow(c.sums.complex ? Py_True : Py_False);
    };
    return accumulator::read_locked<MatrixKind>(self, "WelchMatrix.complex", value);
}

PyObject* get_average(PyObject* self, void*)
{
    auto value = [](const ModuleState& st, const MatrixCore& c) {
        return Ref::borrow(c.sums.median ? st.names.median.get() : st.names.mean.get());
    };
    return accumulator::read_locked<MatrixKind>(self, "WelchMatrix.average", value);
}

PyObject* get_s(PyObject* self, void*)
{
    return accumulator::read_locked<MatrixKind>(self, "WelchMatrix.S", [](const ModuleState& st, const MatrixCore& c) {
        return matrix_array(st, c.sums);
    });
}

// Type spec ----------------------------------------------------------------

PyMethodDef own_methods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_feed)), METH_VARARGS | METH_KEYWORDS,
     core_docs::WelchMatrix::feed},
};

PyGetSetDef own_getset[] = {
    {"S", get_s, nullptr, core_docs::WelchMatrix::S, nullptr},
    accumulator::frames_attribute<MatrixKind>,
    {"channels", get_channels, nullptr, core_docs::WelchMatrix::channels, nullptr},
    {"onesided", accumulator::get_onesided<MatrixKind>, nullptr, core_docs::WelchMatrix::onesided, nullptr},
    {"complex", get_complex, nullptr, core_docs::WelchMatrix::complex, nullptr},
    {"average", get_average, nullptr, core_docs::WelchMatrix::average, nullptr},
};

constexpr const char* doc = core_docs::WelchMatrix::class_doc;

// Its own methods (feed) and attributes, then the estimates, merge, __reduce__ and __setstate__,
// the set-up's attributes and f.
auto type = accumulator::type_of<MatrixKind>(matrix_new, doc, own_methods, own_getset);

}  // namespace

Ref make_matrix_type(PyObject* module)
{
    return must(common::compat::type_from_module_and_spec(module, &type.spec));
}

Ref new_matrix(ModuleState& st, MatrixCore&& core, Py_ssize_t channels)
{
    // C x C complex sums of every bin: a count past any memory (nfft can
    // ask for it) is refused before it is multiplied out.
    if (core.setup.nout > PY_SSIZE_T_MAX / 16 / (channels * channels)) {
        PyErr_NoMemory();
        fail();
    }
    if (core.sums.channels == 0) core.sums = MatrixSums(channels, core.setup.nout);
    if (core.f.empty()) core.f = frequencies(st, core.setup);
    return accumulator::emplace<MatrixKind>(st.matrix_type.get(), st, std::move(core));
}

}  // namespace welch
