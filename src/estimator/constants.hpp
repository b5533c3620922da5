// The constants prepared at import: interned names and message texts with
// their hashes computed, numbers, tuples and the one builtin class the
// methods raise.  They are made once by the module execution step, shared by
// every call afterwards, and kept until the process ends.  Making them is
// idempotent: a repeated import after a failed one fills only what is missing.
#pragma once

#include "ref.hpp"

namespace estimator {

// identifier, text
#define ESTIMATOR_NAMES(ENTRY)                                                   \
    ENTRY(rate, "rate")                                                          \
    ENTRY(NFT, "NFT")                                                            \
    ENTRY(Nout, "Nout")                                                          \
    ENTRY(Nstep, "Nstep")                                                        \
    ENTRY(window, "window")                                                      \
    ENTRY(f, "f")                                                                \
    ENTRY(self, "self")                                                          \
    ENTRY(rbw, "rbw")                                                            \
    ENTRY(ftstep, "ftstep")                                                      \
    ENTRY(X, "X")                                                                \
    ENTRY(Y, "Y")                                                                \
    ENTRY(numpy, "numpy")                                                        \
    ENTRY(scipy, "scipy")                                                        \
    ENTRY(signal, "signal")                                                      \
    ENTRY(get_window, "get_window")                                              \
    ENTRY(mean, "mean")                                                          \
    ENTRY(fft, "fft")                                                            \
    ENTRY(rfftfreq, "rfftfreq")                                                  \
    ENTRY(zeros, "zeros")                                                        \
    ENTRY(dtype, "dtype")                                                        \
    ENTRY(float64, "float64")                                                    \
    ENTRY(complex128, "complex128")                                              \
    ENTRY(flatiter, "flatiter")                                                  \
    ENTRY(broadcast, "broadcast")                                                \
    ENTRY(ndarray, "ndarray")                                                    \
    ENTRY(ufunc, "ufunc")                                                        \
    ENTRY(box, "box")                                                            \
    ENTRY(hann, "hann")                                                          \
    ENTRY(init, "__init__")                                                      \
    ENTRY(cross, "cross")                                                        \
    ENTRY(Tarvex, "Tarvex")                                                      \
    ENTRY(dunder_module, "__module__")                                           \
    ENTRY(dunder_qualname, "__qualname__")                                       \
    ENTRY(dunder_name, "__name__")                                               \
    ENTRY(dunder_builtins, "__builtins__")                                       \
    ENTRY(dunder_test, "__test__")                                               \
    ENTRY(dunder_loader, "__loader__")                                           \
    ENTRY(dunder_file, "__file__")                                               \
    ENTRY(dunder_package, "__package__")                                         \
    ENTRY(dunder_path, "__path__")                                               \
    ENTRY(name, "name")                                                          \
    ENTRY(loader, "loader")                                                      \
    ENTRY(origin, "origin")                                                      \
    ENTRY(parent, "parent")                                                      \
    ENTRY(submodule_search_locations, "submodule_search_locations")              \
    ENTRY(RuntimeError, "RuntimeError")                                          \
    ENTRY(type, "type")                                                          \
    ENTRY(replace, "replace")                                                    \
    ENTRY(co_argcount, "co_argcount")                                            \
    ENTRY(co_nlocals, "co_nlocals")                                              \
    ENTRY(co_varnames, "co_varnames")                                            \
    ENTRY(co_flags, "co_flags")                                                  \
    ENTRY(co_name, "co_name")                                                    \
    ENTRY(unpickle_view, "_unpickle_view")                                       \
    ENTRY(same_length, "can only do cross correlation on same length arrays")    \
    ENTRY(same_dtype, "dtypes must be the same")

struct Constants {
#define ESTIMATOR_DECLARE_NAME(id, text) Kept id;
    ESTIMATOR_NAMES(ESTIMATOR_DECLARE_NAME)
#undef ESTIMATOR_DECLARE_NAME

    // The numbers and empty objects are the module's fixed set of prepared
    // constants.  zero, minus_one, empty_bytes and empty_str are made with
    // the rest although no code of the modules reads them.
    Kept zero, one, two, minus_one, half, one_float;
    Kept empty_tuple, empty_bytes, empty_str;

    // tuples
    Kept init_defaults;    // ("hann", 0.5)
    Kept same_length_args; // ("can only do cross correlation on same length arrays",)
    Kept same_dtype_args;  // ("dtypes must be the same",): module B only
    Kept dtype_kwnames;    // ("dtype",)
    Kept signal_fromlist;  // ("signal",)

    // fetched from the builtins once
    Kept RuntimeError_class;
};

// The module's constants, listed with the rest of the process-wide state in
// state.hpp.
extern Constants K;

// Step 3 of the execution step: the empty tuple, bytes and string.
bool make_empties() noexcept;
// Step 5: every interned name and message text, and the numbers.
bool make_names_and_numbers() noexcept;
// Step 7: the builtins the methods use, fetched once from `builtins`.
bool fetch_builtins(PyObject* builtins_module) noexcept;
// Step 8: the tuples; `with_dtype_message` for module B.
bool make_tuples(bool with_dtype_message) noexcept;

}  // namespace estimator
