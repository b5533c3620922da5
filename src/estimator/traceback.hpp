// Traceback entries added by the modules' own code.
//
// Each entry names a function ("tarvex.Tarvex.__init__", "init morvane") and
// a line.  The file they name is "<tarvex>/" or "<morvane>/": the trailing
// separator makes it a name that no open() can read as a file, wherever the
// traceback printers look for it (the name itself, or its last component on
// sys.path), so no line of an unrelated file is ever shown beside an entry.
#pragma once

#include <Python.h>

namespace estimator {

// Adds an entry for `function` at `line` to the exception that is set.
// Under memory exhaustion the entry may be missing; the exception stays.
void add_traceback(const char* function, int line);

// The file name of the entries; set once by the module definition.
void set_traceback_file(const char* module_name);

}  // namespace estimator
