// The gate that the engine's calls into BLAS pass (exit_gate.cpp).
//
// When the process exits, exit() runs the destructors of its shared
// libraries once Py_Finalize has returned (or wherever exit() is called),
// and the threads that the interpreter does not stop go on meanwhile: the
// pool's, and daemon threads inside a feed with the interpreter lock
// released.  OpenBLAS's destructor empties its table of kernels and frees
// its buffers, so a product that runs or starts then reads through a null
// pointer.  A handler that exit() runs before any library's destructor
// (it is registered with atexit, and the dynamic linker registered the
// libraries' destructors before anything else) closes the gate and waits
// for the calls inside it, each a few products, to return; a thread that
// comes to the gate once it is closed stays there until the process is
// gone, as the interpreter itself keeps a daemon thread from 3.14 on.
#pragma once

namespace welch {

// Held around a call into a library that the process tears down at exit.
class LibraryCall {
public:
    LibraryCall() noexcept;
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};

}  // namespace welch
