// Traceback entries added by the modules' own code.
#include "traceback.hpp"

#include "compat.hpp"

#include <cstdio>

namespace estimator {

namespace {
char traceback_file[64] = "<estimator>/";
}

void set_traceback_file(const char* module_name) noexcept
{
    std::snprintf(traceback_file, sizeof traceback_file, "<%s>/", module_name);
}

void add_traceback(const char* function, int line) noexcept
{
    compat::add_traceback(function, traceback_file, line);
}

}  // namespace estimator
