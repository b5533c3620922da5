// The Python objects the module calls, imported once at execution.
#include "library.hpp"

#include "estimator/error.hpp"

namespace welch {

using estimator::must;

// Holds the one set of Python handles that other code calls through, as the lanes do with
// lib.rfft. load_library() has to fill it before any use; until then zherk is null.
Library lib;

namespace {

Ref attribute_of(const char* module, const char* name)
{
    Ref m = must(PyImport_ImportModule(module), __LINE__);
    return must(PyObject_GetAttrString(m.get(), name), __LINE__);
}

// The C function that a Cython module exports under `name` in its
// __pyx_capi__, a capsule named by the function's C signature.
void* exported_function(const char* module, const char* name)
{
    Ref table = attribute_of(module, "__pyx_capi__");
    // The lookup returns null without an exception set, so the ImportError below is raised here;
    // the borrowed capsule lives as long as `table` holds the dict.
    PyObject* capsule = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;  // borrowed
    if (!capsule || !PyCapsule_CheckExact(capsule)) {
        PyErr_Format(PyExc_ImportError, "%s does not export the C function %s", module, name);
        estimator::fail(__LINE__);
    }
    // Passing the capsule's own name makes the name check succeed for any signature, so the type
    // the caller casts to must match the exported function.
    void* function = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
    if (!function) estimator::fail(__LINE__);
    return function;
}

// Interning gives one shared string object per text, so lookups can match by pointer.
void intern(Kept& k, const char* text) { k.set(must(PyUnicode_InternFromString(text), __LINE__)); }

}  // namespace

// Stops at the first failure by throwing, with the handles set before it left in place.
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
    lib.zherk = reinterpret_cast<decltype(lib.zherk)>(exported_function("scipy.linalg.cython_blas", "zherk"));
    // A new name needs both its Kept in Library and a row here.
    const struct {
        Kept* kept;
        const char* text;
    } names[] = {{&lib.NFT, "NFT"},         {&lib.Nstep, "Nstep"},       {&lib.Nout, "Nout"},
                 {&lib.window, "window"},   {&lib.rate, "rate"},         {&lib.dtype, "dtype"},
                 {&lib.kind, "kind"},       {&lib.workers, "workers"},   {&lib.constant, "constant"},
                 {&lib.linear, "linear"},   {&lib.density, "density"},   {&lib.spectrum, "spectrum"},
                 {&lib.ndim, "ndim"},         {&lib.shape, "shape"}};
    for (const auto& name : names) intern(*name.kept, name.text);
}

}  // namespace welch
