// SearchN on the GPU: the whole search over int channels held on the host, and the two
// steps over the caller's device memory that the GPU SearchN functor combines.
// Plain C++: callers need not be device code.
#ifndef VEXO_SEARCH_N_CUDA_H
#define VEXO_SEARCH_N_CUDA_H

#include <vector>

#include "vexo_defs.h"

namespace VexoCommon {

// Device twin of SearchShiftBits: one n per channel appended to shiftBits, in channel
// order. Every channel counts only as many elements as channel 0 holds, and the channel
// sums are device reductions, so a near tie may go the other way than on the CPU.
// 0; 0xFFFF0006 (nothing appended) when a channel is shorter than channel 0 or the data
// exceed the int index range; 0xFFFF0012 (nothing appended, reported on standard error)
// when a device allocation, copy or launch fails. A Thrust exception propagates.
VEXO_EXPORT int SearchNGpu(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits);
VEXO_EXPORT int SearchNInternel(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits);

// error[i] = (f * clamp(floor(data[i] / f), -32768, 32767) - data[i])^2 in double over count
// device elements. 0 (count 0 launches nothing); 0xFFFF0006 for a negative count; 8 for a
// factor of 0, with the CPU's message; 0xFFFF0012 when the launch is refused.
template <typename T>
VEXO_EXPORT int EvaluateSearchNErrorCudaHost(int count, T* data, double* error, int factor);

// data[i] = round(data[i] / scale[i / channelSize]) in place, halves away from zero, stored
// through a saturating int (NaN gives 0). 0; 0xFFFF0006 for a channel size below 1 or a
// negative count; 0xFFFF0012 when the launch is refused.
template <typename T>
VEXO_EXPORT int SearchNQuantForwardCudaHost(T* data, float* scale, int count, int channelSize);

}  // namespace VexoCommon

#endif  // VEXO_SEARCH_N_CUDA_H
