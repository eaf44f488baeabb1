// ARQ weight quantization on the GPU and the CUDA twins of the front-end C functions.
// Plain C++: callers need not be compiled as device code.
#ifndef VEXO_ARQ_CUDA_H
#define VEXO_ARQ_CUDA_H

#include "arq.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// Host arrays: check, copy to the device, calibrate (CO_CI_KH_KW) and fake-quantize, copy
// back and free. Scales are repaired after the device used them for the fake quantization.
// The caller's arrays are written only on success: an illegal scale (0xFFFF0011) or a
// failed CUDA call, refused launches included (0xFFFF0012), leaves them as they were.
template <typename T>
VEXO_EXPORT int ArqQuantGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale,
    util::IntData offset);
template <typename T>
VEXO_EXPORT int ArqQuantKernelGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale,
    util::IntData offset);

// Host arrays: the low 8 bits of every code into out. Unlike the CPU twin, the caller's
// scales are repaired in place, once the codes are out; on failure nothing is written.
template <typename T>
VEXO_EXPORT int ArqQuantRealGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale,
    util::IntData offset, char* out);
template <typename T>
VEXO_EXPORT int ArqQuantRealKernelGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale,
    util::IntData offset, char* out);

// Device arrays: scales and offsets of weights already on the device. No parameter check
// beyond refusing zero channels (8): the caller supplies at least 2 bits. A refused launch
// or copy is 0xFFFF0012.
template <typename T>
VEXO_EXPORT int WtsArqCalibrationCudaKernel(const T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, util::WeightFormat format);

// Device arrays: in-place fake quantization for retraining; 0, 8 for zero channels, or
// 0xFFFF0012 when a launch was refused.
template <typename T>
VEXO_EXPORT int ArqQuantRetrainGPU(T* data, unsigned int length, ArqParam param, util::FloatData scale,
    util::IntData offset);
template <typename T>
VEXO_EXPORT int ArqQuantRetrainGPUInternel(T* data, unsigned int length, ArqParam param, util::FloatData scale,
    util::IntData offset, util::WeightFormat format);

// cudaFree of every argument that is not null, results ignored.
template <typename T>
VEXO_EXPORT void FreeGpuMemory(T* data, char* out, float* scale, int* offset);

}  // namespace VexoCommon

// CUDA twins of the front-end C functions: host arrays, records by value. An exception from
// the device library does not cross into the caller; it returns 0xFFFF0012.
VEXO_C_EXPORT int ArqQuantDoublePythonGPU(double* data, unsigned int length, VexoCommon::ArqParam param,
    util::FloatData scale, util::IntData offset);
VEXO_C_EXPORT int QuantRealDoublePythonGPU(double* data, unsigned int length, util::FloatData scale,
    util::IntData offset, unsigned int numBits, char* out);

#endif  // VEXO_ARQ_CUDA_H
