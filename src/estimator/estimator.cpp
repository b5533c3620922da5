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

#include <cstdint>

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

// The module globals the methods read, each with the lookup it remembers.
struct Global {
    const Kept& name;
    GlobalCache cache;
};

Global numpy_global{K.numpy, {}};
Global signal_global{K.signal, {}};

Ref global(Global& g, int line) { return must(lookup_global(g.name.get(), g.cache), line); }

// An attribute of whatever object a global holds, remembered for a plain
// module that keeps it in its dictionary.  Attribute access on an object of
// exactly the module type finds nothing on the type for these names (the
// type's own attributes are fixed and none has such a name), so it returns
// the dictionary's entry; while the dictionary's version tag is unchanged,
// that entry is the remembered value (borrowed, the dictionary holds it).
// Anything else takes the ordinary path.
struct ModuleAttribute {
    const Kept& name;
    std::uint64_t version = 0;
    PyObject* value = nullptr;
};

ModuleAttribute numpy_zeros{K.zeros};
ModuleAttribute numpy_float64{K.float64};
ModuleAttribute numpy_complex128{K.complex128};
ModuleAttribute numpy_mean{K.mean};
ModuleAttribute numpy_fft{K.fft};
ModuleAttribute fft_rfftfreq{K.rfftfreq};
ModuleAttribute signal_get_window{K.get_window};

Ref get_attr(PyObject* obj, ModuleAttribute& a, int line)
{
    if (Py_TYPE(obj) != &PyModule_Type) return get_attr(obj, a.name, line);
    PyObject* dict = PyModule_GetDict(obj);  // borrowed
    const std::uint64_t version = compat::dict_version(dict);
    if (version != 0 && version == a.version) return Ref::borrow(a.value);
    a.version = 0;
    Ref value = get_attr(obj, a.name, line);
    if (version != 0 && compat::dict_version(dict) == version &&
        PyDict_GetItemWithError(dict, a.name.get()) == value.get()) {
        a.version = version;
        a.value = value.get();
    }
    if (PyErr_Occurred()) PyErr_Clear();  // the probe's own failure, not the access's
    return value;
}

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

// Direct paths for the arithmetic of plain numbers.  Each gives exactly what
// Python's operator gives, and leaves every other case, and every case that
// raises, to the operator itself.

// The value of an exact int or float as a double, where the interpreter's
// arithmetic would use that same double: a float, or an int that a double
// holds exactly (|x| <= 2**53).
bool plain_double(PyObject* x, double* out) noexcept
{
    if (PyFloat_CheckExact(x)) {
        *out = PyFloat_AS_DOUBLE(x);
        return true;
    }
    if (!PyLong_CheckExact(x)) return false;
    int overflow;  // an exact int reports overflow here, never by an exception
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    constexpr long long kExact = 1LL << 53;
    if (overflow || v < -kExact || v > kExact) return false;
    *out = static_cast<double>(v);
    return true;
}

// The value of an exact int that fits a long long.
bool plain_long(PyObject* x, long long* out) noexcept
{
    if (!PyLong_CheckExact(x)) return false;
    int overflow;
    *out = PyLong_AsLongLongAndOverflow(x, &overflow);
    return !overflow;
}

// int(d) for a double, as int() of a float: truncation towards zero, and the
// errors of PyLong_FromDouble for an infinite or NaN value.
Ref int_of_double(double d, int line)
{
    if (d > -0x1p63 && d < 0x1p63) return must(PyLong_FromLongLong(static_cast<long long>(d)), line);
    return must(PyLong_FromDouble(d), line);
}

// int(a / b).  The interpreter divides two such ints, and an int by a float
// or the other way round, as these doubles, correctly rounded; int() of the
// quotient truncates it.  A zero divisor keeps the operator's own
// ZeroDivisionError.
Ref int_of_quotient(PyObject* a, PyObject* b, int line)
{
    double x, y;
    if (plain_double(a, &x) && plain_double(b, &y) && y != 0.0)
        return int_of_double(x / y, line);
    return to_int(must(PyNumber_TrueDivide(a, b), line), line);
}

// int(n // 2 + 1)
Ref half_plus_one(PyObject* n, int line)
{
    long long v;
    if (plain_long(n, &v)) {
        long long half = v / 2;
        if (v % 2 != 0 && v < 0) --half;  // floor, as Python's //
        return must(PyLong_FromLongLong(half + 1), line);
    }
    Ref half = must(PyNumber_FloorDivide(n, K.two.get()), line);
    return to_int(must(PyNumber_Add(half.get(), K.one.get()), line), line);
}

// int(n * step): an int times a float multiplies as doubles.
Ref int_of_product(PyObject* n, PyObject* step, int line)
{
    double x, y;
    if (PyLong_CheckExact(n) && PyFloat_CheckExact(step) && plain_double(n, &x) &&
        plain_double(step, &y))
        return int_of_double(x * y, line);
    return to_int(must(PyNumber_Multiply(n, step), line), line);
}

// window == "box", with its truth value: two exact strings compare by
// content and the result is a bool.
bool equals_box(PyObject* window, int line)
{
    if (window == K.box.get()) return true;
    if (PyUnicode_CheckExact(window)) {
        const int order = PyUnicode_Compare(window, K.box.get());
        if (order == -1 && PyErr_Occurred()) fail(line);
        return order == 0;
    }
    Ref equal = must(PyObject_RichCompare(window, K.box.get(), Py_EQ), line);
    return must_ok(PyObject_IsTrue(equal.get()), line) != 0;
}

// 1.0 / rate, with the fixed words for a plain int or float zero.
Ref sample_spacing(PyObject* rate, int line)
{
    const bool plain = PyLong_CheckExact(rate) || PyFloat_CheckExact(rate);
    if (plain && !PyObject_IsTrue(rate)) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        fail(line);
    }
    double x;
    if (plain_double(rate, &x)) return must(PyFloat_FromDouble(1.0 / x), line);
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

// A new tuple of the three objects, each given a new reference.
PyObject* triple(const Ref (&items)[3])
{
    PyObject* result = PyTuple_New(3);
    if (!result) fail(kResultLine);
    for (Py_ssize_t i = 0; i < 3; ++i) {
        Py_INCREF(items[i].get());
        PyTuple_SET_ITEM(result, i, items[i].get());
    }
    return result;
}

}  // namespace

PyObject* cross_views_body(PyObject* const* a)
{
    PyObject* self = a[0];
    check_lengths(a[1], a[2]);

    Ref objects[3];
    for (int i = 0; i < 3; ++i) objects[i] = allocate_view(kAccumulators[i], nout_of(self));
    return triple(objects);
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
    for (int i = 0; i < 3; ++i) arrays[i] = allocate(kAccumulators[i], nout_of(self));

    // The views serve only to check the arrays; they are released, and with
    // them every export of this call, before the tuple is returned.
    TypedView views[3];
    for (int i = 0; i < 3; ++i) bind_view(views[i], arrays[i].get(), kAccumulators[i]);
    return triple(arrays);
}

Ref zeros_view(const ElementType& type, Py_ssize_t length) noexcept
{
    const Accumulator& acc = &type == &kDoubleComplex ? kAccumulators[2] : kAccumulators[0];
    try {
        return allocate_view(acc,
                             [length](int line) { return must(PyLong_FromSsize_t(length), line); });
    } catch (const Failure&) {
        return Ref();  // not a method: no traceback entry
    }
}

}  // namespace estimator
