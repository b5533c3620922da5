// Marking an accumulator busy for the duration of a call that computes from
// its state and writes it at the end (feed), so that a second call on
// another thread, while the first lets the interpreter lock go, is refused.
#pragma once

#include "module.hpp"

namespace welch {

class Busy {
public:
    Busy(bool& flag, const char* refusal) : flag_(flag)
    {
        if (flag) refuse(PyExc_RuntimeError, "%s", refusal);
        flag = true;
    }
    ~Busy() { flag_ = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    bool& flag_;
};

}  // namespace welch
