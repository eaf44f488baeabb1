// The one include of device code (.cu files). Under nvcc it brings the CUDA runtime; in
// every other build the simulated device, on which the same source runs on the host.
//
// Writing a kernel so that it builds both ways:
//   - Qualify with __global__, __device__, __host__ and __forceinline__ as usual (or
//     VEXO_HD_INLINE for arithmetic shared with host code); index with threadIdx,
//     blockIdx, blockDim and gridDim.
//   - Launch only through VEXO_LAUNCH(kernel, grid, block, sharedBytes, args...), which
//     is kernel<<<grid, block, sharedBytes>>>(args...) under nvcc. A template kernel with
//     more than one template argument needs parentheses-free naming, e.g. an alias.
//   - A launch whose status is checked goes through VEXO_LAUNCH_CHECKED (same arguments),
//     which yields the cudaError_t of that launch alone; see util::CheckedLaunch.
//   - Static shared memory: `__shared__ T name[N];` inside the kernel. Dynamic shared
//     memory: VEXO_DYNAMIC_SHARED(T, name); at namespace or block scope.
//   - Barriers with VEXO_SYNC_THREADS() (__syncthreads()); every thread that has not
//     returned must reach the same barrier. A returned thread counts as arrived. The tsan
//     preset reports threads of a block that share memory with no barrier between them.
//   - Atomics through util::AtomicAdd and friends; device-side heap with
//     VEXO_DEVICE_MALLOC / VEXO_DEVICE_FREE (bounded by cudaLimitMallocHeapSize).
//   - Float-to-int conversions through util::SaturateToInt (quant_math.h): it saturates
//     and turns NaN into 0 as the device does; a plain cast is undefined on the host.
//   - Thrust algorithms take the thrust::device policy; in the simulation they run on
//     Thrust's OpenMP backend and device vectors take their memory from cudaMalloc.
//   - Host code must not read device memory directly: the simulation would allow it, a
//     GPU would not. Copies go through cudaMemcpy.
#ifndef VEXO_CUDA_H
#define VEXO_CUDA_H

#include <cuda_runtime.h>

#include "quant_math.h"
#include "vexo_defs.h"
#include "vexo_grid.h"

#if defined(__CUDACC__)
#define VEXO_LAUNCH(kernel, grid, block, sharedBytes, ...) \
    kernel<<<(grid), (block), (sharedBytes)>>>(__VA_ARGS__)
#define VEXO_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#define VEXO_DEVICE_MALLOC(bytes) malloc(bytes)
#define VEXO_DEVICE_FREE(p) free(p)
#else
#define VEXO_LAUNCH(kernel, grid, block, sharedBytes, ...) \
    ::vexo_sim::Launch(kernel, (grid), (block), (sharedBytes), nullptr, ##__VA_ARGS__)
#define VEXO_DYNAMIC_SHARED(T, name) const ::vexo_sim::DynamicSharedArray<T> name{}
#define VEXO_DEVICE_MALLOC(bytes) vexo_sim_device_malloc(bytes)
#define VEXO_DEVICE_FREE(p) vexo_sim_device_free(p)
#endif

#define VEXO_SYNC_THREADS() __syncthreads()
#define VEXO_DEVICE_INLINE __device__ __forceinline__

namespace util {

// Device atomics on global or shared memory; they return the old value and order nothing.
template <typename T>
VEXO_DEVICE_INLINE T AtomicAdd(T* address, T value)
{
    return atomicAdd(address, value);
}
template <typename T>
VEXO_DEVICE_INLINE T AtomicMax(T* address, T value)
{
    return atomicMax(address, value);
}
template <typename T>
VEXO_DEVICE_INLINE T AtomicMin(T* address, T value)
{
    return atomicMin(address, value);
}
template <typename T>
VEXO_DEVICE_INLINE T AtomicExch(T* address, T value)
{
    return atomicExch(address, value);
}
template <typename T>
VEXO_DEVICE_INLINE T AtomicCas(T* address, T compare, T value)
{
    return atomicCAS(address, compare, value);
}

// Grid-stride walks index in 64 bits: with a count near INT_MAX, i + stride would overflow
// an int. for (long long i = GridStrideStart(); i < count; i += GridStrideStep())
VEXO_DEVICE_INLINE long long GridStrideStart()
{
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

VEXO_DEVICE_INLINE long long GridStrideStep()
{
    return static_cast<long long>(gridDim.x) * blockDim.x;
}

// Runs one kernel launch and returns the error it left, and only that. The thread's last
// error is cleared first: otherwise a failure that an earlier caller already handled (a
// refused cudaMalloc, say) would be read back as this launch failing. A sticky error
// cannot be cleared and is reported, as it must be. A grid without blocks is not launched
// at all: CUDA refuses it and leaves an error behind for a later, unrelated check.
template <typename LaunchFn>
inline cudaError_t CheckedLaunch(dim3 grid, LaunchFn&& launch)
{
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) {
        return cudaSuccess;
    }
    (void)cudaGetLastError();
    launch(grid);
    return cudaGetLastError();
}

}  // namespace util

#define VEXO_LAUNCH_CHECKED(kernel, grid, block, sharedBytes, ...)                 \
    ::util::CheckedLaunch(dim3(grid), [&](dim3 vexoGrid_) {                          \
        VEXO_LAUNCH(kernel, vexoGrid_, block, sharedBytes, ##__VA_ARGS__);          \
    })

#endif  // VEXO_CUDA_H
