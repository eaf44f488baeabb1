// The block tree sum shared by the device reductions (ULQ gradients, NUQ cluster sums), and
// the multi-pass driver that turns many values into one total. Include from .cu files only.
//
// Tree: 512 threads; thread t puts its value into shared element t; then for h = 256, 128,
// ..., 1 the threads below h set s[t] = s[t + h] + s[t], with a barrier after every step.
// The total therefore has the bits of that tree, not of a sequential sum; tests compare
// against a host model of the same tree.
//
// Passes: a pass over n values runs VEXO_GET_BLOCKS(n) blocks, block b summing the window
// of values 512 b .. 512 b + 511 (zeros past n). Block b stores its sum over the first value
// of its own window, which no other block reads, so the blocks of one pass may run in any
// order and no second buffer is needed. The sums of a pass therefore stand 512 positions
// apart, and the next pass reads them with that stride.
//
// Usage:
//   T total;
//   cudaError_t err = VexoCommon::MultiPassSum(n, deviceValues, &total);   // values are scratch
// or, when the first pass is the caller's own kernel (a masked sum, say) that left count
// partial sums at data[0], data[stride], ...:
//   err = VexoCommon::ReduceSumPasses(count, data, stride);   // total at data[0]
// Every launch is checked; the first failing launch or copy is returned as it is and the
// host total is left untouched.
#ifndef VEXO_REDUCE_SUM_CUDA_H
#define VEXO_REDUCE_SUM_CUDA_H

#include "vexo_cuda.h"

namespace VexoCommon {

constexpr int kReduceSumThreads = util::VEXO_CUDA_NUM_THREADS;

// The dynamic shared memory of the reduction kernels: 512 elements of T per block.
VEXO_DYNAMIC_SHARED(float, s_float);
VEXO_DYNAMIC_SHARED(double, s_double);

VEXO_DEVICE_INLINE float* ReduceSumShared(float*)
{
    return s_float;
}
VEXO_DEVICE_INLINE double* ReduceSumShared(double*)
{
    return s_double;
}

// Every thread of a 512-thread block calls this with its value; thread 0 gets the block's
// tree sum (the others get a partial value). Needs 512 * sizeof(T) bytes of dynamic shared memory.
template <typename T>
VEXO_DEVICE_INLINE T BlockTreeSum(T v)
{
    T* s = ReduceSumShared(static_cast<T*>(nullptr));
    s[threadIdx.x] = v;
    VEXO_SYNC_THREADS();
    for (unsigned h = blockDim.x / 2; h > 0; h >>= 1) {
        if (threadIdx.x < h) {
            s[threadIdx.x] = s[threadIdx.x + h] + s[threadIdx.x];
        }
        VEXO_SYNC_THREADS();
    }
    return s[0];
}

// One pass over the n values data[0], data[stride], ..., data[(n - 1) stride]. Block b's sum
// replaces data[512 b stride], the first value of its own window.
template <typename T>
VEXO_DEVICE_INLINE void ReduceSumWindow(int n, T* data, long long stride)
{
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const T v = i < n ? data[i * stride] : T(0);
    const T sum = BlockTreeSum(v);
    if (threadIdx.x == 0) {
        data[static_cast<long long>(blockIdx.x) * blockDim.x * stride] = sum;
    }
}

// A pass over n contiguous values: with one block, the total lands in data[0]; with several,
// block b's sum lands in data[512 b].
template <typename T>
__global__ void ReduceSum(int n, T* data)
{
    ReduceSumWindow(n, data, 1);
}

// The same pass over values standing stride positions apart.
template <typename T>
__global__ void ReduceSumStrided(int n, T* data, long long stride)
{
    ReduceSumWindow(n, data, stride);
}

// Reduces count partial sums at data[0], data[stride], ... to their tree total at data[0]:
// passes of several blocks while more than 512 sums remain, then one single-block pass (also
// over a single sum, so that the bits are those of the full tree). count <= 0 launches nothing.
template <typename T>
cudaError_t ReduceSumPasses(int count, T* data, long long stride)
{
    const size_t shared = kReduceSumThreads * sizeof(T);
    while (count > 0) {
        const int blocks = util::VEXO_GET_BLOCKS(count);
        const cudaError_t err =
            VEXO_LAUNCH_CHECKED(ReduceSumStrided<T>, blocks, kReduceSumThreads, shared, count, data, stride);
        if (err != cudaSuccess) {
            return err;
        }
        if (blocks == 1) {
            break;
        }
        count = blocks;
        stride *= kReduceSumThreads;
    }
    return cudaSuccess;
}

// Tree total of the n values at data (device), copied to *total (host) once every pass has
// succeeded. The values are used as scratch. n <= 0 gives 0 without touching the device.
template <typename T>
cudaError_t MultiPassSum(int n, T* data, T* total)
{
    if (n <= 0) {
        *total = T(0);
        return cudaSuccess;
    }
    const int blocks = util::VEXO_GET_BLOCKS(n);
    cudaError_t err =
        VEXO_LAUNCH_CHECKED(ReduceSum<T>, blocks, kReduceSumThreads, kReduceSumThreads * sizeof(T), n, data);
    if (err != cudaSuccess) {
        return err;
    }
    err = ReduceSumPasses(blocks, data, kReduceSumThreads);
    if (err != cudaSuccess) {
        return err;
    }
    T result = T(0);
    err = cudaMemcpy(&result, data, sizeof(T), cudaMemcpyDeviceToHost);
    if (err != cudaSuccess) {
        return err;
    }
    *total = result;
    return cudaSuccess;
}

}  // namespace VexoCommon

#endif  // VEXO_REDUCE_SUM_CUDA_H
