// Argument binding of the method objects.
#include "binding.hpp"

namespace estimator {

namespace {

// The index of the parameter that `key` names, or -1.
Py_ssize_t parameter_index(const Parameters& p, PyObject* key)
{
    for (Py_ssize_t i = 0; i < p.count; ++i)
        if (p.names[i]->get() == key) return i;
    if (!PyUnicode_Check(key)) return -1;
    for (Py_ssize_t i = 0; i < p.count; ++i)
        if (PyUnicode_Compare(p.names[i]->get(), key) == 0) return i;
    return -1;
}

// The position among the keywords of the one that names parameter `index`,
// or -1.
Py_ssize_t keyword_position(const Parameters& p, PyObject* kwnames, Py_ssize_t index)
{
    PyObject* name = p.names[index]->get();
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == name) return k;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_Compare(name, key) == 0) return k;
    }
    return -1;
}

bool count_error(const Parameters& p, const char* quantifier, Py_ssize_t expected, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", p.function, quantifier,
                 expected, expected == 1 ? "" : "s", given);
    return false;
}

}  // namespace

// 1. Without keywords, the positional count must lie between the required
//    count and the parameter count; the missing optional ones take defaults.
// 2. With keywords, more positional arguments than parameters fail first.
//    The required parameters not given by position are then looked up among
//    the keywords in parameter order; the first missing one fails, reporting
//    how many parameters stand in front of it.  The optional ones are taken
//    from the keywords where present, otherwise from the defaults.
// 3. If a keyword is left over, the keywords are examined in the order of
//    the call; the first offender fails: a key that is not a string, a name
//    already bound by position, or a name that is no parameter.
bool bind_arguments(const Parameters& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out)
{
    const bool exact = p.required == p.count;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t first_default = p.count - (p.defaults ? PyTuple_GET_SIZE(p.defaults->get()) : 0);

    // 1.
    if (nkw == 0) {
        if (nargs < p.required) return count_error(p, exact ? "exactly" : "at least", p.required, nargs);
        if (nargs > p.count) return count_error(p, exact ? "exactly" : "at most", p.count, nargs);
        for (Py_ssize_t i = 0; i < p.count; ++i)
            out[i] = i < nargs ? args[i] : PyTuple_GET_ITEM(p.defaults->get(), i - first_default);
        return true;
    }

    // 2.
    if (nargs > p.count) return count_error(p, exact ? "exactly" : "at most", p.count, nargs);
    Py_ssize_t matched = 0;
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        if (i < nargs) {
            out[i] = args[i];
            continue;
        }
        Py_ssize_t k = keyword_position(p, kwnames, i);
        if (k >= 0) {
            out[i] = args[nargs + k];
            ++matched;
        } else if (i < p.required) {
            return count_error(p, exact ? "exactly" : "at least", p.required, i);
        } else {
            out[i] = PyTuple_GET_ITEM(p.defaults->get(), i - first_default);
        }
    }
    if (matched == nkw) return true;

    // 3.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.function);
            return false;
        }
        Py_ssize_t index = parameter_index(p, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.function, key);
            return false;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", p.function, key);
            return false;
        }
    }
    // Only a repeated keyword gets here, which callers cannot produce from
    // Python; refuse it rather than bind one of the two values silently.
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for a keyword argument", p.function);
    return false;
}

}  // namespace estimator
