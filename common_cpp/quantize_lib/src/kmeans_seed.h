// Seeding: the k starting centres, the median and then, step by step, the best of the
// candidates at evenly spaced quantiles of the cumulative squared distance, with the
// literal seeding's bits. By a scan of the layer (kmeans_seed.cpp) or, for layers of whole
// numbers over a short span, by their distinct values (kmeans_seed_grid.cpp). Internal to
// the library.
#ifndef VEXO_KMEANS_SEED_H
#define VEXO_KMEANS_SEED_H

#include <cstddef>

#include "kmeans_order.h"

namespace VexoCommon {
namespace kmeans_detail {

enum class GridSeeding { kSeeded, kNotGrid, kFailed };

// The seeding by distinct values, when the layer is a grid layer: kNotGrid leaves the
// scan to run; kFailed when scratch is short. A zero median from the counts is +0, where
// the literal one is whichever zero nth_element leaves in the middle. Only squares see the
// first centre during the seeding, and the k-means replaces it at its first update unless
// every seeded centre is zero, so the literal median is taken only when its sign can show
// (always when showSign).
template <typename T>
GridSeeding SeedOnGrid(const T* values, std::size_t n, T* centres, unsigned int k, bool showSign);

// The seeding by a scan of the layer; sorted, when given, holds the values in ascending
// order. False when scratch is short.
template <typename T>
bool SeedScan(const T* values, std::size_t n, T* centres, unsigned int k, const ValueOrder<T>* sorted);

// By distinct values where the layer allows, else by the scan. False when scratch is short.
template <typename T>
bool SeedAny(const T* values, std::size_t n, T* centres, unsigned int k, bool showSign);

// The seeding by a scan with part of the team while the rest sorts the values into sorted.
// False, with nothing done, for a team of fewer than 2m threads, a median whose bits are not
// certain, or short memory: the caller then sorts and seeds in turn.
template <typename T>
bool SortBesideSeed(const T* values, std::size_t n, unsigned int k, ValueOrder<T>& sorted, T* centres);

// One seeding step's sums for candidates[0..count), count 1 to 8: each candidate's
// potential, the running sum in index order of min(nearest distance, its own distance),
// and that running sum at the end of every span of SeedSpan() elements (checkpoints, span
// by span per candidate). The nearest distance is stored[l], or, given latest,
// min(stored[l], distance to *latest), then also written to fold when fold is given. What
// a seeding step runs, whatever the team.
template <typename T>
void SeedStepSums(const T* values, std::size_t n, const T* stored, const T* latest, T* fold, const T* candidates,
    int count, T* potentials, T* checkpoints);

std::size_t SeedSpan();

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_SEED_H
