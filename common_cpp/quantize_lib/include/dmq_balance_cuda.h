// DMQ balance on the GPU. Plain C++: callers need not be compiled as device code.
#ifndef VEXO_DMQ_BALANCE_CUDA_H
#define VEXO_DMQ_BALANCE_CUDA_H

#include <cstddef>
#include <cstdint>

#include "dmq_balance.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// One device tensor of float32 (dataType 1) or float16 bit patterns (any other dataType).
struct InputDataParam {
    const void* data;
    uint64_t dataType;
    uint64_t count;
};

static_assert(sizeof(InputDataParam) == 24 && offsetof(InputDataParam, dataType) == 8 &&
        offsetof(InputDataParam, count) == 16,
    "InputDataParam is passed by value across libraries");

// Device arrays in and out; each channel one contiguous run of act and of wts. 0; the
// parameter check's 0xFFFF0006; 0xFFFF0012 when a device allocation, copy or launch fails,
// balanceFactor then unchanged. Unlike the CPU twin: powers in float, an infinite maximum
// is accepted, and a NaN element restarts its channel's running maximum ({5, NaN, 1}
// gives 1). Errors of the device library's algorithms are thrown, not caught.
VEXO_EXPORT int DMQBalanceGpu(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
    unsigned int channelNum, float* balanceFactor);

// Device inputs (float16 widened on the device), host balanceFactor. As DMQBalanceGpu, and
// 0xFFFF0006 for a count above INT_MAX; every device failure, thrown ones included, is
// 0xFFFF0012 with balanceFactor unchanged.
VEXO_EXPORT int DMQBalanceGpuMemCopy(InputDataParam act, InputDataParam wts, float migrationStrength,
    unsigned int channelNum, float* balanceFactor);

}  // namespace VexoCommon

#endif  // VEXO_DMQ_BALANCE_CUDA_H
