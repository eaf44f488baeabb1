// ULQ on the GPU: activation fake quantization with a learned clip range, the gradients of
// the two clip values, and a multi-pass device sum. Every pointer is device memory of the
// caller; nothing is allocated. Plain C++: callers need not be compiled as device code.
//
// Grid of the clip range [*clipMin, *clipMax] at n bits, L = 2^n - 1: s = (max - min) / L
// (float data: the difference in float, the quotient in double rounded to float),
// o = round(min / s), lower = s * o, upper = s * (2^n + o - 1).
#ifndef VEXO_ULQ_CUDA_H
#define VEXO_ULQ_CUDA_H

#include "vexo_defs.h"

namespace VexoCommon {

// out[i] = s * round(clamp(in[i], lower, upper) / s). flag has no effect. 0; 0xFFFF0006
// with a message for numBits outside [1, 40]; 0xFFFF0012 when the launch fails (out then
// unchanged). n <= 0 launches nothing.
VEXO_EXPORT int ActQuantForwardGpu(int n, const float* in, float* out, float* clipMax, float* clipMin, bool flag,
    int numBits);
VEXO_EXPORT int ActQuantForwardGpu(int n, const double* in, double* out, double* clipMax, double* clipMin,
    bool flag, int numBits);
template <typename T>
VEXO_EXPORT int ActQuantForwardGpuInternel(int n, const T* in, T* out, T* clipMax, T* clipMin, bool flag,
    int numBits);

// Gradients of clipMax and clipMin summed over the n elements: the element terms are those
// of the CPU's UlqDiff, but with L = 2^numBits - 1 (the CPU: 255) and summed by the device
// tree (the CPU: in order). buf is n elements of scratch. 0; 0xFFFF0012 when a launch or
// the read-back fails, gradMax and gradMin then unchanged. n <= 0 gives two zeros.
VEXO_EXPORT int UlqDiffGpu(int n, const float* x, float* buf, const float* grad, const float* clipMax,
    const float* clipMin, float& gradMax, float& gradMin, int numBits);
VEXO_EXPORT int UlqDiffGpu(int n, const double* x, double* buf, const double* grad, const double* clipMax,
    const double* clipMin, double& gradMax, double& gradMin, int numBits);
template <typename T>
VEXO_EXPORT int UlqDiffGpuInternel(int n, const T* x, T* buf, const T* grad, const T* clipMax, const T* clipMin,
    T& gradMax, T& gradMin, int numBits);

// Tree sum of buf[0 .. n), buf being scratch. n <= 0 gives 0 without touching the device.
// A failed launch or read-back is reported on standard error and gives NaN, never a sum.
template <typename T>
VEXO_EXPORT T MultiSum(int n, T* buf);

}  // namespace VexoCommon

#endif  // VEXO_ULQ_CUDA_H
