// The constants prepared at import: the interned names and message texts of
// names.hpp with their hashes computed, numbers, tuples and the one builtin
// class the methods raise.  They are made once by the module execution step, shared by
// every call afterwards, and kept until the process ends.  Making them is
// idempotent: a repeated import after a failed one fills only what is missing.
#pragma once

#include "names.hpp"
#include "kit.hpp"

namespace estimator {

// The names of names.hpp, and the rest.
struct Constants : Names {
    // The numbers and empty objects are the module's fixed set of prepared
    // constants.  zero, minus_one, empty_bytes and empty_str are made with
    // the rest although no code of the modules reads them.
    Kept zero, one, two, minus_one, half, one_float;
    Kept empty_tuple, empty_bytes, empty_str;

    // tuples
    Kept init_defaults;     // ("hann", 0.5)
    Kept same_length_args;  // ("can only do cross correlation on same length arrays",)
    Kept same_dtype_args;   // ("dtypes must be the same",): module B only
    Kept dtype_kwnames;     // ("dtype",)
    Kept signal_fromlist;   // ("signal",)

    // fetched from the builtins once
    Kept RuntimeError_class;
};

// The module's constants, listed with the rest of the process-wide state in
// state.hpp.
extern Constants K;

// Step 3 of the execution step: the empty tuple, bytes and string.
bool make_empties();
// Step 5: every interned name and message text, and the numbers.
bool make_names_and_numbers();
// Step 7: the builtins the methods use, fetched once from `builtins`.
bool fetch_builtins(PyObject* builtins_module);
// Step 8: the tuples; `with_dtype_message` for module B.
bool make_tuples(bool with_dtype_message);

}  // namespace estimator
