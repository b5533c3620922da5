// The module's functions: segments() and accumulate().
#pragma once

#include <Python.h>

namespace welch {

extern PyMethodDef module_functions[];

}  // namespace welch
