// Module A, `tarvex`: `cross` returns view objects over its accumulators.
#include "estimator/module.hpp"

const estimator::ModuleIdentity estimator::kIdentity{"tarvex", estimator::CrossVariant::Views};

ESTIMATOR_EXPORT PyObject* PyInit_tarvex(void)
{
    return PyModuleDef_Init(estimator::module_definition());
}
