// The arithmetic of construction: int(rate / rbw), int(NFT // 2 + 1),
// int(NFT * ftstep) and 1.0 / rate, with direct paths for exact ints and
// floats.
//
// Why a direct path gives what Python's operator gives:
//  1. An exact float is its double; an exact int whose magnitude is at most
//     2**53 converts to a double exactly.  For such operands the interpreter
//     itself computes a / b and an int times a float as that IEEE operation
//     on these doubles, correctly rounded, and so does C++.
//  2. int() of a float truncates towards zero; a double strictly inside
//     (-2**63, 2**63) truncates to a long long exactly, and any other value
//     goes through PyLong_FromDouble, which also gives int()'s OverflowError
//     and ValueError for infinities and NaN.
//  3. For an int fitting a long long, v // 2 is C's truncating v / 2, less
//     one for a negative odd v; adding 1 cannot overflow.
//  4. Every other operand, and every operation that raises (a zero divisor),
//     takes Python's own operator, so its result and exception are Python's.
// The tests beside this file are in tests/test_arithmetic.py.
#pragma once

#include "kit.hpp"

namespace estimator {

// Each returns its value or throws Failure at `line`.
Ref int_of_quotient(PyObject* a, PyObject* b, int line);    // int(a / b)
Ref half_plus_one(PyObject* n, int line);                   // int(n // 2 + 1)
Ref int_of_product(PyObject* n, PyObject* step, int line);  // int(n * step)
// 1.0 / rate, raising ZeroDivisionError "float division by zero" for an
// exact int or float zero whatever the interpreter's own words.
Ref sample_spacing(PyObject* rate, int line);

}  // namespace estimator
