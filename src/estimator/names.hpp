// The table of interned names (and the two message texts of `cross`) that
// the estimator modules look attributes and keywords up by, kept in their
// process-wide constants (constants.hpp).  Made with the kit of
// common/names.hpp: once, idempotently.
#pragma once

#include "common/names.hpp"

namespace estimator {

// identifier, text
#define ESTIMATOR_NAMES(ENTRY) \
    ENTRY(rate, "rate") \
    ENTRY(NFT, "NFT") \
    ENTRY(Nout, "Nout") \
    ENTRY(Nstep, "Nstep") \
    ENTRY(window, "window") \
    ENTRY(f, "f") \
    ENTRY(self, "self") \
    ENTRY(rbw, "rbw") \
    ENTRY(ftstep, "ftstep") \
    ENTRY(X, "X") \
    ENTRY(Y, "Y") \
    ENTRY(numpy, "numpy") \
    ENTRY(scipy, "scipy") \
    ENTRY(signal, "signal") \
    ENTRY(get_window, "get_window") \
    ENTRY(mean, "mean") \
    ENTRY(fft, "fft") \
    ENTRY(rfftfreq, "rfftfreq") \
    ENTRY(zeros, "zeros") \
    ENTRY(dtype, "dtype") \
    ENTRY(float64, "float64") \
    ENTRY(complex128, "complex128") \
    ENTRY(flatiter, "flatiter") \
    ENTRY(broadcast, "broadcast") \
    ENTRY(ndarray, "ndarray") \
    ENTRY(ufunc, "ufunc") \
    ENTRY(box, "box") \
    ENTRY(hann, "hann") \
    ENTRY(init, "__init__") \
    ENTRY(cross, "cross") \
    ENTRY(Tarvex, "Tarvex") \
    ENTRY(dunder_module, "__module__") \
    ENTRY(dunder_qualname, "__qualname__") \
    ENTRY(dunder_name, "__name__") \
    ENTRY(dunder_builtins, "__builtins__") \
    ENTRY(dunder_test, "__test__") \
    ENTRY(dunder_loader, "__loader__") \
    ENTRY(dunder_file, "__file__") \
    ENTRY(dunder_package, "__package__") \
    ENTRY(dunder_path, "__path__") \
    ENTRY(name, "name") \
    ENTRY(loader, "loader") \
    ENTRY(origin, "origin") \
    ENTRY(parent, "parent") \
    ENTRY(submodule_search_locations, "submodule_search_locations") \
    ENTRY(RuntimeError, "RuntimeError") \
    ENTRY(type, "type") \
    ENTRY(replace, "replace") \
    ENTRY(co_argcount, "co_argcount") \
    ENTRY(co_nlocals, "co_nlocals") \
    ENTRY(co_varnames, "co_varnames") \
    ENTRY(co_flags, "co_flags") \
    ENTRY(co_name, "co_name") \
    ENTRY(unpickle_view, "_unpickle_view") \
    ENTRY(same_length, "can only do cross correlation on same length arrays") \
    ENTRY(same_dtype, "dtypes must be the same")

struct Names {
    ESTIMATOR_NAMES(COMMON_DECLARE_NAME)
};

// Fills every empty entry; false with the exception set.
bool make_names(Names& names);

}  // namespace estimator
