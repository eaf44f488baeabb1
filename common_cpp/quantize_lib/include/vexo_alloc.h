// Host scratch that reports a failed allocation instead of throwing, for the algorithms
// whose interfaces hand std::vector around: std::bad_alloc must never cross a C function,
// the caller gets NO_DATA_OR_ALLOC_FAILED instead. Not installed.
#ifndef VEXO_ALLOC_H
#define VEXO_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
//
// Large scratch is mapped on its own, on whole huge pages where the system offers them
// for the asking: the algorithms that use it read it out of order, and 4 KiB pages then
// cost a TLB miss per access and a fault per page. Sanitized builds keep the heap, whose
// bounds they check.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXO_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VEXO_SANITIZED_HEAP 1
#endif
#endif
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(VEXO_SANITIZED_HEAP)
#define VEXO_HUGE_SCRATCH 1
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kHugeScratchMin = std::size_t(4) << 20;

inline std::size_t HugeLength(std::size_t bytes)
{
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

inline void* MapHuge(std::size_t bytes)
{
    const std::size_t length = HugeLength(bytes);
    void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > base) {
        munmap(raw, aligned - base);
    }
    munmap(reinterpret_cast<void*>(aligned + length), base + kHugePage - aligned);  // never empty
    void* p = reinterpret_cast<void*>(aligned);
    (void)madvise(p, length, MADV_HUGEPAGE);  // a hint: without it the pages are small
    return p;
}
#endif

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
#ifdef VEXO_HUGE_SCRATCH
    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) {
            throw std::bad_alloc();
        }
        if (n * sizeof(T) < kHugeScratchMin) {
            return std::allocator<T>::allocate(n);
        }
        return static_cast<T*>(MapHuge(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n * sizeof(T) < kHugeScratchMin) {
            std::allocator<T>::deallocate(p, n);
        } else {
            munmap(p, HugeLength(n * sizeof(T)));
        }
    }
#endif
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
