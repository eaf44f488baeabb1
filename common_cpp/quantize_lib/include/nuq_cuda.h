// NUQ on the GPU: the calibration over device weights (the GPU NUQ functor's step), the
// host-array driver and the front-end C functions. Plain C++: callers need not be compiled
// as device code. The k-means steps are in nuq_kmeans_cuda.h.
//
// Grid: with an offset the device grid is [0, 255], else [-128, 127]; a grid value q of
// channel c stands for scale[c] * (q - offset[c]), as on the CPU.
#ifndef VEXO_NUQ_CUDA_H
#define VEXO_NUQ_CUDA_H

#include <cstddef>
#include <vector>

#include "nuq.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

struct NuqAlgoParam {
    unsigned int channels;
    unsigned int numSteps;      // cluster centres, 1 to 256
    unsigned int numIteration;  // refinement passes
    bool withOffset;
};
static_assert(sizeof(NuqAlgoParam) == 16 && offsetof(NuqAlgoParam, numSteps) == 4 &&
    offsetof(NuqAlgoParam, numIteration) == 8 && offsetof(NuqAlgoParam, withOffset) == 12,
    "NuqAlgoParam is filled field by field by the functor layer");

// The device buffers of one GPU k-means, allocated and owned by the caller of
// NuqCalibrationCudaKernel. n = length, k = numSteps. The layout is shared with code built
// elsewhere (the operator layer fills it), hence the checks below.
template <typename T>
struct ThrustParam {
    void* reserved0;             // not read
    T* data;                     // n: working grid values; the final clustered values after a calibration
    T* centres;                  // not read: the k-means stores its own (released) centre buffer here
    T* weights;                  // n: k-means weight of every element
    unsigned int* labels;        // n: nearest centre of every element
    T* clusterSums;              // k: not used
    T* clusterWeights;           // k: not used
    T* weightedData;             // n: weight x value
    T* partialSums;              // VEXO_GET_BLOCKS(n): block sums of the cluster reductions
    void* reserved1;             // not read
    T* distances;                // n: seeding, squared distance to the nearest chosen centre
    T* candidateDistances;       // n: seeding, the same with one candidate added
    T* cumulativeDistances;      // n: seeding, running sum of distances
    int* marks;                  // n: seeding, threshold marks
    int numCandidates;           // candidates per seeding step, (int)ln(k) + 2
    int length;                  // n
    int numSteps;                // k
};
static_assert(sizeof(ThrustParam<float>) == 128 && offsetof(ThrustParam<float>, data) == 8 &&
    offsetof(ThrustParam<float>, partialSums) == 64 && offsetof(ThrustParam<float>, distances) == 80 &&
    offsetof(ThrustParam<float>, marks) == 104 && offsetof(ThrustParam<float>, numCandidates) == 112 &&
    offsetof(ThrustParam<float>, length) == 116 && offsetof(ThrustParam<float>, numSteps) == 120,
    "ThrustParam layout");
static_assert(sizeof(ThrustParam<double>) == 128 && offsetof(ThrustParam<double>, numSteps) == 120,
    "ThrustParam layout");

// Calibrates the n = length device weights at data (not written): on success scale[0..C)
// and offset[0..C) (host) hold the factors, clusters[0..k) the centres and record.data the
// clustered grid values. Returns 0, 0xFFFF0006 for arguments or a record that do not fit
// (nothing written), a CUDA error code or 0xFFFF0012 (a device library failure) with the
// caller's scale, offset and clusters untouched, or 0xFFFF0011 for an illegal final scale
// (scales and offsets written, those before it repaired).
template <typename T>
VEXO_EXPORT int NuqCalibrationCudaKernel(T* data, int length, NuqAlgoParam& param, float* scale, int* offset,
    ThrustParam<T>& record, std::vector<T>& clusters);

// Host arrays: calibrates on the current device and writes the NUQ values into data. On a
// failure data, scale and offset are unchanged, except that an illegal scale (0xFFFF0011)
// hands over the factors. Statuses as NuqCalibrationCudaKernel.
VEXO_EXPORT int NuqQuantKernel(double* data, unsigned int length, NuqParam param, util::FloatData scale,
    util::IntData offset);

// Host only: out[i] = the low 8 bits of offset + round(data[i] / scale) saturated to
// [-128, 255], which holds both device grids. Scales are repaired on a copy.
VEXO_EXPORT int NuqQuantReal(double* data, unsigned int length, util::FloatData scale, util::IntData offset,
    char* out);

// Element k-means weights on the device: weights[i] = w[i / chunk], w[c] the squared
// ratio of scale[c] (host) to the smallest scale, normalised over the channels.
// Returns 0 or a CUDA error code.
template <typename T>
VEXO_EXPORT int WeightG(unsigned int n, float* scale, T* weights, int channels, unsigned int chunk);

// Least-squares refit of every channel's scale (and, with an offset, offset) against the
// clustered grid values. num, den and start are scratch. A scale that comes out NaN or 0
// becomes 1.
template <typename T>
VEXO_EXPORT void CalScaleOffset(NuqAlgoParam& param, int chunk, T& num, T& den, float* scale, int* offset,
    unsigned int& start, std::vector<T>& input, std::vector<T>& clustered);

}  // namespace VexoCommon

// CUDA twins of the NUQ C functions: host arrays, records by value. Nothing is thrown
// across: a device library failure returns 0xFFFF0012.
VEXO_C_EXPORT int NuqQuantPythonGPU(double* data, unsigned int length, VexoCommon::NuqParam param,
    util::FloatData scale, util::IntData offset);
VEXO_C_EXPORT int NuqQuantRealPythonGPU(double* data, unsigned int length, util::FloatData scale,
    util::IntData offset, char* out);

#endif  // VEXO_NUQ_CUDA_H
