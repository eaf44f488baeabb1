// The simulated CUDA device as device code sees it: execution-space qualifiers, the
// built-in index variables, barriers, atomics, the device heap and kernel launches.
//
// How a launch runs here: the blocks of the grid are spread over the OpenMP team; the
// threads of one block run on one host thread as fibers. A thread runs until it returns
// or reaches __syncthreads(); the next thread then starts on a fresh fiber, and once every
// thread has either returned or arrived, the waiting ones resume. A kernel without
// barriers therefore runs its threads one after another on a single fiber, as a loop.
#ifndef VEXO_SIM_CUDA_RUNTIME_H
#define VEXO_SIM_CUDA_RUNTIME_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cuda_runtime_api.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __constant__
#define __launch_bounds__(...)
// Blocks of one launch never share a host thread at the same time, and every thread of a
// block runs on the same host thread: per-host-thread storage is per-block storage.
#define __shared__ static thread_local

// Written by the block scheduler; read by kernel code.
extern __thread uint3 threadIdx VEXO_SIM_API;
extern __thread uint3 blockIdx VEXO_SIM_API;
extern __thread uint3 blockDim VEXO_SIM_API;
extern __thread uint3 gridDim VEXO_SIM_API;

namespace vexo_sim {
namespace detail {

struct LaunchConfig {
    dim3 grid;
    dim3 block;
    size_t sharedBytes;
    cudaStream_t stream;
};

using ThreadBody = void (*)(const void* closure);

// Validates the configuration (a rejected launch leaves its error for cudaGetLastError),
// then runs body(closure) once for every thread of the grid.
VEXO_SIM_API void RunKernel(const LaunchConfig& config, ThreadBody body, const void* closure);
VEXO_SIM_API void SyncThreads();
VEXO_SIM_API void* DynamicShared();
VEXO_SIM_API void* DeviceHeapMalloc(size_t bytes);
VEXO_SIM_API void DeviceHeapFree(void* p);

}  // namespace detail

// kernel<<<grid, block, shared, stream>>>(args...): the arguments are converted to the
// kernel's parameter types once, as the launch does, and every thread gets its own copy.
template <typename... P, typename... A>
void Launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, A&&... args)
{
    static_assert(sizeof...(P) == sizeof...(A), "kernel launched with the wrong number of arguments");
    struct Closure {
        void (*kernel)(P...);
        std::tuple<std::decay_t<P>...> args;
    };
    const Closure closure{kernel, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)};
    detail::RunKernel({grid, block, sharedBytes, stream},
        [](const void* p) {
            const Closure& c = *static_cast<const Closure*>(p);
            std::apply(c.kernel, c.args);
        },
        &closure);
}

// The dynamic shared memory of the running block, typed.
template <typename T>
struct DynamicSharedArray {
    operator T*() const { return static_cast<T*>(detail::DynamicShared()); }
    T& operator[](std::ptrdiff_t i) const { return static_cast<T*>(detail::DynamicShared())[i]; }
};

}  // namespace vexo_sim

// The integer and floating-point min and max that device code calls unqualified.
#define VEXO_SIM_MIN_MAX(T)                                     \
    inline T min(T a, T b) { return b < a ? b : a; }            \
    inline T max(T a, T b) { return a < b ? b : a; }
VEXO_SIM_MIN_MAX(int)
VEXO_SIM_MIN_MAX(unsigned int)
VEXO_SIM_MIN_MAX(long long)
VEXO_SIM_MIN_MAX(unsigned long long)
#undef VEXO_SIM_MIN_MAX
inline float min(float a, float b) { return __builtin_fminf(a, b); }
inline float max(float a, float b) { return __builtin_fmaxf(a, b); }
inline double min(double a, double b) { return __builtin_fmin(a, b); }
inline double max(double a, double b) { return __builtin_fmax(a, b); }
// Mixed signedness compares as unsigned, as the device's overloads do.
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }

inline void __syncthreads() { ::vexo_sim::detail::SyncThreads(); }
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Device heap (malloc and free in device code), bounded by cudaLimitMallocHeapSize.
inline void* vexo_sim_device_malloc(size_t bytes) { return ::vexo_sim::detail::DeviceHeapMalloc(bytes); }
inline void vexo_sim_device_free(void* p) { ::vexo_sim::detail::DeviceHeapFree(p); }

// Atomics on device memory. Blocks run on several host threads at once, so these are
// real atomic read-modify-writes; like the device's, they order nothing else.
namespace vexo_sim {
namespace detail {

template <typename T, typename F>
inline T AtomicUpdate(T* address, F update)
{
    T old;
    __atomic_load(address, &old, __ATOMIC_RELAXED);
    T desired = update(old);
    while (!__atomic_compare_exchange(address, &old, &desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        desired = update(old);
    }
    return old;
}

}  // namespace detail
}  // namespace vexo_sim

inline int atomicAdd(int* a, int v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v)
{
    return __atomic_fetch_add(a, v, __ATOMIC_RELAXED);
}
inline float atomicAdd(float* a, float v)
{
    return ::vexo_sim::detail::AtomicUpdate(a, [v](float old) { return old + v; });
}
inline double atomicAdd(double* a, double v)
{
    return ::vexo_sim::detail::AtomicUpdate(a, [v](double old) { return old + v; });
}
inline int atomicSub(int* a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }
inline unsigned int atomicSub(unsigned int* a, unsigned int v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }
inline int atomicExch(int* a, int v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }
inline unsigned int atomicExch(unsigned int* a, unsigned int v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }
inline float atomicExch(float* a, float v)
{
    return ::vexo_sim::detail::AtomicUpdate(a, [v](float) { return v; });
}
inline int atomicMin(int* a, int v)
{
    return ::vexo_sim::detail::AtomicUpdate(a, [v](int old) { return v < old ? v : old; });
}
inline unsigned int atomicMin(unsigned int* a, unsigned int v)
{
    return ::vexo_sim::detail::AtomicUpdate(a, [v](unsigned int old) { return v < old ? v : old; });
}
inline int atomicMax(int* a, int v)
{
    return ::vexo_sim::detail::AtomicUpdate(a, [v](int old) { return v > old ? v : old; });
}
inline unsigned int atomicMax(unsigned int* a, unsigned int v)
{
    return ::vexo_sim::detail::AtomicUpdate(a, [v](unsigned int old) { return v > old ? v : old; });
}
template <typename T>
inline T vexo_sim_atomic_cas(T* a, T compare, T value)
{
    __atomic_compare_exchange_n(a, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;
}
inline int atomicCAS(int* a, int compare, int value) { return vexo_sim_atomic_cas(a, compare, value); }
inline unsigned int atomicCAS(unsigned int* a, unsigned int compare, unsigned int value)
{
    return vexo_sim_atomic_cas(a, compare, value);
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long compare, unsigned long long value)
{
    return vexo_sim_atomic_cas(a, compare, value);
}

#endif  // VEXO_SIM_CUDA_RUNTIME_H
