/*
 * CPU masking. MaskOut multiplies each input by the mask entry at its row and column. GenerateMask
 * builds the mask from row and column masks into the host and device arrays. IdentityMask copies
 * the host mask to the device array. Each functor checks its record before any write.
 */
#include "mask_kernel.h"

#include "cpu_parallel.h"

namespace VexoTfOp {

template <typename T>
int MaskOut<util::ThreadPoolDevice, T>::operator()(MaskParam param, const T* mask, const T* input, T* output) const
{
    // A refused record returns before any output is written.
    const int ret = CheckMaskParam(param);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // The mask coordinates advance with the index instead of four divisions per element.
    ParallelRangesCpu(param.count, [&](int begin, int end) {
        // The trackers start at each range's begin, so every thread finds its own coordinates
        // without sharing state.
        PeriodicIndex row(begin, param.rowStride, param.rowSize);
        PeriodicIndex col(begin, param.colStride, param.colSize);
        for (int i = begin; i < end; ++i) {
            // The mask is row-major with colSize entries per row.
            output[i] = input[i] * mask[row.index * param.colSize + col.index];
            row.Next();
            col.Next();
        }
    });
    return util::SUCCESS;
}

template <typename T>
int GenerateMask<util::ThreadPoolDevice, T>::operator()(const T* rowMask, const T* colMask,
    MaskGenParam<T> param) const
{
    const int ret = CheckMaskGenParam(param, true);
    if (ret != util::SUCCESS) {
        return ret;
    }
    ParallelForCpu(param.count, [&](int i) {
        // The device entry is copied from the host entry just written, so the two arrays hold the
        // same values.
        param.maskHost[i] = MaskValue(rowMask, colMask, i, param.innerSize);
        param.maskDev[i] = param.maskHost[i];
    });
    return util::SUCCESS;
}

template <typename T>
int IdentityMask<util::ThreadPoolDevice, T>::operator()(MaskGenParam<T> param) const
{
    const int ret = CheckMaskGenParam(param, false);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // Only the host mask is read, so any earlier device values are overwritten.
    ParallelForCpu(param.count, [&](int i) { param.maskDev[i] = param.maskHost[i]; });
    return util::SUCCESS;
}

// Every functor has float and double instances.
template struct VEXO_EXPORT MaskOut<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT MaskOut<util::ThreadPoolDevice, double>;
template struct VEXO_EXPORT GenerateMask<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT GenerateMask<util::ThreadPoolDevice, double>;
template struct VEXO_EXPORT IdentityMask<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT IdentityMask<util::ThreadPoolDevice, double>;

}  // namespace VexoTfOp
