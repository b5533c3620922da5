// The estimator's table of interned names, made entry by entry (names.hpp).
#include "names.hpp"

namespace estimator {

bool make_names(Names& names)
{
    ESTIMATOR_NAMES(COMMON_MAKE_NAME)
    return true;
}

}  // namespace estimator
