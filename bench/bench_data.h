// Fixed-seed inputs for the benchmarks, made once per program.
#ifndef VEXO_BENCH_DATA_H
#define VEXO_BENCH_DATA_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// n values drawn from N(mean, sigma) with the given seed: the same tensor on every run.
template <typename T>
std::vector<T> NormalData(std::size_t n, unsigned seed, T mean, T sigma)
{
    std::vector<T> v(n);
    std::mt19937 rng(seed);
    std::normal_distribution<T> dist(mean, sigma);
    for (T& x : v) {
        x = dist(rng);
    }
    return v;
}

// The inputs below are the ones bench/peers.py hands to the other libraries: it rebuilds
// them bit for bit with numpy, so every step is integer arithmetic or one correctly
// rounded operation, and nothing depends on a library's normal generator or libm.

// Output j of the SplitMix64 sequence that starts at seed (j = 0 is the first).
inline std::uint64_t SplitMix64(std::uint64_t seed, std::uint64_t j)
{
    std::uint64_t z = seed + (j + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Nearly normal values: value i sums the twelve 32-bit halves of outputs 6i .. 6i+5,
// centres the sum exactly (an integer), scales it by 2^-32 (variance 1, tails at 6 sigma),
// then computes sigma * z + mean in double and rounds once to T.
template <typename T>
std::vector<T> PortableNormalData(std::size_t n, std::uint64_t seed, double mean, double sigma)
{
    std::vector<T> v(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
        std::uint64_t sum = 0;
        for (std::uint64_t j = 0; j < 6; ++j) {
            const std::uint64_t r = SplitMix64(seed, 6 * static_cast<std::uint64_t>(i) + j);
            sum += (r >> 32) + (r & 0xFFFFFFFFull);
        }
        const std::int64_t centred = static_cast<std::int64_t>(sum) - 6 * static_cast<std::int64_t>(0xFFFFFFFFll);
        const double z = static_cast<double>(centred) * 0x1p-32;
        const double scaled = sigma * z;
        v[static_cast<std::size_t>(i)] = static_cast<T>(scaled + mean);
    }
    return v;
}

// A normal weight rounded to the 8-bit grid: PortableNormalData(n, seed, 0, 127 / 4)
// rounded half to even and clamped to [-128, 127], so the grid's edge is at 4 sigma.
inline std::vector<float> RoundedGridValues(std::size_t n, std::uint64_t seed)
{
    std::vector<float> v = PortableNormalData<float>(n, seed, 0.0, 127.0 / 4.0);
    for (float& x : v) {
        x = std::min(127.0f, std::max(-128.0f, std::nearbyint(x)));
    }
    return v;
}

// k-means weights of channels of channelLength elements: channel c weighs (1 + c mod 7) / 10^6.
inline std::vector<double> ChannelWeights(std::size_t n, std::size_t channelLength)
{
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = (1.0 + static_cast<double>(i / channelLength % 7)) / 1.0e6;
    }
    return w;
}

// A case peers.py times reports this as its counter "input_mean"; the script compares it with
// the mean of the values it gave the peer, so a case fed other data is caught.
template <typename T>
double InputMean(const std::vector<T>& v)
{
    double sum = 0.0;
    for (T x : v) {
        sum += static_cast<double>(x);
    }
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

#endif  // VEXO_BENCH_DATA_H
