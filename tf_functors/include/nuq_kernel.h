// NUQ of weights for outside operator kernels: calibration of per-channel factors and
// cluster centres with their store, copies of weights and factors, fake quantization with
// stored factors and centres, and the way back from grid values. Each channel is one
// contiguous run of n / channels weights; a grid value q of channel c stands for
// scale[c] * (q - offset[c]). Operators return nothing: the routines they call report.
#ifndef VEXO_TF_NUQ_KERNEL_H
#define VEXO_TF_NUQ_KERNEL_H

#include <cstddef>
#include <vector>

#include "functor_common.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {
// The GPU k-means buffers: the caller's, handed through to the GPU calibration.
template <typename T>
struct ThrustParam;
}  // namespace VexoCommon

namespace VexoTfOp {

struct WeightNuqQuantParam {
    float* scaleDev;
    int* offsetDev;
    int* clusterDev;
    float* scaleHost;
    int* offsetHost;
    int* clusterHost;
    int channels;
    int callerValue;  // carried for the operator layer; no functor reads it
    int numBits;
    int numSteps;
    int numIteration;
    bool withOffset;
};
static_assert(sizeof(WeightNuqQuantParam) == 72 && offsetof(WeightNuqQuantParam, clusterHost) == 40 &&
        offsetof(WeightNuqQuantParam, channels) == 48 && offsetof(WeightNuqQuantParam, callerValue) == 52 &&
        offsetof(WeightNuqQuantParam, numBits) == 56 && offsetof(WeightNuqQuantParam, numSteps) == 60 &&
        offsetof(WeightNuqQuantParam, numIteration) == 64 && offsetof(WeightNuqQuantParam, withOffset) == 68,
    "WeightNuqQuantParam layout");

// Calibrates the n weights and stores factors and centres. The CPU tag overwrites the
// weights with their fake-quantized values; the GPU tag leaves them and clusterDev alone
// (the device centres come with IdentityScaleOffsetNuq) and needs a k-means record made for
// n weights and numSteps centres. n, channels or numSteps below 1: a message and nothing
// written; a failing calibration ends the call with its message, weights and fields as
// they were. GPU copies are checked: the first failure is reported and ends the call.
template <typename Device, typename T>
struct NuqFunctor;

template <typename T>
struct VEXO_EXPORT NuqFunctor<util::ThreadPoolDevice, T> {
    void operator()(T* weights, int n, WeightNuqQuantParam param, VexoCommon::ThrustParam<T>& thrust) const;
};

template <typename T>
struct VEXO_EXPORT NuqFunctor<util::GpuDevice, T> {
    void operator()(T* weights, int n, WeightNuqQuantParam param, VexoCommon::ThrustParam<T>& thrust) const;
};

// out[i] = in[i].
template <typename Device, typename T>
struct IdentityWeightNuq;

template <typename T>
struct VEXO_EXPORT IdentityWeightNuq<util::ThreadPoolDevice, T> {
    void operator()(const T* in, T* out, int n) const;
};

template <typename T>
struct VEXO_EXPORT IdentityWeightNuq<util::GpuDevice, T> {
    void operator()(const T* in, T* out, int n) const;
};

// Host factors to the device fields. The GPU tag also copies the centres to clusterDev;
// the CPU tag reads clusterHost, so its centres stay.
template <typename Device, typename T>
struct IdentityScaleOffsetNuq;

template <typename T>
struct VEXO_EXPORT IdentityScaleOffsetNuq<util::ThreadPoolDevice, T> {
    void operator()(WeightNuqQuantParam param) const;
};

template <typename T>
struct VEXO_EXPORT IdentityScaleOffsetNuq<util::GpuDevice, T> {
    void operator()(WeightNuqQuantParam param) const;
};

// CPU: in mapped onto the grid with the host factors and clamped to numBits, snapped to
// the nearest host centre (the first on ties), scaled back into out.
// GPU: works in place on out (in is not read) with the device fields: mapped (rounded
// only with more than one channel, never clamped), snapped to the nearest clusterDev
// centre, scaled back. channels below 1: a message and nothing written.
template <typename Device, typename T>
struct FakeQuantWithNuq;

template <typename T>
struct VEXO_EXPORT FakeQuantWithNuq<util::ThreadPoolDevice, T> {
    void operator()(WeightNuqQuantParam param, const T* in, T* out, int n) const;
};

template <typename T>
struct VEXO_EXPORT FakeQuantWithNuq<util::GpuDevice, T> {
    void operator()(WeightNuqQuantParam param, const T* in, T* out, int n) const;
};

// out[c * per + j] = (codes[c * per + j] - offset[c]) * scale[c]. CPU only.
template <typename Device, typename T>
struct Restore;

template <typename T>
struct VEXO_EXPORT Restore<util::ThreadPoolDevice, T> {
    void operator()(T* out, std::vector<T> codes, const float* scale, const int* offset, int channels,
        unsigned int per) const;
};

// CPU store: centres (truncated) to clusterHost; scales below 1e-6 become 1 in scale
// itself; then scale and offset to the host fields.
template <typename T>
VEXO_EXPORT void StoreClusterAndScale(WeightNuqQuantParam& param, std::vector<T>& centres, float* scale,
    const int* offset);

// GPU store: the calibrated factors to scaleDev and offsetDev (a scale below 1e-6 is kept
// there), then to the host fields with such a scale as 1, then the centres (truncated) to
// clusterHost. A failed copy is reported and ends the store: the fields after it stay.
// per is not read.
template <typename T>
VEXO_EXPORT void DoClusterStore(unsigned int per, WeightNuqQuantParam& param, float* scale, int* offset,
    std::vector<T>& centres);

// CPU grid mapping: v / s + o (v kept when s is below DBL_EPSILON), clamped to
// [-2^(numBits-1), 2^(numBits-1) - 1], not rounded.
template <typename T>
VEXO_EXPORT void ClipAndQuant(std::vector<T>& values, const float* scale, const int* offset, int channels,
    unsigned int per, int numBits);

// Snap to the nearest centre: distance |trunc(v - centre)|, the first centre on ties; -1
// when no distance is below INT_MAX. The sorted search gives the literal scan's index.
class VEXO_EXPORT CentreSearch {
public:
    // False when the table cannot be allocated.
    bool Build(const int* centres, int count);
    int Nearest(float v) const;

private:
    std::vector<int> values_;      // distinct centres, increasing
    std::vector<int> firstIndex_;  // the smallest index each value has among the centres
};

}  // namespace VexoTfOp

#endif  // VEXO_TF_NUQ_KERNEL_H
