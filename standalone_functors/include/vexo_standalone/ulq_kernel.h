// Standalone functors of libvexo_quant for callers outside the operator layer: ARQ weight
// calibration, ULQ activation fake quantization and fake quantization along an axis. All
// pointers are device memory of the device the call runs on; kernels are queued on the
// default stream and not waited for.
//
//   WeightQuantParam p{scaleDev, offsetDev, channels, 8, 1};   // run on device 1
//   ArqQuantFunctor<util::GpuDevice, float> arq;
//   int ret = arq(n, inDev, outDev, maxDev, minDev, p);
//
// A functor with a device id >= 0 makes that device current and restores the caller's
// device when it returns 0; when it fails after the switch, the requested device stays
// current.
#ifndef VEXO_STANDALONE_ULQ_KERNEL_H
#define VEXO_STANDALONE_ULQ_KERNEL_H

#include <cstddef>
#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

// Outside callers build these records themselves; their layouts are fixed.
struct WeightQuantParam {
    float* scale;    // channelNum entries, written
    int* offset;     // channelNum entries, written
    int channelNum;
    int numBits;
    int deviceId;    // negative: the calling thread's current device
};
static_assert(sizeof(WeightQuantParam) == 32 && offsetof(WeightQuantParam, channelNum) == 16 &&
        offsetof(WeightQuantParam, numBits) == 20 && offsetof(WeightQuantParam, deviceId) == 24,
    "WeightQuantParam layout");

template <typename T>
struct Input {
    const T* data;
    int count;
    const void* reserved0;  // carried for the caller, not read
    const void* reserved1;
};
static_assert(sizeof(Input<float>) == 32 && offsetof(Input<float>, count) == 8 &&
        offsetof(Input<float>, reserved0) == 16, "Input layout");

template <typename T>
struct Output {
    T* data;       // count elements, written
    float* scale;  // one element, read
    int* offset;   // one element, read
};
static_assert(sizeof(Output<float>) == 24 && offsetof(Output<float>, scale) == 8 &&
        offsetof(Output<float>, offset) == 16, "Output layout");

namespace util {

// A count of 1 means one value for every channel, otherwise one value per channel.
struct QuantFactors {
    int scaleCount;
    float* scale;
    int offsetCount;
    int* offset;
};
static_assert(sizeof(QuantFactors) == 32 && offsetof(QuantFactors, scale) == 8 &&
        offsetof(QuantFactors, offsetCount) == 16 && offsetof(QuantFactors, offset) == 24,
    "QuantFactors layout");

}  // namespace util

template <typename Device, typename T>
struct ArqQuantFunctor;
template <typename Device, typename T>
struct UlqFunctor;
template <typename Device, typename T>
struct FakeQuantFunctor;

// Symmetric ARQ of n weights in channelNum contiguous runs of n / channelNum (the last
// n mod channelNum elements are left unwritten): scale and offset (0) per channel, out
// = scale * round(in / scale) without a clamp. maxBuf and minBuf are channelNum floats of
// scratch that end holding each channel's range (which always holds 0).
// 0; 0xFFFF0006 for numBits outside [2, 31], channelNum below 1, n below 0 or a null
// pointer (before any switch); 0xFFFF0011 with a message when a channel holds NaN or a
// scale util::ProcessScale refuses (inf, or above 1 / FLT_EPSILON), with out, scale and
// offset untouched; the CUDA error of a device switch, the verdict's buffer or copy, or a
// refused launch. Waits for the range check, not for the quantization.
template <typename T>
struct VEXO_EXPORT ArqQuantFunctor<util::GpuDevice, T> {
    int operator()(int n, const T* in, T* out, T* maxBuf, T* minBuf, WeightQuantParam param);
};

// Fake quantization of input.count elements with the clip range of scale[0] and
// offset[0]; runs on the current device, reading both back first. 0 (also for no
// elements); 0xFFFF0006 for numBits outside [1, 40] (the operator-side functor's check), a
// negative count, a scale that is not positive and finite, or factors that would quantize
// some finite input beyond the float range (with a message, out untouched); the CUDA
// error of a factor's copy or a refused launch.
template <typename T>
struct VEXO_EXPORT UlqFunctor<util::GpuDevice, T> {
    int operator()(Input<T> input, Output<T> output, int numBits);
};

// Fake quantization in place of a tensor of the given shape, channel c of element i being
// (i / product of the dimensions after axis) mod scaleCount; runs on the current device.
// 0 (also for an empty tensor, which launches nothing); 3 for a bad shape, axis, factor
// count, bit width or pointer, with a message; the CUDA error of a refused launch.
template <typename T>
struct VEXO_EXPORT FakeQuantFunctor<util::GpuDevice, T> {
    int operator()(T* data, std::vector<int> shape, long axis, int numBits, util::QuantFactors& factors);
};

#endif  // VEXO_STANDALONE_ULQ_KERNEL_H
