// NUQ on the CPU: 8-bit ARQ start, weighted k-means of the grid values, least-squares
// refits of each channel's scale and offset, and the front-end C functions.
// A grid value q of channel c stands for scale[c] * (q - offset[c]); the mapping onto the
// grid is q = offset[c] + value / scale[c], clamped to [-128, 127].
#ifndef VEXO_NUQ_H
#define VEXO_NUQ_H

#include <cstddef>
#include <vector>

#include "kmeans.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// Crosses the C ABI by value.
struct NuqParam {
    unsigned int numSteps;      // cluster centres, 1 to 256
    bool withOffset;
    unsigned int numIteration;  // refinement passes; 0 keeps the ARQ factors
};
static_assert(sizeof(NuqParam) == 12 && offsetof(NuqParam, withOffset) == 4 &&
    offsetof(NuqParam, numIteration) == 8, "NuqParam crosses the C ABI");

// Float weights in place; forwards to NuqKernel<float>.
VEXO_EXPORT int NuqQuant(float* data, unsigned int length, const NuqParam& param, const util::FloatData& scale,
    const util::IntData& offset);

// Calibrates and writes the restored NUQ values into data. On failure data is unchanged;
// scale and offset may hold the channels written before it.
template <typename T>
VEXO_EXPORT int NuqKernel(T* data, unsigned int length, const NuqParam& param, const util::FloatData& scale,
    const util::IntData& offset);

// codes must hold a copy of data[0..length) and clusters at least numSteps elements; on
// success codes holds the clustered grid values and clusters the centres. data is read only.
template <typename T>
VEXO_EXPORT int NuqCalibrationCpuKernel(const T* data, std::vector<T>& codes, std::vector<T>& clusters,
    unsigned int length, const NuqParam& param, const util::FloatData& scale, const util::IntData& offset);

// out[i] = low 8 bits of clamp(offset + round(data[i] / scale), -128, 127); data unchanged.
VEXO_EXPORT int NuqReal(double* data, unsigned int length, const util::FloatData& scale,
    const util::IntData& offset, char* out);

// codes[i] = clamp(offset[c] + codes[i] / scale[c], -128, 127), not rounded.
template <typename T>
VEXO_EXPORT void ClipAndQuant(std::vector<T>& codes, const util::FloatData& scale, const util::IntData& offset,
    unsigned int chunk);

// Element k-means weights: each channel weighs (scale / smallest scale)^2, normalised
// over the channels. Empty when the arguments do not describe length elements.
VEXO_EXPORT std::vector<double> Weight(unsigned int length, const util::FloatData& scale, unsigned int chunk);

// Least-squares s for x = s * (q - offset) over one channel; 1 when undefined or zero.
template <typename T>
VEXO_EXPORT float OptimizeScale(const T* data, unsigned int start, unsigned int count, std::vector<T>& codes,
    int offset);

// The offset o for x = scale * (q - o): -round(mean(x / (scale + 1e-6) - q)).
template <typename T>
VEXO_EXPORT int OptimizeOffset(const T* data, unsigned int start, unsigned int count, std::vector<T>& codes,
    float scale);

// data[i] = scale[c] * (codes[i] - offset[c]).
template <typename T>
VEXO_EXPORT void Restore(T* data, std::vector<T> codes, const util::FloatData& scale, const util::IntData& offset,
    unsigned int chunk);

}  // namespace VexoCommon

VEXO_C_EXPORT int NuqQuantPython(double* data, unsigned int length, VexoCommon::NuqParam param,
    util::FloatData scale, util::IntData offset);
VEXO_C_EXPORT int NuqQuantRealPython(double* data, unsigned int length, util::FloatData scale,
    util::IntData offset, char* out);

#endif  // VEXO_NUQ_H
