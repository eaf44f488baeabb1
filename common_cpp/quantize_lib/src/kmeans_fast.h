// The fast k-means: the literal algorithm's bits on any team, by seeding on distinct values
// or with checkpointed chains, classifying along the sorted values, and summing clusters
// side by side from lists of their members. Internal to the library.
#ifndef VEXO_KMEANS_FAST_H
#define VEXO_KMEANS_FAST_H

#include <cstddef>

namespace VexoCommon {
namespace kmeans_detail {

// What KmeansRef gives with CandidateCount(k) candidates and 200 updates. Needs k >= 1,
// 1 <= n <= UINT_MAX, weights[0..n) and clusters[0..k). SUCCESS, or NO_DATA_OR_ALLOC_FAILED
// with nothing written.
template <typename T>
int KmeansFast(T* values, std::size_t n, unsigned int k, const double* weights, T* clusters);

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_FAST_H
