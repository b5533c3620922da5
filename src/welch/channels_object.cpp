// The WelchChannels type: construction, its layout and sums, feed and the
// attributes of its own; its estimates, merge, pickling and the attributes
// of its set-up are those it shares with Welch and WelchMatrix
// (accumulator.hpp).  Its sums come from the engine's products reduction
// (engine/engine.hpp): the C powers and the pairs' cross products, by the
// mean (one set of sums, constant memory) or kept frame by frame for the
// median.
//
// In Python terms:
//
//     class WelchChannels:
//         def __init__(self, estimator, channels, pairs=None, detrend="constant", workers=1, *,
//                      onesided=True, complex=False, average="mean"): ...
//         def feed(self, *arrays) -> int: ...      # each (..., n); C signals in all
//         def welch(self, scaling="density"): ...  # (f, P), P (C, Nout)
//         def csd(self, scaling="density"): ...    # (f, P), P (len(pairs), Nout)
//         def coherence(self): ...                 # (f, Coh), (len(pairs), Nout)
//         def merge(self, other) -> WelchChannels: ...
//         frames, channels, pairs, onesided, complex, average, NFT, Nstep, Nout, nfft, rate, detrend,
//         workers, f
#include "channels_object.hpp"

#include "accumulator.hpp"
#include "arrays.hpp"
#include "common/compat.hpp"
#include "common/integers.hpp"
#include "feed.hpp"
#include "source.hpp"

#include <cstring>
#include <new>

namespace welch {

// Shared with Welch (channels_object.hpp) ----------------------------------

bool parse_average(const ModuleState& st, PyObject* average)
{
    if (PyUnicode_Check(average)) {
        if (PyUnicode_Compare(average, st.names.mean.get()) == 0) return false;
        if (PyUnicode_Compare(average, st.names.median.get()) == 0) return true;
        if (PyErr_Occurred()) fail();
    }
    refuse(PyExc_ValueError, "average must be \"median\" or \"mean\", not %R", average);
}


Ref feed_products(const Setup& setup, ChannelSums& sums, Pending& pending, const Source* sources, Py_ssize_t n,
                  const char* method, const Inputs& inputs)
{
    const ChannelLayout& layout = sums.layout;
    long long frames = 0;
    if (!layout.median) {
        // 2. The frames summed into sums of the feed's own; 3. added at the
        // end.
        ChannelSums added;
        added.sums = Buffer<double>(layout.size);
        const Products products = layout.view(nullptr);
        Pending after = run_frames(setup, pending, sources, layout.engine_channels(), n,
                                   products_reduction(products, setup.nfft), added.sums.data(), frames, layout.complex,
                                   inputs);
        added.frames = frames;
        accumulator::add_frames(sums, added, method);  // after the count's check
        pending = std::move(after);
        return must(PyLong_FromLongLong(frames));
    }
    // 2. and 3.: the frames kept after those of earlier feeds.
    return feed_stored(setup, sums, pending, sources, layout.engine_channels(), n, layout.view(nullptr), layout.complex,
                       inputs, method);
}

namespace {

// What the shared methods need to know of WelchChannels (accumulator.hpp).
struct ChannelsKind {
    using Object = ChannelsObject;
    static constexpr const char* spec_name = "tarvex_welch.WelchChannels";
    static constexpr const char* type_name = "WelchChannels";
    static constexpr MethodNames names = {"WelchChannels.csd",        "WelchChannels.welch",
                                          "WelchChannels.coherence",  "WelchChannels.merge",
                                          "WelchChannels.__reduce__", "WelchChannels.__setstate__",
                                          "WelchChannels.frames"};
    static bool is_own(PyObject* obj) noexcept { return is_channels(obj); }
    static void check_merge(const ChannelSums& a, const ChannelSums& b)
    {
        if (!a.layout.same(b.layout))
            refuse(PyExc_ValueError,
                   "merge() needs accumulators of the same channels, pairs, onesided, complex and average");
    }
    static Ref make(ModuleState& st, ChannelsCore&& core) { return new_channels(st, std::move(core)); }
};

using accumulator::object_of;

// Arguments ----------------------------------------------------------------

// The pairs, converted from a sequence of (i, j) into local storage (their
// conversions run Python code: the sequence is copied into a tuple first).
void parse_pairs(PyObject* value, Py_ssize_t channels, ChannelLayout& layout)
{
    if (value == Py_None) return;
    if (PyUnicode_Check(value) || PyBytes_Check(value))
        refuse(PyExc_TypeError, "pairs must be None or a sequence of (i, j) channel pairs, not %.100s",
               Py_TYPE(value)->tp_name);
    Ref all = Ref::steal(PySequence_Tuple(value));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
        PyErr_Clear();
        refuse(PyExc_TypeError, "pairs must be None or a sequence of (i, j) channel pairs, not %.100s",
               Py_TYPE(value)->tp_name);
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(all.get());
    Buffer<Py_ssize_t> pairs(2 * static_cast<size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* item = PyTuple_GET_ITEM(all.get(), k);
        Ref two = Ref::steal(PySequence_Tuple(item));
        if (!two || PyTuple_GET_SIZE(two.get()) != 2) {
            if (!two && !PyErr_ExceptionMatches(PyExc_TypeError)) fail();
            PyErr_Clear();
            refuse(PyExc_ValueError, "pairs[%zd] must be a pair (i, j) of channel indices, not %R", k, item);
        }
        for (int e = 0; e < 2; ++e) {
            char name[48];
            PyOS_snprintf(name, sizeof name, "pairs[%zd][%d]", k, e);
            const Py_ssize_t i = common::integer_argument(PyTuple_GET_ITEM(two.get(), e), name, 0);
            if (i >= channels)
                refuse(PyExc_ValueError, "%s must be a channel index below channels = %zd, not %zd", name, channels, i);
            pairs[2 * k + e] = i;
        }
    }
    layout.has_pairs = true;
    layout.pairs = std::move(pairs);
}

// Slots --------------------------------------------------------------------

PyObject* channels_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {
            const_cast<char*>("estimator"), const_cast<char*>("channels"), const_cast<char*>("pairs"),
            const_cast<char*>("detrend"),   const_cast<char*>("workers"),  const_cast<char*>("onesided"),
            const_cast<char*>("complex"),   const_cast<char*>("average"),  nullptr};
        ModuleState& st = state_of_type(type);
        PyObject *estimator = nullptr, *channels_in = nullptr, *pairs = Py_None, *detrend = st.names.constant.get(),
                 *workers = nullptr, *onesided = Py_True, *complex = Py_False, *average = st.names.mean.get();
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO$OOO:WelchChannels", names, &estimator, &channels_in,
                                         &pairs, &detrend, &workers, &onesided, &complex, &average))
            fail();
        ChannelsCore core;
        read_estimator(st, estimator, core.setup);
        ChannelLayout layout;
        layout.channels = parse_channels(channels_in, kMostSignals);
        parse_pairs(pairs, layout.channels, layout);
        read_options(st, detrend, workers, core.setup);
        core.setup.onesided = parse_flag(onesided);
        layout.complex = parse_flag(complex);
        layout.median = parse_average(st, average);
        if (layout.complex && core.setup.onesided)
            refuse(PyExc_ValueError, "complex signals have two-sided spectra: complex=True needs onesided=False");
        layout.nfft = core.setup.nfft;
        complete_layout(layout);
        core.sums = ChannelSums(std::move(layout));
        return new_channels(st, std::move(core));
    });
}

// Methods ------------------------------------------------------------------

PyObject* channels_feed(PyObject* self, PyObject* args)
{
    return guarded([&] {
        ChannelsObject* o = object_of<ChannelsKind>(self);
        const ModuleState& st = *o->state;
        // 1. The object's lock, then every array converted before anything
        // else (their conversions, too, may call back into the object), and
        // only then exported (source.hpp).
        Held held(o->lock, "WelchChannels.feed", Held::Writes);
        return redone_after_signals([&] {
            ChannelsCore& c = o->core;
            const ChannelLayout& layout = c.sums.layout;
            Arrays arrays;
            arrays.convert(st, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), layout.complex);
            arrays.expose(layout.channels, layout.complex);
            // 2. and 3.: feed_products.
            return feed_products(c.setup, c.sums, c.pending, arrays.sources(), arrays.length(), "WelchChannels.feed",
                                 ArraysAgain(arrays, layout.channels, layout.complex));
        });
    });
}

// Attributes ---------------------------------------------------------------

template <class Body>
PyObject* read_layout(PyObject* self, const char* method, const Body& body)
{
    return accumulator::read_locked<ChannelsKind>(self, method, [&](const ModuleState& st, const ChannelsCore& c) {
        return body(st, c.sums.layout);
    });
}

PyObject* get_channels(PyObject* self, void*)
{
    return read_layout(self, "WelchChannels.channels",
                       [](const ModuleState&, const ChannelLayout& l) { return must(PyLong_FromSsize_t(l.channels)); });
}

PyObject* get_pairs(PyObject* self, void*)
{
    return read_layout(self, "WelchChannels.pairs", [](const ModuleState&, const ChannelLayout& l) {
        if (!l.has_pairs) return Ref::borrow(Py_None);
        Ref all = must(PyTuple_New(l.pair_count()));
        for (Py_ssize_t k = 0; k < l.pair_count(); ++k)
            PyTuple_SET_ITEM(all.get(), k, must(Py_BuildValue("(nn)", l.pairs[2 * k], l.pairs[2 * k + 1])).release());
        return all;
    });
}

PyObject* get_complex(PyObject* self, void*)
{
    return read_layout(self, "WelchChannels.complex", [](const ModuleState&, const ChannelLayout& l) {
        return Ref::borrow(l.complex ? Py_True : Py_False);
    });
}

PyObject* get_average(PyObject* self, void*)
{
    return read_layout(self, "WelchChannels.average", [](const ModuleState& st, const ChannelLayout& l) {
        return Ref::borrow(l.median ? st.names.median.get() : st.names.mean.get());
    });
}

// Type spec ----------------------------------------------------------------

PyMethodDef own_methods[] = {
    {"feed", channels_feed, METH_VARARGS, core_docs::WelchChannels::feed},
};

PyGetSetDef own_getset[] = {
    accumulator::frames_attribute<ChannelsKind>,
    {"channels", get_channels, nullptr, core_docs::WelchChannels::channels, nullptr},
    {"pairs", get_pairs, nullptr, core_docs::WelchChannels::pairs, nullptr},
    {"onesided", accumulator::get_onesided<ChannelsKind>, nullptr, core_docs::WelchChannels::onesided, nullptr},
    {"complex", get_complex, nullptr, core_docs::WelchChannels::complex, nullptr},
    {"average", get_average, nullptr, core_docs::WelchChannels::average, nullptr},
};

constexpr const char* doc = core_docs::WelchChannels::class_doc;

auto type = accumulator::type_of<ChannelsKind>(channels_new, doc, own_methods, own_getset);

}  // namespace

Ref make_channels_type(PyObject* module)
{
    return must(common::compat::type_from_module_and_spec(module, &type.spec));
}

Ref new_channels(ModuleState& st, ChannelsCore&& core)
{
    if (core.f.empty()) core.f = frequencies(st, core.setup);
    return accumulator::emplace<ChannelsKind>(st.channels_type.get(), st, std::move(core));
}

}  // namespace welch
