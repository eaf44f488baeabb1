#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/extrema.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "cuda_check.h"
#include "hfmg_cuda.h"
#include "quant_math.h"
#include "vexo_status.h"

namespace {

constexpr int kThreads = util::VEXO_CUDA_NUM_THREADS;

VEXO_HD_INLINE float FloorT(float x) { return ::floorf(x); }
VEXO_HD_INLINE double FloorT(double x) { return ::floor(x); }
VEXO_HD_INLINE float FmaT(float a, float b, float c) { return ::fmaf(a, b, c); }
VEXO_HD_INLINE double FmaT(double a, double b, double c) { return ::fma(a, b, c); }

// A floored bin position as a bin index, as the CPU counts it: negative and NaN positions
// go to the first bin, positions past the end to the last.
template <typename T>
VEXO_HD_INLINE unsigned int BinIndex(T position, unsigned int nbins)
{
    if (!(position >= 0)) {
        return 0;
    }
    if (position >= static_cast<T>(nbins)) {
        return nbins - 1;
    }
    return static_cast<unsigned int>(position);
}

// density * (b^3 - a^3) / 3, the cube difference in double; the float instance rounds the
// norm to float before scaling it, as the CPU does.
VEXO_HD_INLINE float NormTerm(float a, float b, float density)
{
    const double cubes = ::pow(static_cast<double>(b), 3.0) - ::pow(static_cast<double>(a), 3.0);
    return static_cast<float>(cubes / 3.0) * density;
}

VEXO_HD_INLINE double NormTerm(double a, double b, double density)
{
    return ((::pow(b, 3.0) - ::pow(a, 3.0)) / 3.0) * density;
}

// Quantization level of a position inside the candidate range, within [0, numLevels - 1].
template <typename T>
VEXO_HD_INLINE int LevelOf(T position, T delta, int numLevels)
{
    int d = util::SaturateToInt(FloorT(position / delta));
    d = d < 0 ? 0 : d;
    return d > numLevels - 1 ? numLevels - 1 : d;
}

}  // namespace

template <typename T>
__global__ void DistributeDataKernel(T start, T width, unsigned int nbins, const T* data, int n, int* counts)
{
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
        const unsigned int j = BinIndex(FloorT((data[i] - start) / width), nbins);
        util::AtomicAdd(counts + j, 1);
    }
}

// Loss of bin i when the range [startBin, endBin] is quantized onto numLevels levels of
// width delta. The terms are added in T, in the CPU's order; only the level centres use a
// fused multiply-add, so the last bits may differ from the CPU.
template <typename T>
__global__ void CalculateL2LossKernel(float* losses, int* counts, int nbins, int numLevels, T binWidth, T delta,
    unsigned int startBin, unsigned int endBin)
{
    (void)endBin;
    const T half = static_cast<T>(0.5) * delta;
    const int stride = static_cast<int>(gridDim.x * blockDim.x);
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < nbins; i += stride) {
        const T srcBegin = static_cast<T>(static_cast<long long>(i) - static_cast<long long>(startBin)) * binWidth;
        const T srcEnd = srcBegin + binWidth;
        const int dstBegin = LevelOf(srcBegin, delta, numLevels);
        const int dstEnd = LevelOf(srcEnd, delta, numLevels);
        const T density = static_cast<T>(static_cast<unsigned int>(counts[i])) / binWidth;
        const T centerBegin = FmaT(static_cast<T>(dstBegin), delta, half);
        // The double instance rounds the bin's loss to float once, not each piece.
        T loss;
        if (dstBegin == dstEnd) {
            loss = NormTerm(srcBegin - centerBegin, srcEnd - centerBegin, density);
        } else {
            const T centerEnd = FmaT(static_cast<T>(dstEnd), delta, half);
            loss = NormTerm(srcBegin - centerBegin, half, density);
            loss += static_cast<T>(dstEnd - dstBegin - 1) * NormTerm(-half, half, density);
            loss += NormTerm(-half, srcEnd - centerEnd, density);
        }
        losses[i] = static_cast<float>(loss);
    }
}

namespace {

template <typename T>
bool ReserveBins(std::vector<VexoCommon::DataBin<T>>& bins, size_t more)
{
    try {
        bins.reserve(bins.size() + more);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Minimum and maximum of a device batch, read back to the host. 0 or 1.
template <typename T>
int DeviceRange(const VexoCommon::InputData<T>& batch, T& min, T& max)
{
    const thrust::device_ptr<const T> first = thrust::device_pointer_cast(static_cast<const T*>(batch.data));
    const auto extremes = thrust::minmax_element(thrust::device, first, first + batch.length);
    if (CudaFailed(cudaMemcpy(&min, extremes.first.get(), sizeof(T), cudaMemcpyDeviceToHost), __LINE__) ||
        CudaFailed(cudaMemcpy(&max, extremes.second.get(), sizeof(T), cudaMemcpyDeviceToHost), __LINE__)) {
        return util::COPY_FAILED;
    }
    return util::SUCCESS;
}

// The checks every merge shares with the CPU twin, plus the device's int index range.
template <typename T>
int CheckBatch(int nbins, const VexoCommon::InputData<T>& batch)
{
    if (batch.data == nullptr || batch.length == 0) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    if (nbins < 1) {
        return util::ZERO_DIVISOR;
    }
    if (batch.length > static_cast<unsigned int>(INT_MAX)) {
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Counts a non-degenerate batch into the nbins bins starting at bins[base].
template <typename T>
int CountOnDevice(int nbins, T start, T width, VexoCommon::DataBin<T>* bins, const VexoCommon::InputData<T>& batch,
    int* counts)
{
    const size_t bytes = static_cast<size_t>(nbins) * sizeof(int);
    if (CudaFailed(cudaMemset(counts, 0, bytes), __LINE__)) {
        return util::COPY_FAILED;
    }
    const int n = static_cast<int>(batch.length);
    if (CudaFailed(VEXO_LAUNCH_CHECKED(DistributeDataKernel<T>, util::VEXO_GET_BLOCKS(n), kThreads, 0, start,
                       width, static_cast<unsigned int>(nbins), static_cast<const T*>(batch.data), n, counts),
            __LINE__)) {
        return util::CUDA_FAILED;
    }
    std::unique_ptr<int[]> host(new (std::nothrow) int[nbins]);
    if (!host) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    if (CudaFailed(cudaMemcpy(host.get(), counts, bytes, cudaMemcpyDeviceToHost), __LINE__)) {
        return util::COPY_FAILED;
    }
    // The bins are fresh: setting a count equals adding it.
    for (int j = 0; j < nbins; ++j) {
        bins[j].count = static_cast<unsigned int>(host[j]);
    }
    return util::SUCCESS;
}

}  // namespace

namespace VexoCommon {

template <typename T>
int HfmgDistributeInterCuda(int nbins, T start, T width, std::vector<DataBin<T>>& bins, InputData<T>& batch,
    int* counts)
{
    if (nbins < 1) {
        return util::ZERO_DIVISOR;
    }
    if (!ReserveBins(bins, static_cast<size_t>(nbins))) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const size_t base = bins.size();
    for (int j = 0; j < nbins; ++j) {
        bins.emplace_back(0u, static_cast<T>(j) * width + start, static_cast<T>(j + 1) * width + start);
    }
    if (batch.data == nullptr || batch.length == 0) {
        return util::SUCCESS;
    }
    // Also for double data: a width this narrow holds the whole batch in the middle bin.
    if (width < static_cast<T>(FLT_EPSILON)) {
        bins[base + static_cast<size_t>(nbins / 2)].count += batch.length;
        return util::SUCCESS;
    }
    const int ret = CountOnDevice(nbins, start, width, bins.data() + base, batch, counts);
    if (ret != util::SUCCESS) {
        // A batch that was not counted must not look like one that was.
        bins.resize(base, DataBin<T>(0u, 0, 0));
    }
    return ret;
}

template <typename T>
int HfmgDistributeCuda(int* counts, int nbins, std::vector<DataBin<T>>& bins, InputData<T>& batch)
{
    int ret = CheckBatch(nbins, batch);
    if (ret != util::SUCCESS) {
        return ret;
    }
    T min;
    T max;
    ret = DeviceRange(batch, min, max);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const std::vector<DataBin<T>> none;
    T start;
    T width;
    bool sameRange;
    ret = HfmgMergeRange(nbins, none, min, max, start, width, sameRange);
    if (ret != util::SUCCESS) {
        return ret;
    }
    return HfmgDistributeInterCuda(nbins, start, width, bins, batch, counts);
}

template <typename T>
int HfmgMergeCuda(int* counts, int nbins, std::vector<DataBin<T>>& bins, InputData<T>& batch)
{
    int ret = CheckBatch(nbins, batch);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (bins.empty()) {
        return HfmgDistributeCuda(counts, nbins, bins, batch);
    }
    T newMin;
    T newMax;
    ret = DeviceRange(batch, newMin, newMax);
    if (ret != util::SUCCESS) {
        return ret;
    }
    T start;
    T width;
    bool sameRange;
    ret = HfmgMergeRange(nbins, bins, newMin, newMax, start, width, sameRange);
    if (ret != util::SUCCESS) {
        return ret;
    }
    std::vector<DataBin<T>> merged;
    ret = HfmgDistributeInterCuda(nbins, start, width, merged, batch, counts);
    if (ret != util::SUCCESS) {
        return ret;
    }
    HfmgMergeInter(bins, merged, sameRange, start, width);
    bins.swap(merged);
    return util::SUCCESS;
}

template <typename T>
int HfmgComputeCuda(util::IntData counts, util::FloatData losses, std::vector<DataBin<T>>& bins, float& scale,
    int& offset, HfmgAlgoParam& param)
{
    if (bins.empty()) {
        return util::EMPTY_CONTAINER;
    }
    // The device arrays are read and summed over exactly one entry per bin.
    if (counts.data == nullptr || losses.data == nullptr || counts.length != bins.size() ||
        losses.length != counts.length || counts.length > static_cast<unsigned int>(INT_MAX)) {
        return util::BAD_PARAMETERS;
    }
    const int nbins = static_cast<int>(counts.length);
    std::vector<std::pair<unsigned int, unsigned int>> ranges;
    std::vector<float> rangeLoss;
    try {
        HfmgGetSearchRange(bins, ranges);
        rangeLoss.assign(ranges.size(), 0.0f);
    } catch (const std::exception&) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const int numLevels = util::SaturateToInt(std::pow(2.0, static_cast<double>(param.numBits)));
    const T binStart = bins.front().lower;
    const T binWidth = (bins.back().upper - binStart) / static_cast<T>(nbins);
    {
        std::unique_ptr<int[]> host(new (std::nothrow) int[nbins]);
        if (!host) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        for (int j = 0; j < nbins; ++j) {
            host[j] = static_cast<int>(bins[j].count);
        }
        if (CudaFailed(cudaMemcpy(counts.data, host.get(), static_cast<size_t>(nbins) * sizeof(int),
                           cudaMemcpyHostToDevice),
                __LINE__)) {
            return util::COPY_FAILED;
        }
    }
    const thrust::device_ptr<float> first = thrust::device_pointer_cast(losses.data);
    for (size_t k = 0; k < ranges.size(); ++k) {
        const unsigned int start = ranges[k].first;
        const unsigned int end = ranges[k].second;
        const T delta = static_cast<T>(static_cast<float>(end - start + 1)) * binWidth / static_cast<T>(numLevels);
        if (delta < static_cast<T>(FLT_EPSILON)) {
            continue;  // a range this narrow loses nothing
        }
        // A kernel that did not run would leave the previous range's losses to be summed.
        if (CudaFailed(VEXO_LAUNCH_CHECKED(CalculateL2LossKernel<T>, util::VEXO_GET_BLOCKS(nbins), kThreads, 0,
                           losses.data, counts.data, nbins, numLevels, binWidth, delta, start, end),
                __LINE__)) {
            return util::CUDA_FAILED;
        }
        rangeLoss[k] = thrust::reduce(thrust::device, first, first + losses.length, 0.0f, thrust::plus<float>());
    }
    const size_t best = static_cast<size_t>(std::min_element(rangeLoss.begin(), rangeLoss.end()) - rangeLoss.begin());
    return HfmgRangeFactors(ranges[best].first, ranges[best].second, binWidth, binStart, scale, offset, param);
}

#define VEXO_INSTANTIATE_HFMG_GPU(T)                                                                          \
    template int HfmgMergeCuda<T>(int*, int, std::vector<DataBin<T>>&, InputData<T>&);                        \
    template int HfmgDistributeCuda<T>(int*, int, std::vector<DataBin<T>>&, InputData<T>&);                   \
    template int HfmgDistributeInterCuda<T>(int, T, T, std::vector<DataBin<T>>&, InputData<T>&, int*);        \
    template int HfmgComputeCuda<T>(util::IntData, util::FloatData, std::vector<DataBin<T>>&, float&, int&, \
        HfmgAlgoParam&);

VEXO_INSTANTIATE_HFMG_GPU(float)
VEXO_INSTANTIATE_HFMG_GPU(double)

}  // namespace VexoCommon
