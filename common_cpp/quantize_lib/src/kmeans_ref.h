// The weighted k-means exactly as written, one step after another with no shortcut: the
// reference every fast path must match to the bit. Kmeans hands it the small layers, where
// the fast machinery costs more than it saves; the tests compare the fast paths with it.
// Internal to the library.
#ifndef VEXO_KMEANS_REF_H
#define VEXO_KMEANS_REF_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "kmeans_arith.h"
#include "vexo_alloc.h"
#include "vexo_status.h"

namespace VexoCommon {
namespace kmeans_detail {

// Candidates per seeding step: trunc(ln k) + 2.
inline unsigned int CandidateCount(unsigned int k)
{
    return static_cast<unsigned int>(std::log(static_cast<double>(k))) + 2u;
}

// NaN sorts last so that nth_element sees a strict weak order even on bad input; for
// numbers this is plain <.
template <typename T>
inline bool NanLast(T a, T b)
{
    return a < b || (!std::isnan(a) && std::isnan(b));
}

// The median of v, which it reorders: the middle element, or the mean of the two middle ones.
template <typename T>
T MedianInPlace(std::vector<T>& v)
{
    const std::size_t n = v.size();
    if (n % 2 == 1) {
        std::nth_element(v.begin(), v.begin() + (n - 1) / 2, v.end(), NanLast<T>);
        return v[(n - 1) / 2];
    }
    std::nth_element(v.begin(), v.begin() + (n / 2 - 1), v.end(), NanLast<T>);
    const T a = v[n / 2 - 1];
    std::nth_element(v.begin(), v.begin() + n / 2, v.end(), NanLast<T>);
    const T b = v[n / 2];
    return (a + b) / static_cast<T>(2);
}

// The label the scan gives v: every centre in turn, a strictly smaller distance wins,
// starting from FLT_MAX; with none below it the label stays.
template <typename T>
inline unsigned int ScanLabel(T v, const T* centres, unsigned int k, unsigned int label)
{
    T best = static_cast<T>(FLT_MAX);
    for (unsigned int j = 0; j < k; ++j) {
        const T d = std::fabs(v - centres[j]);
        if (best > d) {
            label = j;
            best = d;
        }
    }
    return label;
}

template <typename T>
void ClassifyRef(const T* values, std::size_t n, unsigned int* labels, const T* centres, unsigned int k)
{
    for (std::size_t i = 0; i < n; ++i) {
        labels[i] = ScanLabel(values[i], centres, k, labels[i]);
    }
}

// (a - b)^2: the difference in T, the power in double.
template <typename T>
inline double SquareRef(T a, T b)
{
    const T d = a - b;
    return std::pow(static_cast<double>(d), 2);
}

// The seeding with m candidates per step (CandidateCount(k) in the k-means; other counts
// let a test show that its data tells them apart). False when scratch is short.
template <typename T>
bool KmeansInitRef(const T* values, std::size_t n, T* centres, unsigned int k, unsigned int m)
{
    std::vector<T> copy;
    std::vector<T> distance;
    std::vector<T> cumulative;
    std::vector<T> candidateDistance;
    std::vector<T> candidate;
    std::vector<T> potential;
    if (!util::TryCopy(copy, values, values + n) || !util::TryFill(distance, n, T(0)) ||
        !util::TryFill(cumulative, n, T(0)) || !util::TryFill(candidateDistance, n, T(0)) ||
        !util::TryFill(candidate, std::size_t(m), T(0)) || !util::TryFill(potential, std::size_t(m), T(0))) {
        return false;
    }
    centres[0] = MedianInPlace(copy);
    for (std::size_t l = 0; l < n; ++l) {
        distance[l] = static_cast<T>(SquareRef(values[l], centres[0]));
    }
    for (unsigned int i = 1; i < k; ++i) {
        cumulative[0] = distance[0];
        for (std::size_t j = 1; j < n; ++j) {
            cumulative[j] = cumulative[j - 1] + distance[j];
        }
        const T step = static_cast<T>(static_cast<double>(cumulative[n - 1]) / (m + 1.0));
        for (unsigned int t = 0; t < m; ++t) {
            T threshold;
            if constexpr (std::is_same<T, float>::value) {
                threshold = static_cast<float>(t + 1) * step;
            } else {
                threshold = static_cast<double>(t + 1) * step;
            }
            for (std::size_t l = 0; l < n; ++l) {
                if (cumulative[l] > threshold) {
                    candidate[t] = values[l];
                    break;
                }
            }
            for (std::size_t l = 0; l < n; ++l) {
                const double sq = SquareRef(values[l], candidate[t]);
                candidateDistance[l] = !(sq > static_cast<double>(distance[l])) ? static_cast<T>(sq) : distance[l];
            }
            potential[t] = 0;
            for (std::size_t l = 0; l < n; ++l) {
                potential[t] += candidateDistance[l];
            }
        }
        unsigned int b = 0;
        for (unsigned int t = 1; t < m; ++t) {
            if (potential[t] < potential[b]) {
                b = t;
            }
        }
        centres[i] = candidate[b];
        if (i + 1 == k) {
            break;
        }
        for (std::size_t l = 0; l < n; ++l) {
            const double sq = SquareRef(values[l], centres[i]);
            distance[l] = !(sq > static_cast<double>(distance[l])) ? static_cast<T>(sq) : distance[l];
        }
    }
    return true;
}

// One update's sums: every element, in index order, into its cluster's weight sum and
// weighted sum. The float instance adds the weight in double and forms the product in
// double, rounding each to float.
template <typename T>
void UpdateSumsRef(const T* values, std::size_t n, const double* weights, const unsigned int* labels,
    unsigned int k, T* weightSum, T* weightedSum)
{
    std::fill(weightSum, weightSum + k, T(0));
    std::fill(weightedSum, weightedSum + k, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned int j = labels[i];
        if constexpr (std::is_same<T, float>::value) {
            weightSum[j] = static_cast<float>(static_cast<double>(weightSum[j]) + weights[i]);
            weightedSum[j] = weightedSum[j] + static_cast<float>(weights[i] * static_cast<double>(values[i]));
        } else {
            weightSum[j] += weights[i];
            weightedSum[j] += weights[i] * values[i];
        }
    }
}

// The centres from one update's sums; an empty cluster moves to 0.
template <typename T>
void CentresFromSums(const T* weightSum, const T* weightedSum, unsigned int k, T* centres)
{
    for (unsigned int j = 0; j < k; ++j) {
        const T denominator = weightSum[j] < FLT_EPSILON ? static_cast<T>(1) : weightSum[j];
        centres[j] = weightedSum[j] / denominator;
    }
}

// The k-means: values[i] becomes its rounded centre, clusters[0..k) the rounded centres.
// m and maxUpdates other than CandidateCount(k) and 200 let a test show that its data
// tells them apart. SUCCESS, or NO_DATA_OR_ALLOC_FAILED with nothing written.
template <typename T>
int KmeansRef(T* values, std::size_t n, unsigned int k, const double* weights, T* clusters, unsigned int m,
    int maxUpdates = kMaxUpdates)
{
    std::vector<T> centres;
    std::vector<T> previous;
    std::vector<T> weightSum;
    std::vector<T> weightedSum;
    std::vector<unsigned int> labels;
    if (!util::TryFill(centres, std::size_t(k), T(0)) || !util::TryFill(previous, std::size_t(k), T(0)) ||
        !util::TryFill(weightSum, std::size_t(k), T(0)) || !util::TryFill(weightedSum, std::size_t(k), T(0)) ||
        !util::TryFill(labels, n, 0u) || !KmeansInitRef(values, n, centres.data(), k, m)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    for (int iteration = 0; iteration < maxUpdates; ++iteration) {
        ClassifyRef(values, n, labels.data(), centres.data(), k);
        // Tested after the classification and before the update, so the labels always
        // belong to the centres that stopped moving.
        T shift = 0;
        for (unsigned int j = 0; j < k; ++j) {
            shift += std::fabs(centres[j] - previous[j]);
        }
        if (static_cast<double>(shift) < 1e-6) {
            break;
        }
        previous = centres;
        UpdateSumsRef(values, n, weights, labels.data(), k, weightSum.data(), weightedSum.data());
        CentresFromSums(weightSum.data(), weightedSum.data(), k, centres.data());
    }
    for (unsigned int j = 0; j < k; ++j) {
        if constexpr (std::is_same<T, float>::value) {
            centres[j] = static_cast<float>(std::round(static_cast<double>(centres[j])));
        } else {
            centres[j] = std::round(centres[j]);
        }
    }
    ClassifyRef(values, n, labels.data(), centres.data(), k);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = centres[labels[i]];
    }
    std::copy(centres.begin(), centres.end(), clusters);
    return util::SUCCESS;
}

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_REF_H
