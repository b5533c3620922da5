// Module B, `morvane`: `cross` checks the signals' element types and returns
// its accumulators as arrays.
#include "estimator/module.hpp"

const estimator::ModuleIdentity estimator::kIdentity{"morvane", estimator::CrossVariant::Arrays};

ESTIMATOR_EXPORT PyObject* PyInit_morvane(void)
{
    return PyModuleDef_Init(estimator::module_definition());
}
