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
//         def __init__(self, estimator, channels, detrend="constant", workers=1): ...
//         def feed(self, X) -> int: ...              # X of shape (channels, n)
//         def csd(self, scaling="density"): ...      # (f, P), P (C, C, Nout)
//         def welch(self, scaling="density"): ...    # (f, P), P (C, Nout)
//         def coherence(self): ...                   # (f, Coh), (C, C, Nout)
//         def merge(self, other) -> WelchMatrix: ...
//         S, frames, channels, NFT, Nstep, Nout, rate, detrend, workers, f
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
                                const_cast<char*>("onesided"),  nullptr};
        ModuleState& st = state_of_type(type);
        PyObject *estimator = nullptr, *channels_in = nullptr, *detrend = st.names.constant.get(), *workers = nullptr,
                 *onesided = Py_True;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO$O:WelchMatrix", names, &estimator, &channels_in, &detrend,
                                         &workers, &onesided))
            fail();
        MatrixCore core;
        read_estimator(st, estimator, core.setup);
        const Py_ssize_t channels = parse_channels(channels_in, kMostChannels);
        read_options(st, detrend, workers, core.setup);
        core.setup.onesided = parse_flag(onesided);
        return new_matrix(st, std::move(core), channels);
    });
}

// Methods ------------------------------------------------------------------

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
            Rows x;
            x.convert(st, x_in, C, "X");
            x.expose(C, "X");
            // 2. The frames computed into sums of the feed's own (set by its
            // first batch); 3. stored at the end.
            MatrixSums added = MatrixSums::unset(C, c.setup.nout);
            Pending after = run_frames(c.setup, c.pending, x.sources(), C, x.length(),
                                       matrix_reduction(st.zherk, C, c.setup.nout),
                                       reinterpret_cast<double*>(added.s.data()), added.frames, false,
                                       RowsAgain(x, C, "X"));
            return accumulator::store_feed(c, added, std::move(after), "WelchMatrix.feed");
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
    if (core.sums.s.empty()) core.sums = MatrixSums(channels, core.setup.nout);
    if (core.f.empty()) core.f = frequencies(st, core.setup);
    return accumulator::emplace<MatrixKind>(st.matrix_type.get(), st, std::move(core));
}

}  // namespace welch
