// The owner of one PyObject reference.
//
// Rules of use:
//  1. A Ref owns exactly one reference or nothing; its destructor releases it.
//  2. Ref::steal(p) takes over a new reference (the result of a C-API call
//     that returns one); Ref::borrow(p) adds a reference to a borrowed one.
//  3. Refs move; they never copy.  Ref::copy() is the explicit way to take a
//     second reference.
//  4. release() hands the reference back to the caller, who then owns it.
//  5. A Ref must not outlive the interpreter: process-wide state and module
//     states use Kept.
//  6. A Ref releases nothing on a thread that does not hold the interpreter
//     lock: only a thread that the interpreter ends during finalisation
//     (a forced unwind, error.hpp) destroys one so, and there the
//     reference is left to leak.
#pragma once

#include "compat.hpp"

#include <utility>

namespace common {

class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // Releasing the old reference can run Python code (a finaliser).
    Ref& operator=(Ref&& other)
    {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // noexcept(false): releasing can run Python code, where a forced unwind
    // may start.
    ~Ref() noexcept(false)
    {
        if (p_ && compat::holds_lock()) Py_DECREF(p_);
    }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept
    {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref copy() const noexcept { return borrow(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() { Py_CLEAR(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A reference held in process-wide state or in a module state.  It is set
// during import and kept until the process ends (or the module state is
// cleared); no destructor touches it, because static destructors run after
// the interpreter is gone.  clear() drops it explicitly where a failed import
// or the module state's clear must give it up.
class Kept {
public:
    constexpr Kept() noexcept = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void set(Ref&& r)
    {
        PyObject* old = p_;
        p_ = r.release();
        Py_XDECREF(old);
    }
    void clear() { Py_CLEAR(p_); }

    // Fills the slot with what `make()` returns (a Ref) unless it is
    // already full; `make` runs only for an empty slot, so a repeated
    // import after a failed one makes nothing twice.  False with the
    // exception of the failed `make()` set.
    template <typename Make>
    bool fill(Make make)
    {
        if (p_) return true;
        Ref made = make();
        if (!made) return false;
        p_ = made.release();
        return true;
    }

private:
    PyObject* p_ = nullptr;
};

}  // namespace common
