// ULQ on the CPU: activation fake quantization with a learned clip range, its clip
// repair and gradients, and an in-place swap of a tensor's two leading dimensions.
#ifndef VEXO_ULQ_H
#define VEXO_ULQ_H

#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// Element i belongs to channel i mod channels.
template <typename T>
struct Input {
    const T* data;
    int length;
    int channels;
};

// out[i] = s * round(clamp(in[i], o * s, (2^numBits + o - 1) * s) / s) with s = scale.data[0]
// and o = offset.data[0]; one parallel loop.
template <typename T>
VEXO_EXPORT void Ulq(const T* in, T* out, int n, const util::FloatData& scale, const util::IntData& offset,
    int numBits);

// Repairs a learned clip range from the last good one (backupMax, backupMin). True when
// both clip values were replaced because clipMin was not below clipMax.
template <typename T>
VEXO_EXPORT bool ClipCheck(T& clipMax, T& clipMin, T& backupMax, T& backupMin);

// clip = {upper threshold, lower threshold, clipMax, clipMin}; returns the gradients
// {d clipMax, d clipMin} summed over the n elements in order.
template <typename T>
VEXO_EXPORT std::vector<T> UlqDiff(const T* x, const T* grad, int n, std::vector<T> clip);

// (round(d) - d) / 255 with d = x * 255 / (max - min).
template <typename T>
VEXO_EXPORT T DiffFunc(T x, T max, T min);

// Swaps shape[0] and shape[1] and moves the data to match. A shape of fewer than two
// dimensions, a negative dimension, an element count past INT_MAX or one other than
// length is reported and leaves data and shape as they were.
template <typename T>
VEXO_EXPORT void TransposeAB(T* data, int length, std::vector<int>& shape);

}  // namespace VexoCommon

#endif  // VEXO_ULQ_H
