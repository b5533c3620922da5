// The module functions.
// segments(n_samples, parts, estimator): sample ranges whose frames split a
// signal's frames into nearly equal parts, for map-reduce with merge().
// accumulate(estimator, X, Y, XX, YY, XY, detrend, workers): the frames of
// one whole pair added into accumulators the caller holds.
#include "module.hpp"

#include "arrays.hpp"
#include "common/integers.hpp"
#include "feed.hpp"
#include "source.hpp"
#include "welch/engine/sums.hpp"

#include <algorithm>
#include <cstring>

#include "core_docs.h"  // the docstrings, made from _core.pyi at build time

namespace welch {

namespace {

PyObject* segments(PyObject* module, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("n_samples"), const_cast<char*>("parts"),
                                const_cast<char*>("estimator"), nullptr};
        PyObject *samples_in, *parts_in, *estimator;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:segments", names, &samples_in, &parts_in, &estimator))
            fail();
        const ModuleState& st = *static_cast<ModuleState*>(PyModule_GetState(module));
        const Py_ssize_t samples = common::integer_argument(samples_in, "n_samples", 0);
        const Py_ssize_t wanted = common::integer_argument(parts_in, "parts", 1);
        Py_ssize_t nft, nstep;
        read_framing(st, estimator, nft, nstep);
        const Py_ssize_t frames = frame_count(samples, nft, nstep);
        Ref list = must(PyList_New(0));
        if (frames == 0) {
            // No frame to share out: one range, which adds none.
            Ref range = must(Py_BuildValue("(nn)", Py_ssize_t(0), samples));
            must_ok(PyList_Append(list.get(), range.get()));
            return list;
        }
        // Part i takes frames [first(i), first(i + 1)).
        const Py_ssize_t parts = std::min(wanted, frames);
        const Py_ssize_t each = frames / parts, extra = frames % parts;
        auto first = [&](Py_ssize_t i) { return i * each + std::min(i, extra); };
        for (Py_ssize_t i = 0; i < parts; ++i) {
            const Py_ssize_t start = first(i) * nstep;
            const Py_ssize_t stop = (first(i + 1) - 1) * nstep + nft;
            Ref range = must(Py_BuildValue("(nn)", start, stop));
            must_ok(PyList_Append(list.get(), range.get()));
        }
        return list;
    });
}

// One of accumulate()'s accumulators and what is added to it.
struct Target {
    PyObject* obj;
    const common::ElementType& type;
    const char* name;
    const void* values;  // bins values of type
};

// Exports `target`, checked.
void export_target(TypedView& view, const Target& target, Py_ssize_t bins)
{
    export_vector(view, target.obj, target.type, bins, true, target.name);
}

void add_into(TypedView& view, const Target& target, Py_ssize_t bins)
{
    const size_t width = static_cast<size_t>(target.type.size);
    const char* from = static_cast<const char*>(target.values);
    for (Py_ssize_t j = 0; j < bins; ++j) {
        char* at = view.data() + j * view.stride();
        double sum[2], add[2];
        std::memcpy(sum, at, width);
        std::memcpy(add, from + j * width, width);
        sum[0] += add[0];
        if (width > sizeof(double)) sum[1] += add[1];
        std::memcpy(at, sum, width);
    }
}

// Whether exporting `obj` runs no Python code: NumPy exports an ndarray so.
bool exports_quietly(const ModuleState& st, PyObject* obj) noexcept
{
    const PyBufferProcs* procs = Py_TYPE(obj)->tp_as_buffer;
    return procs && st.ndarray_export && procs->bf_getbuffer == st.ndarray_export;
}

// Adds the values into the accumulators.  The export of another exporter
// than NumPy's may run Python code (a class's __buffer__), which could free
// the memory of an ndarray exported before it, whatever exports are held
// (source.hpp): each such accumulator is exported and written on its own
// first, then NumPy's arrays are exported together and written with nothing
// run in between.
void write_targets(const ModuleState& st, const Target (&targets)[3], Py_ssize_t bins)
{
    for (const Target& t : targets) {
        if (exports_quietly(st, t.obj)) continue;
        TypedView view;
        export_target(view, t, bins);
        add_into(view, t, bins);
    }
    TypedView views[3];
    for (int i = 0; i < 3; ++i)
        if (exports_quietly(st, targets[i].obj)) export_target(views[i], targets[i], bins);
    for (int i = 0; i < 3; ++i)
        if (exports_quietly(st, targets[i].obj)) add_into(views[i], targets[i], bins);
}

PyObject* accumulate(PyObject* module, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        const ModuleState& st = *static_cast<ModuleState*>(PyModule_GetState(module));
        static char* names[] = {const_cast<char*>("estimator"), const_cast<char*>("X"),       const_cast<char*>("Y"),
                                const_cast<char*>("XX"),        const_cast<char*>("YY"),      const_cast<char*>("XY"),
                                const_cast<char*>("detrend"),   const_cast<char*>("workers"), nullptr};
        PyObject *estimator, *x_in, *y_in, *xx, *yy, *xy;
        PyObject *detrend = st.names.constant.get(), *workers = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|OO:accumulate", names, &estimator, &x_in, &y_in, &xx,
                                         &yy, &xy, &detrend, &workers))
            fail();
        return redone_after_signals([&] {
            // 1. Every argument converted and checked (so that a wrong
            // accumulator refuses at once), and only then the signals
            // exported: nothing runs Python code from there to the end of
            // the run (source.hpp).
            Setup setup;
            read_estimator(st, estimator, setup);
            read_options(st, detrend, workers, setup);
            Samples x, y;
            x.convert(st, x_in, "X");
            y.convert(st, y_in, "Y");
            PairSums sums(setup.nout);
            const Target targets[3] = {{xx, kDouble, "XX", sums.xx.data()},
                                       {yy, kDouble, "YY", sums.yy.data()},
                                       {xy, kDoubleComplex, "XY", sums.xy.data()}};
            for (const Target& t : targets) {
                TypedView checked;
                export_target(checked, t, setup.nout);
            }
            x.expose("X");
            y.expose("Y");
            const Py_ssize_t n = x.length(), m = y.length();
            if (n != m) refuse(PyExc_ValueError, "X and Y must have equal lengths, not %zd and %zd", n, m);
            // 2. The frames into local sums.
            run_frames(setup, Pending{}, x, y, n, sums);
            // 3. Written.
            write_targets(st, targets, setup.nout);
            return must(PyLong_FromLongLong(sums.frames));
        });
    });
}

}  // namespace

PyMethodDef module_functions[] = {
    {"segments", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(segments)), METH_VARARGS | METH_KEYWORDS,
     core_docs::segments},
    {"accumulate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(accumulate)),
     METH_VARARGS | METH_KEYWORDS, core_docs::accumulate},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace welch
