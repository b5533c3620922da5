// The function type of the method objects.
//
// Invariants of a FunctionObject: every field but `defaults` and `weaklist`
// is set when make_function returns, and none changes afterwards except
// `defaults`, which set_function_defaults fills once.
#include "function.hpp"

#include "compat.hpp"
#include "constants.hpp"
#include "error.hpp"
#include "traceback.hpp"

#include <structmember.h>

#include <new>

namespace estimator {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* defaults;
    PyObject* globals;
    PyObject* code;
    PyObject* weaklist;
};

FunctionObject* as_function(PyObject* o) noexcept { return reinterpret_cast<FunctionObject*>(o); }

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept
{
    const MethodSpec& spec = *as_function(callable)->spec;
    PyObject* bound[kMaxParameters];
    PyObject* const* arguments = bound;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Every parameter given by position and no keyword: the arguments are
    // already bound, in order.
    if (nargs == spec.parameters.count && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
        arguments = args;
    } else if (!bind_arguments(spec.parameters, args, nargs, kwnames, bound)) {
        add_traceback(spec.trace_name, spec.binding_line);
        return nullptr;
    }
    try {
        return spec.body(arguments);
    } catch (const Failure& failure) {
        add_traceback(spec.trace_name, failure.line);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept
{
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept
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

int function_clear(PyObject* self) noexcept
{
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    return 0;
}

void function_dealloc(PyObject* self) noexcept
{
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// A new empty dictionary: the methods carry no annotations.
PyObject* get_annotations(PyObject*, void*) noexcept { return PyDict_New(); }

PyObject* get_defaults(PyObject* self, void*) noexcept
{
    PyObject* d = as_function(self)->defaults;
    if (!d) d = Py_None;
    Py_INCREF(d);
    return d;
}

// Pickles as a reference to the method by its qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept
{
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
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

PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "estimator_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                 compat::kVectorcallFlag;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weaklist);
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    return t;
}();

}  // namespace

bool ready_function_type() noexcept
{
    return (FunctionType.tp_flags & Py_TPFLAGS_READY) || PyType_Ready(&FunctionType) == 0;
}

PyObject* make_function(const MethodSpec& spec, PyObject* name, PyObject* qualname,
                        PyObject* module_name, PyObject* globals, PyObject* code) noexcept
{
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) return nullptr;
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
    return reinterpret_cast<PyObject*>(f);
}

void set_function_defaults(PyObject* function, PyObject* defaults) noexcept
{
    Py_INCREF(defaults);
    Py_XSETREF(as_function(function)->defaults, defaults);
}

PyObject* make_signature_code(PyObject* name, PyObject* varnames) noexcept
{
    // An empty code object, given the parameters through CodeType.replace,
    // which every supported interpreter offers with the same keywords.
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<signature>", "", 0)));
    if (!empty) return nullptr;
    Ref replace = Ref::steal(PyObject_GetAttr(empty.get(), K.replace.get()));
    if (!replace) return nullptr;
    Ref count = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames)));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!count || !flags || !kwargs) return nullptr;
    if (PyDict_SetItem(kwargs.get(), K.co_argcount.get(), count.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), K.co_nlocals.get(), count.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), K.co_varnames.get(), varnames) < 0 ||
        PyDict_SetItem(kwargs.get(), K.co_flags.get(), flags.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_name", name) < 0)
        return nullptr;
    return PyObject_Call(replace.get(), K.empty_tuple.get(), kwargs.get());
}

}  // namespace estimator
