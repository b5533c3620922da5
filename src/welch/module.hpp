// The module `tarvex_welch._core`, the core of the package `tarvex_welch`: its state, and what its functions and type
// read from it.
//
// Everything the module holds lives in its module state: the names it
// looks up, the Python objects it calls (imported once by the execution
// step) and its three types, Welch, WelchMatrix and WelchChannels.  An object of either
// reaches the state of the module that made its type; the type keeps that
// module alive.  The state takes
// part in garbage collection (traverse, clear, free).
//
// Subinterpreters: refused with ImportError until they are supported; the
// thread pool and the fork handlers (engine/pool.cpp) are the process's.
#pragma once

#include "common/error.hpp"
#include "names.hpp"
#include "welch/engine/matrix_reduction.hpp"

namespace welch {

using common::fail;
using common::Failure;
using common::guarded;
using common::Kept;
using common::must;
using common::must_ok;
using common::Ref;
using common::refuse;

struct ModuleState {
    Names names;
    Kept asarray, empty, float64, complex128;  // numpy
    Kept rfftfreq, fftfreq;                    // numpy.fft.rfftfreq, numpy.fft.fftfreq
    Kept namespace_type;                       // types.SimpleNamespace: what a pickle rebuilds the set-up from
    Kept cpu_count;                            // os.cpu_count
    Kept welch_type;                           // the Welch type
    Kept matrix_type;                          // the WelchMatrix type
    Kept channels_type;                        // the WelchChannels type
    // NumPy's export of an ndarray (numpy.ndarray's bf_getbuffer), which
    // runs no Python code; a subclass that defines no __buffer__ keeps it.
    getbufferproc ndarray_export = nullptr;
    // BLAS zherk, SciPy's (scipy.linalg.cython_blas), which the matrix
    // reduction calls (engine/matrix_reduction.hpp).
    Zherk zherk = nullptr;
};

// The state of the module whose Welch or WelchMatrix type is `type`; throws
// Failure.
ModuleState& state_of_type(PyTypeObject* type);

// Whether `obj` is a Welch object: of the Welch type of this module or of
// another instance of it (a module imported again).
bool is_welch(PyObject* obj) noexcept;

// Whether `obj` is a WelchMatrix object of this module or of another
// instance of it.
bool is_matrix(PyObject* obj) noexcept;

// Whether `obj` is a WelchChannels object of this module or of another
// instance of it.
bool is_channels(PyObject* obj) noexcept;

// Makes the WelchChannels type of `module` (channels_object.cpp).
Ref make_channels_type(PyObject* module);

// Makes the WelchMatrix type of `module` (matrix_object.cpp).
Ref make_matrix_type(PyObject* module);

// The module's functions, segments() and accumulate() (module_functions.cpp).
extern PyMethodDef module_functions[];

// Makes the Welch type of `module` (welch_object.cpp).
Ref make_welch_type(PyObject* module);

}  // namespace welch
