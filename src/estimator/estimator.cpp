// The bodies of the estimator's methods.
//
// Every instance attribute is stored and read back through ordinary
// attribute access, so the attribute hooks of a subclass see each store and
// each read, in the order written here; later steps use what the reads
// return.  Each failure throws Failure with the traceback line of its step.
#include "estimator.hpp"

#include "arithmetic.hpp"
#include "caches.hpp"
#include "kit.hpp"
#include "state.hpp"
#include "common/typed_view.hpp"
#include "view_object.hpp"

namespace estimator {

namespace {

Ref get_attr(PyObject* obj, const Kept& name, int line)
{
    return must(PyObject_GetAttr(obj, name.get()), line);
}

void set_attr(PyObject* obj, const Kept& name, PyObject* value, int line)
{
    must_ok(PyObject_SetAttr(obj, name.get(), value), line);
}

// The module globals and their attributes, through the lookup caches.
Ref global(Global& g, int line)
{
    return must(lookup_cached(g), line);
}

Ref get_attr(PyObject* obj, ModuleAttribute& a, int line)
{
    return must(get_attr_cached(obj, a), line);
}

template <size_t N>
Ref call(PyObject* callable, PyObject* const (&args)[N], int line, PyObject* kwnames = nullptr)
{
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return must(compat::vectorcall(callable, args, N - nkw, kwnames), line);
}

[[noreturn]] void raise_runtime_error(const Kept& args, int line)
{
    Ref error = must(PyObject_Call(K.RuntimeError_class.get(), args.get(), nullptr), line);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    fail(line);
}

// window == "box", with the truth value of the comparison's result.
bool equals_box(PyObject* window, int line)
{
    Ref equal = must(PyObject_RichCompare(window, K.box.get(), Py_EQ), line);
    return must_ok(PyObject_IsTrue(equal.get()), line) != 0;
}

}  // namespace

Ref init_body(PyObject* const* a)
{
    PyObject* self = a[0];
    PyObject* rbw = a[1];
    PyObject* rate = a[2];
    PyObject* window = a[3];
    PyObject* ftstep = a[4];

    // line 18: self.rate = rate
    set_attr(self, K.rate, rate, 18);

    // line 20: self.NFT = int(rate / rbw)
    {
        Ref nft = int_of_quotient(rate, rbw, 20);
        set_attr(self, K.NFT, nft.get(), 20);
    }

    // line 21: self.Nout = int(self.NFT // 2 + 1)
    {
        Ref nft = get_attr(self, K.NFT, 21);
        Ref nout = half_plus_one(nft.get(), 21);
        set_attr(self, K.Nout, nout.get(), 21);
    }

    // line 22: self.Nstep = int(self.NFT * ftstep)
    {
        Ref nft = get_attr(self, K.NFT, 22);
        Ref nstep = int_of_product(nft.get(), ftstep, 22);
        set_attr(self, K.Nstep, nstep.get(), 22);
    }

    // line 24: if window == "box":
    if (equals_box(window, 24)) {
        // line 25: self.window = 1
        set_attr(self, K.window, K.one.get(), 25);
    } else {
        // line 27: self.window = signal.get_window(window, self.NFT)
        {
            Ref signal = global(signal_global, 27);
            Ref get_window = get_attr(signal.get(), signal_get_window, 27);
            Ref nft = get_attr(self, K.NFT, 27);
            PyObject* const args[] = {window, nft.get()};
            Ref made = call(get_window.get(), args, 27);
            set_attr(self, K.window, made.get(), 27);
        }
        // line 28: self.window = self.window / numpy.mean(self.window)
        {
            Ref dividend = get_attr(self, K.window, 28);
            Ref numpy = global(numpy_global, 28);
            Ref mean = get_attr(numpy.get(), numpy_mean, 28);
            Ref again = get_attr(self, K.window, 28);
            PyObject* const args[] = {again.get()};
            Ref average = call(mean.get(), args, 28);
            Ref normalised = must(PyNumber_TrueDivide(dividend.get(), average.get()), 28);
            set_attr(self, K.window, normalised.get(), 28);
        }
    }

    // line 30: self.f = numpy.fft.rfftfreq(self.NFT, 1.0 / rate)
    {
        Ref numpy = global(numpy_global, 30);
        Ref fft = get_attr(numpy.get(), numpy_fft, 30);
        Ref rfftfreq = get_attr(fft.get(), fft_rfftfreq, 30);
        Ref nft = get_attr(self, K.NFT, 30);
        Ref spacing = sample_spacing(rate, 30);
        PyObject* const args[] = {nft.get(), spacing.get()};
        Ref freqs = call(rfftfreq.get(), args, 30);
        set_attr(self, K.f, freqs.get(), 30);
    }

    return Ref::borrow(Py_None);
}

// Traceback lines of `cross`, one for each step:
//
//   line  step
//   32    argument binding
//   33    len(X), then len(Y)
//   34    the lengths differ: RuntimeError
//   35    X.dtype != Y.dtype and its truth value (module B)
//   36    the dtypes differ: RuntimeError (module B)
//   38    XX = numpy.zeros(self.Nout, dtype=numpy.float64)
//   39    the "double" view of XX
//   40    YY = numpy.zeros(self.Nout, dtype=numpy.float64)
//   41    the "double" view of YY
//   42    XY = numpy.zeros(self.Nout, dtype=numpy.complex128)
//   43    the "double complex" view of XY
//   45    the result tuple (module A makes each view object as it binds the view)
namespace {

constexpr int kLengthLine = 33;
constexpr int kLengthMismatchLine = 34;
constexpr int kDtypeLine = 35;
constexpr int kDtypeMismatchLine = 36;
constexpr int kResultLine = 45;

struct Accumulator {
    ModuleAttribute& dtype;
    const ElementType& element;
    int allocation_line;
    int view_line;
};

const Accumulator kAccumulators[3] = {
    {numpy_float64, kDouble, 38, 39},
    {numpy_float64, kDouble, 40, 41},
    {numpy_complex128, kDoubleComplex, 42, 43},
};

void check_lengths(PyObject* x, PyObject* y)
{
    Py_ssize_t nx = PyObject_Size(x);
    if (nx < 0) fail(kLengthLine);
    Py_ssize_t ny = PyObject_Size(y);
    if (ny < 0) fail(kLengthLine);
    if (nx != ny) raise_runtime_error(K.same_length_args, kLengthMismatchLine);
}

// numpy.zeros(<count>, dtype=numpy.<dtype>): fetches `zeros`, takes the
// count (`cross` reads `Nout` here), then fetches the element type, looking
// `numpy` up at each use.
template <typename Count>
Ref allocate(const Accumulator& acc, Count count)
{
    const int line = acc.allocation_line;
    Ref zeros = get_attr(global(numpy_global, line).get(), numpy_zeros, line);
    Ref n = count(line);
    Ref dtype = get_attr(global(numpy_global, line).get(), acc.dtype, line);
    PyObject* const args[] = {n.get(), dtype.get()};
    return call(zeros.get(), args, line, K.dtype_kwnames.get());
}

// The array allocated as above, with a view object bound over it at once:
// the view object is the typed view, holding the export in place, and from
// then on it alone keeps the array.
template <typename Count>
Ref allocate_view(const Accumulator& acc, Count count)
{
    Ref view = make_view_object(allocate(acc, count).get(), acc.element);
    if (!view) fail(acc.view_line);
    return view;
}

// The count of `cross`: self.Nout, read afresh for each allocation.
auto nout_of(PyObject* self)
{
    return [self](int line) { return get_attr(self, K.Nout, line); };
}

void bind_view(TypedView& view, PyObject* array, const Accumulator& acc)
{
    if (!view.bind(array, acc.element)) fail(acc.view_line);
}

// A new tuple of the three objects.
Ref triple(Ref (&items)[3])
{
    Ref result = must(PyTuple_New(3), kResultLine);
    for (Py_ssize_t i = 0; i < 3; ++i) PyTuple_SET_ITEM(result.get(), i, items[i].release());
    return result;
}

}  // namespace

Ref cross_views_body(PyObject* const* a)
{
    PyObject* self = a[0];
    check_lengths(a[1], a[2]);

    Ref objects[3];
    for (int i = 0; i < 3; ++i) objects[i] = allocate_view(kAccumulators[i], nout_of(self));
    return triple(objects);
}

Ref cross_arrays_body(PyObject* const* a)
{
    PyObject* self = a[0];
    check_lengths(a[1], a[2]);

    bool differ;
    {
        Ref x_dtype = get_attr(a[1], K.dtype, kDtypeLine);
        Ref y_dtype = get_attr(a[2], K.dtype, kDtypeLine);
        Ref compared = must(PyObject_RichCompare(x_dtype.get(), y_dtype.get(), Py_NE), kDtypeLine);
        x_dtype.reset();
        y_dtype.reset();
        differ = must_ok(PyObject_IsTrue(compared.get()), kDtypeLine) != 0;
    }
    if (differ) raise_runtime_error(K.same_dtype_args, kDtypeMismatchLine);

    Ref arrays[3];
    for (int i = 0; i < 3; ++i) arrays[i] = allocate(kAccumulators[i], nout_of(self));

    // The views serve only to check the arrays; they are released, and with
    // them every export of this call, before the tuple is returned.
    TypedView views[3];
    for (int i = 0; i < 3; ++i) bind_view(views[i], arrays[i].get(), kAccumulators[i]);
    return triple(arrays);
}

Ref zeros_view(const ElementType& type, Py_ssize_t length)
{
    const Accumulator& acc = &type == &kDoubleComplex ? kAccumulators[2] : kAccumulators[0];
    try {
        return allocate_view(acc, [length](int line) { return must(PyLong_FromSsize_t(length), line); });
    } catch (const Failure&) {
        return Ref();  // not a method: no traceback entry
    }
}

}  // namespace estimator
