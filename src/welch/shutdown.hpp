// The module's calls while the interpreter exits.
//
// Once the interpreter has begun to finalize, a thread other than the one
// finalizing that takes the lock back is ended on the spot (pthread_exit),
// and a thread ending so that unwinds through a C++ frame marked noexcept
// (every slot of the module) stops the whole process.  The calls that let
// the lock go or run the transforms (feed, accumulate) therefore run as a
// Passage.  A hook that the interpreter runs
// at exit, before it begins to finalize, closes the passages and waits,
// letting the lock go meanwhile, until every running one has ended; a call
// that starts later on another thread lets the lock go and waits for the
// process to end, as the interpreter would have that thread do.
#pragma once

#include "module.hpp"

namespace welch {

// Made with the lock held, at the start of a call; lives until its end.
// A passage begun on a thread that is already inside one (a call made from
// within the transform) is always let through.
class Passage {
public:
    Passage() noexcept;
    ~Passage();
    Passage(const Passage&) = delete;
    Passage& operator=(const Passage&) = delete;
};

// Registers the closing hook with atexit (in the main interpreter only:
// a subinterpreter's exit does not end the process); throws Failure.
void register_exit_hook();

}  // namespace welch
