// The module's one owner of an array of numbers in memory of its own.
//
// The module's wheels must load with the C++ runtime of old systems, so its
// own code takes no allocating container from the C++ library: their
// template code calls runtime functions that are newer than that (the
// length checks of std::vector and of new[]).  (The transform library's
// plan holds std::vector of its own; tests/test_symbol_versions.py checks
// that every runtime function the module needs is old enough.)  A
// Buffer<T> holds `size` numbers (T trivially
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
//    slot turns into MemoryError (common/error.hpp: guarded, and
//    set_library_error at the engine's boundary).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
    Buffer(Buffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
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
        prefer_huge_pages(b.data_, n * sizeof(T));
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
    // Large work memory is first touched by many threads at once, each page
    // a fault that takes the kernel's page lists' locks: where the system
    // lets a program ask, the whole 2 MiB pages inside it are asked to come
    // as huge pages (as NumPy asks for its large arrays), which the
    // benchmark's many-channel rows show (benchmarks/bench_welch.py).
    // Below 4 MiB nothing is asked.
    static void prefer_huge_pages(void* p, size_t bytes) noexcept
    {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr std::uintptr_t huge = std::uintptr_t(1) << 21;
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1), end = (start + bytes) & ~(huge - 1);
        if (bytes >= 2 * huge && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
        (void)p;
        (void)bytes;
#endif
    }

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
