// Host model of the device tree sum (reduce_sum_cuda.h), the oracle of every test of a
// device reduction: the same trees in the same passes, so totals agree to the bit.
#ifndef VEXO_TESTS_TREE_SUM_ORACLE_H
#define VEXO_TESTS_TREE_SUM_ORACLE_H

#include <algorithm>
#include <cstddef>
#include <vector>

// One block's tree over 512 values (zeros past the end).
template <typename T>
inline T HostTree(const T* v, size_t count)
{
    T s[512];
    for (size_t t = 0; t < 512; ++t) {
        s[t] = t < count ? v[t] : T(0);
    }
    for (size_t h = 256; h > 0; h /= 2) {
        for (size_t t = 0; t < h; ++t) {
            s[t] = s[t + h] + s[t];
        }
    }
    return s[0];
}

// Passes of 512-wide trees while more than 512 sums remain, then one single-block pass, as
// the device runs them; valuesFirst adds the first pass over the values themselves.
template <typename T>
inline T HostPasses(std::vector<T> v, bool valuesFirst)
{
    if (v.empty()) {
        return T(0);
    }
    const auto pass = [](const std::vector<T>& in) {
        std::vector<T> out;
        for (size_t b = 0; b < in.size(); b += 512) {
            out.push_back(HostTree(in.data() + b, std::min<size_t>(512, in.size() - b)));
        }
        return out;
    };
    if (valuesFirst) {
        v = pass(v);
    }
    while (v.size() > 512) {
        v = pass(v);
    }
    return pass(v)[0];
}

#endif  // VEXO_TESTS_TREE_SUM_ORACLE_H
