// The Welch type: construction, feed and the attributes of its sums; its
// estimates, merge, pickling and the attributes of its set-up are those it
// shares with WelchMatrix (accumulator.hpp).
//
// In Python terms:
//
//     class Welch:
//         def __init__(self, estimator, detrend="constant", workers=1): ...
//         def feed(self, x, y) -> int: ...
//         def csd(self, scaling="density"): ...
//         def welch(self, scaling="density"): ...
//         def coherence(self): ...
//         def merge(self, other) -> Welch: ...
//         frames, XX, YY, XY, NFT, Nstep, Nout, rate, detrend, workers, f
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
    static void check_merge(const PairSums&, const PairSums&) noexcept {}
    static Ref make(ModuleState& st, PairCore&& core) { return new_welch(st, std::move(core)); }
};

using accumulator::object_of;

// Slots --------------------------------------------------------------------

PyObject* welch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("estimator"), const_cast<char*>("detrend"),
                                const_cast<char*>("workers"), const_cast<char*>("onesided"), nullptr};
        ModuleState& st = state_of_type(type);
        PyObject *estimator = nullptr, *detrend = st.names.constant.get(), *workers = nullptr, *onesided = Py_True;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$O:Welch", names, &estimator, &detrend, &workers,
                                         &onesided))
            fail();
        PairCore core;
        read_estimator(st, estimator, core.setup);
        read_options(st, detrend, workers, core.setup);
        core.setup.onesided = parse_flag(onesided);
        return new_welch(st, std::move(core));
    });
}

// Methods ------------------------------------------------------------------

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
            Samples x, y;
            x.convert(st, x_in, "x");
            y.convert(st, y_in, "y");
            x.expose("x");
            y.expose("y");
            const Py_ssize_t n = x.length(), m = y.length();
            if (n != m) refuse(PyExc_ValueError, "x and y must have equal lengths, not %zd and %zd", n, m);
            // 2. The frames computed into local sums; 3. stored at the end.
            PairCore& c = w->core;
            PairSums added(c.setup.nout);
            Pending after = run_frames(c.setup, c.pending, x, y, n, added);
            return accumulator::store_feed(c, added, std::move(after), "Welch.feed");
        });
    });
}

// Attributes ---------------------------------------------------------------

PyObject* get_xx(PyObject* self, void*)
{
    return accumulator::read_locked<WelchKind>(self, "Welch.XX", [](const ModuleState& st, const PairCore& c) {
        return float_array(st, c.sums.xx.data(), c.setup.nout);
    });
}

PyObject* get_yy(PyObject* self, void*)
{
    return accumulator::read_locked<WelchKind>(self, "Welch.YY", [](const ModuleState& st, const PairCore& c) {
        return float_array(st, c.sums.yy.data(), c.setup.nout);
    });
}

PyObject* get_xy(PyObject* self, void*)
{
    return accumulator::read_locked<WelchKind>(self, "Welch.XY", [](const ModuleState& st, const PairCore& c) {
        return complex_array(st, c.sums.xy.data(), c.setup.nout);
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
    if (core.sums.xx.size() != static_cast<size_t>(core.setup.nout)) core.sums = PairSums(core.setup.nout);
    if (core.f.empty()) core.f = frequencies(st, core.setup);
    return accumulator::emplace<WelchKind>(st.welch_type.get(), st, std::move(core));
}

}  // namespace welch
