// The C-API kit (src/common/) as the estimator's code names it: the reference
// owner, the error idiom and the version shims, unqualified.
#pragma once

#include "common/compat.hpp"
#include "common/error.hpp"
#include "common/ref.hpp"

namespace estimator {

using namespace common;

}  // namespace estimator
