// SearchN v2: the shift search fed batch by batch. Every batch adds its squared shift
// errors for n = 1..16 to a table the caller keeps; after the last batch the best n of
// each row is taken from the table.
#ifndef VEXO_SEARCH_N_V2_H
#define VEXO_SEARCH_N_V2_H

#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// Channel of flat element i: (i / hwFactor) mod cFactor. Every field nonzero.
struct NchwShapeInfo {
    int channelSize;  // elements per channel
    int nFactor;      // batch extent
    int hwFactor;     // consecutive elements of one channel plane
    int cFactor;      // channels
};

// Channel of flat element i: i mod cFactor. Both fields nonzero.
struct NhwcShapeInfo {
    int channelSize;
    int cFactor;
};

template <typename T>
struct SearchnV2InputParam {
    // One row per channel (one for a per-tensor search), 16 columns: column n-1 sums the
    // error of the shift n over all batches. Zero-filled by the caller before batch 1.
    std::vector<std::vector<T>> errors;
    int length;     // elements of the current batch
    const T* data;  // the current batch (device memory for the GPU accumulation)
};

template <typename T>
struct SearchnV2AlgoParam {
    bool broadcast;      // all channels share one shift: their errors are pooled
    T* partials;         // device, one partial sum per 512-thread block of the batch
    int partialsLength;  // not read by the searches
    float* scale;        // device, one scale per channel, or one for the whole tensor
    int scaleLength;     // not read by the searches
    int channels;        // the caller's channel count; not read by the accumulation
};

// Adds this batch's errors to the table: data holds one row per channel, every row as long
// as row 0 (one row for a per-tensor search), scale one entry per data row. With broadcast
// only row 0 of the table changes. 15 when data has no rows; 0xFFFF0006 when the rows, the
// scales or the table do not fit together (the table is then unchanged); 13 when scratch
// cannot be allocated.
template <typename T>
VEXO_EXPORT int SearchNV2AccumulateError(std::vector<std::vector<T>>& data, std::vector<std::vector<T>>& errors,
    const util::FloatData& scale, bool broadcast);

// shiftBits.data[i] = 1 + index of the first smallest entry of row i (row 0 with
// broadcast). 0xFFFF0006, with nothing written, when the table has too few rows.
template <typename T>
VEXO_EXPORT int SearchNV2FindBestNCpu(std::vector<std::vector<T>>& errors, util::IntData& shiftBits, bool broadcast);

// error[i] = (f * clamp(floor(x / f), -32768, 32767) - x)^2 in T, on values already
// rounded to quantization steps. 8 when factor is 0.
template <typename T>
VEXO_EXPORT int EvaluateErrorCpu(int count, const T* data, T* error, int factor);

}  // namespace VexoCommon

#endif  // VEXO_SEARCH_N_V2_H
