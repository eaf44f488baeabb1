// NUQ on the GPU: grid initialisation, mapping, element weights and refits around the
// device k-means, the host-array driver and the front-end C functions.
//
// Deliberate differences from the CPU calibration: the initial grid comes from the channel's
// own range ([0, 255] with an offset, no widening to include 0, 1e-6 added to every scale),
// and the offset refit divides by the bare scale.
#include "vexo_cuda.h"

#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/extrema.h>
#include <thrust/pair.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "cuda_check.h"
#include "device_array.h"
#include "nuq_checks.h"
#include "nuq_cuda.h"
#include "nuq_cuda_check.h"
#include "nuq_kmeans_cuda.h"
#include "quant_math.h"
#include "scale_offset.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoCommon {
namespace {

constexpr int kThreads = util::VEXO_CUDA_NUM_THREADS;
constexpr double kEps = 1.0e-6;
// The initial grid is 8 bits wide whatever the cluster count.
constexpr unsigned int kInitBits = 8;

VEXO_HD_INLINE float RoundT(float x)
{
    return util::RoundHalfAwayF(x);
}
VEXO_HD_INLINE double RoundT(double x)
{
    return util::RoundHalfAway(x);
}

using util::DeviceArray;

int CheckNuqQuantParams(const double* data, unsigned int length, unsigned int scaleLength, unsigned int offsetLength)
{
    return nuq_detail::CheckNuqQuantParams(data, length, scaleLength, offsetLength);
}

}  // namespace

template <typename T>
__global__ void ClipAndQuantCuda(T* data, bool withOffset, int count, float scale, int offset, unsigned int start,
    int qmin, int qmax)
{
    (void)withOffset;
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < count) {
        const size_t at = static_cast<size_t>(start) + static_cast<size_t>(i);
        // Not rounded: the k-means sees the exact position on the grid.
        T v = static_cast<T>(offset) + data[at] / static_cast<T>(scale);
        if (v < static_cast<T>(qmin)) {
            v = static_cast<T>(qmin);
        }
        if (v > static_cast<T>(qmax)) {
            v = static_cast<T>(qmax);
        }
        data[at] = v;
    }
}

template <typename T>
__global__ void WeightCuda(T* channelWeights, T* out, unsigned int n, unsigned int chunk)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        out[i] = channelWeights[i / chunk];
    }
}

__global__ void FakeQuantCuda(double* data, int count, float scale, int offset, unsigned int start)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < count) {
        const size_t at = static_cast<size_t>(start) + static_cast<size_t>(i);
        data[at] = static_cast<double>(scale) * (data[at] - static_cast<double>(offset));
    }
}

template <typename T>
int NuqInitG(T* data, thrust::device_ptr<T> working, bool withOffset, float* scale, int* offset, int channels,
    unsigned int chunk)
{
    (void)data;
    for (int c = 0; c < channels; ++c) {
        const thrust::device_ptr<T> first = working + static_cast<size_t>(c) * chunk;
        const auto extremes = thrust::minmax_element(thrust::device, first, first + chunk);
        T min = static_cast<T>(0);
        T max = static_cast<T>(0);
        int err = NUQ_CHECK(cudaMemcpy(&min, thrust::raw_pointer_cast(extremes.first), sizeof(T),
            cudaMemcpyDeviceToHost));
        if (err == 0) {
            err = NUQ_CHECK(cudaMemcpy(&max, thrust::raw_pointer_cast(extremes.second), sizeof(T),
                cudaMemcpyDeviceToHost));
        }
        if (err != 0) {
            return err;
        }
        if (withOffset) {
            // Grid [0, 2^8 - 1] over [min, max] itself: min maps to about code 0, so there is
            // no half to subtract from the offset.
            const T range = max - min;
            scale[c] = util::PaddedScale(static_cast<double>(range), util::LevelsWithOffset(kInitBits), kEps);
            offset[c] = util::SubtractIn<T>::Of(min / static_cast<T>(scale[c]), 0.0);
        } else {
            // The symmetric grid's sides, 2^7 - 1 levels for max and 2^7 for min; equal
            // magnitudes take max here (the activation calibrations take min).
            const double half = util::GridHalfRange(kInitBits);
            scale[c] = std::fabs(min) <= std::fabs(max)
                ? util::PaddedScale(static_cast<double>(std::fabs(max)), half - 1.0, kEps)
                : util::PaddedScale(static_cast<double>(std::fabs(min)), half, kEps);
            offset[c] = 0;
        }
    }
    return 0;
}

template <typename T>
int ClipAndQuantG(thrust::device_ptr<T> working, bool withOffset, float* scale, int* offset, int channels,
    unsigned int chunk)
{
    const int qmin = withOffset ? 0 : -128;
    const int qmax = withOffset ? 255 : 127;
    T* raw = thrust::raw_pointer_cast(working);
    const int count = static_cast<int>(chunk);
    for (int c = 0; c < channels; ++c) {
        const int err = NUQ_LAUNCH_SYNCED(ClipAndQuantCuda<T>, util::VEXO_GET_BLOCKS(count), kThreads, 0, raw,
            withOffset, count, scale[c], offset[c], static_cast<unsigned int>(c) * chunk, qmin, qmax);
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

template <typename T>
int WeightG(unsigned int n, float* scale, T* weights, int channels, unsigned int chunk)
{
    if (channels < 1 || chunk == 0) {
        return 0;
    }
    float smallest = scale[0];
    for (int c = 1; c < channels; ++c) {
        if (scale[c] < smallest) {
            smallest = scale[c];
        }
    }
    // Worked out on the host in T and sent in one copy: the same bits as value-by-value
    // round trips through the device.
    std::vector<T> w(static_cast<size_t>(channels));
    T total = static_cast<T>(0);
    for (int c = 0; c < channels; ++c) {
        const T ratio = static_cast<T>(scale[c]) / static_cast<T>(smallest);
        w[c] = static_cast<T>(std::pow(static_cast<double>(ratio), 2.0));
        total += w[c];
    }
    for (T& x : w) {
        x = x / total;
    }
    DeviceArray<T> channelWeights;
    int err = NUQ_CHECK(channelWeights.Allocate(w.size()));
    if (err == 0) {
        err = NUQ_CHECK(cudaMemcpy(channelWeights.p, w.data(), w.size() * sizeof(T), cudaMemcpyHostToDevice));
    }
    if (err == 0) {
        err = NUQ_LAUNCH_SYNCED(WeightCuda<T>, util::VEXO_GET_BLOCKS(static_cast<int>(n)), kThreads, 0,
            channelWeights.p, weights, n, chunk);
    }
    return err;
}

template <typename T>
void CalScaleOffset(NuqAlgoParam& param, int chunk, T& num, T& den, float* scale, int* offset, unsigned int& start,
    std::vector<T>& input, std::vector<T>& clustered)
{
    for (unsigned int c = 0; c < param.channels; ++c) {
        start = c * static_cast<unsigned int>(chunk);
        const T o = static_cast<T>(offset[c]);
        num = static_cast<T>(0);
        den = static_cast<T>(0);
        for (int j = 0; j < chunk; ++j) {
            const T centred = clustered[start + j] - o;
            num += centred * input[start + j];
            // Squared and added in double, then stored: not the CPU's float addition.
            den = static_cast<T>(static_cast<double>(den) + std::pow(static_cast<double>(centred), 2.0));
        }
        float s = static_cast<float>(num / den);
        // A zero fit is as undefined as 0 / 0: it would divide the offset refit and the
        // element weights by zero.
        util::OneForNanOrZero::Apply(s);
        scale[c] = s;
        if (param.withOffset) {
            T sum = static_cast<T>(0);
            for (int j = 0; j < chunk; ++j) {
                sum += input[start + j] / static_cast<T>(scale[c]) - clustered[start + j];
            }
            offset[c] = util::SaturateToInt(-RoundT(sum / static_cast<T>(chunk)));
        }
    }
}

namespace {

// Everything the calibration relies on, checked before anything is written.
template <typename T>
int CheckCalibration(const T* data, int length, const NuqAlgoParam& param, const float* scale, const int* offset,
    const ThrustParam<T>& record, const std::vector<T>& clusters)
{
    static const char* const kName = "NuqCalibrationCudaKernel";
    const int ret = nuq_detail::CheckNuqSteps(param.numSteps);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (data == nullptr || scale == nullptr || offset == nullptr) {
        VEXO_ERROR_AS(kName, "Empty data, scale or offset pointer!");
        return util::BAD_PARAMETERS;
    }
    if (length < 1 || param.channels < 1 || static_cast<unsigned int>(length) % param.channels != 0) {
        VEXO_ERROR_AS(kName, "length = %d and channels = %u: need a positive length that the channels divide!",
            length, param.channels);
        return util::BAD_PARAMETERS;
    }
    if (record.length != length || record.numSteps != static_cast<int>(param.numSteps) || record.numCandidates < 1) {
        VEXO_ERROR_AS(kName, "The record is for %d values, %d steps and %d candidates, not %d values and %u steps!",
            record.length, record.numSteps, record.numCandidates, length, param.numSteps);
        return util::BAD_PARAMETERS;
    }
    if (record.data == nullptr || record.weights == nullptr || record.labels == nullptr ||
        record.weightedData == nullptr || record.partialSums == nullptr || record.distances == nullptr ||
        record.candidateDistances == nullptr || record.cumulativeDistances == nullptr || record.marks == nullptr) {
        VEXO_ERROR_AS(kName, "The record lacks a buffer!");
        return util::BAD_PARAMETERS;
    }
    if (record.data == data) {
        VEXO_ERROR_AS(kName, "The record's working buffer must not be the input!");
        return util::BAD_PARAMETERS;
    }
    if (clusters.size() < param.numSteps) {
        VEXO_ERROR_AS(kName, "%zu clusters cannot hold %u centres!", clusters.size(), param.numSteps);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// One clustering of the working copy: mapping, element weights, k-means; clustered
// receives the clustered grid values.
template <typename T>
int Cluster(ThrustParam<T>& record, NuqAlgoParam& param, float* scale, int* offset, unsigned int chunk,
    std::vector<T>& codes, std::vector<T>& clustered, std::vector<T>& clusters)
{
    const int channels = static_cast<int>(param.channels);
    const size_t bytes = static_cast<size_t>(record.length) * sizeof(T);
    int err = ClipAndQuantG(thrust::device_pointer_cast(record.data), param.withOffset, scale, offset, channels, chunk);
    if (err == 0) {
        err = WeightG(static_cast<unsigned int>(record.length), scale, record.weights, channels, chunk);
    }
    if (err == 0) {
        err = NUQ_CHECK(cudaMemcpy(codes.data(), record.data, bytes, cudaMemcpyDeviceToHost));
    }
    if (err == 0) {
        err = KmeansG(codes, record, record.data, static_cast<int>(param.numSteps), clusters);
    }
    if (err == 0) {
        err = NUQ_CHECK(cudaMemcpy(clustered.data(), record.data, bytes, cudaMemcpyDeviceToHost));
    }
    return err;
}

template <typename T>
int Calibrate(T* data, int length, NuqAlgoParam& param, float* scale, int* offset, ThrustParam<T>& record,
    std::vector<T>& clusters)
{
    static const char* const kName = "NuqCalibrationCudaKernel";
    int err = CheckCalibration(data, length, param, scale, offset, record, clusters);
    if (err != 0) {
        return err;
    }
    const size_t n = static_cast<size_t>(length);
    const unsigned int chunk = static_cast<unsigned int>(length) / param.channels;
    std::vector<T> input(n);
    err = NUQ_CHECK(cudaMemcpy(input.data(), data, n * sizeof(T), cudaMemcpyDeviceToHost));
    if (err != 0) {
        return err;
    }
    if (!std::all_of(input.begin(), input.end(), [](T x) { return std::isfinite(x); })) {
        VEXO_ERROR_AS(kName, "The data contains invalid values!");
        return util::BAD_PARAMETERS;
    }
    // Factors and centres are worked out here and reach the caller only at the end.
    std::vector<float> s(param.channels);
    std::vector<int> o(param.channels);
    std::vector<T> centres(param.numSteps, static_cast<T>(0));
    std::vector<T> codes(n);
    std::vector<T> clustered(n);
    err = NUQ_CHECK(cudaMemcpy(record.data, data, n * sizeof(T), cudaMemcpyDeviceToDevice));
    if (err == 0) {
        err = NuqInitG(data, thrust::device_pointer_cast(record.data), param.withOffset, s.data(), o.data(),
            static_cast<int>(param.channels), chunk);
    }
    if (err == 0) {
        err = Cluster(record, param, s.data(), o.data(), chunk, codes, clustered, centres);
    }
    T num = static_cast<T>(0);
    T den = static_cast<T>(0);
    unsigned int start = 0;
    for (unsigned int r = 0; r < param.numIteration && err == 0; ++r) {
        CalScaleOffset(param, static_cast<int>(chunk), num, den, s.data(), o.data(), start, input, clustered);
        // The last refit keeps the clustering it was fitted to.
        if (r + 1 == param.numIteration) {
            break;
        }
        err = NUQ_CHECK(cudaMemcpy(record.data, data, n * sizeof(T), cudaMemcpyDeviceToDevice));
        if (err == 0) {
            err = Cluster(record, param, s.data(), o.data(), chunk, codes, clustered, centres);
        }
    }
    if (err == 0) {
        err = NUQ_CHECK(cudaDeviceSynchronize());
    }
    if (err != 0) {
        return err;
    }
    std::copy(s.begin(), s.end(), scale);
    std::copy(o.begin(), o.end(), offset);
    std::copy(centres.begin(), centres.end(), clusters.begin());
    for (unsigned int c = 0; c < param.channels; ++c) {
        const int ret = util::ProcessScale(scale[c]);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS(kName, "NuqCalibrationCudaKernel scale is illegal.");
            return ret;
        }
    }
    return 0;
}

}  // namespace

template <typename T>
int NuqCalibrationCudaKernel(T* data, int length, NuqAlgoParam& param, float* scale, int* offset,
    ThrustParam<T>& record, std::vector<T>& clusters)
{
    return CatchDeviceFailure("NuqCalibrationCudaKernel",
        [&] { return Calibrate(data, length, param, scale, offset, record, clusters); });
}

namespace {

// The record's buffers for n doubles and k centres, freed on every way out.
struct NuqDeviceBuffers {
    DeviceArray<double> input;
    DeviceArray<double> data;
    DeviceArray<double> weights;
    DeviceArray<unsigned int> labels;
    DeviceArray<double> clusterSums;
    DeviceArray<double> clusterWeights;
    DeviceArray<double> weightedData;
    DeviceArray<double> partialSums;
    DeviceArray<double> distances;
    DeviceArray<double> candidateDistances;
    DeviceArray<double> cumulativeDistances;
    DeviceArray<int> marks;

    int Allocate(size_t n, size_t k)
    {
        const size_t blocks = static_cast<size_t>(util::VEXO_GET_BLOCKS(static_cast<int>(n)));
        cudaError_t err = input.Allocate(n);
        for (DeviceArray<double>* a : {&data, &weights, &weightedData, &distances, &candidateDistances,
                 &cumulativeDistances}) {
            err = err == cudaSuccess ? a->Allocate(n) : err;
        }
        err = err == cudaSuccess ? labels.Allocate(n) : err;
        err = err == cudaSuccess ? marks.Allocate(n) : err;
        err = err == cudaSuccess ? clusterSums.Allocate(k) : err;
        err = err == cudaSuccess ? clusterWeights.Allocate(k) : err;
        err = err == cudaSuccess ? partialSums.Allocate(blocks) : err;
        if (err != cudaSuccess) {
            return NUQ_CHECK(err);
        }
        return 0;
    }

    ThrustParam<double> Record(int n, int k, int m)
    {
        return ThrustParam<double>{nullptr, data.p, nullptr, weights.p, labels.p, clusterSums.p, clusterWeights.p,
            weightedData.p, partialSums.p, nullptr, distances.p, candidateDistances.p, cumulativeDistances.p,
            marks.p, m, n, k};
    }
};

}  // namespace

int NuqQuantKernel(double* data, unsigned int length, NuqParam param, util::FloatData scale, util::IntData offset)
{
    int ret = CheckNuqQuantParams(data, length, scale.length, offset.length);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("Check NUQ parameters failed!");
        return ret;
    }
    ret = nuq_detail::CheckNuqSteps(param.numSteps);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (scale.data == nullptr || offset.data == nullptr) {
        VEXO_ERROR("Empty scale or offset pointer!");
        return util::BAD_PARAMETERS;
    }
    if (length > static_cast<unsigned int>(INT_MAX)) {
        VEXO_ERROR("input data length = %u exceeds the device index range.", length);
        return util::BAD_PARAMETERS;
    }
    const int n = static_cast<int>(length);
    const int k = static_cast<int>(param.numSteps);
    const int m = static_cast<int>(std::log(static_cast<double>(param.numSteps))) + 2;
    const size_t bytes = static_cast<size_t>(length) * sizeof(double);
    NuqDeviceBuffers dev;
    ret = dev.Allocate(length, param.numSteps);
    if (ret == 0) {
        ret = NUQ_CHECK(cudaMemcpy(dev.input.p, data, bytes, cudaMemcpyHostToDevice));
    }
    if (ret != 0) {
        return ret;
    }
    ThrustParam<double> record = dev.Record(n, k, m);
    NuqAlgoParam algo{scale.length, param.numSteps, param.numIteration, param.withOffset};
    std::vector<double> clusters(param.numSteps, 0.0);
    // Factors are kept here until the values are back, so that a failure leaves the
    // caller's arrays as they were; an illegal scale still hands them over, as on the CPU.
    std::vector<float> s(scale.data, scale.data + scale.length);
    std::vector<int> o(offset.data, offset.data + offset.length);
    const auto handOver = [&] {
        std::copy(s.begin(), s.end(), scale.data);
        std::copy(o.begin(), o.end(), offset.data);
    };
    ret = NuqCalibrationCudaKernel(dev.input.p, n, algo, s.data(), o.data(), record, clusters);
    if (ret == util::ILLEGAL_SCALE) {
        handOver();
    }
    if (ret != 0) {
        return ret;
    }
    // The calibration has repaired the scales; one it could not is refused before any
    // value is turned with it.
    for (unsigned int c = 0; c < scale.length; ++c) {
        ret = util::ProcessScale(s[c]);
        if (ret != util::SUCCESS) {
            VEXO_ERROR("Nuq gpu scale is illegal.");
            handOver();
            return ret;
        }
    }
    const unsigned int chunk = length / scale.length;
    const int count = static_cast<int>(chunk);
    for (unsigned int c = 0; c < scale.length && ret == 0; ++c) {
        ret = NUQ_LAUNCH_SYNCED(FakeQuantCuda, util::VEXO_GET_BLOCKS(count), kThreads, 0, record.data, count, s[c],
            o[c], c * chunk);
    }
    std::vector<double> result(length);
    if (ret == 0) {
        ret = NUQ_CHECK(cudaMemcpy(result.data(), record.data, bytes, cudaMemcpyDeviceToHost));
    }
    if (ret != 0) {
        return ret;
    }
    handOver();
    std::copy(result.begin(), result.end(), data);
    return 0;
}

int NuqQuantReal(double* data, unsigned int length, util::FloatData scale, util::IntData offset, char* out)
{
    // [-128, 255] holds the codes of both device grids.
    return nuq_detail::NuqRealCodes("NuqQuantReal", data, length, scale, offset, out, 255);
}

#define VEXO_INSTANTIATE_NUQ_GPU(T)                                                                           \
    template int NuqCalibrationCudaKernel<T>(T*, int, NuqAlgoParam&, float*, int*, ThrustParam<T>&,          \
        std::vector<T>&);                                                                                    \
    template int NuqInitG<T>(T*, thrust::device_ptr<T>, bool, float*, int*, int, unsigned int);             \
    template int ClipAndQuantG<T>(thrust::device_ptr<T>, bool, float*, int*, int, unsigned int);            \
    template int WeightG<T>(unsigned int, float*, T*, int, unsigned int);                                    \
    template void CalScaleOffset<T>(NuqAlgoParam&, int, T&, T&, float*, int*, unsigned int&, std::vector<T>&, \
        std::vector<T>&);

VEXO_INSTANTIATE_NUQ_GPU(float)
VEXO_INSTANTIATE_NUQ_GPU(double)

}  // namespace VexoCommon

int NuqQuantPythonGPU(double* data, unsigned int length, VexoCommon::NuqParam param, util::FloatData scale,
    util::IntData offset)
{
    return VexoCommon::CatchDeviceFailure("NuqQuantPythonGPU",
        [&] { return VexoCommon::NuqQuantKernel(data, length, param, scale, offset); });
}

int NuqQuantRealPythonGPU(double* data, unsigned int length, util::FloatData scale, util::IntData offset, char* out)
{
    return VexoCommon::NuqQuantReal(data, length, scale, offset, out);
}
