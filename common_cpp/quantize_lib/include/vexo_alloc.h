// Host scratch that reports a failed allocation instead of throwing, for the algorithms
// whose interfaces hand std::vector around: std::bad_alloc must never cross a C function,
// the caller gets NO_DATA_OR_ALLOC_FAILED instead.
#ifndef VEXO_ALLOC_H
#define VEXO_ALLOC_H

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace util {

// v = n copies of value; false (v unchanged) when the memory is not there.
template <typename T>
bool TryFill(std::vector<T>& v, std::size_t n, const T& value)
{
    try {
        v.assign(n, value);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// v = [first, last); false (v unchanged) when the memory is not there.
template <typename T, typename It>
bool TryCopy(std::vector<T>& v, It first, It last)
{
    try {
        v.assign(first, last);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// v resized to n, new elements initialised as v's allocator does; false (v unchanged) when
// the memory is not there.
template <typename T, typename A>
bool TryResize(std::vector<T, A>& v, std::size_t n)
{
    try {
        v.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// Leaves elements without a constructor of their own unwritten when a vector grows, so
// that a team's first writes place the pages of large scratch instead of one thread's
// zeroing.
template <typename T>
struct Unwritten : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Unwritten<U>;
    };
    Unwritten() = default;
    template <typename U>
    Unwritten(const Unwritten<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using Scratch = std::vector<T, Unwritten<T>>;

}  // namespace util

#endif  // VEXO_ALLOC_H
