// Fixed-seed inputs for the benchmarks, made once per program.
#ifndef VEXO_BENCH_DATA_H
#define VEXO_BENCH_DATA_H

#include <cstddef>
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

#endif  // VEXO_BENCH_DATA_H
