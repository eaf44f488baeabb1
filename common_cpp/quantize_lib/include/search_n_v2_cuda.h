// SearchN v2 on the GPU: one batch of device activations adds its squared shift errors for
// n = 1..16 to the caller's host table; SearchNV2FindBestNCpu selects after the last batch.
// Plain C++: callers need not be device code.
#ifndef VEXO_SEARCH_N_V2_CUDA_H
#define VEXO_SEARCH_N_V2_CUDA_H

#include "search_n_v2.h"
#include "vexo_defs.h"

namespace VexoCommon {

// input.data, algo.partials (VEXO_GET_BLOCKS(input.length) entries) and algo.scale are
// device arrays. With algo.broadcast every row of the table gets the pooled sum, else row k
// gets the sum of channel k. Sums are per-block sums and a device reduction, so their last
// bits can differ from SearchNV2AccumulateError.
// Without broadcast all channels are evaluated in one pass per shift, in device scratch of
// up to 64 MiB (several passes when channels x blocks need more); the sums keep the bits of
// one launch per channel.
// 0 (an empty batch changes nothing); 0xFFFF0006 for a zero or negative shape field (with its
// message), an empty table, fewer rows than channels without broadcast, a table row under
// 16 columns, a negative length or a null device array; 0xFFFF0012 when a launch, the scratch allocation or its clearing fails. On failure
// the table is unchanged.
template <typename T>
VEXO_EXPORT int AccumulateErrorPerChannelNchwCuda(SearchnV2InputParam<T>& input, SearchnV2AlgoParam<T>& algo,
    NchwShapeInfo& shape);
template <typename T>
VEXO_EXPORT int AccumulateErrorPerChannelNhwcCuda(SearchnV2InputParam<T>& input, SearchnV2AlgoParam<T>& algo,
    NhwcShapeInfo& shape);
// One scale (entry 0) and one row (row 0) for the whole tensor; broadcast is not read.
template <typename T>
VEXO_EXPORT int AccumulateErrorPerTensorCuda(SearchnV2InputParam<T>& input, SearchnV2AlgoParam<T>& algo);

// 0, or 0xFFFF0006 with a message naming the first field below 1.
VEXO_EXPORT int CheckNchwShapeInfo(NchwShapeInfo& shape);
VEXO_EXPORT int CheckNhwcShapeInfo(NhwcShapeInfo& shape);

}  // namespace VexoCommon

#endif  // VEXO_SEARCH_N_V2_CUDA_H
