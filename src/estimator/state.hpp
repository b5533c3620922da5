// Every piece of process-wide mutable state of a module, in one list.  Each
// shared library holds its own copy, so the two modules never share any of
// it.  All of it is written only during import (the caches also by the
// calls, under the interpreter lock: they exist only up to 3.11, see
// caches.hpp) and kept until the process ends; nothing else in the modules
// is static and mutable.  So the calls only read it, and threads that run
// without the interpreter lock (free-threaded builds) share it as it is;
// imports are serialised by the import system's lock of the module.
// (tarvex_welch has none of it: it keeps its state in its module state,
// src/welch/module.hpp.)
//
//   record      the module object, the interpreter it was created in, and
//               the introspection data of the method objects (module.cpp)
//   globals     the module namespace and the builtins the methods read
//               their globals from (globals.cpp)
//   K           the prepared constants (constants.cpp)
//   numpy_global, signal_global, numpy_zeros, ...
//               the lookup caches (caches.cpp)
//   unpickler   the function that unpickles view objects
//   traceback_file, trace_names
//               the file and function names of the modules' traceback
//               entries (traceback.cpp, module.cpp)
// and, defined in the file of their concern rather than here:
//   FunctionType
//               the method objects' type, readied at import (function.cpp)
//   ViewType and its name buffer ("tarvex.MemoryView")
//               the view objects' type, readied at import (view_object.cpp)
//   definition  the module definition, whose name is filled in on first use
//               and whose header the interpreter writes (module.cpp)
//   cross_spec  the `cross` method's description, whose body is chosen for
//               the module on first use (module.cpp)
// The method, attribute and slot tables beside the types are written by no
// one.
#pragma once

#include "caches.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "kit.hpp"

#include <cstdint>

namespace estimator {

struct ModuleRecord {
    Kept module;                    // the one module object, once executing
    std::int64_t interpreter = -1;  // the interpreter that first created it
    bool entered_in_sys_modules = false;
    Kept name;  // the fixed module name, interned
    Kept init_qualname, cross_qualname;
    Kept init_code, cross_code;  // introspection data of the methods
};

extern ModuleRecord record;
extern GlobalScope globals;
extern Constants K;

// The lookup caches: the module globals the methods read, and the
// attributes they fetch from them.
extern Global numpy_global;
extern Global signal_global;
extern ModuleAttribute numpy_zeros;
extern ModuleAttribute numpy_float64;
extern ModuleAttribute numpy_complex128;
extern ModuleAttribute numpy_mean;
extern ModuleAttribute numpy_fft;
extern ModuleAttribute fft_rfftfreq;
extern ModuleAttribute signal_get_window;

extern Kept unpickler;

// The names of the traceback entries, set once by the module definition:
// "<tarvex>/" or "<morvane>/" as their file, and "init tarvex",
// "tarvex.Tarvex.__init__", "tarvex.Tarvex.cross" (or morvane's).
extern char traceback_file[16];
struct TraceNames {
    char init[32];
    char init_method[32];
    char cross_method[32];
};
extern TraceNames trace_names;

}  // namespace estimator
