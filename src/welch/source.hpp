// A signal as the feed engine reads it: the input's own memory, in its own
// element type and byte order, exported for the whole run.
//
// Ownership: a Samples is filled in place (never moved or copied); it holds
// the array it reads (the input itself where it is an array of a type the
// engine reads, else a float64 conversion of it) and that array's export,
// and releases both when it goes out of scope.
//
// A held export does not keep an array's memory where it is: NumPy's
// ndarray.resize(refcheck=False) frees it whatever exports are held.  So no
// Python code may run from a call's first export to the engine's last read
// of it.  A call therefore takes its inputs in two steps: convert() every
// input (Python code runs there: __array__, conversions, lookups), then
// expose() every one, which only exports arrays that NumPy made and runs no
// Python code; the engine runs none either while its threads read
// (engine/engine.hpp: signals).
#pragma once

#include "welch/engine/buffer.hpp"
#include "welch/engine/engine.hpp"
#include "common/typed_view.hpp"
#include "module.hpp"

namespace welch {

class Samples {
public:
    Samples() noexcept = default;
    Samples(const Samples&) = delete;
    Samples& operator=(const Samples&) = delete;

    // Takes `obj` as a one-dimensional real signal; `name` says whose it is
    // in the messages.  Arrays of bool, integers and floats of either byte
    // order and any stride are read where they lie; anything else goes
    // through numpy.asarray(obj, float64) with the checks of real_vector
    // (arrays.hpp).  Throws Failure.
    void convert(const ModuleState& st, PyObject* obj, const char* name);
    // Exports what convert() kept, without running Python code; throws
    // Failure where the array is no longer one that the engine reads (Python
    // code that converting another input ran changed it).
    void expose(const char* name);

    Py_ssize_t length() const noexcept { return view_.buffer().shape[0]; }
    const Source& source() const noexcept { return source_; }

private:
    bool read_in_place();
    Ref array_;
    common::TypedView view_;  // array_'s export, released before array_
    Source source_;
};

// The rows of a (channels, n) recording as the engine reads them, each row a
// Source, with the same ownership and the same two steps as Samples.
class Rows {
public:
    Rows() noexcept = default;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // Takes `obj` as `channels` real signals along its last axis: ValueError
    // unless numpy.asarray makes it two-dimensional with `channels` rows,
    // TypeError unless it holds real numbers; read in place as Samples are.
    void convert(const ModuleState& st, PyObject* obj, Py_ssize_t channels, const char* name);
    void expose(Py_ssize_t channels, const char* name);

    Py_ssize_t length() const noexcept { return view_.buffer().shape[1]; }
    const Source* sources() const noexcept { return sources_.data(); }

private:
    bool read_in_place(Py_ssize_t channels);
    Ref array_;
    common::TypedView view_;  // array_'s export, released before array_
    Buffer<Source> sources_;
};

// The most signals (channels) a WelchChannels takes.
constexpr Py_ssize_t kMostSignals = Py_ssize_t(1) << 20;

// The channels of several arrays as the engine reads them, with the same
// ownership and the same two steps as Samples: each array of shape
// (..., n) gives the signals along its last axis, its leading dimensions
// flattened in C order, and the arrays' signals one after the other make
// the channels.  A complex array's signal is two Sources over its elements,
// the real parts at offset 0 and the imaginary parts at itemsize / 2, with
// the array's stride; a real array's signal in a complex stream has a
// Source of zeros (stride 0) for its imaginary part.
class Arrays {
public:
    Arrays() noexcept = default;
    Arrays(const Arrays&) = delete;
    Arrays& operator=(const Arrays&) = delete;
    ~Arrays();

    // Takes the `count` objects at `objs`: arrays of bool, integers, floats
    // (and, where `complex`, complex floats) of either byte order and any
    // strides are read where they lie; anything else goes through
    // numpy.asarray (to float64, or complex128 where `complex`).  TypeError
    // for complex data where not `complex`, and for data that is not
    // numbers.
    void convert(const ModuleState& st, PyObject* const* objs, Py_ssize_t count, bool complex);
    // Exports what convert() kept, without running Python code, and checks
    // the shapes: ValueError unless each has a dimension at least, all the
    // same length along the last and `channels` signals in all.
    void expose(Py_ssize_t channels, bool complex);

    Py_ssize_t length() const noexcept { return length_; }
    // The dimensions of array i, once exposed.
    int ndim(Py_ssize_t i) const noexcept;
    // The engine's channels: `channels` (or 2 * channels, real and
    // imaginary part of each signal where complex).
    const Source* sources() const noexcept { return sources_.data(); }

private:
    struct One;
    One* ones_ = nullptr;
    Py_ssize_t count_ = 0;
    Py_ssize_t length_ = 0;
    Buffer<Source> sources_;
};

}  // namespace welch
