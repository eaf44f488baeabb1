// Weights, sentinels and small helpers shared by the NUQ functor tests of both tags.
#ifndef VEXO_TESTS_TF_NUQ_TEST_DATA_H
#define VEXO_TESTS_TF_NUQ_TEST_DATA_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuq_test {

constexpr float kSentinel = -7.0f;
constexpr int kOffsetSentinel = -7;

inline std::vector<float> Weights(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> w(n);
    for (float& x : w) {
        x = dist(rng);
    }
    return w;
}

// Bit patterns, so that NaN compares equal to itself and -0 differs from 0.
inline std::vector<uint32_t> Bits(const std::vector<float>& v)
{
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

// What f prints on standard output.
inline std::string Captured(const std::function<void()>& f)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace nuq_test

#endif  // VEXO_TESTS_TF_NUQ_TEST_DATA_H
