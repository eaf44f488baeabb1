// Weighted k-means of NUQ on the CPU: deterministic seeding (median, then greedy choice
// among candidates at evenly spaced quantiles of the cumulative squared distance) and at
// most 200 weighted Lloyd updates. Float and double instances.
#ifndef VEXO_KMEANS_H
#define VEXO_KMEANS_H

#include <vector>

#include "vexo_defs.h"

namespace VexoCommon {

// Replaces values[i] by its rounded centre and writes the k rounded centres to
// clusters[0..k). Needs k >= 1 and weights.size() >= values.size(); leaves everything
// untouched (after a report) when those do not hold or scratch cannot be allocated.
template <typename T>
VEXO_EXPORT void Kmeans(std::vector<T>& values, unsigned int k, std::vector<double>& weights,
    std::vector<T>& clusters);

// Fills all centres.size() centres from values.
template <typename T>
VEXO_EXPORT void KmeansInit(std::vector<T>& values, std::vector<T>& centres);

// labels[i] = index of the nearest centre by absolute difference; equal distances go to
// the lower index, an element with no distance below FLT_MAX keeps its label.
template <typename T>
VEXO_EXPORT void Classify(const std::vector<T>& values, std::vector<unsigned int>& labels,
    const std::vector<T>& centres);

// Median of the copy: the middle element, or the mean of the two middle ones.
template <typename T>
VEXO_EXPORT T Median(std::vector<T> values);

// distances[i] = (values[i] - centres[0])^2.
template <typename T>
VEXO_EXPORT void CalcDistance(std::vector<T>& values, std::vector<T>& distances, std::vector<T>& centres);

// Kmeans with a status: NO_DATA_OR_ALLOC_FAILED when scratch cannot be allocated,
// BAD_PARAMETERS for k = 0 or too few weights or clusters; outputs untouched then.
template <typename T>
VEXO_EXPORT int KmeansWithStatus(std::vector<T>& values, unsigned int k, const std::vector<double>& weights,
    std::vector<T>& clusters);

}  // namespace VexoCommon

#endif  // VEXO_KMEANS_H
