// The module `tarvex_welch._core`, which the package `tarvex_welch` re-exports
// (its types keep the package's name, so pickles name `tarvex_welch.Welch`).
// In Python terms, its execution runs
//
//     import numpy, numpy.fft, os, types, scipy.linalg.cython_blas
//
//     class Welch: ...                      (welch_object.cpp)
//     class WelchMatrix: ...                (matrix_object.cpp)
//     class WelchChannels: ...              (channels_object.cpp)
//     def segments(n_samples, parts, estimator): ...
//     def accumulate(estimator, X, Y, XX, YY, XY, detrend="constant", workers=1): ...
//
// with everything it keeps in the module state (module.hpp).
#include "module.hpp"

#include "common/compat.hpp"

#include <new>

#include "core_docs.h"  // the docstrings, made from _core.pyi at build time

namespace welch {

namespace {

ModuleState& state_of(PyObject* module) noexcept
{
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

Ref attribute_of(const char* module, const char* name)
{
    Ref m = must(PyImport_ImportModule(module));
    return must(PyObject_GetAttrString(m.get(), name));
}

// The C function that a Cython module exports under `name` in its
// __pyx_capi__, a capsule named by the function's C signature.
void* exported_function(const char* module, const char* name)
{
    Ref table = attribute_of(module, "__pyx_capi__");
    Ref capsule;
    if (PyDict_Check(table.get())) {
        // PyDict_GetItemString would hide a failure to make the key (a
        // MemoryError) behind "does not export".
        Ref key = must(PyUnicode_FromString(name));
        capsule = Ref::borrow(PyDict_GetItemWithError(table.get(), key.get()));
        if (!capsule && PyErr_Occurred()) fail();
    }
    if (!capsule || !PyCapsule_CheckExact(capsule.get()))
        refuse(PyExc_ImportError, "%s does not export the C function %s", module, name);
    void* function = PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get()));
    if (!function) fail();
    return function;
}

void load_library(ModuleState& st)
{
    if (!make_names(st.names)) fail();
    st.asarray.set(attribute_of("numpy", "asarray"));
    st.empty.set(attribute_of("numpy", "empty"));
    st.float64.set(attribute_of("numpy", "float64"));
    st.complex128.set(attribute_of("numpy", "complex128"));
    st.rfftfreq.set(attribute_of("numpy.fft", "rfftfreq"));
    st.fftfreq.set(attribute_of("numpy.fft", "fftfreq"));
    st.namespace_type.set(attribute_of("types", "SimpleNamespace"));
    st.cpu_count.set(attribute_of("os", "cpu_count"));
    Ref ndarray = attribute_of("numpy", "ndarray");
    if (!PyType_Check(ndarray.get())) refuse(PyExc_ImportError, "numpy.ndarray is not a type");
    const PyBufferProcs* export_procs = reinterpret_cast<PyTypeObject*>(ndarray.get())->tp_as_buffer;
    st.ndarray_export = export_procs ? export_procs->bf_getbuffer : nullptr;
    st.zherk = reinterpret_cast<Zherk>(exported_function("scipy.linalg.cython_blas", "zherk"));
}

// Exec step -----------------------------------------------------------------

int module_exec(PyObject* module)
{
    try {
        const std::int64_t id = common::compat::interpreter_id();
        if (id < 0) fail();
        if (id != 0)
            refuse(PyExc_ImportError, "tarvex_welch does not support subinterpreters yet: "
                                      "import it in the main interpreter");
        ModuleState& st = *new (PyModule_GetState(module)) ModuleState();
        load_library(st);
        st.welch_type.set(make_welch_type(module));
        must_ok(PyModule_AddObject(module, "Welch", st.welch_type.get()));
        Py_INCREF(st.welch_type.get());  // the module's attribute, beside the state's
        st.matrix_type.set(make_matrix_type(module));
        must_ok(PyModule_AddObject(module, "WelchMatrix", st.matrix_type.get()));
        Py_INCREF(st.matrix_type.get());
        st.channels_type.set(make_channels_type(module));
        must_ok(PyModule_AddObject(module, "WelchChannels", st.channels_type.get()));
        Py_INCREF(st.channels_type.get());
        return 0;
    } catch (const Failure&) {
        return -1;
    } catch (...) {
        common::pass_only_forced_unwind();
    }
}

// Garbage collection of the state --------------------------------------------

int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept
{
    ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!st) return 0;
    if (int status = visit_names(st->names, visit, arg)) return status;
    for (const Kept* k : {&st->asarray, &st->empty, &st->float64, &st->complex128, &st->rfftfreq, &st->fftfreq,
                          &st->namespace_type, &st->cpu_count, &st->welch_type, &st->matrix_type, &st->channels_type})
        Py_VISIT(k->get());
    return 0;
}

int module_clear(PyObject* module)
{
    ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!st) return 0;
    clear_names(st->names);
    for (Kept* k : {&st->asarray, &st->empty, &st->float64, &st->complex128, &st->rfftfreq, &st->fftfreq,
                    &st->namespace_type, &st->cpu_count, &st->welch_type, &st->matrix_type, &st->channels_type})
        k->clear();
    return 0;
}

void module_free(void* module)
{
    module_clear(static_cast<PyObject*>(module));
}

// Slots table and module definition -------------------------------------------

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    COMMON_MOD_GIL_NOT_USED{0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "tarvex_welch._core", core_docs::module_doc, sizeof(ModuleState), module_functions,
    module_slots,          module_traverse,      module_clear,          module_free,
};

}  // namespace

ModuleState& state_of_type(PyTypeObject* type)
{
    PyObject* module = common::compat::module_of_type(type);
    if (!module) fail();
    return state_of(module);
}

namespace {

// Whether `obj` is of the type that `which` keeps in the state of this
// module or of another instance of it (a module imported again).
bool is_type(PyObject* obj, Kept ModuleState::* which) noexcept
{
    PyTypeObject* type = Py_TYPE(obj);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* module = common::compat::module_of_type(type);
    if (!module) {
        PyErr_Clear();  // a heap type of no module
        return false;
    }
    return PyModule_GetDef(module) == &definition &&
           reinterpret_cast<PyObject*>(type) == (state_of(module).*which).get();
}

}  // namespace

bool is_welch(PyObject* obj) noexcept
{
    return is_type(obj, &ModuleState::welch_type);
}

bool is_matrix(PyObject* obj) noexcept
{
    return is_type(obj, &ModuleState::matrix_type);
}

bool is_channels(PyObject* obj) noexcept
{
    return is_type(obj, &ModuleState::channels_type);
}

}  // namespace welch

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void)
{
    return PyModuleDef_Init(&welch::definition);
}
