// Reproducible normally distributed test data: the same seed gives the same values in every
// suite, whatever the element type.
#ifndef VEXO_TESTS_NORMAL_VALUES_H
#define VEXO_TESTS_NORMAL_VALUES_H

#include <cstddef>
#include <random>
#include <vector>

template <typename T>
std::vector<T> NormalValues(std::size_t n, unsigned seed, double spread)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, spread);
    std::vector<T> v(n);
    for (T& x : v) {
        x = static_cast<T>(dist(rng));
    }
    return v;
}

#endif  // VEXO_TESTS_NORMAL_VALUES_H
