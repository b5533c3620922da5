// The prepared constants: made once, idempotently, during import.
#include "constants.hpp"

namespace estimator {

Constants K;

namespace {

// Fills `slot` unless an earlier import already did.
template <typename Make>
bool fill(Kept& slot, Make make) noexcept
{
    if (slot) return true;
    PyObject* made = make();
    if (!made) return false;
    slot.set(Ref::steal(made));
    return true;
}

PyObject* interned(const char* text) noexcept
{
    PyObject* s = PyUnicode_InternFromString(text);
    if (s && PyObject_Hash(s) == -1) Py_CLEAR(s);
    return s;
}

PyObject* tuple_of(std::initializer_list<PyObject*> items) noexcept
{
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(t, i++, item);
    }
    return t;
}

}  // namespace

bool make_empties() noexcept
{
    return fill(K.empty_tuple, [] { return PyTuple_New(0); }) &&
           fill(K.empty_bytes, [] { return PyBytes_FromStringAndSize("", 0); }) &&
           fill(K.empty_str, [] { return PyUnicode_FromStringAndSize("", 0); });
}

bool make_names_and_numbers() noexcept
{
#define ESTIMATOR_MAKE_NAME(id, text) \
    if (!fill(K.id, [] { return interned(text); })) return false;
    ESTIMATOR_NAMES(ESTIMATOR_MAKE_NAME)
#undef ESTIMATOR_MAKE_NAME
    return fill(K.zero, [] { return PyLong_FromLong(0); }) &&
           fill(K.one, [] { return PyLong_FromLong(1); }) &&
           fill(K.two, [] { return PyLong_FromLong(2); }) &&
           fill(K.minus_one, [] { return PyLong_FromLong(-1); }) &&
           fill(K.half, [] { return PyFloat_FromDouble(0.5); }) &&
           fill(K.one_float, [] { return PyFloat_FromDouble(1.0); });
}

bool fetch_builtins(PyObject* builtins_module) noexcept
{
    return fill(K.RuntimeError_class, [builtins_module]() -> PyObject* {
        PyObject* found = PyObject_GetAttr(builtins_module, K.RuntimeError.get());
        if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", K.RuntimeError.get());
        }
        return found;
    });
}

bool make_tuples(bool with_dtype_message) noexcept
{
    return fill(K.init_defaults, [] { return tuple_of({K.hann.get(), K.half.get()}); }) &&
           fill(K.same_length_args, [] { return tuple_of({K.same_length.get()}); }) &&
           (!with_dtype_message ||
            fill(K.same_dtype_args, [] { return tuple_of({K.same_dtype.get()}); })) &&
           fill(K.dtype_kwnames, [] { return tuple_of({K.dtype.get()}); }) &&
           fill(K.signal_fromlist, [] { return tuple_of({K.signal.get()}); });
}

}  // namespace estimator
