// Pickling a Welch object, pending samples included: __reduce__ rebuilds it
// from a types.SimpleNamespace standing in for the estimator, and
// __setstate__ restores the sums, the frame count and the pending samples.
#pragma once

#include "welch_object.hpp"

namespace welch {

Ref reduce(WelchObject* self);

// Converts and checks every part of `state` before it changes anything.
void set_state(WelchObject* self, PyObject* state);

}  // namespace welch
