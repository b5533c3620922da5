// Traceback entries added by the modules' own code, made from public calls:
// an empty code object named for the function and starting at the line, a
// frame running it, and the frame added to the traceback of the exception.
#include "traceback.hpp"

#include "kit.hpp"
#include "state.hpp"

#include <cstdio>

namespace estimator {

void set_traceback_file(const char* module_name)
{
    std::snprintf(traceback_file, sizeof traceback_file, "<%s>/", module_name);
}

void add_traceback(const char* function, int line)
{
    Ref frame;
    {
        // Making the frame may run Python code (the file-system codec), which
        // must not run with an exception set.  If it fails, the entry is
        // left out and the pending exception stays what it was.
        compat::PendingException pending;
        // The frame's globals name the builtins, or a frame made up to 3.10
        // would make its own builtins dictionary, and lose it when filling
        // that fails.
        Ref globals_dict = Ref::steal(PyDict_New());
        if (globals_dict && PyDict_SetItemString(globals_dict.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
            globals_dict.reset();
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(traceback_file, function, line)));
        if (globals_dict && code)
            frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(),
                                                                       reinterpret_cast<PyCodeObject*>(code.get()),
                                                                       globals_dict.get(), nullptr)));
        if (frame)
            compat::set_frame_line(reinterpret_cast<PyFrameObject*>(frame.get()), line);
        else
            PyErr_Clear();
    }
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace estimator
