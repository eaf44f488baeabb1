// The seeding's first centre, the median of the layer, where its bits can be had without
// the literal nth_element on a copy (MedianInPlace, beside the literal k-means): from the
// value order, or by a selection with the team. Internal to the library.
#ifndef VEXO_KMEANS_MEDIAN_H
#define VEXO_KMEANS_MEDIAN_H

#include <cstddef>

#include "kmeans_order.h"

namespace VexoCommon {
namespace kmeans_detail {

// The median from the sorted values. True, with the median written, when its bits are
// certain: equal values that differ in bits (zeros of both signs, NaNs) in the middle
// leave it to nth_element.
template <typename T>
bool SortedMedian(const ValueOrder<T>& sorted, T& median);

// The median of v[0..n) as the sorted values give it, found by a team of threads (or as
// many as the runtime gives) without sorting. True, with the median written, when its bits
// are certain as above and the scratch was there.
template <typename T>
bool SelectMedian(const T* v, std::size_t n, int threads, T& median);

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_MEDIAN_H
