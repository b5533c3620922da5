// Every use of the C API that differs between interpreter versions, chosen at
// compile time by PY_VERSION_HEX.  Nothing outside this file tests a version.
#pragma once

#include <Python.h>

#include <frameobject.h>

#include <cstdint>

// Whether dictionaries carry a usable version tag: up to 3.11 (3.12
// deprecates it).  The lookup caches exist only where they do.
#if PY_VERSION_HEX < 0x030C0000
#define COMMON_DICT_VERSIONS 1
#else
#define COMMON_DICT_VERSIONS 0
#endif

// The module slot that declares a module safe to run without the
// interpreter lock, for the slots table of each module; empty before 3.13,
// which has no such slot (and no build without the lock).
#ifdef Py_mod_gil
#define COMMON_MOD_GIL_NOT_USED {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define COMMON_MOD_GIL_NOT_USED
#endif

namespace common::compat {

// Whether this thread holds the interpreter lock; on a free-threaded build,
// whether it has an attached thread state.  From 3.13 on the interpreter
// says so directly: the current thread state is this thread's own.  In 3.12
// it is kept per thread too, and PyThreadState_GetDict(), the one public
// call that reads it without failing, is null exactly when there is none
// (and, with the lock, where the thread's dictionary cannot be made: then a
// reference is left to leak).  Up to 3.11 the current thread state is the
// process's, that of whichever thread holds the lock, so only
// PyGILState_Check() can tell; it costs more, and answers "yes" always once
// a second interpreter exists in the process.
inline bool holds_lock() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return PyThreadState_GetDict() != nullptr;
#else
    return PyGILState_Check() != 0;
#endif
}

// The type flag that marks tp_vectorcall_offset as valid.
#if PY_VERSION_HEX >= 0x03090000
constexpr unsigned long kVectorcallFlag = Py_TPFLAGS_HAVE_VECTORCALL;
#else
constexpr unsigned long kVectorcallFlag = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}

// The identifier of the interpreter that runs the calling thread, or -1 with
// an exception set.
inline std::int64_t interpreter_id() noexcept
{
#if PY_VERSION_HEX >= 0x03090000
    PyInterpreterState* interp = PyThreadState_GetInterpreter(PyThreadState_Get());
#else
    PyInterpreterState* interp = PyThreadState_Get()->interp;
#endif
    return PyInterpreterState_GetID(interp);
}

// Gives a new frame the line it reports.  Up to 3.10 a frame reports its
// own f_lineno; from 3.11 on the line comes from the code object, whose
// first line PyCode_NewEmpty has set, and there is nothing to do.
inline void set_frame_line(PyFrameObject* frame, int line) noexcept
{
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    (void)frame;
    (void)line;
#endif
}

// The major and minor version of the running interpreter, from its version
// text ("3.11.7 (main, ...").
struct Version {
    int major;
    int minor;
};

inline Version running_version() noexcept
{
    Version v{0, 0};
    const char* p = Py_GetVersion();
    while (*p >= '0' && *p <= '9') v.major = v.major * 10 + (*p++ - '0');
    if (*p == '.') ++p;
    while (*p >= '0' && *p <= '9') v.minor = v.minor * 10 + (*p++ - '0');
    return v;
}

constexpr Version built_version{PY_MAJOR_VERSION, PY_MINOR_VERSION};

#if COMMON_DICT_VERSIONS
// The version tag of a dictionary: never 0, changed whenever the dictionary
// is, and never shared by two dictionaries.
inline std::uint64_t dict_version(PyObject* dict) noexcept
{
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// A heap type made from `spec` whose objects reach `module` (its state):
// PyType_FromModuleAndSpec from 3.9 on.  3.8 has no such call, and a heap
// type there has no field for its module, so the type keeps the module in
// its own dictionary under a private name (the type's traverse visits it).
#if PY_VERSION_HEX < 0x03090000
constexpr const char* kModuleKey = "_defining_module";
#endif

inline PyObject* type_from_module_and_spec(PyObject* module, PyType_Spec* spec)
{
#if PY_VERSION_HEX >= 0x03090000
    return PyType_FromModuleAndSpec(module, spec, nullptr);
#else
    PyObject* type = PyType_FromSpec(spec);
    if (!type) return nullptr;
    if (PyDict_SetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, kModuleKey, module) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return type;
#endif
}

// Returns a borrowed reference: the module a type made above belongs to,
// or null with TypeError set (or the MemoryError of looking it up: the
// lookup makes its key, and PyDict_GetItemString would hide that failure).
inline PyObject* module_of_type(PyTypeObject* type) noexcept
{
#if PY_VERSION_HEX >= 0x03090000
    return PyType_GetModule(type);
#else
    PyObject* module = nullptr;
    if (type->tp_dict) {
        PyObject* key = PyUnicode_FromString(kModuleKey);
        if (!key) return nullptr;
        module = PyDict_GetItemWithError(type->tp_dict, key);
        Py_DECREF(key);
        if (!module && PyErr_Occurred()) return nullptr;
    }
    if (!module) PyErr_Format(PyExc_TypeError, "%s is not a type of a module", type->tp_name);
    return module;
#endif
}

// Looks `key` up in `dict`: 1 with a new reference to the value in *value,
// 0 (and null) when it is missing, -1 with an exception set.  3.13 offers it
// as PyDict_GetItemRef, whose reference is taken under the dictionary's own
// lock: without the interpreter lock another thread may replace the value and
// drop the dictionary's reference between a borrowed lookup and an incref.
// Before 3.13 the interpreter lock makes the two steps one.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** value) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, value);
#else
    *value = PyDict_GetItemWithError(dict, key);
    if (*value) {
        Py_INCREF(*value);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// Takes the exception that is set out of the way while other calls run, and
// sets it again when it goes out of scope.  3.12 replaced the three-part
// fetch and restore by a single exception object.
class PendingException {
public:
    PendingException() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    // Skipped on a thread that no longer holds the lock (a forced unwind).
    ~PendingException() noexcept(false)
    {
        if (!holds_lock()) return;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value_);
#else
        PyErr_Restore(type_, value_, traceback_);
#endif
    }
    PendingException(const PendingException&) = delete;
    PendingException& operator=(const PendingException&) = delete;

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* value_ = nullptr;
};

}  // namespace common::compat
