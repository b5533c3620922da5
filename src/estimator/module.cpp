// The module definition: the creation and execution steps of multi-phase
// initialisation, the module-level statements and the class `Tarvex`.
//
// In Python terms, the execution step runs
//
//     import numpy
//     from scipy import signal
//
//     class Tarvex:
//         def __init__(self, rbw, rate, window="hann", ftstep=0.5): ...
//         def cross(self, X, Y): ...
//
//     __test__ = {}
//
// after preparing the constants and checking the NumPy binary layout.
// Failures after the module is recorded add a traceback entry
// "init <module>" at these lines:
//
//   line  step
//   1     everything but the two below
//   2     from scipy import signal
//   4     the class Tarvex
#include "module.hpp"

#include "kit.hpp"
#include "constants.hpp"
#include "estimator.hpp"
#include "function.hpp"
#include "numpy_abi.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "view_object.hpp"

#include <cstdint>
#include <cstdio>

namespace estimator {

namespace {

constexpr int kInitLine = 1;
constexpr int kSignalLine = 2;
constexpr int kClassLine = 4;

// The order is a contract: init_body reads a[0] to a[4] as self, rbw, rate, window and ftstep, and
// cross takes X and Y from a[1] and a[2]. The tuples built in make_introspection_data repeat this
// order for introspection and must change with it.
const Kept* const init_names[] = {&K.self, &K.rbw, &K.rate, &K.window, &K.ftstep};
const Kept* const cross_names[] = {&K.self, &K.X, &K.Y};

// Five parameters, three of them required; window and ftstep fall back on the defaults tuple. The
// trace name is a pointer to a buffer that module_definition fills later, so this object can be
// constant although its text depends on kIdentity.
const MethodSpec init_spec{
    {"__init__", init_names, 5, 3, &K.init_defaults},
    "Tarvex.__init__",
    init_body,
    kInitBindingLine,
    trace_names.init_method,
};

// Not const, unlike init_spec, because module_definition replaces the body in module B. Method
// objects keep a pointer to this spec and read the body at call time, so the spec has to outlive
// them.
MethodSpec cross_spec{
    {"cross", cross_names, 3, 3, nullptr},
    "Tarvex.cross",
    cross_views_body,
    kCrossBindingLine,
    trace_names.cross_method,
};

bool is_module_b()
{
    return kIdentity.cross == CrossVariant::Arrays;
}

// Module creation step -----------------------------------------------------

// Copies spec.<from> to module.<to>; a missing attribute is skipped, and so
// is None unless `keep_none`.
bool copy_spec_attribute(PyObject* spec, PyObject* module, const Kept& from, const Kept& to, bool keep_none)
{
    Ref value = Ref::steal(PyObject_GetAttr(spec, from.get()));
    if (!value) {
        // An AttributeError means that the spec lacks the attribute, which is tolerated. Other
        // errors raised by the lookup stay set and end the creation.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None && !keep_none) return true;
    return PyObject_SetAttr(module, to.get(), value.get()) == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*)
{
    std::int64_t id = compat::interpreter_id();
    if (id == -1) return nullptr;
    // The value -1 marks a process in which no interpreter has claimed the module yet. The claim
    // outlasts a failed import, since forget_module does not reset it: the constants and types
    // kept process-wide belong to that interpreter.
    if (record.interpreter == -1) {
        record.interpreter = id;
    } else if (record.interpreter != id) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be loaded into one "
                                           "interpreter per process.");
        return nullptr;
    }
    // A repeated creation hands out the recorded module again with a new reference. The execution
    // step then recognises the same object and returns at once, so the class and the globals are
    // not rebuilt.
    if (record.module) {
        Py_INCREF(record.module.get());
        return record.module.get();
    }
    // The names are made here already; the execution step finds them made.
    if (!make_names_and_numbers()) return nullptr;
    Ref name = Ref::steal(PyObject_GetAttr(spec, K.name.get()));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    // Three attributes are copied even when None. The search locations are not: a plain module has
    // None there, and the mere presence of a __path__ would make the import system take it for a
    // package.
    if (!copy_spec_attribute(spec, module.get(), K.loader, K.dunder_loader, true) ||
        !copy_spec_attribute(spec, module.get(), K.origin, K.dunder_file, true) ||
        !copy_spec_attribute(spec, module.get(), K.parent, K.dunder_package, true) ||
        !copy_spec_attribute(spec, module.get(), K.submodule_search_locations, K.dunder_path, false))
        return nullptr;
    // The module is not recorded here but in step 4 of the execution, so a module that is created
    // and never executed leaves the record empty.
    return module.release();
}

// Module execution step ----------------------------------------------------

bool check_version()
{
    const compat::Version built = compat::built_version;
    const compat::Version running = compat::running_version();
    // Micro versions are left out of the comparison: built for 3.11 and run on 3.11.9 passes
    // silently, while running on 3.12 warns.
    if (built.major == running.major && built.minor == running.minor) return true;
    char built_text[24], running_text[24];
    std::snprintf(built_text, sizeof built_text, "%d.%d", built.major, built.minor);
    std::snprintf(running_text, sizeof running_text, "%d.%d", running.major, running.minor);
    // The warning call returns -1 when the warning filters turn the warning into an exception. The
    // result is then false and the import fails with that exception.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime "
                            "version %s",
                            built_text, kIdentity.name, running_text) == 0;
}

// Drops the failed module from the process-wide state, and from
// sys.modules if this step entered it there.
void forget_module()
{
    // Runs while the import's own error is being reported, so that error is set aside before the
    // dictionary is touched, and PyErr_Clear drops what the lookup or the deletion may raise.
    if (record.entered_in_sys_modules && record.module) {
        compat::PendingException pending;
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* entry = PyDict_GetItemWithError(modules, record.name.get());
        // The entry is removed if it is still this module; code run during the import may have put
        // another object under the name. The comparison needs record.module, which is therefore
        // cleared afterwards.
        if (entry == record.module.get()) PyDict_DelItem(modules, record.name.get());
        PyErr_Clear();
    }
    record.entered_in_sys_modules = false;
    // Emptying the record lets a retried import pass the re-execution guard with a new module
    // object. The names, code objects and ready types stay, and the retry picks them up through
    // its fill and ready checks.
    record.module.clear();
    globals.namespace_dict.clear();
    globals.builtins_dict.clear();
    globals.builtins_module.clear();
}

void check_type_size(PyObject* owner, const char* owner_name, const Kept& type_name, Py_ssize_t expected,
                     bool warn_if_larger)
{
    Ref type = must(PyObject_GetAttr(owner, type_name.get()), kInitLine);
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%U is not a type object", owner_name, type_name.get());
        fail(kInitLine);
    }
    Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize;
    // With 80 bytes expected, 80 passes, 72 is a ValueError, and 96 passes or warns depending on
    // warn_if_larger. A larger object keeps the known fields in place, whereas a smaller one would
    // be read past its end.
    if (actual == expected || (actual > expected && !warn_if_larger)) return;
    char text[300];
    std::snprintf(text, sizeof text,
                  "%.100s.%.100s size changed, may indicate binary incompatibility: "
                  "expected %zd bytes, got %zd",
                  owner_name, PyUnicode_AsUTF8(type_name.get()), expected, actual);
    if (actual < expected) {
        PyErr_SetString(PyExc_ValueError, text);
        fail(kInitLine);
    }
    // A warning turned into an exception by the filters fails the import here, as in
    // check_version.
    must_ok(PyErr_WarnEx(PyExc_RuntimeWarning, text, 1), kInitLine);
}

void check_numpy_binary()
{
    Ref numpy = must(PyImport_Import(K.numpy.get()), kInitLine);
    check_type_size(globals.builtins_module.get(), "builtins", K.type,
                    static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject)), true);
    // Names and sizes are paired by index, so this order must match that of numpy_type_sizes().
    // Raising kNumpyCheckedTypes without adding a name would leave a null pointer that the loop
    // dereferences.
    const Kept* const names[kNumpyCheckedTypes] = {&K.dtype, &K.flatiter, &K.broadcast, &K.ndarray, &K.ufunc};
    const Py_ssize_t* sizes = numpy_type_sizes();
    for (int i = 0; i < kNumpyCheckedTypes; ++i) check_type_size(numpy.get(), "numpy", *names[i], sizes[i], false);
}

// The qualified names and signature code objects of the methods; each is
// made only where an earlier, failed import has not made it already.
bool make_introspection_data()
{
    // Returns a maker rather than a string, so that fill can decide whether to run it. The same
    // holds for the signature maker below.
    auto interned = [](const char* text) { return [text] { return Ref::steal(PyUnicode_InternFromString(text)); }; };
    auto signature = [](const Kept& name, Ref (*names)()) {
        return [&name, names] {
            // A failed tuple gives an empty reference with the exception still set, which ends the
            // chain of && below. Items made before that point stay in the record for the next
            // attempt.
            Ref varnames = names();
            return varnames ? make_signature_code(name.get(), varnames.get()) : Ref();
        };
    };
    return record.init_qualname.fill(interned(init_spec.qualname)) &&
           record.cross_qualname.fill(interned(cross_spec.qualname)) &&
           record.init_code.fill(signature(K.init,
                                           [] {
                                               return Ref::steal(Py_BuildValue("(OOOOO)", K.self.get(), K.rbw.get(),
                                                                               K.rate.get(), K.window.get(),
                                                                               K.ftstep.get()));
                                           })) &&
           record.cross_code.fill(signature(K.cross, [] {
               return Ref::steal(Py_BuildValue("(OOO)", K.self.get(), K.X.get(), K.Y.get()));
           }));
}

void bind(PyObject* ns, const Kept& name, PyObject* value, int line)
{
    // PyDict_SetItem takes its own reference and steals none, so callers may pass the pointer of a
    // temporary that dies at the end of the statement.
    must_ok(PyDict_SetItem(ns, name.get(), value), line);
}

Ref make_class(PyObject* ns)
{
    Ref class_ns = must(PyDict_New(), kClassLine);
    // Set explicitly because type() otherwise takes __module__ from the globals of the running
    // Python frame, which here would be that of whoever imports the module.
    bind(class_ns.get(), K.dunder_module, record.name.get(), kClassLine);
    bind(class_ns.get(), K.dunder_qualname, K.Tarvex.get(), kClassLine);
    Ref init = must(make_function(init_spec, K.init.get(), record.init_qualname.get(), record.name.get(), ns,
                                  record.init_code.get()),
                    kClassLine);
    // This sets what __defaults__ reports. Calls take their defaults from the spec's parameters,
    // so the two must name the same tuple.
    set_function_defaults(init.get(), K.init_defaults.get());
    bind(class_ns.get(), K.init, init.get(), kClassLine);
    Ref cross = must(make_function(cross_spec, K.cross.get(), record.cross_qualname.get(), record.name.get(), ns,
                                   record.cross_code.get()),
                     kClassLine);
    bind(class_ns.get(), K.cross, cross.get(), kClassLine);
    // Amounts to type("Tarvex", (), class_ns). The type copies the dictionary, so later changes to
    // class_ns would not reach the class.
    PyObject* const args[] = {K.Tarvex.get(), K.empty_tuple.get(), class_ns.get()};
    return must(compat::vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr), kClassLine);
}

// Steps 5 to 12, after the module is recorded.
void execute(PyObject* module)
{
    PyObject* ns = globals.namespace_dict.get();

    // 5. names, texts and numbers
    if (!make_names_and_numbers() ||
        !record.name.fill([] { return Ref::steal(PyUnicode_InternFromString(kIdentity.name)); }))
        fail(kInitLine);

    // 6. sys.modules under the fixed name, unless taken
    PyObject* modules = PyImport_GetModuleDict();
    // A null result means either an absent key or a failed lookup, and PyErr_Occurred tells them
    // apart. An entry already present is left alone, and the flag then stays false so that
    // forget_module does not remove it.
    if (!PyDict_GetItemWithError(modules, record.name.get())) {
        if (PyErr_Occurred()) fail(kInitLine);
        must_ok(PyDict_SetItem(modules, record.name.get(), module), kInitLine);
        record.entered_in_sys_modules = true;
    }

    // 7. builtins, fetched once
    if (!fetch_builtins(globals.builtins_module.get())) fail(kInitLine);

    // 8. tuples and introspection data
    if (!make_tuples(is_module_b()) || !make_introspection_data()) fail(kInitLine);

    // 9. the typed-view support's types
    if (!ready_view_type()) fail(kInitLine);

    // 10. NumPy binary check
    check_numpy_binary();

    // 11.1 import numpy
    {
        // Level 0 makes the import absolute, so a sibling module called numpy inside the package
        // cannot be picked up instead.
        Ref numpy = must(PyImport_ImportModuleLevelObject(K.numpy.get(), ns, nullptr, nullptr, 0), kInitLine);
        bind(ns, K.numpy, numpy.get(), kInitLine);
    }
    // 11.2 from scipy import signal
    {
        // The non-empty fromlist makes the import system try to load signal as a submodule. A
        // submodule that does not exist raises nothing there, so its absence shows up as the
        // AttributeError handled below.
        Ref scipy = must(PyImport_ImportModuleLevelObject(K.scipy.get(), ns, nullptr, K.signal_fromlist.get(), 0),
                         kSignalLine);
        Ref signal = Ref::steal(PyObject_GetAttr(scipy.get(), K.signal.get()));
        if (!signal) {
            // A missing attribute becomes ImportError, as the Python statement would report it.
            // Other exceptions keep their type.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", K.signal.get());
            }
            fail(kSignalLine);
        }
        bind(ns, K.signal, signal.get(), kSignalLine);
    }
    // 11.3 the class
    bind(ns, K.Tarvex, make_class(ns).get(), kClassLine);
    // 11.4 __test__ = {}
    bind(ns, K.dunder_test, must(PyDict_New(), kInitLine).get(), kInitLine);

    // 12. the typed-view support's unpickling function
    bind(ns, K.unpickle_view, must(unpickle_function(record.name.get()), kInitLine).get(), kInitLine);
}

int module_exec(PyObject* module)
{
    // 1. re-execution guard
    if (record.module) {
        // Success without work: module_create returned the recorded module a second time. A
        // different module object is refused, because the methods read their globals from one
        // process-wide scope.
        if (record.module.get() == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     kIdentity.name);
        return -1;
    }
    // 2. version check
    if (!check_version()) return -1;
    // 3. empty objects and the method objects' type
    if (!make_empties() || !ready_function_type()) return -1;

    // Failures in steps 1 to 3 return before this point, with nothing recorded to undo. From here
    // on an error leaves through the handlers and reaches forget_module.
    try {
        // 4. record the module, its namespace and the builtins
        record.module.set(Ref::borrow(module));
        // PyModule_GetDict returns a borrowed reference, so the scope takes its own. The builtins
        // dictionary below must likewise be fetched before the move empties builtins.
        globals.namespace_dict.set(Ref::borrow(PyModule_GetDict(module)));
        Ref builtins = must(PyImport_ImportModule("builtins"), kInitLine);
        globals.builtins_dict.set(Ref::borrow(PyModule_GetDict(builtins.get())));
        globals.builtins_module.set(std::move(builtins));
        must_ok(PyObject_SetAttr(module, K.dunder_builtins.get(), globals.builtins_module.get()), kInitLine);

        execute(module);
        return 0;
    } catch (const Failure& failure) {
        // The entry is added while the exception is still set and before the cleanup; the line
        // comes from the step that threw.
        add_traceback(trace_names.init, failure.line);
    } catch (...) {
        pass_only_forced_unwind();  // error.hpp
    }
    forget_module();
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    COMMON_MOD_GIL_NOT_USED{0, nullptr},
};

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

// Multi-phase initialisation requires a state size that is not negative. Zero fits because the
// state lives in the process-wide record and globals, which is also why module_create refuses a
// second interpreter.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, from kIdentity
    nullptr,  // no docstring
    0,        // no per-module state
    no_functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyModuleDef* module_definition()
{
    // The null m_name doubles as the first-call flag, so the names are formatted once and later
    // calls return the same definition. This must run before the module is created, since the
    // specs already point at these buffers and cross still has the body of module A.
    if (!definition.m_name) {
        definition.m_name = kIdentity.name;
        std::snprintf(trace_names.init, sizeof trace_names.init, "init %s", kIdentity.name);
        std::snprintf(trace_names.init_method, sizeof trace_names.init_method, "%s.Tarvex.__init__", kIdentity.name);
        std::snprintf(trace_names.cross_method, sizeof trace_names.cross_method, "%s.Tarvex.cross", kIdentity.name);
        set_traceback_file(kIdentity.name);
        if (is_module_b()) cross_spec.body = cross_arrays_body;
    }
    return &definition;
}

}  // namespace estimator
