// HFMG histogram calibration on the GPU: the histogram stays on the host as on the CPU;
// batches are device arrays, counted into bins and scored per clip range on the device.
// Plain C++: callers need not be device code.
#ifndef VEXO_HFMG_CUDA_H
#define VEXO_HFMG_CUDA_H

#include <vector>

#include "hfmg.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// Adds one device batch to the histogram. counts is device scratch of at least nbins ints.
// 0; 13 no data (null or empty batch) or no host memory; 8 nbins below 1; 1 a device copy
// or memset failed; 0xFFFF0012 the counting kernel did not run; 0xFFFF0006 a batch longer
// than the device index range; 0xFFFF0011 a range that is no finite number, as the CPU
// merge refuses it (HfmgMergeRange). On failure the histogram is unchanged.
template <typename T>
VEXO_EXPORT int HfmgMergeCuda(int* counts, int nbins, std::vector<DataBin<T>>& bins, InputData<T>& batch);

// Builds the first histogram into the empty vector; statuses as HfmgMergeCuda.
template <typename T>
VEXO_EXPORT int HfmgDistributeCuda(int* counts, int nbins, std::vector<DataBin<T>>& bins, InputData<T>& batch);

// Appends nbins bins of the given start and width and counts the batch into them. 0; 1 the
// memset or the count copy failed; 0xFFFF0012 the counting kernel did not run; 13 no host
// memory; 8 nbins below 1. On failure nothing is appended.
template <typename T>
VEXO_EXPORT int HfmgDistributeInterCuda(int nbins, T start, T width, std::vector<DataBin<T>>& bins,
    InputData<T>& batch, int* counts);

// Scale and offset of the clip range of least loss. counts and losses are device scratch
// whose lengths must both equal the number of bins. 0; 15 empty histogram; 0xFFFF0006 a
// length that is not the bin count or a null array; 13 no host memory; 1 the count copy
// failed; 0xFFFF0012 a loss kernel did not run; 0xFFFF0011 the chosen range or its scale is
// no finite number (see HfmgRangeFactors). Scale and offset are written on success only.
// Unlike the CPU twin, each range's loss is summed by a device reduction.
template <typename T>
VEXO_EXPORT int HfmgComputeCuda(util::IntData counts, util::FloatData losses, std::vector<DataBin<T>>& bins,
    float& scale, int& offset, HfmgAlgoParam& param);

}  // namespace VexoCommon

#endif  // VEXO_HFMG_CUDA_H
