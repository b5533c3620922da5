// The Welch type: construction, feed and the attributes of its sums; its
// estimates, merge, pickling and the attributes of its set-up are those it
// shares with WelchMatrix and WelchChannels (accumulator.hpp).  The mean of
// real signals runs on the engine's fused pair reduction; complex signals
// and the median on its products reduction, with WelchChannels' layout and
// sums of two signals and the pair (0, 1) (engine/sums.hpp).
//
// In Python terms:
//
//     class Welch:
//         def __init__(self, estimator, detrend="constant", workers=1, *, onesided=True, complex=False,
//                      average="mean"): ...
//         def feed(self, x, y) -> int: ...
//         def csd(self, scaling="density"): ...
//         def welch(self, scaling="density"): ...
//         def coherence(self): ...
//         def merge(self, other) -> Welch: ...
//         frames, XX, YY, XY, onesided, complex, average, NFT, Nstep, Nout, nfft, rate, detrend, workers, f
#include "welch_object.hpp"

#include "accumulator.hpp"
#include "arrays.hpp"
#include "common/compat.hpp"
#include "feed.hpp"
#include "source.hpp"

namespace welch {

namespace {

// What the shared methods need to know of Welch (accumulator.hpp).
struct WelchKind {
    using Object = WelchObject;
    static constexpr const char* spec_name = "tarvex_welch.Welch";
    static constexpr const char* type_name = "Welch";
    static constexpr MethodNames names = {"Welch.csd",        "Welch.welch",        "Welch.coherence", "Welch.merge",
                                          "Welch.__reduce__", "Welch.__setstate__", "Welch.frames"};
    static bool is_own(PyObject* obj) noexcept { return is_welch(obj); }
    static void check_merge(const ChannelSums& a, const ChannelSums& b)
    {
        if (!a.layout.same(b.layout))
            refuse(PyExc_ValueError, "merge() needs accumulators of the same onesided, complex and average");
    }
    static Ref make(ModuleState& st, PairCore&& core) { return new_welch(st, std::move(core)); }
};

using accumulator::object_of;

// Slots --------------------------------------------------------------------

// The layout of x and y (signals 0 and 1) and their products (0, 0),
// (1, 1) and (0, 1): a set is XX, YY, then XY, as the pair reduction lays
// out its sums.
ChannelLayout pair_layout(const Setup& setup, bool complex, bool median)
{
    ChannelLayout l;
    l.channels = 2;
    l.complex = complex;
    l.median = median;
    l.has_pairs = true;
    l.pairs = Buffer<Py_ssize_t>(2);
    l.pairs[0] = 0;
    l.pairs[1] = 1;
    l.nfft = setup.nfft;
    complete_layout(l);
    return l;
}

PyObject* welch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("estimator"),
                                const_cast<char*>("detrend"),
                                const_cast<char*>("workers"),
                                const_cast<char*>("onesided"),
                                const_cast<char*>("complex"),
                                const_cast<char*>("average"),
                                nullptr};
        ModuleState& st = state_of_type(type);
        PyObject *estimator = nullptr, *detrend = st.names.constant.get(), *workers = nullptr, *onesided = Py_True,
                 *complex = Py_False, *average = st.names.mean.get();
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$OOO:Welch", names, &estimator, &detrend, &workers,
                                         &onesided, &complex, &average))
            fail();
        PairCore core;
        read_estimator(st, estimator, core.setup);
        read_options(st, detrend, workers, core.setup);
        core.setup.onesided = parse_flag(onesided);
        const bool is_complex = parse_flag(complex);
        const bool median = parse_average(st, average);
        if (is_complex && core.setup.onesided)
            refuse(PyExc_ValueError, "complex signals have two-sided spectra: complex=True needs onesided=False");
        core.sums = ChannelSums(pair_layout(core.setup, is_complex, median));
        return new_welch(st, std::move(core));
    });
}

// Methods ------------------------------------------------------------------

// A feed of complex signals: x and y taken as WelchChannels takes its
// arrays (a real one with a zero imaginary part), each one-dimensional.
Ref feed_complex(const ModuleState& st, PairCore& c, PyObject* x_in, PyObject* y_in)
{
    PyObject* const both[] = {x_in, y_in};
    Arrays arrays;
    arrays.convert(st, both, 2, true);
    arrays.expose(2, true);
    for (Py_ssize_t i = 0; i < 2; ++i)
        if (arrays.ndim(i) != 1)
            refuse(PyExc_ValueError, "%s must have one dimension, not %d", i == 0 ? "x" : "y", arrays.ndim(i));
    return feed_products(c.setup, c.sums, c.pending, arrays.sources(), arrays.length(), "Welch.feed",
                         ArraysAgain(arrays, 2, true));
}

PyObject* welch_feed(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("x"), const_cast<char*>("y"), nullptr};
        PyObject *x_in, *y_in;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:feed", names, &x_in, &y_in)) fail();
        WelchObject* w = object_of<WelchKind>(self);
        const ModuleState& st = *w->state;
        // 1. The object's lock, then both signals converted before anything
        // else (their conversions, too, may call back into the object), and
        // only then exported (source.hpp).
        Held held(w->lock, "Welch.feed", Held::Writes);
        return redone_after_signals([&] {
            PairCore& c = w->core;
            if (c.sums.layout.complex) return feed_complex(st, c, x_in, y_in);
            Samples x, y;
            x.convert(st, x_in, "x");
            y.convert(st, y_in, "y");
            x.expose("x");
            y.expose("y");
            const Py_ssize_t n = x.length(), m = y.length();
            if (n != m) refuse(PyExc_ValueError, "x and y must have equal lengths, not %zd and %zd", n, m);
            const Source sources[2] = {x.source(), y.source()};
            const PairAgain again(x, y);  // for a callable detrend
            if (c.sums.layout.median) return feed_products(c.setup, c.sums, c.pending, sources, n, "Welch.feed", again);
            // 2. The frames computed into local sums by the fused pair
            // reduction; 3. stored at the end.
            ChannelSums added;
            added.sums = Buffer<double>(c.sums.layout.size);
            Pending after = run_frames(c.setup, c.pending, sources, 2, n, pair_reduction(c.setup.nfft),
                                       added.sums.data(), added.frames, false, again);
            return accumulator::store_feed(c, added, std::move(after), "Welch.feed");
        });
    });
}

// Attributes ---------------------------------------------------------------

// body(st, set, bins): a sums attribute from the sums over the frames (a
// set: XX, YY, then XY), under the lock.
template <class Body>
PyObject* read_sums(PyObject* self, const char* method, const Body& body)
{
    return accumulator::read_locked<WelchKind>(self, method, [&](const ModuleState& st, const PairCore& c) {
        const Py_ssize_t bins = c.sums.layout.bins();
        if (!c.sums.layout.median) return body(st, c.sums.sums.data(), bins);
        const Buffer<double> summed = c.sums.summed();
        return body(st, summed.data(), bins);
    });
}

PyObject* get_xx(PyObject* self, void*)
{
    return read_sums(self, "Welch.XX", [](const ModuleState& st, const double* set, Py_ssize_t bins) {
        return float_array(st, set, bins);
    });
}

PyObject* get_yy(PyObject* self, void*)
{
    return read_sums(self, "Welch.YY", [](const ModuleState& st, const double* set, Py_ssize_t bins) {
        return float_array(st, set + bins, bins);
    });
}

PyObject* get_xy(PyObject* self, void*)
{
    return read_sums(self, "Welch.XY", [](const ModuleState& st, const double* set, Py_ssize_t bins) {
        return complex_array(st, reinterpret_cast<const std::complex<double>*>(set + 2 * bins), bins);
    });
}

PyObject* get_complex(PyObject* self, void*)
{
    return accumulator::read_locked<WelchKind>(self, "Welch.complex", [](const ModuleState&, const PairCore& c) {
        return Ref::borrow(c.sums.layout.complex ? Py_True : Py_False);
    });
}

PyObject* get_average(PyObject* self, void*)
{
    return accumulator::read_locked<WelchKind>(self, "Welch.average", [](const ModuleState& st, const PairCore& c) {
        return Ref::borrow(c.sums.layout.median ? st.names.median.get() : st.names.mean.get());
    });
}

// Type spec ----------------------------------------------------------------

PyMethodDef own_methods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(welch_feed)), METH_VARARGS | METH_KEYWORDS,
     core_docs::Welch::feed},
};

PyGetSetDef own_getset[] = {
    accumulator::frames_attribute<WelchKind>,
    {"XX", get_xx, nullptr, core_docs::Welch::XX, nullptr},
    {"YY", get_yy, nullptr, core_docs::Welch::YY, nullptr},
    {"XY", get_xy, nullptr, core_docs::Welch::XY, nullptr},
    {"onesided", accumulator::get_onesided<WelchKind>, nullptr, core_docs::Welch::onesided, nullptr},
    {"complex", get_complex, nullptr, core_docs::Welch::complex, nullptr},
    {"average", get_average, nullptr, core_docs::Welch::average, nullptr},
};

constexpr const char* doc = core_docs::Welch::class_doc;

// Its own methods (feed) and attributes, then the estimates, merge, __reduce__ and __setstate__,
// the set-up's attributes and f.
auto type = accumulator::type_of<WelchKind>(welch_new, doc, own_methods, own_getset);

}  // namespace

Ref make_welch_type(PyObject* module)
{
    return must(common::compat::type_from_module_and_spec(module, &type.spec));
}

Ref new_welch(ModuleState& st, PairCore&& core)
{
    if (core.f.empty()) core.f = frequencies(st, core.setup);
    return accumulator::emplace<WelchKind>(st.welch_type.get(), st, std::move(core));
}

}  // namespace welch
