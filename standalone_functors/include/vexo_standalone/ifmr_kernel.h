// Activation calibration functors of libvexo_quant: IFMR over data the caller has staged on
// the device, and HFMG over a prepared histogram. Both run on the device of deviceId (the
// current one when negative) and restore the caller's device on success only.
//
//   VexoCommon::IfmrQuantParam p{8, false, 0.999999f, 0.999999f, 0.7f, 1.3f, 0.01f};
//   VexoCommon::DataQuantParam<float> q{scaleDev, offsetDev, &scale, &offset, dataDev, errorDev, 0};
//   // dataDev holds a copy of host, errorDev room for host.size() floats
//   int ret = VexoCommon::IfmrQuantFunctor<util::GpuDevice, float>()(host, p, q);
#ifndef VEXO_STANDALONE_IFMR_KERNEL_H
#define VEXO_STANDALONE_IFMR_KERNEL_H

#include <cstddef>
#include <vector>

#include "hfmg.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

struct IfmrQuantParam {
    int numBits;
    bool withOffset;
    float maxPercentile;
    float minPercentile;
    float searchStart;
    float searchEnd;
    float searchStep;
};
static_assert(sizeof(IfmrQuantParam) == 28 && offsetof(IfmrQuantParam, maxPercentile) == 8 &&
        offsetof(IfmrQuantParam, searchStep) == 24, "IfmrQuantParam layout");

template <typename T>
struct DataQuantParam {
    float* scaleDev;   // one element, written
    int* offsetDev;    // one element, written
    float* scaleHost;  // written last, on success
    int* offsetHost;
    float* dataDev;    // the caller's device copy of the calibration data
    float* errorDev;   // one float per element, scratch
    int deviceId;
};
static_assert(sizeof(DataQuantParam<float>) == 56, "DataQuantParam layout");

// One candidate clip of the error kernel.
template <typename T>
struct ErrorParam {
    int size;
    bool positive;  // the searched maximum was not negative
    float* data;
    float* error;
    float min;
    float max;
};
static_assert(sizeof(ErrorParam<float>) == 32 && offsetof(ErrorParam<float>, data) == 8 &&
        offsetof(ErrorParam<float>, min) == 24, "ErrorParam layout");

template <typename T>
struct HfmgDataQuantParam {
    float* scale;  // host, written on success
    int* offset;   // host, written on success
    int* intData;      // device scratch of numBins ints
    float* floatData;  // device scratch of numBins floats
    int deviceId;
};

template <typename Device, typename T>
struct IfmrQuantFunctor;
template <typename Device, typename T>
struct HfmgQuantFunctor;

// 0; 0xFFFF0006 for an empty vector or one past the device index range, or a search of
// more than 100000 ratios, refused before any work; 0xFFFF0011
// for a percentile without a rank or an illegal scale; 1 when a factor copy fails; or the
// CUDA error of the switch, a launch or a reduction. data is left reordered.
template <typename T>
struct VEXO_EXPORT IfmrQuantFunctor<util::GpuDevice, T> {
    int operator()(std::vector<T>& data, IfmrQuantParam param, DataQuantParam<T> quantParam);
};

template <typename T>
VEXO_EXPORT int QuantIfmrInternelGpu(std::vector<T>& data, IfmrQuantParam param, DataQuantParam<T> quantParam);

// Best clip of the candidates searchStart, searchStart + searchStep, ... one past
// searchEnd, times |max|, by mean squared error over the data in quantParam.dataDev; the
// result is negative when max is. Where the last index is no finite number (a zero or NaN
// step, an infinite or NaN bound) or is negative (an end more than a step below the
// start), none is scored and the start ratio's clip stands, never below min, as the CPU
// keeps the start ratio. A count the functor refuses (reported) tries none (0).
// A failed launch or reduction ends the search with the best clip so far.
template <typename T>
VEXO_EXPORT T SearchBestMaxGpu(T max, T min, std::vector<T>& data, IfmrQuantParam param,
    DataQuantParam<T> quantParam);

// Scale and offset of the clip range [min, max]; 0 or the 0xFFFF0011 of the scale repair.
template <typename T>
VEXO_EXPORT int CalScaleOffset(T max, T min, float& scale, int& offset, IfmrQuantParam param);

// Scale and offset from the histogram; the scratch holds algo.numBins elements, and a
// histogram of another length is rejected (0xFFFF0006). Statuses of HfmgComputeCuda, or
// the CUDA error of the switch.
template <typename T>
struct VEXO_EXPORT HfmgQuantFunctor<util::GpuDevice, T> {
    int operator()(std::vector<DataBin<T>>& bins, HfmgDataQuantParam<T>& quantParam, HfmgAlgoParam& algo);
};

template <typename T>
VEXO_EXPORT int QuantHfmgInternelGpu(std::vector<DataBin<T>>& bins, HfmgDataQuantParam<T>& quantParam,
    HfmgAlgoParam& algo);

}  // namespace VexoCommon

#endif  // VEXO_STANDALONE_IFMR_KERNEL_H
