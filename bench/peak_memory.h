// Peak heap use of a benchmark program: the global allocation functions are replaced so
// that every allocation, the libraries' included, is counted. Include from exactly one
// source per program.
#ifndef VEXO_BENCH_PEAK_MEMORY_H
#define VEXO_BENCH_PEAK_MEMORY_H

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace peak_memory {

inline std::atomic<long long> g_live{0};
inline std::atomic<long long> g_peak{0};

inline void* Count(void* p)
{
    if (p != nullptr) {
        const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
            static_cast<long long>(malloc_usable_size(p));
        long long peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

inline void Uncount(void* p)
{
    if (p != nullptr) {
        g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    }
}

// Starts a measurement: the peak restarts from what is live now.
inline long long Mark()
{
    const long long live = g_live.load();
    g_peak.store(live);
    return live;
}

// Bytes above the mark at the highest point since it.
inline long long ExtraSince(long long mark)
{
    return g_peak.load() - mark;
}

}  // namespace peak_memory

void* operator new(std::size_t n)
{
    void* p = peak_memory::Count(std::malloc(n == 0 ? 1 : n));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return peak_memory::Count(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return peak_memory::Count(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a)
{
    const std::size_t al = static_cast<std::size_t>(a);
    void* p = peak_memory::Count(std::aligned_alloc(al, (n + al - 1) / al * al));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Kept out of line: inlined into a caller, the free() of a block from operator new would
// look mismatched to the compiler.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    peak_memory::Uncount(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

#endif  // VEXO_BENCH_PEAK_MEMORY_H
