// The function type of the method objects.
//
// Invariants of a FunctionObject: `name`, `qualname`, `module` and `code`
// are set when make_function returns and stay set until the object is
// freed: they are strings and an empty code object, which cannot take part
// in a cycle, so the collector's clear leaves them alone, and repr,
// __reduce__ and the getters read them without a check.  `globals` and
// `defaults` can close a cycle (the namespace holds the class, which holds
// the method); the clear drops them and every reader accepts them empty.
#include "function.hpp"

#include "kit.hpp"
#include "constants.hpp"
#include "traceback.hpp"

#include <cstddef>

namespace estimator {

namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const MethodSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* defaults;
    PyObject* globals;
    PyObject* code;
    PyObject* weaklist;
};

FunctionObject* as_function(PyObject* o)
{
    return reinterpret_cast<FunctionObject*>(o);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    const MethodSpec& spec = *as_function(callable)->spec;
    PyObject* bound[kMaxParameters];
    if (!bind_arguments(spec.parameters, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
        add_traceback(spec.trace_name, spec.binding_line);
        return nullptr;
    }
    try {
        return spec.body(bound).release();
    } catch (const Failure& failure) {
        add_traceback(spec.trace_name, failure.line);
    } catch (...) {
        pass_only_forced_unwind();  // error.hpp
    }
    return nullptr;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*)
{
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    FunctionObject* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    return 0;
}

int function_clear(PyObject* self)
{
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->globals);
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_DECREF(f->name);
    Py_DECREF(f->qualname);
    Py_DECREF(f->module);
    Py_DECREF(f->code);
    PyObject_GC_Del(self);
}

// A field as an attribute value; None where the collector has emptied it.
PyObject* field_or_none(PyObject* field)
{
    PyObject* value = field ? field : Py_None;
    Py_INCREF(value);
    return value;
}

PyObject* get_name(PyObject* self, void*)
{
    return field_or_none(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*)
{
    return field_or_none(as_function(self)->qualname);
}
PyObject* get_module(PyObject* self, void*)
{
    return field_or_none(as_function(self)->module);
}
PyObject* get_globals(PyObject* self, void*)
{
    return field_or_none(as_function(self)->globals);
}
PyObject* get_code(PyObject* self, void*)
{
    return field_or_none(as_function(self)->code);
}

PyObject* get_none(PyObject*, void*)
{
    Py_RETURN_NONE;
}

// A new empty dictionary: the methods carry no annotations.
PyObject* get_annotations(PyObject*, void*)
{
    return PyDict_New();
}

PyObject* get_defaults(PyObject* self, void*)
{
    return field_or_none(as_function(self)->defaults);
}

// Pickles as a reference to the method by its qualified name.
PyObject* function_reduce(PyObject* self, PyObject*)
{
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const PyTypeObject function_type_as_written = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "estimator_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | compat::kVectorcallFlag;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weaklist);
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    return t;
}();

PyTypeObject FunctionType = function_type_as_written;

}  // namespace

// A PyType_Ready that fails (out of memory) can leave the type half made:
// a dictionary partly filled, its base and order set, the readying flag
// cleared.  So a retried import readies the type afresh from the type as
// written; whatever the failed call made is left to leak, once.  No object
// of the type exists before it is ready.
bool ready_function_type()
{
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return true;
    FunctionType = function_type_as_written;
    return PyType_Ready(&FunctionType) == 0;
}

Ref make_function(const MethodSpec& spec, PyObject* name, PyObject* qualname, PyObject* module_name, PyObject* globals,
                  PyObject* code)
{
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) return Ref();
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    for (PyObject* o : {name, qualname, module_name, globals, code}) Py_INCREF(o);
    f->name = name;
    f->qualname = qualname;
    f->module = module_name;
    f->defaults = nullptr;
    f->globals = globals;
    f->code = code;
    f->weaklist = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

void set_function_defaults(PyObject* function, PyObject* defaults)
{
    Py_INCREF(defaults);
    Py_XSETREF(as_function(function)->defaults, defaults);
}

Ref make_signature_code(PyObject* name, PyObject* varnames)
{
    // An empty code object, given the parameters through CodeType.replace,
    // which every supported interpreter offers with the same keywords.
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<signature>", "", 0)));
    if (!empty) return empty;
    Ref replace = Ref::steal(PyObject_GetAttr(empty.get(), K.replace.get()));
    if (!replace) return replace;
    Ref count = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames)));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!count || !flags || !kwargs) return Ref();
    if (PyDict_SetItem(kwargs.get(), K.co_argcount.get(), count.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), K.co_nlocals.get(), count.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), K.co_varnames.get(), varnames) < 0 ||
        PyDict_SetItem(kwargs.get(), K.co_flags.get(), flags.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), K.co_name.get(), name) < 0)
        return Ref();
    return Ref::steal(PyObject_Call(replace.get(), K.empty_tuple.get(), kwargs.get()));
}

}  // namespace estimator
