// The process-wide state listed in state.hpp.
#include "state.hpp"

namespace estimator {

ModuleRecord record;
GlobalScope globals;
Constants K;

// These stay below K because objects in one file are constructed in order of definition and their
// initialisers use its members.
Global numpy_global{K.numpy};
Global signal_global{K.signal};
ModuleAttribute numpy_zeros{K.zeros};
ModuleAttribute numpy_float64{K.float64};
ModuleAttribute numpy_complex128{K.complex128};
ModuleAttribute numpy_mean{K.mean};
ModuleAttribute numpy_fft{K.fft};
ModuleAttribute fft_rfftfreq{K.rfftfreq};
ModuleAttribute signal_get_window{K.get_window};

Kept unpickler;

// Holds a module name of up to 12 characters; snprintf cuts a longer one, losing the trailing
// separator.
char traceback_file[16] = "<estimator>/";
TraceNames trace_names;

}  // namespace estimator
