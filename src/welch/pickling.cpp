// Pickling.  Welch(namespace, detrend, workers) rebuilds a pair's set-up and
// the state tuple (frames, XX, YY, XY, pending x, pending y, skip) the
// rest; WelchMatrix(namespace, channels, detrend, workers) a matrix's, and
// (frames, S, pending, skip) the rest, S of shape (C, C, Nout) and the
// pending samples of shape (C, held); functools.partial(WelchChannels,
// onesided=..., complex=..., average=...)(namespace, channels, pairs,
// detrend, workers) a WelchChannels', and (frames, sums, pending, skip) the
// rest, sums the mean's set or every frame's set of the median, the pending
// samples those of each of the engine's channels (two a complex signal).
// The set-up, the frame count and the
// pending samples are read and checked alike for both.
//
// A Welch of complex signals or of the median is rebuilt as a WelchChannels
// is: functools.partial(Welch, onesided=..., complex=..., average=...)
// (namespace, detrend, workers), and a WelchChannels' state; a Welch of real
// signals' mean pickles as it always has.
//
// The arrays of a state and the window of a set-up are array.array('d')
// objects, flat, in C order, a complex value as two doubles (real part
// first, as NumPy holds it).  A pickle names the code that rebuilds each
// value, and a NumPy array's pickle names NumPy's private modules, which
// NumPy 2 renamed (numpy._core): such a pickle made with NumPy 2 does not
// load with NumPy 1.  An array.array's names only the standard library's
// `array`, keeps every bit and records its byte order.  set_state takes
// NumPy arrays as well, as earlier pickles hold them.
#include "channels_object.hpp"
#include "matrix_object.hpp"
#include "welch_object.hpp"

#include "arrays.hpp"

#include <cstring>

namespace welch {

namespace {

constexpr Py_ssize_t kStateItems = 7;
constexpr Py_ssize_t kMatrixItems = 4;
constexpr Py_ssize_t kChannelsItems = 4;

Ref size_object(Py_ssize_t n)
{
    return must(PyLong_FromSsize_t(n));
}

// array.array, looked up where a state is written or read.
Ref array_type()
{
    Ref module = must(PyImport_ImportModule("array"));
    return must(PyObject_GetAttrString(module.get(), "array"));
}

// A new array.array('d') holding the n doubles at `values` (zeros where
// values is null).
Ref doubles_object(PyObject* type, const double* values, Py_ssize_t n)
{
    Ref one = must(PyObject_CallFunction(type, "s(d)", "d", 0.0));
    Ref all = must(PySequence_Repeat(one.get(), n));
    if (!values) return all;  // zeros, for the caller to write
    TypedView view;
    export_contiguous(view, all.get(), kDouble, n);
    if (n > 0) std::memcpy(view.data(), values, sizeof(double) * n);
    return all;
}

Ref doubles_object(PyObject* type, const std::complex<double>* values, Py_ssize_t n)
{
    // std::complex<double> is laid out as an array of its two parts.
    return doubles_object(type, reinterpret_cast<const double*>(values), 2 * n);
}

// Whether a state's item is in the form written above (else it is read as
// an earlier pickle's NumPy array).
bool is_doubles_form(PyObject* item, PyObject* type) noexcept
{
    return PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(type));
}

// Exports an item in that form into `view`: typecode 'd', `count` doubles
// (any number where `count` is negative); returns their number.
Py_ssize_t export_doubles(TypedView& view, PyObject* item, Py_ssize_t count, const char* name)
{
    if (!view.request(item, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) fail();
    const Py_buffer& b = view.buffer();
    if (!common::has_element(b, kDouble))
        refuse(PyExc_TypeError, "%s must be an array of typecode 'd', not '%s'", name, b.format ? b.format : "B");
    const Py_ssize_t n = b.len / static_cast<Py_ssize_t>(sizeof(double));
    if (count >= 0 && n != count) refuse(PyExc_ValueError, "%s must hold %zd doubles, not %zd", name, count, n);
    return n;
}

Buffer<double> doubles_of(PyObject* item, Py_ssize_t count, const char* name)
{
    TypedView view;
    const Py_ssize_t n = export_doubles(view, item, count, name);
    Buffer<double> out(static_cast<size_t>(n));
    if (n > 0) std::memcpy(out.data(), view.data(), sizeof(double) * n);
    return out;
}

// The sums of S in that form, C x C x Nout complex values, read as
// matrix_from_array reads an array: the lower triangle, its diagonal real.
MatrixSums matrix_of_doubles(PyObject* item, Py_ssize_t channels, Py_ssize_t bins)
{
    TypedView view;
    export_doubles(view, item, 2 * channels * channels * bins, "state: S");
    const Py_ssize_t value = static_cast<Py_ssize_t>(sizeof(std::complex<double>));
    const Py_ssize_t strides[] = {channels * bins * value, bins * value, value};
    return matrix_of_values(channels, bins, view.data(), strides);
}

Ref set_up_namespace(const ModuleState& st, const Setup& s)
{
    Ref kwargs = must(PyDict_New());
    Ref nft = size_object(s.nft), nstep = size_object(s.nstep), nout = size_object(s.nout);
    Ref nfft = size_object(s.nfft);
    Ref window = doubles_object(array_type().get(), s.window.data(), s.nft);
    Ref rate = must(PyFloat_FromDouble(s.rate));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.NFT.get(), nft.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.Nstep.get(), nstep.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.Nout.get(), nout.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.nfft.get(), nfft.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.window.get(), window.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.rate.get(), rate.get()));
    Ref no_args = must(PyTuple_New(0));
    return must(PyObject_Call(st.namespace_type.get(), no_args.get(), kwargs.get()));
}

// The arguments that rebuild an object's set-up: (namespace, own...,
// detrend, workers).
template <class... Own>
Ref set_up_args(const ModuleState& st, const Setup& s, const Own&... own)
{
    Ref estimator = set_up_namespace(st, s);
    Ref detrend = detrend_object(st, s);  // a callable as it is: pickle pickles it as it can
    Ref workers = size_object(s.workers);
    return must(PyTuple_Pack(3 + sizeof...(own), estimator.get(), own.get()..., detrend.get(), workers.get()));
}

// __reduce__'s (type, args, state) of `self`, its state (frames, parts...,
// skip).
template <class Object, class... Parts>
Ref reduced(Object* self, const Ref& args, const Parts&... parts)
{
    Ref frames = must(PyLong_FromLongLong(self->core.sums.frames));
    Ref skip = size_object(self->core.pending.skip);
    Ref state = must(PyTuple_Pack(2 + sizeof...(parts), frames.get(), parts.get()..., skip.get()));
    // Two-sided estimates are asked for with a keyword: the type is then
    // called through a partial that holds it (one-sided objects pickle as
    // they always have).
    Ref make = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (!self->core.setup.onesided) {
        Ref functools = must(PyImport_ImportModule("functools"));
        Ref partial = must(PyObject_GetAttrString(functools.get(), "partial"));
        Ref options = must(Py_BuildValue("{sO}", "onesided", Py_False));
        Ref type_only = must(PyTuple_Pack(1, make.get()));
        make = must(PyObject_Call(partial.get(), type_only.get(), options.get()));
    }
    return must(PyTuple_Pack(3, make.get(), args.get(), state.get()));
}

// A count of the state tuple as a long long, "state: <name>" in messages;
// sets `overflow` where it is above any long long.
long long count_of(PyObject* value, const char* name, bool& overflow)
{
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
        PyErr_Clear();
        refuse(PyExc_TypeError, "state: %s must be an integer, not %.100s", name, Py_TYPE(value)->tp_name);
    }
    int sign = 0;
    long long n = PyLong_AsLongLongAndOverflow(index.get(), &sign);
    if (n == -1 && PyErr_Occurred()) fail();
    if (sign < 0 || (sign == 0 && n < 0))
        refuse(PyExc_ValueError, "state: %s must not be negative, not %R", name, index.get());
    overflow = sign > 0;
    return n;
}

// The values of a real (float64) or complex (complex128) vector item,
// refused unless its dtype is of that kind.
Buffer<double> real_item(const ModuleState& st, PyObject* item, Py_ssize_t length, const char* name)
{
    Ref values = real_vector(st, item, name);
    return float_values(st, values.get(), length, name);
}

// Of the form above, `length` complex values are 2 * length doubles.
Buffer<std::complex<double>> complex_item(const ModuleState& st, PyObject* item, PyObject* type, Py_ssize_t length,
                                          const char* name)
{
    if (is_doubles_form(item, type)) {
        Buffer<double> parts = doubles_of(item, 2 * length, name);
        Buffer<std::complex<double>> values(static_cast<size_t>(length));
        if (length > 0) std::memcpy(values.data(), parts.data(), sizeof(double) * parts.size());
        return values;
    }
    Ref dtype;
    Ref array = as_array(st, item, dtype);
    if (dtype_kind(st, dtype.get()) != 'c')
        refuse(PyExc_TypeError, "%s must be complex, not dtype %S", name, dtype.get());
    return complex_values(st, array.get(), length, name);
}

template <class T>
bool all_zero(const Buffer<T>& values) noexcept
{
    for (const T& v : values)
        if (v != T()) return false;  // NaN too
    return true;
}

// The frame count of a state, at most 2**62 as a feed keeps it.
long long frames_of(PyObject* item)
{
    bool overflow = false;
    const long long frames = count_of(item, "frames", overflow);
    if (overflow || frames > kFrameLimit) refuse(PyExc_ValueError, "state: frames must not exceed 2**62, not %R", item);
    return frames;
}

// A state is a tuple of `items` items.
void check_tuple(PyObject* state, Py_ssize_t items)
{
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != items)
        refuse(PyExc_TypeError, "state must be a tuple of %zd items", items);
}

// The sums of a state hold nothing while its frame count is 0.
void check_empty(long long frames, bool sums_zero)
{
    if (frames == 0 && !sums_zero) refuse(PyExc_ValueError, "state: the sums must be zero while frames is 0");
}

// The gap of a state, its last item: read by count_of with the other items,
// then checked against what a feed leaves, once the pending samples are
// known.
class Skip {
public:
    explicit Skip(PyObject* item) : item_(item), value_(count_of(item, "skip", overflow_)) {}

    // A gap only where frames do not overlap, and then of at most
    // Nstep - NFT samples, with nothing pending.
    Py_ssize_t checked(const Setup& s, Py_ssize_t held) const
    {
        const Py_ssize_t most = s.nstep > s.nft ? s.nstep - s.nft : 0;
        if (overflow_ || value_ > most || (value_ > 0 && held > 0))
            refuse(PyExc_ValueError,
                   "state: skip must be 0 while samples are pending and at most max(0, Nstep - NFT) = %zd, not %R",
                   most, item_);
        return static_cast<Py_ssize_t>(value_);
    }

private:
    PyObject* item_;
    bool overflow_ = false;  // before value_, which count_of reads it into
    long long value_;
};


// __reduce__'s (type, args, state) of an accumulator of a products
// reduction's sums, its state (frames, sums, pending, skip): sums the
// mean's set or every frame's set of the median, the pending samples those
// of each of the engine's channels.  The options are keyword-only: the
// type is called through a partial that holds them.
Ref products_reduced(const ModuleState& st, PyObject* self, const Setup& setup, const ChannelSums& s, const Pending& p,
                     const Ref& args)
{
    const ChannelLayout& l = s.layout;
    Ref functools = must(PyImport_ImportModule("functools"));
    Ref partial = must(PyObject_GetAttrString(functools.get(), "partial"));
    Ref options = must(Py_BuildValue("{sOsOsO}", "onesided", setup.onesided ? Py_True : Py_False, "complex",
                                     l.complex ? Py_True : Py_False, "average",
                                     l.median ? st.names.median.get() : st.names.mean.get()));
    Ref type_only = must(PyTuple_Pack(1, reinterpret_cast<PyObject*>(Py_TYPE(self))));
    Ref make = must(PyObject_Call(partial.get(), type_only.get(), options.get()));
    Ref type = array_type();
    const Buffer<double>& set = l.median ? s.store : s.sums;
    const Py_ssize_t count = static_cast<Py_ssize_t>(l.median ? s.stored() : l.size);
    Ref sums = doubles_object(type.get(), set.data(), count);
    Ref pending = doubles_object(type.get(), p.samples.data(), l.engine_channels() * p.held);
    Ref frames = must(PyLong_FromLongLong(s.frames));
    Ref skip = size_object(p.skip);
    Ref state = must(PyTuple_Pack(4, frames.get(), sums.get(), pending.get(), skip.get()));
    return must(PyTuple_Pack(3, make.get(), args.get(), state.get()));
}

// __setstate__ of such an accumulator: converts and checks every item
// before it changes `target` (whose layout stays) and `pending_out`.
void set_products_state(const Setup& s, ChannelSums& target, Pending& pending_out, PyObject* state)
{
    check_tuple(state, kChannelsItems);
    // Converted item by item into local storage, checked against what a
    // feed can leave, then stored together.
    const ChannelLayout& l = target.layout;
    const long long frames = frames_of(PyTuple_GET_ITEM(state, 0));
    // A median's sets are frames x size doubles: refused where that is past
    // any memory, before it is multiplied out.
    if (l.median && l.size > 0 &&
        static_cast<unsigned long long>(frames) > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(double) / l.size)
        refuse(PyExc_ValueError, "state: frames is too many for the sums a pickle holds, not %lld", frames);
    const Py_ssize_t count = static_cast<Py_ssize_t>(l.median ? static_cast<size_t>(frames) * l.size : l.size);
    Buffer<double> sums = doubles_of(PyTuple_GET_ITEM(state, 1), count, "state: sums");
    Buffer<double> rows = doubles_of(PyTuple_GET_ITEM(state, 2), -1, "state: pending");
    const Skip skip(PyTuple_GET_ITEM(state, 3));

    if (!l.median) check_empty(frames, all_zero(sums));
    const Py_ssize_t E = l.engine_channels();
    const Py_ssize_t n = static_cast<Py_ssize_t>(rows.size());
    Pending pending;
    pending.held = n / E;
    if (n % E != 0 || pending.held >= s.nft)
        refuse(PyExc_ValueError, "state: the pending samples must be %zd runs of fewer than NFT = %zd samples", E,
               s.nft);
    pending.skip = skip.checked(s, pending.held);
    pending.samples = std::move(rows);
    if (l.median)
        target.store = std::move(sums);
    else
        target.sums = std::move(sums);
    target.frames = frames;
    pending_out = std::move(pending);
}

}  // namespace

Ref reduce(WelchObject* self)
{
    const ModuleState& st = *self->state;
    const PairCore& c = self->core;
    Ref args = set_up_args(st, c.setup);
    if (c.sums.layout.complex || c.sums.layout.median)
        return products_reduced(st, reinterpret_cast<PyObject*>(self), c.setup, c.sums, c.pending, args);
    // Real signals' mean: a set of XX, YY and XY (as complex values).
    const Py_ssize_t nout = c.setup.nout;
    const double* set = c.sums.sums.data();
    Ref type = array_type();
    Ref xx = doubles_object(type.get(), set, nout);
    Ref yy = doubles_object(type.get(), set + nout, nout);
    Ref xy = doubles_object(type.get(), set + 2 * nout, 2 * nout);
    Ref px = doubles_object(type.get(), c.pending.row(0), c.pending.held);
    Ref py = doubles_object(type.get(), c.pending.row(1), c.pending.held);
    return reduced(self, args, xx, yy, xy, px, py);
}

void set_state(WelchObject* self, PyObject* state)
{
    PairCore& c = self->core;
    if (c.sums.layout.complex || c.sums.layout.median) {
        set_products_state(c.setup, c.sums, c.pending, state);
        return;
    }
    check_tuple(state, kStateItems);
    // The tuple cannot change; its items are converted one by one into
    // local storage, then checked against what a feed can leave, then
    // stored together.
    const ModuleState& st = *self->state;
    const Setup& s = c.setup;
    const long long frames = frames_of(PyTuple_GET_ITEM(state, 0));
    Ref type = array_type();
    const Buffer<double> xx = real_item(st, PyTuple_GET_ITEM(state, 1), s.nout, "state: XX");
    const Buffer<double> yy = real_item(st, PyTuple_GET_ITEM(state, 2), s.nout, "state: YY");
    const Buffer<std::complex<double>> xy = complex_item(st, PyTuple_GET_ITEM(state, 3), type.get(), s.nout,
                                                         "state: XY");
    Buffer<double> x = real_item(st, PyTuple_GET_ITEM(state, 4), -1, "state: pending x");
    Buffer<double> y = real_item(st, PyTuple_GET_ITEM(state, 5), -1, "state: pending y");
    const Skip skip(PyTuple_GET_ITEM(state, 6));

    check_empty(frames, all_zero(xx) && all_zero(yy) && all_zero(xy));
    const Py_ssize_t held = static_cast<Py_ssize_t>(x.size());
    if (held != static_cast<Py_ssize_t>(y.size()) || held >= s.nft)
        refuse(PyExc_ValueError, "state: the pending samples must be two equal runs shorter than NFT = %zd", s.nft);
    Pending pending;
    pending.skip = skip.checked(s, held);
    pending.held = held;
    pending.samples = Buffer<double>(2 * x.size());
    for (size_t k = 0; k < x.size(); ++k) {
        pending.samples[k] = x[k];
        pending.samples[x.size() + k] = y[k];
    }
    // The set: XX, YY, then XY.
    const size_t nout = static_cast<size_t>(s.nout);
    Buffer<double> set(4 * nout);
    for (size_t j = 0; j < nout; ++j) {
        set[j] = xx[j];
        set[nout + j] = yy[j];
        set[2 * nout + 2 * j] = xy[j].real();
        set[2 * nout + 2 * j + 1] = xy[j].imag();
    }
    c.sums.sums = std::move(set);
    c.sums.frames = frames;
    c.pending = std::move(pending);
}

// A matrix's state: (frames, S, pending, skip), S the mean's sums as the
// attribute S gives them, or a median's frames (frames x C^2 x bins
// doubles, MatrixSums' sets), pending every engine channel's samples (two a
// complex signal).  With the default options the type rebuilds it, as
// always; otherwise a partial holding its options.
Ref reduce(MatrixObject* self)
{
    const ModuleState& st = *self->state;
    const MatrixCore& c = self->core;
    const MatrixSums& m = c.sums;
    const Py_ssize_t C = m.channels;
    Ref args = set_up_args(st, c.setup, size_object(C));
    Ref type = array_type();
    Ref s;
    if (m.median) {
        s = doubles_object(type.get(), m.store.data(), static_cast<Py_ssize_t>(m.stored()));
    } else {
        // The whole (C, C, bins) array, as S gives it, written in place.
        const Py_ssize_t n = C * C * m.bins;
        s = doubles_object(type.get(), static_cast<const double*>(nullptr), 2 * n);
        TypedView view;
        export_contiguous(view, s.get(), kDouble, 2 * n);
        matrix_values(m, reinterpret_cast<std::complex<double>*>(view.data()));
    }
    const Py_ssize_t rows = m.complex ? 2 * C : C;
    Ref pending = doubles_object(type.get(), c.pending.samples.data(), rows * c.pending.held);
    if (c.setup.onesided && !m.complex && !m.median) return reduced(self, args, s, pending);
    Ref functools = must(PyImport_ImportModule("functools"));
    Ref partial = must(PyObject_GetAttrString(functools.get(), "partial"));
    Ref options = must(Py_BuildValue("{sOsOsO}", "onesided", c.setup.onesided ? Py_True : Py_False, "complex",
                                     m.complex ? Py_True : Py_False, "average",
                                     m.median ? st.names.median.get() : st.names.mean.get()));
    Ref type_only = must(PyTuple_Pack(1, reinterpret_cast<PyObject*>(Py_TYPE(self))));
    Ref make = must(PyObject_Call(partial.get(), type_only.get(), options.get()));
    Ref frames = must(PyLong_FromLongLong(m.frames));
    Ref skip = size_object(c.pending.skip);
    Ref state = must(PyTuple_Pack(4, frames.get(), s.get(), pending.get(), skip.get()));
    return must(PyTuple_Pack(3, make.get(), args.get(), state.get()));
}

void set_state(MatrixObject* self, PyObject* state)
{
    check_tuple(state, kMatrixItems);
    // Converted item by item into local storage, checked against what a
    // feed can leave, then stored together, as for a pair.
    const ModuleState& st = *self->state;
    const Setup& s = self->core.setup;
    const MatrixSums& now = self->core.sums;
    const Py_ssize_t C = now.channels, bins = now.bins;
    const Py_ssize_t rows_expected = now.complex ? 2 * C : C;
    const long long frames = frames_of(PyTuple_GET_ITEM(state, 0));
    Ref type = array_type();
    PyObject* s_item = PyTuple_GET_ITEM(state, 1);
    MatrixSums sums;
    if (now.median) {
        // Every frame's set: refused where that is past any memory, before
        // it is multiplied out.
        const size_t size = now.set_size();
        if (size > 0 &&
            static_cast<unsigned long long>(frames) > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(double) / size)
            refuse(PyExc_ValueError, "state: frames is too many for the sums a pickle holds, not %lld", frames);
        sums = MatrixSums(C, bins, now.complex, true);
        sums.store = doubles_of(s_item, static_cast<Py_ssize_t>(static_cast<size_t>(frames) * size), "state: S");
    } else if (is_doubles_form(s_item, type.get())) {
        sums = matrix_of_doubles(s_item, C, bins);
    } else {
        // S complex, as a feed leaves it (a real array would be taken as one
        // with no imaginary part), converted once: its __array__ runs once.
        Ref s_dtype;
        Ref s_array = as_array(st, s_item, s_dtype);
        if (dtype_kind(st, s_dtype.get()) != 'c')
            refuse(PyExc_TypeError, "state: S must be complex, not dtype %S", s_dtype.get());
        sums = matrix_from_array(st, s_array.get(), C, bins);
    }
    sums.complex = now.complex;
    sums.frames = frames;
    PyObject* pending_item = PyTuple_GET_ITEM(state, 2);
    const bool flat = is_doubles_form(pending_item, type.get());
    Buffer<double> flat_rows;
    Ref rows;
    if (flat)
        flat_rows = doubles_of(pending_item, -1, "state: pending");
    else
        rows = real_rows(st, pending_item, rows_expected, "state: pending");
    const Skip skip(PyTuple_GET_ITEM(state, 3));

    if (!now.median) {
        check_empty(frames, sums.zero());
        if (frames == 0) sums.s = Buffer<std::complex<double>>();  // zeros hold no memory
    }
    Pending pending;
    if (flat) {
        // The engine's rows of held samples, one after the other, as they
        // are kept.
        const Py_ssize_t n = static_cast<Py_ssize_t>(flat_rows.size());
        pending.held = n / rows_expected;
        if (n % rows_expected != 0 || pending.held >= s.nft)
            refuse(PyExc_ValueError, "state: the pending samples must be (%s, n) with n shorter than NFT = %zd",
                   now.complex ? "2 * channels" : "channels", s.nft);
        pending.skip = skip.checked(s, pending.held);
        pending.samples = std::move(flat_rows);
    } else {
        TypedView view;
        export_strided(view, rows.get());
        const Py_buffer& b = view.buffer();
        pending.held = b.shape[1];
        if (pending.held >= s.nft)
            refuse(PyExc_ValueError, "state: the pending samples must be (%s, n) with n shorter than NFT = %zd",
                   now.complex ? "2 * channels" : "channels", s.nft);
        pending.skip = skip.checked(s, pending.held);
        pending.samples = Buffer<double>(static_cast<size_t>(rows_expected * pending.held));
        for (Py_ssize_t c = 0; c < rows_expected; ++c)
            for (Py_ssize_t k = 0; k < pending.held; ++k)
                std::memcpy(&pending.samples[c * pending.held + k], view.data() + c * b.strides[0] + k * b.strides[1],
                            sizeof(double));
    }
    self->core.sums = std::move(sums);
    self->core.pending = std::move(pending);
}

Ref reduce(ChannelsObject* self)
{
    const ModuleState& st = *self->state;
    const ChannelsCore& c = self->core;
    const ChannelLayout& l = c.sums.layout;
    Ref pairs = Ref::borrow(Py_None);
    if (l.has_pairs) {
        pairs = must(PyTuple_New(l.pair_count()));
        for (Py_ssize_t k = 0; k < l.pair_count(); ++k)
            PyTuple_SET_ITEM(pairs.get(), k, must(Py_BuildValue("(nn)", l.pairs[2 * k], l.pairs[2 * k + 1])).release());
    }
    Ref args = set_up_args(st, c.setup, size_object(l.channels), pairs);
    return products_reduced(st, reinterpret_cast<PyObject*>(self), c.setup, c.sums, c.pending, args);
}

void set_state(ChannelsObject* self, PyObject* state)
{
    set_products_state(self->core.setup, self->core.sums, self->core.pending, state);
}

}  // namespace welch
