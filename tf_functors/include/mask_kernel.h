// Channel masks for outside operator kernels: MaskOut multiplies a tensor by a 2-D mask
// broadcast over its other dimensions, GenerateMask builds a 0/1 mask as the outer product
// of a row mask and a column mask (on the functor's device and on the host), IdentityMask
// copies a host mask to the device side.
#ifndef VEXO_TF_MASK_KERNEL_H
#define VEXO_TF_MASK_KERNEL_H

#include <cstddef>

#include "functor_common.h"
#include "vexo_defs.h"
#include "vexo_status.h"
#include "vexo_types.h"

namespace VexoTfOp {

// Element i uses mask entry ((i / rowStride) % rowSize) * colSize + (i / colStride) % colSize
// of a row-major rowSize x colSize mask.
struct MaskParam {
    int count;
    int rowStride;
    int colStride;
    int rowSize;
    int colSize;
};
static_assert(sizeof(MaskParam) == 20 && offsetof(MaskParam, rowStride) == 4 && offsetof(MaskParam, colStride) == 8 &&
        offsetof(MaskParam, rowSize) == 12 && offsetof(MaskParam, colSize) == 16,
    "MaskParam layout");

template <typename T>
struct MaskGenParam {
    int carriedSize;  // carried for the caller, not read
    int innerSize;    // column-mask length: mask element i uses row i / innerSize, column i % innerSize
    int count;
    T* maskDev;       // the functor's device (host memory for the CPU tag)
    T* maskHost;
};
static_assert(sizeof(MaskGenParam<float>) == 32 && offsetof(MaskGenParam<float>, innerSize) == 4 &&
        offsetof(MaskGenParam<float>, count) == 8 && offsetof(MaskGenParam<float>, maskDev) == 16 &&
        offsetof(MaskGenParam<float>, maskHost) == 24,
    "MaskGenParam layout");

// A mapping field below 1 would divide by zero or index before the mask; a negative count
// is no extent either. Both give 8 before anything runs.
inline int CheckMaskParam(const MaskParam& p)
{
    if (p.count < 0 || p.rowStride < 1 || p.colStride < 1 || p.rowSize < 1 || p.colSize < 1) {
        return util::ZERO_DIVISOR;
    }
    return util::SUCCESS;
}

template <typename T>
inline int CheckMaskGenParam(const MaskGenParam<T>& p, bool needsInnerSize)
{
    if (p.count < 0 || (needsInnerSize && p.innerSize < 1)) {
        return util::ZERO_DIVISOR;
    }
    return util::SUCCESS;
}

// The entry products stay in 64 bits: a mask past 2^31 entries would wrap an int index.
VEXO_HD_INLINE long long MaskEntry(long long i, const MaskParam& p)
{
    return ((i / p.rowStride) % p.rowSize) * p.colSize + (i / p.colStride) % p.colSize;
}

// 1 when both factors are nonzero; NaN is nonzero. The column mask is read only when the
// row factor is nonzero.
template <typename T>
VEXO_HD_INLINE T MaskValue(const T* rowMask, const T* colMask, long long i, int innerSize)
{
    if (rowMask[i / innerSize] == static_cast<T>(0)) {
        return static_cast<T>(0);
    }
    return colMask[i % innerSize] != static_cast<T>(0) ? static_cast<T>(1) : static_cast<T>(0);
}

// output[i] = input[i] * mask[entry(i)]. 0, or 8 with nothing run for a negative count or
// a mapping field below 1. The GPU tag returns once the kernel is queued.
template <typename Device, typename T>
struct MaskOut;

template <typename T>
struct VEXO_EXPORT MaskOut<util::GpuDevice, T> {
    int operator()(MaskParam param, const T* mask, const T* input, T* output) const;
};

template <typename T>
struct VEXO_EXPORT MaskOut<util::ThreadPoolDevice, T> {
    int operator()(MaskParam param, const T* mask, const T* input, T* output) const;
};

// The mask into maskDev and maskHost. 0; 8 with nothing written for innerSize below 1 or a
// negative count; 1 when the GPU launch is refused or the copy to the host fails, with
// maskHost as it was.
template <typename Device, typename T>
struct GenerateMask;

template <typename T>
struct VEXO_EXPORT GenerateMask<util::GpuDevice, T> {
    int operator()(const T* rowMask, const T* colMask, MaskGenParam<T> param) const;
};

template <typename T>
struct VEXO_EXPORT GenerateMask<util::ThreadPoolDevice, T> {
    int operator()(const T* rowMask, const T* colMask, MaskGenParam<T> param) const;
};

// count elements from maskHost to maskDev. 0; 8 for a negative count; 1 when the GPU copy
// fails.
template <typename Device, typename T>
struct IdentityMask;

template <typename T>
struct VEXO_EXPORT IdentityMask<util::GpuDevice, T> {
    int operator()(MaskGenParam<T> param) const;
};

template <typename T>
struct VEXO_EXPORT IdentityMask<util::ThreadPoolDevice, T> {
    int operator()(MaskGenParam<T> param) const;
};

}  // namespace VexoTfOp

#endif  // VEXO_TF_MASK_KERNEL_H
