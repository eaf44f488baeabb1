#include "vexo_cuda.h"

#include <limits>

#include "cuda_check.h"
#include "quant_math.h"
#include "reduce_sum_cuda.h"
#include "ulq_checks.h"
#include "ulq_cuda.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

// The grid of a clip range, as every thread of the three kernels derives it.
template <typename T>
struct ClipGrid {
    T s;
    T lower;
    T upper;
};

// Float data: the range is a float difference, its quotient by L is taken in double and
// rounded to float; min / s is a float quotient, rounded in float. Double data: all in
// double. twoN is 2^numBits, worked out once on the host.
template <typename T>
VEXO_HD_INLINE ClipGrid<T> MakeClipGrid(T max, T min, double twoN)
{
    const T s = static_cast<T>(static_cast<double>(max - min) / (twoN - 1.0));
    const T o = util::RoundHalfAwayInT(min / s);
    const T lower = s * o;
    const T upper = static_cast<T>(static_cast<double>(s) * (twoN + static_cast<double>(o) - 1.0));
    return {s, lower, upper};
}

// The rounding error of v on the grid of L levels over range, (round(u) - u) / L with
// u = L * v / range; the division by L is a product with its rounded reciprocal.
template <typename T>
VEXO_HD_INLINE T LevelError(T v, T levels, T range)
{
    const T u = levels * v / range;
    return (util::RoundHalfAwayInT(u) - u) * (static_cast<T>(1) / levels);
}

// What both gradient kernels derive from the clip range: its grid, L, the range and the
// rounding error E of the lower clip value.
template <typename T>
struct GradientGrid {
    ClipGrid<T> grid;
    T levels;
    T range;
    T edge;
};

template <typename T>
VEXO_HD_INLINE GradientGrid<T> MakeGradientGrid(T max, T min, double twoN)
{
    const T levels = static_cast<T>(twoN - 1.0);
    return {MakeClipGrid(max, min, twoN), levels, max - min, LevelError(min, levels, max - min)};
}

}  // namespace

namespace VexoCommon {

template <typename T>
__global__ void QuantForward(int n, const T* in, T* out, T* clipMax, T* clipMin, bool flag, double twoN)
{
    (void)flag;
    const ClipGrid<T> g = MakeClipGrid(*clipMax, *clipMin, twoN);
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        out[i] = g.s * util::RoundHalfAwayInT(util::ClampKeepNanLowWins(in[i], g.lower, g.upper) / g.s);
    }
}

template <typename T>
__global__ void QuantBackwardMax(int n, const T* x, const T* grad, T* out, const T* clipMax, const T* clipMin,
    double twoN)
{
    const GradientGrid<T> g = MakeGradientGrid(*clipMax, *clipMin, twoN);
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        T factor;
        if (x[i] > g.grid.upper) {
            factor = static_cast<T>(1) + g.edge;
        } else if (x[i] < g.grid.lower) {
            factor = g.edge;
        } else {
            factor = LevelError(x[i], g.levels, g.range);
        }
        out[i] = factor * grad[i];
    }
}

template <typename T>
__global__ void QuantBackwardMin(int n, const T* x, const T* grad, T* out, const T* clipMax, const T* clipMin,
    double twoN)
{
    const GradientGrid<T> g = MakeGradientGrid(*clipMax, *clipMin, twoN);
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        if (x[i] > g.grid.upper) {
            out[i] = -(g.edge * grad[i]);
        } else if (x[i] < g.grid.lower) {
            out[i] = (static_cast<T>(1) - g.edge) * grad[i];
        } else {
            out[i] = -(grad[i] * LevelError(x[i], g.levels, g.range));
        }
    }
}

template <typename T>
T MultiSum(int n, T* buf)
{
    if (n <= 0) {
        return static_cast<T>(0);
    }
    T total = static_cast<T>(0);
    if (CudaFailed(MultiPassSum(n, buf, &total), __LINE__)) {
        // The result type has no room for a status: a sum that is plainly not one.
        return std::numeric_limits<T>::quiet_NaN();
    }
    return total;
}

template <typename T>
int ActQuantForwardGpuInternel(int n, const T* in, T* out, T* clipMax, T* clipMin, bool flag, int numBits)
{
    if (n <= 0) {
        return util::SUCCESS;
    }
    const int checked = CheckForwardBits(numBits, __func__);
    if (checked != util::SUCCESS) {
        return checked;
    }
    if (CudaFailed(VEXO_LAUNCH_CHECKED(QuantForward<T>, util::VEXO_GET_BLOCKS(n), util::VEXO_CUDA_NUM_THREADS, 0, n,
                       in, out, clipMax, clipMin, flag, util::GridLevels(numBits)),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int UlqDiffGpuInternel(int n, const T* x, T* buf, const T* grad, const T* clipMax, const T* clipMin, T& gradMax,
    T& gradMin, int numBits)
{
    if (n <= 0) {
        gradMax = static_cast<T>(0);
        gradMin = static_cast<T>(0);
        return util::SUCCESS;
    }
    // Both sums are made before either gradient is written, so a failure leaves both as
    // they were.
    const int blocks = util::VEXO_GET_BLOCKS(n);
    // The width is taken as signed here: no range is checked, and a negative one must give
    // the grid the device always gave it.
    const double twoN = util::GridLevels(numBits);
    T sumMax = static_cast<T>(0);
    T sumMin = static_cast<T>(0);
    if (CudaFailed(VEXO_LAUNCH_CHECKED(QuantBackwardMax<T>, blocks, util::VEXO_CUDA_NUM_THREADS, 0, n, x, grad, buf,
                       clipMax, clipMin, twoN),
            __LINE__) ||
        CudaFailed(MultiPassSum(n, buf, &sumMax), __LINE__) ||
        CudaFailed(VEXO_LAUNCH_CHECKED(QuantBackwardMin<T>, blocks, util::VEXO_CUDA_NUM_THREADS, 0, n, x, grad, buf,
                       clipMax, clipMin, twoN),
            __LINE__) ||
        CudaFailed(MultiPassSum(n, buf, &sumMin), __LINE__)) {
        return util::CUDA_FAILED;
    }
    gradMax = sumMax;
    gradMin = sumMin;
    return util::SUCCESS;
}

int ActQuantForwardGpu(int n, const float* in, float* out, float* clipMax, float* clipMin, bool flag, int numBits)
{
    return ActQuantForwardGpuInternel(n, in, out, clipMax, clipMin, flag, numBits);
}

int ActQuantForwardGpu(int n, const double* in, double* out, double* clipMax, double* clipMin, bool flag,
    int numBits)
{
    return ActQuantForwardGpuInternel(n, in, out, clipMax, clipMin, flag, numBits);
}

int UlqDiffGpu(int n, const float* x, float* buf, const float* grad, const float* clipMax, const float* clipMin,
    float& gradMax, float& gradMin, int numBits)
{
    return UlqDiffGpuInternel(n, x, buf, grad, clipMax, clipMin, gradMax, gradMin, numBits);
}

int UlqDiffGpu(int n, const double* x, double* buf, const double* grad, const double* clipMax,
    const double* clipMin, double& gradMax, double& gradMin, int numBits)
{
    return UlqDiffGpuInternel(n, x, buf, grad, clipMax, clipMin, gradMax, gradMin, numBits);
}

#define VEXO_INSTANTIATE_ULQ_GPU(T)                                                                       \
    template T MultiSum<T>(int, T*);                                                                      \
    template int ActQuantForwardGpuInternel<T>(int, const T*, T*, T*, T*, bool, int);                     \
    template int UlqDiffGpuInternel<T>(int, const T*, T*, const T*, const T*, const T*, T&, T&, int);

VEXO_INSTANTIATE_ULQ_GPU(float)
VEXO_INSTANTIATE_ULQ_GPU(double)

}  // namespace VexoCommon
