// Bit-for-bit comparison, for results that must not depend on the path that made them:
// the same bits, NaN payloads and signed zeros included.
#ifndef VEXO_TESTS_SAME_BITS_H
#define VEXO_TESTS_SAME_BITS_H

#include <cstring>
#include <vector>

template <typename T>
bool SameBits(T a, T b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

#endif  // VEXO_TESTS_SAME_BITS_H
