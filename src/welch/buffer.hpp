// The module's one owner of an array of numbers in memory of its own.
//
// The module's wheels must load with the C++ runtime of old systems, so it
// takes no allocating container from the C++ library: their template code
// calls runtime functions that are newer than that (the length checks of
// std::vector and of new[]).  A Buffer<T> holds `size` numbers (T trivially
// copyable: double, std::complex<double>) in memory from PyMem_RawMalloc,
// freed with PyMem_RawFree (safe without the interpreter lock, seen by
// tracemalloc and by the allocation-failure hooks):
//  - made with its final size, its elements value-initialised (0) or copies
//    of one value, or left as they are (Buffer::unset, for work memory that
//    is written before it is read: nothing touches its pages before its
//    user does); it never grows;
//  - copying copies the elements, moving takes the memory over and leaves
//    an empty buffer;
//  - a size whose bytes cannot be allocated throws std::bad_alloc, which a
//    slot turns into MemoryError (refuse.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace welch {

template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable<T>::value, "a Buffer holds numbers");

public:
    Buffer() noexcept = default;
    explicit Buffer(size_t n) : Buffer(n, T()) {}
    Buffer(size_t n, const T& value) : data_(allocate(n)), size_(n)
    {
        for (size_t i = 0; i < n; ++i) data_[i] = value;
    }
    Buffer(const Buffer& other) : data_(allocate(other.size_)), size_(other.size_)
    {
        for (size_t i = 0; i < size_; ++i) data_[i] = other.data_[i];
    }
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
    {
    }
    Buffer& operator=(const Buffer& other)
    {
        if (this != &other) *this = Buffer(other);
        return *this;
    }
    Buffer& operator=(Buffer&& other) noexcept
    {
        PyMem_RawFree(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~Buffer() { PyMem_RawFree(data_); }

    static Buffer unset(size_t n)
    {
        Buffer b;
        b.data_ = allocate(n);
        b.size_ = n;
        return b;
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    // Equal sizes and equal elements.
    friend bool operator==(const Buffer& a, const Buffer& b) noexcept
    {
        if (a.size_ != b.size_) return false;
        for (size_t i = 0; i < a.size_; ++i)
            if (!(a.data_[i] == b.data_[i])) return false;
        return true;
    }

private:
    static T* allocate(size_t n)
    {
        if (n == 0) return nullptr;
        if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
        T* p = static_cast<T*>(PyMem_RawMalloc(n * sizeof(T)));
        if (!p) throw std::bad_alloc();
        return p;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace welch
