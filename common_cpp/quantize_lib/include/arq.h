// ARQ weight quantization on the CPU and the front-end C functions.
#ifndef VEXO_ARQ_H
#define VEXO_ARQ_H

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// Crosses the C ABI by value.
struct ArqParam {
    unsigned int numBits;
    bool channelWise;
    bool withOffset;
};
static_assert(sizeof(ArqParam) == 8, "ArqParam crosses the C ABI");

// Ordered parameter check; the first failure prints its message and returns BAD_PARAMETERS.
template <typename T>
VEXO_EXPORT int CheckArqQuantParams(const T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset);

// Check, calibrate (CO_CI_KH_KW) and fake-quantize in place.
template <typename T>
VEXO_EXPORT int ArqQuant(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset);

// Writes the low 8 bits of every code to out; scales are repaired on a copy.
template <typename T>
VEXO_EXPORT int ArqQuantReal(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, char* out);

template <typename T>
VEXO_EXPORT int ArqQuantRealKernel(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, char* out);

// Writes scale[c] and offset[c] channel by channel; a failure at channel c leaves the
// earlier channels written.
template <typename T>
VEXO_EXPORT int WtsArqCalibrationCpuKernel(const T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, util::WeightFormat format);

// Fake quantization in layout CO_CI_KH_KW.
template <typename T>
VEXO_EXPORT void ArqFakeQuantize(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset);

template <typename T>
VEXO_EXPORT void ArqClipAndQuant(T* data, unsigned int count, int numBits, float scale, int offset);

// Element i uses channel i mod scale.length.
template <typename T>
VEXO_EXPORT void ArqClipAndQuantKhKwCiCo(const T* src, T* dst, unsigned int count, int numBits,
    const util::FloatData& scale, const util::IntData& offset);

template <typename T>
VEXO_EXPORT int FindMaxAndMinValueCoCiKhKw(const T* chunk, unsigned int count, T& max, T& min);

// Elements channel, channel + channels, ...; 8 when channels is 0.
template <typename T>
VEXO_EXPORT int FindMaxAndMinValueKhKwCiCo(const T* data, unsigned int length, T& max, T& min,
    unsigned int channel, unsigned int channels);

}  // namespace VexoCommon

// Front-end C functions; every record is passed by value.
VEXO_C_EXPORT int ArqQuantFloatPython(float* data, unsigned int length, VexoCommon::ArqParam param,
    util::FloatData scale, util::IntData offset);
VEXO_C_EXPORT int ArqQuantDoublePython(double* data, unsigned int length, VexoCommon::ArqParam param,
    util::FloatData scale, util::IntData offset);
VEXO_C_EXPORT int QuantRealDoublePython(double* data, unsigned int length, util::FloatData scale,
    util::IntData offset, unsigned int numBits, char* out);

#endif  // VEXO_ARQ_H
