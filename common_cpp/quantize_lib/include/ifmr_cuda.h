// IFMR activation calibration on the GPU: the whole calibration for host data staged on the
// device, the inference fake quantization of device data, and the per-candidate clip error
// that the operator-side search builds on. Plain C++: callers need not be device code.
#ifndef VEXO_IFMR_CUDA_H
#define VEXO_IFMR_CUDA_H

#include "ifmr.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace util {

// One candidate of a clip search: its index (carried for the caller) and the bit width.
struct ClipInfo {
    unsigned int index;
    unsigned int numBits;
};

}  // namespace util

namespace VexoCommon {

// Calibration (param.calibration 0) reads hostData, a host copy of the deviceData tensor,
// and writes scale.data[0] and offset.data[0] (host memory, length 1 each); inference (1)
// fake-quantizes deviceData in place without waiting for the kernel. deviceData must not be
// null in either mode. Statuses: 0, 0xFFFF0006, 0xFFFF0011, 0xFFFF0012, 13.
//
// Unlike the CPU twin, a candidate is scored by the sum of its squared errors and the
// search never repairs or rejects a candidate's scale.
VEXO_EXPORT int IfmrQuantGpu(float* deviceData, float* hostData, unsigned int length, IfmrParam param,
    util::FloatData scale, util::IntData offset);
VEXO_EXPORT int IfmrQuantGpu(double* deviceData, double* hostData, unsigned int length, IfmrParam param,
    util::FloatData scale, util::IntData offset);

// error[i] = the squared fake-quantization error of data[i] for the clip range [*min, *max]
// (withOffset) or [-|*max|, |*max|]. data and error are device arrays of length floats; min
// and max are host pointers. Queued without waiting; read the errors after a copy or a
// reduction.
template <typename T>
VEXO_EXPORT void CalcErrorGpu(T* data, T* min, T* max, T* error, bool withOffset, util::ClipInfo clipInfo,
    unsigned int length);

}  // namespace VexoCommon

// Summed squared error of one candidate clip over length device elements. 0 or 0xFFFF0012.
template <typename T>
VEXO_EXPORT int MultiLevel(T* data, VexoCommon::IfmrParam param, T min, T clip, util::ClipInfo clipInfo,
    unsigned int length, T& error);

#endif  // VEXO_IFMR_CUDA_H
