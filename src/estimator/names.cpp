// The table of interned names: made, visited and cleared entry by entry.
#include "names.hpp"

namespace estimator {

namespace {

Ref interned(const char* text)
{
    Ref s = Ref::steal(PyUnicode_InternFromString(text));
    if (s && PyObject_Hash(s.get()) == -1) s.reset();
    return s;
}

}  // namespace

bool make_names(Names& names)
{
#define ESTIMATOR_MAKE_NAME(id, text) \
    if (!names.id.fill([] { return interned(text); })) return false;
    ESTIMATOR_NAMES(ESTIMATOR_MAKE_NAME)
#undef ESTIMATOR_MAKE_NAME
    return true;
}

int visit_names(const Names& names, visitproc visit, void* arg)
{
#define ESTIMATOR_VISIT_NAME(id, text) Py_VISIT(names.id.get());
    ESTIMATOR_NAMES(ESTIMATOR_VISIT_NAME)
#undef ESTIMATOR_VISIT_NAME
    return 0;
}

void clear_names(Names& names)
{
#define ESTIMATOR_CLEAR_NAME(id, text) names.id.clear();
    ESTIMATOR_NAMES(ESTIMATOR_CLEAR_NAME)
#undef ESTIMATOR_CLEAR_NAME
}

}  // namespace estimator
