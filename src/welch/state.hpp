// Pickling the accumulators, pending samples included: __reduce__ rebuilds
// one from a types.SimpleNamespace standing in for the estimator, and
// __setstate__ restores the sums, the frame count and the pending samples.
#pragma once

#include "matrix_object.hpp"
#include "welch_object.hpp"

namespace welch {

Ref reduce(WelchObject* self);
Ref reduce(MatrixObject* self);

// Convert and check every part of `state` before they change anything.
void set_state(WelchObject* self, PyObject* state);
void set_state(MatrixObject* self, PyObject* state);

}  // namespace welch
