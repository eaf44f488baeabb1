// The weighted k-means exactly as written, one step after another with no shortcut:
// the reference the optimised CPU k-means must match to the bit.
#ifndef VEXO_TESTS_KMEANS_ORACLE_H
#define VEXO_TESTS_KMEANS_ORACLE_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>
#include <vector>

namespace oracle {

template <typename T>
constexpr bool kFloat = std::is_same<T, float>::value;

// (a - b)^2: the difference in T, the power in double.
template <typename T>
double Square(T a, T b)
{
    const T d = a - b;
    return std::pow(static_cast<double>(d), 2);
}

template <typename T>
void Classify(const std::vector<T>& values, std::vector<unsigned>& labels, const std::vector<T>& centres)
{
    for (size_t i = 0; i < values.size(); ++i) {
        T best = static_cast<T>(FLT_MAX);
        for (unsigned j = 0; j < centres.size(); ++j) {
            const T d = std::fabs(values[i] - centres[j]);
            if (best > d) {
                labels[i] = j;
                best = d;
            }
        }
    }
}

template <typename T>
T Median(std::vector<T> v)
{
    const size_t n = v.size();
    if (n % 2 == 1) {
        std::nth_element(v.begin(), v.begin() + (n - 1) / 2, v.end());
        return v[(n - 1) / 2];
    }
    std::nth_element(v.begin(), v.begin() + (n / 2 - 1), v.end());
    const T a = v[n / 2 - 1];
    std::nth_element(v.begin(), v.begin() + n / 2, v.end());
    const T b = v[n / 2];
    return (a + b) / 2;
}

// m = candidates per step; the real one is trunc(ln k) + 2, other values let a test show
// that its data tells candidate counts apart.
template <typename T>
void KmeansInit(const std::vector<T>& values, std::vector<T>& centres, unsigned m)
{
    const size_t n = values.size();
    const size_t k = centres.size();
    centres[0] = Median(values);
    std::vector<T> distance(n), cumulative(n), candidateDistance(n), candidate(m, 0), potential(m);
    for (size_t l = 0; l < n; ++l) {
        distance[l] = static_cast<T>(Square(values[l], centres[0]));
    }
    for (size_t i = 1; i < k; ++i) {
        cumulative[0] = distance[0];
        for (size_t j = 1; j < n; ++j) {
            cumulative[j] = cumulative[j - 1] + distance[j];
        }
        const T step = static_cast<T>(static_cast<double>(cumulative[n - 1]) / (m + 1.0));
        for (unsigned t = 0; t < m; ++t) {
            const T threshold = kFloat<T> ? static_cast<T>(static_cast<float>(t + 1) * static_cast<float>(step))
                                          : static_cast<T>(static_cast<double>(t + 1) * static_cast<double>(step));
            for (size_t l = 0; l < n; ++l) {
                if (cumulative[l] > threshold) {
                    candidate[t] = values[l];
                    break;
                }
            }
            for (size_t l = 0; l < n; ++l) {
                const double sq = Square(values[l], candidate[t]);
                candidateDistance[l] = !(sq > static_cast<double>(distance[l])) ? static_cast<T>(sq) : distance[l];
            }
            potential[t] = 0;
            for (size_t l = 0; l < n; ++l) {
                potential[t] += candidateDistance[l];
            }
        }
        unsigned b = 0;
        for (unsigned t = 1; t < m; ++t) {
            if (potential[t] < potential[b]) {
                b = t;
            }
        }
        centres[i] = candidate[b];
        if (i + 1 == k) {
            break;
        }
        for (size_t l = 0; l < n; ++l) {
            const double sq = Square(values[l], centres[i]);
            distance[l] = !(sq > static_cast<double>(distance[l])) ? static_cast<T>(sq) : distance[l];
        }
    }
}

inline unsigned CandidateCount(unsigned k)
{
    return static_cast<unsigned>(std::log(static_cast<double>(k))) + 2;
}

// maxUpdates other than 200 lets a test show that its data tells update limits apart.
template <typename T>
void Kmeans(std::vector<T>& values, unsigned k, const std::vector<double>& weights, std::vector<T>& clusters,
    unsigned m, int maxUpdates = 200)
{
    const size_t n = values.size();
    std::vector<T> centres(k, 0), previous(k, 0), weightSum(k), weightedSum(k);
    KmeansInit(values, centres, m);
    std::vector<unsigned> labels(n, 0);
    for (int iteration = 0; iteration < maxUpdates; ++iteration) {
        Classify(values, labels, centres);
        T shift = 0;
        for (unsigned j = 0; j < k; ++j) {
            shift += std::fabs(centres[j] - previous[j]);
        }
        if (static_cast<double>(shift) < 1e-6) {
            break;
        }
        previous = centres;
        std::fill(weightSum.begin(), weightSum.end(), T(0));
        std::fill(weightedSum.begin(), weightedSum.end(), T(0));
        for (size_t i = 0; i < n; ++i) {
            const unsigned j = labels[i];
            if (kFloat<T>) {
                weightSum[j] = static_cast<T>(static_cast<double>(weightSum[j]) + weights[i]);
                weightedSum[j] = weightedSum[j] + static_cast<T>(weights[i] * static_cast<double>(values[i]));
            } else {
                weightSum[j] += weights[i];
                weightedSum[j] += weights[i] * values[i];
            }
        }
        for (unsigned j = 0; j < k; ++j) {
            const T denominator = weightSum[j] < FLT_EPSILON ? T(1) : weightSum[j];
            centres[j] = weightedSum[j] / denominator;
        }
    }
    for (unsigned j = 0; j < k; ++j) {
        centres[j] = static_cast<T>(std::round(static_cast<double>(centres[j])));
    }
    Classify(values, labels, centres);
    for (size_t i = 0; i < n; ++i) {
        values[i] = centres[labels[i]];
    }
    for (unsigned j = 0; j < k; ++j) {
        clusters[j] = centres[j];
    }
}

}  // namespace oracle

#endif  // VEXO_TESTS_KMEANS_ORACLE_H
