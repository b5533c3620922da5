// The arithmetic of construction; the proof of its direct paths is in
// arithmetic.hpp.
#include "arithmetic.hpp"

#include "kit.hpp"
#include "state.hpp"

namespace estimator {

namespace {

// The value of an exact int or float as a double, where the interpreter's
// arithmetic would use that same double (1.).
bool plain_double(PyObject* x, double* out)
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

// int(d) for a double (2.).
Ref int_of_double(double d, int line)
{
    if (d > -0x1p63 && d < 0x1p63) return must(PyLong_FromLongLong(static_cast<long long>(d)), line);
    return must(PyLong_FromDouble(d), line);
}

Ref to_int(PyObject* value, int line)
{
    return must(PyNumber_Long(value), line);
}

}  // namespace

Ref int_of_quotient(PyObject* a, PyObject* b, int line)
{
    double x, y;
    if (plain_double(a, &x) && plain_double(b, &y) && y != 0.0) return int_of_double(x / y, line);
    return to_int(must(PyNumber_TrueDivide(a, b), line).get(), line);
}

Ref half_plus_one(PyObject* n, int line)
{
    if (PyLong_CheckExact(n)) {
        int overflow;
        const long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
        if (!overflow) {
            long long half = v / 2;
            if (v % 2 != 0 && v < 0) --half;  // floor, as Python's // (3.)
            return must(PyLong_FromLongLong(half + 1), line);
        }
    }
    Ref half = must(PyNumber_FloorDivide(n, K.two.get()), line);
    return to_int(must(PyNumber_Add(half.get(), K.one.get()), line).get(), line);
}

Ref int_of_product(PyObject* n, PyObject* step, int line)
{
    double x, y;
    if (PyLong_CheckExact(n) && PyFloat_CheckExact(step) && plain_double(n, &x) && plain_double(step, &y))
        return int_of_double(x * y, line);
    return to_int(must(PyNumber_Multiply(n, step), line).get(), line);
}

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

}  // namespace estimator
