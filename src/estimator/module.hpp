// The module definition that both deliverables share.  Each entry file fixes
// the module's name and its `cross` variant in kIdentity and returns
// module_definition() from its initialiser.
#pragma once

#include <Python.h>

namespace estimator {

enum class CrossVariant {
    Views,   // module A: a tuple of view objects
    Arrays,  // module B: element types checked, a tuple of arrays
};

struct ModuleIdentity {
    const char* name;
    CrossVariant cross;
};

// Defined by the entry file of each deliverable.
extern const ModuleIdentity kIdentity;

// The module's static definition, filled in on first use.
PyModuleDef* module_definition();

}  // namespace estimator

#define ESTIMATOR_EXPORT extern "C" __attribute__((visibility("default")))
