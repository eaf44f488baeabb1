// IFMR activation calibration for outside operator kernels: every batch is gathered on the
// host; the last one calibrates, on the GPU or the CPU as the device tag selects.
//
//   VexoTfOp::QuantIfmrFunctor<util::ThreadPoolDevice, float> ifmr;
//   int batchCount = 0, batchNum = 3;
//   VexoTfOp::InputParam<float> input;            // keep for the whole calibration
//   for (each batch) {
//       input.count = n; input.data = batch;
//       int ret = ifmr(param, batchCount, batchNum, input, quantParam);
//   }
//   // after the third call: *quantParam.scaleHost, *quantParam.offsetHost
#ifndef VEXO_TF_IFMR_KERNEL_H
#define VEXO_TF_IFMR_KERNEL_H

#include <cstddef>
#include <string>
#include <vector>

#include "functor_common.h"
#include "ifmr.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace vexo_tf {

// The operator-side IFMR record, handed to the algorithms as a VexoCommon::IfmrParam (see
// ifmr.h for the fields). calibration is read by the CPU tag only: 0 calibrates; 1 applies
// the factors already in scaleHost[0] and offsetHost[0], fake-quantizing the accumulated
// host copy in place and copying them to scaleDev and offsetDev; any other value is
// refused with 0xFFFF0006. The GPU tag always calibrates.
struct IfmrParam {
    unsigned int calibration;
    unsigned int numBits;
    bool withOffset;
    float startRatio;
    float endRatio;
    float step;
    float maxPercentile;
    float minPercentile;
};
static_assert(sizeof(IfmrParam) == sizeof(VexoCommon::IfmrParam) && offsetof(IfmrParam, numBits) == 4 &&
        offsetof(IfmrParam, withOffset) == 8 && offsetof(IfmrParam, startRatio) == 12 &&
        offsetof(IfmrParam, endRatio) == 16 && offsetof(IfmrParam, step) == 20 &&
        offsetof(IfmrParam, maxPercentile) == 24 && offsetof(IfmrParam, minPercentile) == 28,
    "vexo_tf::IfmrParam has the layout of VexoCommon::IfmrParam");

inline VexoCommon::IfmrParam ToCommon(const IfmrParam& p)
{
    return {p.calibration, p.numBits, p.withOffset, p.startRatio, p.endRatio, p.step, p.maxPercentile,
        p.minPercentile};
}

}  // namespace vexo_tf

namespace VexoTfOp {

// One batch, and the host copy of every batch so far (appended in call order).
template <typename T>
struct InputParam {
    std::vector<float> accumulated;
    int count = 0;              // elements of this batch
    const float* data = nullptr;  // this batch: device memory (GPU tag) or host memory (CPU tag)
};
static_assert(sizeof(InputParam<float>) == sizeof(std::vector<float>) + 16, "InputParam layout");

// Where the factors go: each twice, on the functor's device and on the host. On success
// the CPU tag writes scaleDev and offsetDev as the GPU tag does: its "device" is host
// memory, written by plain assignment, so a null scaleDev or offsetDev crashes it.
template <typename T>
struct DataQuantParam {
    float* scaleDev = nullptr;
    int* offsetDev = nullptr;
    float* scaleHost = nullptr;
    int* offsetHost = nullptr;
    float* dataDev = nullptr;   // GPU: room for every accumulated element
    float* errorDev = nullptr;  // GPU: one error per accumulated element
    std::vector<std::string> layerNames;  // carried for the caller
    std::string recordFile;               // carried for the caller
};
static_assert(sizeof(DataQuantParam<float>) ==
        6 * sizeof(void*) + sizeof(std::vector<std::string>) + sizeof(std::string),
    "DataQuantParam layout");

// Statuses: 0; 1 a batch, data or factor copy failed; 13 no host memory for a batch;
// 0xFFFF0006 nothing accumulated (GPU) or a bad record (a ratio count past 100000,
// refused before any work); 0xFFFF0011 a percentile outside
// [0, 1] or a rejected scale (both tags refuse a scale that is no finite number, the CPU
// tag also one above 1 / FLT_EPSILON); the statuses of VexoCommon::IfmrQuant (CPU). A
// refusal writes no factor.
template <typename Device, typename T>
struct QuantIfmrFunctor;

template <typename T>
struct VEXO_EXPORT QuantIfmrFunctor<util::GpuDevice, T> {
    int operator()(vexo_tf::IfmrParam param, int& batchCount, int& batchNum, InputParam<T>& input,
        DataQuantParam<T> quantParam) const;
};

template <typename T>
struct VEXO_EXPORT QuantIfmrFunctor<util::ThreadPoolDevice, T> {
    int operator()(vexo_tf::IfmrParam param, int& batchCount, int& batchNum, InputParam<T>& input,
        DataQuantParam<T> quantParam) const;
};

// The GPU calibration of the accumulated data: percentiles on the host, the clip search by
// mean squared error on the device, factors to both sides. data is left reordered.
template <typename T>
VEXO_EXPORT int QuantIfmrInternelGpu(std::vector<T>& data, VexoCommon::IfmrParam param, DataQuantParam<T> quantParam);

// Best clip of the GPU search over the data already in quantParam.dataDev; candidates run
// from startRatio one step past endRatio. Where the last index is no finite number (a zero
// or NaN step, an infinite or NaN bound) or is negative (an end more than a step below the
// start), none is scored and the start ratio's clip stands, never below min, as the CPU
// keeps the start ratio; a count past 100000 tries none (reported, 0). Negative max: the
// search runs on |max| and the clip comes back negative.
template <typename T>
VEXO_EXPORT T SearchBestMaxGpu(T max, T min, std::vector<T>& data, VexoCommon::IfmrParam param,
    DataQuantParam<T> quantParam);

// Scale and offset of the clip range [min, max]; a zero or subnormal range gives scale 1.
// 0, or 0xFFFF0011 (reported) with scale and offset untouched when the range or its scale
// is no finite number.
template <typename T>
VEXO_EXPORT int CalScaleOffset(T max, T min, float& scale, int& offset, VexoCommon::IfmrParam param);

}  // namespace VexoTfOp

#endif  // VEXO_TF_IFMR_KERNEL_H
