// The prepared constants: made once, idempotently, during import.
#include "constants.hpp"

#include "state.hpp"

#include <initializer_list>

namespace estimator {

namespace {

// The items are borrowed and must not be null, so the constants passed in have to be filled
// already. A failed allocation gives an empty Ref with the exception set.
Ref tuple_of(std::initializer_list<PyObject*> items)
{
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return t;
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        // PyTuple_SET_ITEM takes over a reference, and the constant's own slot must keep its own.
        Py_INCREF(item);
        PyTuple_SET_ITEM(t.get(), i++, item);
    }
    return t;
}

}  // namespace

// The chain stops at the first failure with its exception set; slots already filled stay filled
// and are skipped on the next call.
bool make_empties()
{
    return K.empty_tuple.fill([] { return Ref::steal(PyTuple_New(0)); }) &&
           K.empty_bytes.fill([] { return Ref::steal(PyBytes_FromStringAndSize("", 0)); }) &&
           K.empty_str.fill([] { return Ref::steal(PyUnicode_FromStringAndSize("", 0)); });
}

bool make_names_and_numbers()
{
    return make_names(K) && K.zero.fill([] { return Ref::steal(PyLong_FromLong(0)); }) &&
           K.one.fill([] { return Ref::steal(PyLong_FromLong(1)); }) &&
           K.two.fill([] { return Ref::steal(PyLong_FromLong(2)); }) &&
           K.minus_one.fill([] { return Ref::steal(PyLong_FromLong(-1)); }) &&
           K.half.fill([] { return Ref::steal(PyFloat_FromDouble(0.5)); }) &&
           K.one_float.fill([] { return Ref::steal(PyFloat_FromDouble(1.0)); });
}

// Reads K.RuntimeError, so make_names_and_numbers() must have succeeded before.
bool fetch_builtins(PyObject* builtins_module)
{
    return K.RuntimeError_class.fill([builtins_module] {
        Ref found = Ref::steal(PyObject_GetAttr(builtins_module, K.RuntimeError.get()));
        // A missing attribute is reported as the NameError that a failed lookup of a global name
        // gives; other exceptions pass through unchanged.
        if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", K.RuntimeError.get());
        }
        return found;
    });
}

// Needs the names and K.half from make_names_and_numbers(). Without `with_dtype_message`,
// same_dtype_args is left as it is and the chain goes on to the remaining tuples.
bool make_tuples(bool with_dtype_message)
{
    return K.init_defaults.fill([] { return tuple_of({K.hann.get(), K.half.get()}); }) &&
           K.same_length_args.fill([] { return tuple_of({K.same_length.get()}); }) &&
           (!with_dtype_message || K.same_dtype_args.fill([] { return tuple_of({K.same_dtype.get()}); })) &&
           K.dtype_kwnames.fill([] { return tuple_of({K.dtype.get()}); }) &&
           K.signal_fromlist.fill([] { return tuple_of({K.signal.get()}); });
}

}  // namespace estimator
