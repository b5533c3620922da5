// Integer arguments.
#include "integers.hpp"

#include "error.hpp"

namespace common {

Py_ssize_t integer_argument(PyObject* value, const char* name, Py_ssize_t least)
{
    // A float such as 3.0 has no __index__ and is refused here, while an object that defines it
    // passes.
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
        PyErr_Clear();
        refuse(PyExc_TypeError, "%s must be an integer, not %.100s", name, Py_TYPE(value)->tp_name);
    }
    Py_ssize_t n = PyLong_AsSsize_t(index.get());
    // -1 is also a valid result, so only a set exception marks failure; a real -1 with least 0
    // goes on to the "must not be negative" refusal below.
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) fail();
        PyErr_Clear();
        refuse(PyExc_ValueError, "%s is out of range: %R", name, index.get());
    }
    if (n < least) {
        if (least == 0) refuse(PyExc_ValueError, "%s must not be negative, not %zd", name, n);
        refuse(PyExc_ValueError, "%s must be at least %zd, not %zd", name, least, n);
    }
    return n;
}

}  // namespace common
