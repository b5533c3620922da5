// The module `tarvex_welch`.  In Python terms, its execution runs
//
//     import numpy, numpy.fft, scipy.fft, os, types
//     atexit.register(_close_passages)      (shutdown.cpp; main interpreter only)
//
//     class Welch: ...                      (welch_object.cpp)
//     def segments(n_samples, parts, estimator): ...
//     def accumulate(estimator, X, Y, XX, YY, XY, detrend="constant", workers=1): ...
#include "estimator/compat.hpp"
#include "functions.hpp"
#include "library.hpp"
#include "refuse.hpp"
#include "shutdown.hpp"
#include "welch_object.hpp"

namespace welch {

namespace {

int module_exec(PyObject* module) noexcept
{
    try {
        load_library();
        register_exit_hook();
        Ref type = make_welch_type();
        ok(PyModule_AddObject(module, "Welch", type.get()));
        type.release();  // the module holds it now
        return 0;
    } catch (const Failure&) {
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    ESTIMATOR_MOD_GIL_NOT_USED
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "tarvex_welch",
    "Welch accumulation of the auto- and cross-spectra of two signals, frame by frame,\n"
    "with the set-up of a tarvex or morvane estimator.",
    0,
    module_functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace welch

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvex_welch(void)
{
    return PyModuleDef_Init(&welch::definition);
}
