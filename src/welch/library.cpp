// The Python objects the module calls, imported once at execution.
#include "library.hpp"

#include "estimator/error.hpp"

namespace welch {

using estimator::must;

Library lib;

namespace {

Ref attribute_of(const char* module, const char* name)
{
    Ref m = must(PyImport_ImportModule(module), __LINE__);
    return must(PyObject_GetAttrString(m.get(), name), __LINE__);
}

void intern(Kept& k, const char* text) { k.set(must(PyUnicode_InternFromString(text), __LINE__)); }

}  // namespace

void load_library()
{
    lib.asarray.set(attribute_of("numpy", "asarray"));
    lib.empty.set(attribute_of("numpy", "empty"));
    lib.float64.set(attribute_of("numpy", "float64"));
    lib.complex128.set(attribute_of("numpy", "complex128"));
    lib.rfftfreq.set(attribute_of("numpy.fft", "rfftfreq"));
    lib.rfft.set(attribute_of("scipy.fft", "rfft"));
    lib.namespace_type.set(attribute_of("types", "SimpleNamespace"));
    lib.cpu_count.set(attribute_of("os", "cpu_count"));
    const struct {
        Kept* kept;
        const char* text;
    } names[] = {{&lib.NFT, "NFT"},         {&lib.Nstep, "Nstep"},       {&lib.Nout, "Nout"},
                 {&lib.window, "window"},   {&lib.rate, "rate"},         {&lib.dtype, "dtype"},
                 {&lib.kind, "kind"},       {&lib.workers, "workers"},   {&lib.constant, "constant"},
                 {&lib.linear, "linear"},   {&lib.density, "density"},   {&lib.spectrum, "spectrum"}};
    for (const auto& name : names) intern(*name.kept, name.text);
}

}  // namespace welch
