// tarvex_welch's table of interned names, made, visited and cleared entry by
// entry (names.hpp).
#include "names.hpp"

namespace welch {

bool make_names(Names& names)
{
    WELCH_NAMES(COMMON_MAKE_NAME)
    return true;
}

int visit_names(const Names& names, visitproc visit, void* arg)
{
    WELCH_NAMES(COMMON_VISIT_NAME)
    return 0;
}

void clear_names(Names& names)
{
    WELCH_NAMES(COMMON_CLEAR_NAME)
}

}  // namespace welch
