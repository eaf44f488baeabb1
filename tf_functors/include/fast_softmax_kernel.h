// Approximate softmax for outside operator kernels: the accelerator's softmax, whose
// exponential is the cubic 1 + d + c2 d^2 + c3 d^3 of d = x - (group maximum), with every
// term at or below a cut-off (d <= threshold) dropped to 0.
//
//   int dims[] = {4, 1000};
//   VexoTfOp::SoftmaxParam param{0.5f, 1.0f / 6, -4.0f, 1, 4000, 2, dims};
//   int ret = VexoTfOp::FastSoftmaxFunctor<util::ThreadPoolDevice, float>()(in, out, param);
//
// Groups are runs of L = dims[axis] consecutive elements, so the softmax runs over the
// innermost dimension when axis names the last one. The CPU rounds each product and sum of
// the cubic; the GPU fuses them, so the two tags may differ in the last bits of T.
#ifndef VEXO_TF_FAST_SOFTMAX_KERNEL_H
#define VEXO_TF_FAST_SOFTMAX_KERNEL_H

#include <cstddef>
#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoTfOp {

struct SoftmaxParam {
    float c2;         // coefficient of d^2
    float c3;         // coefficient of d^3
    float threshold;  // a term with d <= threshold is 0
    int axis;         // index into dims of the softmax dimension
    int count;        // elements of input and output
    int dimNum;       // entries of dims
    int* dims;        // host memory
};
static_assert(sizeof(SoftmaxParam) == 32 && offsetof(SoftmaxParam, threshold) == 8 &&
        offsetof(SoftmaxParam, axis) == 12 && offsetof(SoftmaxParam, count) == 16 &&
        offsetof(SoftmaxParam, dimNum) == 20 && offsetof(SoftmaxParam, dims) == 24,
    "SoftmaxParam layout");

// Statuses: 0; 0xFFFF0006 dims null, axis outside [0, dimNum), a negative dims[axis], or a
// count that is negative or not a multiple of dims[axis]; 8 dims[axis] is 0; 13 no host
// memory for the group values (CPU); 1 a device buffer, the copy of dims or a launch failed
// (GPU).
// Nothing is written on a failure.
template <typename Device, typename T>
struct FastSoftmaxFunctor;

template <typename T>
struct VEXO_EXPORT FastSoftmaxFunctor<util::GpuDevice, T> {
    int operator()(const T* input, T* output, SoftmaxParam& param) const;
};

template <typename T>
struct VEXO_EXPORT FastSoftmaxFunctor<util::ThreadPoolDevice, T> {
    int operator()(const T* input, T* output, SoftmaxParam& param) const;
};

// The CPU steps, for a param the functor has accepted; one value per group in the vector.
// Each group is scanned in element order, so the bits do not depend on the thread count.
// maxima[g] = the largest element of group g above its starting value (NaN never wins).
template <typename T>
VEXO_EXPORT void FindMaxAlongAxis(const T* input, std::vector<T>& maxima, const SoftmaxParam& param);

// output[i] = the approximate exponential of input[i] - maxima[group of i].
template <typename T>
VEXO_EXPORT void ApproximateExp(const T* input, const std::vector<T>& maxima, T* output, const SoftmaxParam& param);

// Adds each group's terms in order onto sums[g], then divides every term by its group's sum.
template <typename T>
VEXO_EXPORT void ApproximateSoftmax(T* output, std::vector<T>& sums, const SoftmaxParam& param);

}  // namespace VexoTfOp

#endif  // VEXO_TF_FAST_SOFTMAX_KERNEL_H
