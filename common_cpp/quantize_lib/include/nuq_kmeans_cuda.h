// The device steps of NUQ: the weighted k-means over a ThrustParam record (seeding from the
// median, greedy choice among quantile candidates, at most 200 weighted updates, rounding)
// and the grid steps of the calibration. Include from device code and tests only.
//
// Every function that launches or copies checks it and returns the first failing CUDA
// error code (0 on success); results reach their outputs only once their work succeeded.
// Sums are 512-wide block trees (reduce_sum_cuda.h), so they differ from the CPU's
// sequential sums in the last bits unless the values add exactly.
#ifndef VEXO_NUQ_KMEANS_CUDA_H
#define VEXO_NUQ_KMEANS_CUDA_H

#include <vector>

#include <thrust/device_ptr.h>
#include <thrust/device_vector.h>

#include "nuq_cuda.h"
#include "vexo_defs.h"

namespace VexoCommon {

// Clusters the n = record.length grid values at data (== record.data) into k centres:
// data[i] becomes its rounded centre and clusters[0..k) the rounded centres. values is the
// host copy of the grid values. 0xFFFF0006 for n or k below 1 or too few clusters.
template <typename T>
VEXO_EXPORT int KmeansG(std::vector<T>& values, ThrustParam<T>& record, T* data, int k, std::vector<T>& clusters);

// Seeds the k centres; record.centres must hold centres' buffer.
template <typename T>
VEXO_EXPORT int KmeansInitG(std::vector<T>& values, ThrustParam<T>& record, thrust::device_vector<T>& centres);

// labels = index of the nearest of the record's centres (squared distance; ties to the
// lower index; an element with no distance below FLT_MAX keeps its label).
template <typename T>
VEXO_EXPORT int ClassifyG(ThrustParam<T>& record);

// shift = sum over j < k of |centres[j] - previous[j]| in T, in index order.
template <typename T>
VEXO_EXPORT int calLoss(T& shift, int& k, thrust::device_vector<T>& centres, thrust::device_vector<T>& previous);

// sum = tree sum of in[i] over the elements with labels[i] == j; partial holds
// VEXO_GET_BLOCKS(n) elements of scratch.
template <typename T>
VEXO_EXPORT int MultiSumG(int n, T* in, T* partial, unsigned int* labels, unsigned int j, T& sum);

// Both sums of every cluster j < k at once, with the bits of MultiSumG: sums[2 j] over
// weighted, sums[2 j + 1] over weights. scratch: 2k (VEXO_GET_BLOCKS(n) + 1) elements.
template <typename T>
VEXO_EXPORT int ClusterSums(int n, T* weighted, T* weights, unsigned int* labels, int k, T* scratch,
    std::vector<T>& sums);

// centres[j] = weightedSums[j] / weightSums[j]; a weight sum below 1e-6 counts as 1.
template <typename T>
VEXO_EXPORT void UpdateClusterCenter(std::vector<T>& weightedSums, std::vector<T>& weightSums,
    std::vector<T>& centres, unsigned int j);

// Rounds the centres (halves away from zero), reclassifies and writes each element's centre
// into values.
template <typename T>
VEXO_EXPORT int CalClusterCenter(ThrustParam<T>& record, thrust::device_vector<T>& centres, T* values, int k);

template <typename T>
VEXO_EXPORT T MedianG(std::vector<T> values);

// Seeding steps (see KmeansInitG).
template <typename T>
VEXO_EXPORT int PowDistanceCudaFun(T* values, T* distances, std::vector<T>& centres, std::vector<T>& hostValues);
template <typename T>
VEXO_EXPORT int CalCumuDistance(std::vector<T>& cumulative, std::vector<T>& distance, ThrustParam<T>& record,
    std::vector<T>& hostValues);
template <typename T>
VEXO_EXPORT int BreakCudaFun(ThrustParam<T>& record, T* values, T& step, int t, std::vector<T>& hostValues);
template <typename T>
VEXO_EXPORT int DealCandidateCenter(int t, int* marks, std::vector<T>& hostValues, std::vector<T>& candidates,
    thrust::device_vector<T>& deviceCandidates);
template <typename T>
VEXO_EXPORT int CalDistanCuFun(T* values, ThrustParam<T>& record, T* deviceCandidates, int t,
    std::vector<T>& hostValues);
template <typename T>
VEXO_EXPORT int TakeNextCenter(std::vector<T>& potentials, int i, std::vector<T>& hostCentres,
    std::vector<T>& candidates, thrust::device_vector<T>& centres);
template <typename T>
VEXO_EXPORT int PowDistanceCuda2Fun(ThrustParam<T>& record, int i, std::vector<T>& hostValues);

// Inclusive running sum of in[0..n) into out, seeded by out[0] (which stands for in[0]).
// Windows of 512 overlap by one element; each adds by Hillis-Steele steps in T.
template <typename T>
VEXO_EXPORT int MultiScan(T* in, T* out, int n);

// Initial scale and offset of every channel of the working copy (chunk elements each).
// data is not read. Returns 0 or a CUDA error code.
template <typename T>
VEXO_EXPORT int NuqInitG(T* data, thrust::device_ptr<T> working, bool withOffset, float* scale, int* offset,
    int channels, unsigned int chunk);

// Maps the working copy onto the grid in place: offset + value / scale, clamped, not rounded.
template <typename T>
VEXO_EXPORT int ClipAndQuantG(thrust::device_ptr<T> working, bool withOffset, float* scale, int* offset,
    int channels, unsigned int chunk);

}  // namespace VexoCommon

#endif  // VEXO_NUQ_KMEANS_CUDA_H
