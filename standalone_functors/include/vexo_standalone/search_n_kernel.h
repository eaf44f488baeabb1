// Shift searches of libvexo_quant on a device chosen by id: SearchN over integer rows, and
// one batch of the SearchN v2 error accumulation (the caller selects with
// VexoCommon::SearchNV2FindBestNCpu after the last batch).
//
//   SearchNGpuParam p{channels * rowLength, 0};
//   int ret = SearchNKernel(rows, bestN, errorDev, dataDev, p);   // appends one n per row
#ifndef VEXO_STANDALONE_SEARCH_N_KERNEL_H
#define VEXO_STANDALONE_SEARCH_N_KERNEL_H

#include <vector>

#include "search_n_v2.h"
#include "vexo_defs.h"

struct SearchNGpuParam {
    int count;     // elements behind dataDev and errorDev
    int deviceId;  // negative: the calling thread's current device
};
static_assert(sizeof(SearchNGpuParam) == 8, "SearchNGpuParam layout");

// Appends to bestN, for every row, 1 + the shift j in 1..16 of least squared error, the
// first on a tie (quotients truncated toward zero, clamped to 16 bits). Every row must be
// as long as row 0, and dataDev and errorDev hold count >= rows x row-length elements.
// 0; 0xFFFF0006 for no rows, a shorter row, a short count or a null buffer (before any
// switch); 1 when a row copy fails; the CUDA error of the switch, a launch or a reduction.
// bestN is unchanged on failure.
VEXO_EXPORT int SearchNKernel(const std::vector<std::vector<int>>& data, std::vector<int>& bestN, float* errorDev,
    int* dataDev, SearchNGpuParam param);
VEXO_EXPORT int SearchNInternel(const std::vector<std::vector<int>>& data, std::vector<int>& bestN, float* errorDev,
    int* dataDev, SearchNGpuParam param);

namespace VexoCommon {

// AccumulateErrorPerChannelNchwCuda on the device of deviceId. The caller's device is put
// back also when the accumulation fails; a failing restore is reported before the
// accumulation's status.
VEXO_EXPORT int SearchNV2Kernel(SearchnV2InputParam<float>& input, SearchnV2AlgoParam<float>& algo,
    NchwShapeInfo& shape, int deviceId);

}  // namespace VexoCommon

#endif  // VEXO_STANDALONE_SEARCH_N_KERNEL_H
