// Integer arguments: one conversion (through __index__) and one set of
// messages for the integers a caller passes to tarvex_welch as arguments
// (n_samples, parts, workers) and reads from an estimator (NFT, Nstep,
// Nout).  Two keep rules of their own: WelchMatrix's `channels` takes only
// an int (ValueError for any other type, src/welch/matrix_object.cpp), and
// the counts of a pickled state name the state in their messages
// (src/welch/pickling.cpp).
#pragma once

#include <Python.h>

namespace common {

// `value` as a Py_ssize_t of at least `least`; throws Failure with the rule
// that was broken, naming `name`: TypeError "<name> must be an integer, not
// <type>", ValueError "<name> is out of range: <value>", "<name> must not be
// negative, not <n>" (least 0) or "<name> must be at least <least>, not <n>".
// The conversion's own error other than TypeError and OverflowError stays.
Py_ssize_t integer_argument(PyObject* value, const char* name, Py_ssize_t least);

}  // namespace common
