// The weighted k-means on plain arrays, for the library's own callers whose scratch has
// another allocator than the public functions' vectors. Checks only k and n;
// weights[0..n) and clusters[0..k) must exist.
#ifndef VEXO_KMEANS_OVER_H
#define VEXO_KMEANS_OVER_H

#include <cstddef>

namespace VexoCommon {
namespace kmeans_detail {

template <typename T>
int KmeansOver(T* values, std::size_t n, unsigned int k, const double* weights, T* clusters);

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_OVER_H
