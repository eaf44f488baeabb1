/*
 * Non-uniform quantization of weights on the CPU. NuqFunctor runs the calibration into scratch
 * vectors, rebuilds the weights from the resulting codes, and publishes centres, scales and
 * offsets into both the device-side and host-side arrays of WeightNuqQuantParam. FakeQuantWithNuq
 * reads the host arrays back: ClipAndQuant maps each value onto its channel's grid, CentreSearch
 * snaps it to the nearest stored centre, and the centre is mapped back with the same scale and
 * offset. Channel c owns elements [c * per, (c + 1) * per), with per = n / channels.
 */
#include "nuq_kernel.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <numeric>

#include "cpu_parallel.h"
#include "nuq.h"
#include "nuq_kernel_check.h"
#include "quant_math.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoTfOp {

namespace {

// Calibrated scales below this are stored as 1.0 by StoreClusterAndScale.
constexpr float kStoredScaleFloor = 1e-6f;

// As a distance of INT_MAX or more never beats the initial best, it never wins.
long long SnapDistance(float v, int centre)
{
    const long long d = util::SaturateToInt(v - static_cast<float>(centre));
    // Negating in long long keeps the magnitude exact, even for the most negative saturated int.
    return d < 0 ? -d : d;
}

}  // namespace

// Sorts the centre values into values_ without duplicates. firstIndex_[i] is the lowest original
// index holding values_[i], so Nearest can answer with an index into the caller's table. A count
// of 0 or less leaves both vectors empty. Fails only on allocation.
bool CentreSearch::Build(const int* centres, int count)
{
    std::vector<int> order;
    if (!util::TryFill(order, static_cast<std::size_t>(count > 0 ? count : 0), 0) ||
        !util::TryFill(values_, order.size(), 0) || !util::TryFill(firstIndex_, order.size(), 0)) {
        return false;
    }
    std::iota(order.begin(), order.end(), 0);
    // Stable: among equal centres the first index leads its run.
    std::stable_sort(order.begin(), order.end(), [centres](int a, int b) { return centres[a] < centres[b]; });
    // E.g. centres {3, 1, 3, 5}: order becomes {1, 0, 2, 3}, giving values_ {1, 3, 5} and
    // firstIndex_ {1, 0, 3}.
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (distinct == 0 || centres[order[i]] != values_[distinct - 1]) {
            values_[distinct] = centres[order[i]];
            firstIndex_[distinct] = order[i];
            ++distinct;
        }
    }
    values_.resize(distinct);
    firstIndex_.resize(distinct);
    return true;
}

// Returns the original index of the centre nearest to v by SnapDistance. Among centres at the same
// distance, the smallest original index wins, whatever their values. Returns -1 when there are no
// centres or when the best distance is INT_MAX or more.
int CentreSearch::Nearest(float v) const
{
    const int count = static_cast<int>(values_.size());
    if (count == 0) {
        return -1;
    }
    // v - centre falls as the centre grows, so the distance falls up to the first centre
    // above v and rises from there; equal distances form one run around that point.
    const auto above = std::partition_point(values_.begin(), values_.end(),
        [v](int c) { return !(v - static_cast<float>(c) < 0.0f); });
    // p counts the centres not above v, so values_[p - 1] and values_[p] are the neighbours on
    // either side.
    const int p = static_cast<int>(above - values_.begin());
    long long best = LLONG_MAX;
    if (p > 0) {
        best = SnapDistance(v, values_[p - 1]);
    }
    if (p < count) {
        best = std::min(best, SnapDistance(v, values_[p]));
    }
    if (best >= INT_MAX) {
        return -1;
    }
    // E.g. values_ {1, 3, 5}, firstIndex_ {1, 0, 3}, v = 4.0: p = 2 and best = 1 from both 3 and
    // 5. The run widens to [1, 3), and the result is min(0, 3) = 0.
    int lo = p;
    while (lo > 0 && SnapDistance(v, values_[lo - 1]) == best) {
        --lo;
    }
    int hi = p;
    while (hi < count && SnapDistance(v, values_[hi]) == best) {
        ++hi;
    }
    int first = INT_MAX;
    for (int i = lo; i < hi; ++i) {
        first = std::min(first, firstIndex_[i]);
    }
    return first;
}

// Maps values in place to v / scale + offset and clamps them to [-half, half - 1] without
// rounding; snapping to a centre later picks the grid point. Only the first channels * per
// elements change. E.g. scale 0.5, offset 2, v = 1.2 gives 4.4.
template <typename T>
void ClipAndQuant(std::vector<T>& values, const float* scale, const int* offset, int channels, unsigned int per,
    int numBits)
{
    const float half = static_cast<float>(util::GridHalfRange(static_cast<unsigned>(numBits)));
    const long long mapped = static_cast<long long>(channels) * per;
    ParallelForCpu(static_cast<int>(mapped), [&](int k) {
        const int c = static_cast<int>(static_cast<unsigned int>(k) / per);
        const float s = scale[c];
        T v = values[k];
        // A scale below DBL_EPSILON, zero and negatives included, leaves v as it is, with no
        // offset added.
        v = s < static_cast<float>(DBL_EPSILON) ? v / 1 : v / s + static_cast<float>(offset[c]);
        values[k] = util::ClampKeepNan(v, -half, half - 1);
    });
}

// centres may hold no more entries than clusterHost; scale and offset need param.channels entries.
// The floor is written back into scale itself, which in NuqFunctor is scaleDev, before the host
// copy.
template <typename T>
void StoreClusterAndScale(WeightNuqQuantParam& param, std::vector<T>& centres, float* scale, const int* offset)
{
    for (std::size_t i = 0; i < centres.size(); ++i) {
        param.clusterHost[i] = util::SaturateToInt(centres[i]);
    }
    for (int c = 0; c < param.channels; ++c) {
        if (scale[c] < kStoredScaleFloor) {
            scale[c] = 1.0f;
        }
        param.scaleHost[c] = scale[c];
        param.offsetHost[c] = offset[c];
    }
}

template <typename T>
void Restore<util::ThreadPoolDevice, T>::operator()(T* out, std::vector<T> codes, const float* scale,
    const int* offset, int channels, unsigned int per) const
{
    const long long restored = static_cast<long long>(channels) * per;
    ParallelForCpu(static_cast<int>(restored), [&](int k) {
        const int c = static_cast<int>(static_cast<unsigned int>(k) / per);
        out[k] = (codes[k] - static_cast<float>(offset[c])) * scale[c];
    });
}

template <typename T>
void NuqFunctor<util::ThreadPoolDevice, T>::operator()(T* weights, int n, WeightNuqQuantParam param,
    VexoCommon::ThrustParam<T>& /* thrust: GPU only */) const
{
    if (!NuqCalibrationAcceptable(n, param.channels, param.numSteps)) {
        return;
    }
    const unsigned int length = static_cast<unsigned int>(n);
    const unsigned int channels = static_cast<unsigned int>(param.channels);
    std::vector<T> codes;
    std::vector<T> centres;
    std::vector<float> scale;
    std::vector<int> offset;
    if (!util::TryCopy(codes, weights, weights + n) || !util::TryFill(centres, param.numSteps, T(0)) ||
        !util::TryFill(scale, channels, 0.0f) || !util::TryFill(offset, channels, 0)) {
        VEXO_ERROR_AS("NuqFunctor", "Allocating the NUQ scratch failed.");
        return;
    }
    // Calibrated into scratch: a failure leaves the caller's factors as they were.
    const VexoCommon::NuqParam nuq{static_cast<unsigned int>(param.numSteps), param.withOffset,
        static_cast<unsigned int>(param.numIteration)};
    if (VexoCommon::NuqCalibrationCpuKernel<T>(weights, codes, centres, length, nuq,
            util::FloatData{channels, scale.data()}, util::IntData{channels, offset.data()}) != util::SUCCESS) {
        return;
    }
    // Weights are rebuilt with the scales as calibrated; only the stored factors get the 1.0 floor
    // below. E.g. code 4.4, offset 2, scale 0.5 gives 1.2.
    Restore<util::ThreadPoolDevice, T>()(weights, std::move(codes), scale.data(), offset.data(), param.channels,
        length / channels);
    std::copy(scale.begin(), scale.end(), param.scaleDev);
    std::copy(offset.begin(), offset.end(), param.offsetDev);
    StoreClusterAndScale<T>(param, centres, param.scaleDev, param.offsetDev);
}

template <typename T>
void IdentityWeightNuq<util::ThreadPoolDevice, T>::operator()(const T* in, T* out, int n) const
{
    for (int i = 0; i < n; ++i) {
        out[i] = in[i];
    }
}

template <typename T>
void IdentityScaleOffsetNuq<util::ThreadPoolDevice, T>::operator()(WeightNuqQuantParam param) const
{
    for (int c = 0; c < param.channels; ++c) {
        param.scaleDev[c] = param.scaleHost[c];
        param.offsetDev[c] = param.offsetHost[c];
    }
}

// in is read only into values, before out is written, so in and out may be the same array.
template <typename T>
void FakeQuantWithNuq<util::ThreadPoolDevice, T>::operator()(WeightNuqQuantParam param, const T* in, T* out,
    int n) const
{
    if (!NuqFakeQuantAcceptable(param.channels) || n < 1) {
        return;
    }
    // With n < channels, per is 0, so the grid mapping and the final rescale touch nothing, while
    // snapping still covers all n.
    const unsigned int per = static_cast<unsigned int>(n / param.channels);
    std::vector<T> values;
    CentreSearch search;
    if (!util::TryCopy(values, in, in + n) || !search.Build(param.clusterHost, param.numSteps)) {
        VEXO_ERROR_AS("FakeQuantWithNuq", "Allocating the NUQ scratch failed.");
        return;
    }
    ClipAndQuant<T>(values, param.scaleHost, param.offsetHost, param.channels, per, param.numBits);
    // Elements without a centre keep what out held.
    ParallelForCpu(n, [&](int i) {
        const int k = search.Nearest(values[i]);
        if (k >= 0) {
            out[i] = static_cast<T>(param.clusterHost[k]);
        }
    });
    const long long mapped = static_cast<long long>(param.channels) * per;
    ParallelForCpu(static_cast<int>(mapped), [&](int k) {
        const int c = static_cast<int>(static_cast<unsigned int>(k) / per);
        out[k] = (out[k] - static_cast<float>(param.offsetHost[c])) * param.scaleHost[c];
    });
}

template VEXO_EXPORT void StoreClusterAndScale<float>(WeightNuqQuantParam&, std::vector<float>&, float*,
    const int*);
template VEXO_EXPORT void ClipAndQuant<float>(std::vector<float>&, const float*, const int*, int, unsigned int,
    int);
template struct VEXO_EXPORT NuqFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT IdentityWeightNuq<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT IdentityScaleOffsetNuq<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT FakeQuantWithNuq<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT Restore<util::ThreadPoolDevice, float>;

}  // namespace VexoTfOp
