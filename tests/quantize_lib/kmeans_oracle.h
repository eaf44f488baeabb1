// The weighted k-means exactly as written, one step after another with no shortcut: the
// library's own reference, which the optimised CPU k-means must match to the bit. Compiled
// into the tests from its header, so a test sees the reference, not the choice Kmeans makes.
// The pieces of it that the fast k-means calls as well are pinned by hand in
// test_kmeans_pieces.cpp: a comparison with the reference cannot see a fault in them.
#ifndef VEXO_TESTS_KMEANS_ORACLE_H
#define VEXO_TESTS_KMEANS_ORACLE_H

#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "kmeans_ref.h"

namespace oracle {

// Weights as NUQ gives them: one per channel, constant over the channel's run of values,
// growing from channel to channel, summing to 1.
inline std::vector<double> ChannelWeights(std::size_t n, unsigned channels, double growth = 0.37)
{
    std::vector<double> w(channels);
    double total = 0;
    for (unsigned c = 0; c < channels; ++c) {
        w[c] = std::pow(1.0 + growth * c, 2.0);
        total += w[c];
    }
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = w[i * channels / n] / total;
    }
    return out;
}

template <typename T>
void Classify(const std::vector<T>& values, std::vector<unsigned>& labels, const std::vector<T>& centres)
{
    VexoCommon::kmeans_detail::ClassifyRef(values.data(), values.size(), labels.data(), centres.data(),
        static_cast<unsigned>(centres.size()));
}

template <typename T>
T Median(std::vector<T> v)
{
    return VexoCommon::kmeans_detail::MedianInPlace(v);
}

// m = candidates per step; the real one is trunc(ln k) + 2, other values let a test show
// that its data tells candidate counts apart.
template <typename T>
void KmeansInit(const std::vector<T>& values, std::vector<T>& centres, unsigned m)
{
    if (!VexoCommon::kmeans_detail::KmeansInitRef(values.data(), values.size(), centres.data(),
        static_cast<unsigned>(centres.size()), m)) {
        throw std::bad_alloc();
    }
}

inline unsigned CandidateCount(unsigned k)
{
    return VexoCommon::kmeans_detail::CandidateCount(k);
}

// maxUpdates other than 200 lets a test show that its data tells update limits apart.
template <typename T>
void Kmeans(std::vector<T>& values, unsigned k, const std::vector<double>& weights, std::vector<T>& clusters,
    unsigned m, int maxUpdates = 200)
{
    if (VexoCommon::kmeans_detail::KmeansRef(values.data(), values.size(), k, weights.data(), clusters.data(), m,
        maxUpdates) != 0) {
        throw std::bad_alloc();
    }
}

}  // namespace oracle

#endif  // VEXO_TESTS_KMEANS_ORACLE_H
