// The module's one owner of an array in memory of its own.
//
// The module's wheels must load with the C++ runtime of old systems, so it
// takes no allocating container from the C++ library: their template code
// calls runtime functions that are newer than that (the length checks of
// std::vector and of new[]).  A Buffer<T> holds `size` elements in memory
// from std::malloc, freed with std::free:
//  - made with its final size, its elements value-initialised (0 for
//    numbers) or copies of one value; it never grows;
//  - copying copies the elements, moving takes the memory over and leaves
//    an empty buffer;
//  - a size whose bytes cannot be allocated throws std::bad_alloc, which a
//    slot turns into MemoryError (refuse.hpp), with the lock or without.
// Its elements' constructors must not throw (numbers, or types whose
// constructors are noexcept), so that a half-made buffer never needs undoing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace welch {

template <class T>
class Buffer {
public:
    Buffer() noexcept = default;
    explicit Buffer(size_t n) : Buffer(n, Allocate{})
    {
        static_assert(kPlain || std::is_nothrow_default_constructible<T>::value, "making an element cannot fail");
        for (size_t i = 0; i < n; ++i) new (data_ + i) T();
    }
    Buffer(size_t n, const T& value) : Buffer(n, Allocate{})
    {
        static_assert(kPlain || std::is_nothrow_copy_constructible<T>::value, "copying an element cannot fail");
        for (size_t i = 0; i < n; ++i) new (data_ + i) T(value);
    }
    Buffer(const Buffer& other) : Buffer(other.size_, Allocate{})
    {
        static_assert(kPlain || std::is_nothrow_copy_constructible<T>::value, "copying an element cannot fail");
        for (size_t i = 0; i < size_; ++i) new (data_ + i) T(other.data_[i]);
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
        Buffer gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~Buffer()
    {
        for (size_t i = size_; i > 0; --i) data_[i - 1].~T();
        std::free(data_);
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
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
    // Numbers, std::complex among them, whose constructors do not say noexcept.
    static constexpr bool kPlain = std::is_trivially_copyable<T>::value;
    struct Allocate {};
    // Room for n elements, which the constructor that delegates here makes.
    Buffer(size_t n, Allocate)
    {
        if (n == 0) return;
        if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
        data_ = static_cast<T*>(std::malloc(n * sizeof(T)));
        if (!data_) throw std::bad_alloc();
        size_ = n;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace welch
