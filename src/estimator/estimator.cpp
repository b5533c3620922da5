// The bodies of the estimator's methods.
//
// Every instance attribute is stored and read back through ordinary
// attribute access, so the attribute hooks of a subclass see each store and
// each read, in the order written here; later steps use what the reads
// return.  Each failure throws Failure with the traceback line of its step.
#include "estimator.hpp"

#include "compat.hpp"
#include "constants.hpp"
#include "error.hpp"
#include "globals.hpp"
#include "typed_view.hpp"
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

Ref global(const Kept& name, int line) { return must(lookup_global(name.get()), line); }

template <size_t N>
Ref call(PyObject* callable, PyObject* const (&args)[N], int line, PyObject* kwnames = nullptr)
{
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return must(compat::vectorcall(callable, args, N - nkw, kwnames), line);
}

// Python's int(): an exact int passes through unchanged.
Ref to_int(Ref value, int line)
{
    if (PyLong_CheckExact(value.get())) return value;
    return must(PyNumber_Long(value.get()), line);
}

[[noreturn]] void raise_runtime_error(const Kept& args, int line)
{
    Ref error = must(PyObject_Call(K.RuntimeError_class.get(), args.get(), nullptr), line);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    fail(line);
}

// 1.0 / rate, with the fixed words for a plain int or float zero.
Ref sample_spacing(PyObject* rate, int line)
{
    const bool plain = PyLong_CheckExact(rate) || PyFloat_CheckExact(rate);
    if (plain && !PyObject_IsTrue(rate)) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        fail(line);
    }
    if (PyFloat_CheckExact(rate)) return must(PyFloat_FromDouble(1.0 / PyFloat_AS_DOUBLE(rate)), line);
    return must(PyNumber_TrueDivide(K.one_float.get(), rate), line);
}

}  // namespace

PyObject* init_body(PyObject* const* a)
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
        Ref nft = to_int(must(PyNumber_TrueDivide(rate, rbw), 20), 20);
        set_attr(self, K.NFT, nft.get(), 20);
    }

    // line 21: self.Nout = int(self.NFT // 2 + 1)
    {
        Ref nft = get_attr(self, K.NFT, 21);
        Ref half = must(PyNumber_FloorDivide(nft.get(), K.two.get()), 21);
        Ref nout = to_int(must(PyNumber_Add(half.get(), K.one.get()), 21), 21);
        set_attr(self, K.Nout, nout.get(), 21);
    }

    // line 22: self.Nstep = int(self.NFT * ftstep)
    {
        Ref nft = get_attr(self, K.NFT, 22);
        Ref nstep = to_int(must(PyNumber_Multiply(nft.get(), ftstep), 22), 22);
        set_attr(self, K.Nstep, nstep.get(), 22);
    }

    // line 24: if window == "box":
    bool box;
    {
        Ref equal = must(PyObject_RichCompare(window, K.box.get(), Py_EQ), 24);
        box = must_ok(PyObject_IsTrue(equal.get()), 24) != 0;
    }

    if (box) {
        // line 25: self.window = 1
        set_attr(self, K.window, K.one.get(), 25);
    } else {
        // line 27: self.window = signal.get_window(window, self.NFT)
        {
            Ref signal = global(K.signal, 27);
            Ref get_window = get_attr(signal.get(), K.get_window, 27);
            Ref nft = get_attr(self, K.NFT, 27);
            PyObject* const args[] = {window, nft.get()};
            Ref made = call(get_window.get(), args, 27);
            set_attr(self, K.window, made.get(), 27);
        }
        // line 28: self.window = self.window / numpy.mean(self.window)
        {
            Ref dividend = get_attr(self, K.window, 28);
            Ref numpy = global(K.numpy, 28);
            Ref mean = get_attr(numpy.get(), K.mean, 28);
            Ref again = get_attr(self, K.window, 28);
            PyObject* const args[] = {again.get()};
            Ref average = call(mean.get(), args, 28);
            Ref normalised = must(PyNumber_TrueDivide(dividend.get(), average.get()), 28);
            set_attr(self, K.window, normalised.get(), 28);
        }
    }

    // line 30: self.f = numpy.fft.rfftfreq(self.NFT, 1.0 / rate)
    {
        Ref numpy = global(K.numpy, 30);
        Ref fft = get_attr(numpy.get(), K.fft, 30);
        Ref rfftfreq = get_attr(fft.get(), K.rfftfreq, 30);
        Ref nft = get_attr(self, K.NFT, 30);
        Ref spacing = sample_spacing(rate, 30);
        PyObject* const args[] = {nft.get(), spacing.get()};
        Ref freqs = call(rfftfreq.get(), args, 30);
        set_attr(self, K.f, freqs.get(), 30);
    }

    Py_RETURN_NONE;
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
//   45    the view objects and the result tuple
namespace {

constexpr int kLengthLine = 33;
constexpr int kLengthMismatchLine = 34;
constexpr int kDtypeLine = 35;
constexpr int kDtypeMismatchLine = 36;
constexpr int kResultLine = 45;

struct Accumulator {
    const Kept& dtype_name;
    const ElementType& element;
    int allocation_line;
    int view_line;
};

const Accumulator kAccumulators[3] = {
    {K.float64, kDouble, 38, 39},
    {K.float64, kDouble, 40, 41},
    {K.complex128, kDoubleComplex, 42, 43},
};

void check_lengths(PyObject* x, PyObject* y)
{
    Py_ssize_t nx = PyObject_Size(x);
    if (nx < 0) fail(kLengthLine);
    Py_ssize_t ny = PyObject_Size(y);
    if (ny < 0) fail(kLengthLine);
    if (nx != ny) raise_runtime_error(K.same_length_args, kLengthMismatchLine);
}

// numpy.zeros(self.Nout, dtype=numpy.<dtype>): fetches `zeros`, reads
// `Nout`, then fetches the element type, looking `numpy` up at each use.
Ref allocate(PyObject* self, const Accumulator& acc)
{
    const int line = acc.allocation_line;
    Ref zeros = get_attr(global(K.numpy, line).get(), K.zeros, line);
    Ref nout = get_attr(self, K.Nout, line);
    Ref dtype = get_attr(global(K.numpy, line).get(), acc.dtype_name, line);
    PyObject* const args[] = {nout.get(), dtype.get()};
    return call(zeros.get(), args, line, K.dtype_kwnames.get());
}

TypedView bind_view(PyObject* array, const Accumulator& acc)
{
    TypedView view;
    if (!view.bind(array, acc.element)) fail(acc.view_line);
    return view;
}

}  // namespace

PyObject* cross_views_body(PyObject* const* a)
{
    PyObject* self = a[0];
    check_lengths(a[1], a[2]);

    // Each view alone keeps its array from the moment it is bound.
    TypedView views[3];
    for (int i = 0; i < 3; ++i) views[i] = bind_view(allocate(self, kAccumulators[i]).get(), kAccumulators[i]);

    Ref objects[3];
    for (int i = 0; i < 3; ++i)
        objects[i] = must(make_view_object(std::move(views[i])), kResultLine);
    PyObject* result = PyTuple_Pack(3, objects[0].get(), objects[1].get(), objects[2].get());
    if (!result) fail(kResultLine);
    return result;
}

PyObject* cross_arrays_body(PyObject* const* a)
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
    for (int i = 0; i < 3; ++i) arrays[i] = allocate(self, kAccumulators[i]);

    // The views serve only to check the arrays; they are released, and with
    // them every export of this call, before the tuple is returned.
    TypedView views[3];
    for (int i = 0; i < 3; ++i) views[i] = bind_view(arrays[i].get(), kAccumulators[i]);
    PyObject* result = PyTuple_Pack(3, arrays[0].get(), arrays[1].get(), arrays[2].get());
    if (!result) fail(kResultLine);
    return result;
}

}  // namespace estimator
