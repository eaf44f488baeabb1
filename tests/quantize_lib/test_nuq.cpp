/*
 * Checks NUQ quantisation against a step-by-step reference built on the literal k-means, bit for
 * bit, for float and double, with and without offsets, and on 1, 3 and 8 threads. Further tests
 * pin edge cases: zero, 0/0 and negative scale refits, all-zero channels, parameter rejections
 * that must leave every caller buffer as it was, and the byte quantiser's clamping and scale
 * checks. A replaced global operator new makes the chosen large allocation throw. One test walks
 * that choice over every large allocation of a run, and each failure must give the allocation
 * status with the input unchanged, or else the same result as an undisturbed run.
 */
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans_oracle.h"
#include "omp_threads.h"
#include "nuq.h"
#include "same_bits.h"
#include "stdout_capture.h"
#include "vexo_status.h"

// Large allocations fail on demand, so that every allocation of NUQ can be made to fail
// in turn. The sanitizers bring their own operator new; there the test is left out.
#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !__has_feature(address_sanitizer) && \
    !__has_feature(thread_sanitizer)
// Set only when the replacement operators below are compiled, so the allocation-failure test near
// the end is built only alongside them.
#define VEXO_TEST_FAILING_NEW 1
namespace {
// Requests below 65536 bytes are neither counted nor failed, so only big buffers take part in the
// failure walk.
constexpr std::size_t kLargeAllocation = 1 << 16;
// Atomic so that allocations made on several threads each take a distinct index and all see the
// same target.
std::atomic<long> g_failLarge{-1};  // index of the large allocation to fail; -1: none
// Counts large allocations since the test last cleared it; after a run it tells how many indices
// there are to try.
std::atomic<long> g_largeSeen{0};
}  // namespace

// With g_failLarge at -1 the short-circuit skips the counter, so nothing is counted. Otherwise
// fetch_add hands each large request its index, and only the request whose index equals the target
// throws: with a target of 2, the third large allocation since the reset fails and later ones
// succeed.
void* operator new(std::size_t n)
{
    if (n >= kLargeAllocation && g_failLarge.load() >= 0 && g_largeSeen.fetch_add(1) == g_failLarge.load()) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, so a zero-size request asks for one byte and new keeps returning
    // a usable non-null pointer.
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}

// Routed through the throwing form so that nothrow allocations see the same injected failure,
// turned into a null return.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The replacement new above takes its memory from malloc; GCC cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    // Every pointer handed out above comes from malloc, so free is the matching release; the sized
    // form ignores the size.
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

using VexoCommon::NuqParam;

template <typename T>
class NuqTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NuqTest, ElementTypes);

// Anything below FLT_EPSILON becomes 1, zero and negative scales included: 1e-9 gives 1, 0.5 stays
// 0.5. A NaN fails the comparison and is returned unchanged.
float Repaired(float s)
{
    return FLT_EPSILON > s ? 1.0f : s;
}

// NUQ written out step by step from its definition, with value = scale * (code - offset)
// throughout, on top of the literal k-means.
template <typename T>
struct Reference {
    // On return, the dequantised layer: each element is scale * (code - offset) of its channel.
    std::vector<T> data;
    std::vector<float> scale;
    std::vector<int> offset;
    // Centres from the last Cluster call, numSteps of them; the calibration's centres are compared
    // with these.
    std::vector<T> clusters;

    // Data must split evenly into channels of chunk = n / channels elements. Stages run in order:
    // a start scale and offset per channel from its range, a first clustering, then numIteration
    // refits of scale (and offset), each but the last followed by a new clustering. The scales are
    // then repaired and the layer dequantised. With numIteration 0 the refit loop does nothing and
    // the start scales go straight to the repair.
    Reference(std::vector<T> input, unsigned channels, const NuqParam& p)
        : data(std::move(input)), scale(channels), offset(channels), clusters(p.numSteps)
    {
        const size_t n = data.size();
        const size_t chunk = n / channels;
        for (unsigned c = 0; c < channels; ++c) {  // 8-bit ARQ start
            T max = static_cast<T>(-FLT_MAX), min = static_cast<T>(FLT_MAX);
            for (size_t j = 0; j < chunk; ++j) {
                max = std::max(max, data[c * chunk + j]);
                min = std::min(min, data[c * chunk + j]);
            }
            // Without offset the extreme with the larger magnitude sets the scale: a positive one
            // maps to 127, a negative one to -128. Values {4, 2} give 4/127; values {-0.5, -0.5}
            // give 1/256.
            if (!p.withOffset) {
                const float e = static_cast<float>(std::fabs(max) > std::fabs(min) ? max : min);
                scale[c] = Repaired(e > 0 ? e / 127.0f : e / -128.0f);
                offset[c] = 0;
            } else {
                // With offset the range is widened to take in 0, spread over 255 steps, and the
                // offset puts min at code -128. For min -1 and max 1.55 the scale is 0.01 and the
                // offset is -128 + 100 = -28, so -1 maps to -28 + (-100) = -128.
                max = std::max(max, T(0));
                min = std::min(min, T(0));
                scale[c] = Repaired(static_cast<float>((max - min) / static_cast<T>(255.0f)));
                offset[c] = static_cast<int>(-128.0 + std::round(static_cast<double>(-min / static_cast<T>(scale[c]))));
            }
        }
        std::vector<T> codes = Cluster(data, chunk, p.numSteps);
        for (unsigned r = 0; r < p.numIteration; ++r) {
            for (unsigned c = 0; c < channels; ++c) {
                T num = 0, den = 0;
                for (size_t j = 0; j < chunk; ++j) {
                    // q is the code measured from the offset, so the value is about scale * q, and
                    // the least-squares scale is sum(q * x) / sum(q * q).
                    const T q = codes[c * chunk + j] - static_cast<T>(offset[c]);
                    num += q * data[c * chunk + j];
                    // Each square goes through pow in double and is rounded to T before it is
                    // added.
                    den += static_cast<T>(std::pow(static_cast<double>(q), 2));
                }
                const T s = num / den;
                // A 0/0 refit (NaN) or an exact zero becomes 1 here, but a negative scale is kept
                // until the final Repaired. The test for negative refits relies on that order.
                scale[c] = (std::isnan(s) || s == 0) ? 1.0f : static_cast<float>(s);
                if (p.withOffset) {
                    T sum = 0;
                    for (size_t j = 0; j < chunk; ++j) {
                        // Each term x / (scale + 1e-6) - code is formed in double and the running
                        // sum is rounded to T after every addition; the offset is minus the
                        // rounded mean.
                        sum = static_cast<T>(static_cast<double>(sum) + (static_cast<double>(data[c * chunk + j]) /
                            (static_cast<double>(scale[c]) + 1e-6) - static_cast<double>(codes[c * chunk + j])));
                    }
                    offset[c] = static_cast<int>(-std::round(static_cast<double>(sum / static_cast<T>(chunk))));
                }
            }
            // The last refit is not followed by a clustering, so the final codes and centres come
            // from the clustering before it, while scale and offset come from this refit.
            if (r + 1 == p.numIteration) {
                break;
            }
            codes = Cluster(data, chunk, p.numSteps);
        }
        for (unsigned c = 0; c < channels; ++c) {
            scale[c] = Repaired(scale[c]);
            for (size_t j = 0; j < chunk; ++j) {
                const size_t i = c * chunk + j;
                data[i] = static_cast<T>(scale[c]) * (codes[i] - static_cast<T>(offset[c]));
            }
        }
    }

    // Turns each element into the unrounded code offset + x / scale, clamped to [-128, 127]. Each
    // element is weighted by (its channel's scale / smallest scale)^2, normalised over the
    // channels: scales {0.02, 0.01} give weights 0.8 and 0.2 per element. It then runs the oracle
    // k-means on the codes and returns them.
    std::vector<T> Cluster(const std::vector<T>& x, size_t chunk, unsigned k)
    {
        std::vector<T> codes(x.size());
        std::vector<double> w(scale.begin(), scale.end());
        const double m = *std::min_element(w.begin(), w.end());
        double total = 0;
        for (double& v : w) {
            v = std::pow(v / m, 2);
            total += v;
        }
        std::vector<double> weights(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const size_t c = i / chunk;
            T v = static_cast<T>(offset[c]) + x[i] / static_cast<T>(scale[c]);
            codes[i] = std::min(static_cast<T>(127), std::max(static_cast<T>(-128), v));
            weights[i] = w[c] / total;
        }
        // The oracle works on codes in place with the per-element weights, fills the member
        // clusters, and takes CandidateCount(k) as its candidate count.
        oracle::Kmeans(codes, k, weights, clusters, oracle::CandidateCount(k));
        return codes;
    }
};

// Channel c holds N(shift, 1) draws scaled by 0.01 * (c + 1), so the channels have distinct ranges
// and a nonzero shift moves them off zero. The fixed seed makes each case repeatable.
template <typename T>
std::vector<T> Layer(unsigned channels, size_t chunk, unsigned seed, double shift)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<T> v;
    for (unsigned c = 0; c < channels; ++c) {
        for (size_t j = 0; j < chunk; ++j) {
            v.push_back(static_cast<T>((g(rng) + shift) * 0.01 * (c + 1)));
        }
    }
    return v;
}

TYPED_TEST(NuqTest, MatchesTheReferenceBitForBit)
{
    using T = TypeParam;
    const struct {
        unsigned channels;
        size_t chunk;
        NuqParam param;
        double shift;  // off-centre channels exercise the offset
    } cases[] = {
        {4, 300, {16, false, 0}, 0.0}, {4, 300, {16, false, 1}, 0.0}, {4, 300, {16, true, 0}, 1.5},
        {4, 300, {16, true, 1}, 1.5}, {3, 200, {8, true, 3}, -2.0}, {1, 500, {32, false, 2}, 0.3},
        {6, 100, {256, true, 2}, 0.8}, {2, 100, {1, true, 2}, 1.0},
        // Large enough for every parallel pass.
        {20, 2000, {16, true, 2}, 0.5},
    };
    for (const auto& c : cases) {
        // The seed is channels * 7 + numSteps, e.g. 4 * 7 + 16 = 44, so cases with equal channels
        // and steps share one input.
        const std::vector<T> input = Layer<T>(c.channels, c.chunk, c.channels * 7 + c.param.numSteps, c.shift);
        const Reference<T> want(input, c.channels, c.param);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "steps " << c.param.numSteps << " offset " << c.param.withOffset
                                            << " iterations " << c.param.numIteration << " threads " << threads);
            std::vector<T> data = input;
            // Filled with -5 so that any channel the kernel leaves unwritten shows up as a
            // mismatch.
            std::vector<float> scale(c.channels, -5.0f);
            std::vector<int> offset(c.channels, -5);
            ASSERT_EQ(WithThreads(threads, [&] {
                return VexoCommon::NuqKernel(data.data(), data.size(), c.param, {c.channels, scale.data()},
                    {c.channels, offset.data()});
            }), 0);
            EXPECT_TRUE(SameBits(data, want.data));
            EXPECT_EQ(scale, want.scale);
            EXPECT_EQ(offset, want.offset);
            if (!c.param.withOffset) {
                EXPECT_EQ(offset, std::vector<int>(c.channels, 0));
            }

            // The calibration alone leaves the clustered codes and the centres.
            std::vector<T> codes = input;
            std::vector<T> clusters(c.param.numSteps);
            // Runs the calibration on the untouched input, handing it the scale and offset arrays
            // the kernel just wrote.
            ASSERT_EQ(WithThreads(threads, [&] {
                return VexoCommon::NuqCalibrationCpuKernel(input.data(), codes, clusters, input.size(), c.param,
                    {c.channels, scale.data()}, {c.channels, offset.data()});
            }), 0);
            EXPECT_TRUE(SameBits(clusters, want.clusters));
            // Every clustered code must equal one of the returned centres exactly.
            for (T q : codes) {
                EXPECT_NE(std::find(clusters.begin(), clusters.end(), q), clusters.end());
            }
        }
    }
}

// Channel 0 holds 0.25 to 1.0 and channel 1 twice that, both on one side of zero. After any number
// of iterations, each element must come back within one of its channel's scales.
TYPED_TEST(NuqTest, OffsetRoundTripStaysWithinAGridStep)
{
    using T = TypeParam;
    // 0.25 .. 1.0 is not centred on 0; mixing the signs of the offset brought it back negative.
    std::vector<T> input;
    for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < 16; ++j) {
            input.push_back(static_cast<T>((0.25 + 0.05 * j) * (c + 1)));
        }
    }
    for (unsigned iterations : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(iterations);
        std::vector<T> data = input;
        std::vector<float> scale(2);
        std::vector<int> offset(2);
        ASSERT_EQ(VexoCommon::NuqKernel(data.data(), data.size(), {16, true, iterations}, {2, scale.data()},
                      {2, offset.data()}), 0);
        for (size_t i = 0; i < data.size(); ++i) {
            // i / 16 is the element's channel, since each channel holds 16 values.
            EXPECT_LE(std::fabs(static_cast<double>(data[i] - input[i])), scale[i / 16]) << i;
        }
    }
}

TYPED_TEST(NuqTest, ZeroRefitDoesNotPoisonTheNextClustering)
{
    using T = TypeParam;
    // With one centre c, channel 2 {1, -1} refits to (c - c) / 2c^2 = 0. As the smallest
    // scale that zero divided every element weight, the next k-means ran on NaN weights
    // and the whole layer came back NaN with status 0.
    const std::vector<T> input = {2, 1, 3, T(0.5), 1, -1};
    for (unsigned iterations : {1u, 2u, 3u}) {
        SCOPED_TRACE(iterations);
        // Three channels of two values and a single centre, so every code in the layer collapses
        // onto one value.
        const Reference<T> want(input, 3, {1, false, iterations});
        std::vector<T> data = input;
        std::vector<float> scale(3);
        std::vector<int> offset(3);
        ASSERT_EQ(VexoCommon::NuqKernel(data.data(), 6, {1, false, iterations}, {3, scale.data()}, {3, offset.data()}), 0);
        for (T v : data) {
            EXPECT_TRUE(std::isfinite(v));
        }
        EXPECT_TRUE(SameBits(data, want.data));
        // Channel 2's refit is exactly 0, which the refit step turns into 1.
        EXPECT_EQ(scale[2], 1.0f);
    }
}

TYPED_TEST(NuqTest, ChannelOfZeroCodesGetsScaleOne)
{
    using T = TypeParam;
    // Channel 1 is all zero: its codes are 0 and the refit is 0 / 0.
    std::vector<T> data = {-1, 1, T(0.5), T(-0.25), 0, 0, 0, 0};
    std::vector<float> scale(2);
    std::vector<int> offset(2);
    ASSERT_EQ(VexoCommon::NuqKernel(data.data(), data.size(), {3, false, 1}, {2, scale.data()}, {2, offset.data()}), 0);
    EXPECT_EQ(scale[1], 1.0f);
    EXPECT_EQ(offset[1], 0);
    // An all-zero channel dequantises to exact zeros: scale 1 times code 0 minus offset 0.
    for (int i = 4; i < 8; ++i) {
        EXPECT_EQ(data[i], T(0));
    }
}

TYPED_TEST(NuqTest, NegativeRefitSurvivesUntilTheFinalScaleCheck)
{
    using T = TypeParam;
    // ARQ: channel 0 {4, 2} at 4/127 gives grid values {127, 63.5}; channel 1 {-0.5, -0.5}
    // at 1/256 gives {-128, -128}. Channel 0 weighs 65 times more, so the one centre is
    // round(91.87) = 92. Refits: 552 / 16928 = 3/92 and -92 / 16928 = -1/184. A second pass
    // maps channel 1 through the negative scale to 92 again and keeps the same centre; only
    // the final check turns -1/184 into 1.
    const std::vector<T> input = {4, 2, T(-0.5), T(-0.5)};
    // The refit 3/92 is rounded to T and then to float, as the kernel stores it; c0 is that float
    // scale times code 92 in T.
    const float s0 = static_cast<float>(T(3) / T(92));
    const T c0 = static_cast<T>(s0) * T(92);
    for (unsigned iterations : {1u, 2u}) {
        SCOPED_TRACE(iterations);
        std::vector<T> data = input;
        std::vector<float> scale(2);
        // Offsets start at 7 to show that the offset is written as 0 when it is not used.
        std::vector<int> offset(2, 7);
        ASSERT_EQ(VexoCommon::NuqKernel(data.data(), 4, {1, false, iterations}, {2, scale.data()},
                      {2, offset.data()}), 0);
        EXPECT_EQ(scale, (std::vector<float>{s0, 1.0f}));
        EXPECT_EQ(offset, (std::vector<int>{0, 0}));
        // Channel 1's final scale is 1, so its elements come back as the bare code 92.
        EXPECT_EQ(data, (std::vector<T>{c0, c0, 92, 92}));
    }
}

// Each case breaks one rule. It must return BAD_PARAMETERS, print the listed messages, and leave
// data, scale and offset untouched; the -7 fills show any write.
TEST(NuqQuant, RejectionsWriteNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> data;
        bool nullData;
        unsigned scales;
        unsigned offsets;
        NuqParam param;
        std::vector<const char*> messages;
    };
    const Case cases[] = {
        {"null data", {1, 2}, true, 1, 1, {4, false, 1}, {"[ERROR][CheckNuqQuantParams][", "] Empty data pointer!\n",
            "Check NUQ parameters failed!\n"}},
        {"zero length", {1, 2}, false, 1, 1, {4, false, 1}, {"The length cannot be 0!\n"}},
        {"NaN", {1, nan, 2, 3}, false, 2, 2, {4, false, 1}, {"The data contains invalid values!\n",
            "[ERROR][NuqCalibrationCpuKernel][", "Check NUQ parameters failed!\n"}},
        {"infinity", {1, 2, inf, 3}, false, 2, 2, {4, false, 1}, {"The data contains invalid values!\n"}},
        {"zero scales", {1, 2}, false, 0, 0, {4, false, 1}, {"[ERROR][NuqKernel][", "The scale.length should not be 0!\n"}},
        {"length not a multiple", {1, 2, 3, 4, 5, 6}, false, 4, 4, {4, false, 1},
            {"The length of data should be an integer multiple of scale.length!\n"}},
        {"offset length", {1, 2, 3, 4}, false, 2, 3, {4, false, 1}, {"The offset.length should be same as scale.length!\n"}},
        {"no steps", {1, 2, 3, 4}, false, 2, 2, {0, false, 1}, {"The numSteps should be in [1, 256], got 0!\n"}},
        {"too many steps", {1, 2, 3, 4}, false, 2, 2, {257, true, 1}, {"The numSteps should be in [1, 256], got 257!\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> data = c.data;
        std::vector<float> scale(c.scales, -7.0f);
        std::vector<int> offset(c.offsets, -7);
        auto [status, out] = CaptureStdout([&] {
            // The zero-length case still owns two elements, so the memcmp below also checks that
            // nothing was written through the pointer.
            const unsigned length = std::string(c.name) == "zero length" ? 0u : static_cast<unsigned>(data.size());
            return VexoCommon::NuqQuant(c.nullData ? nullptr : data.data(), length, c.param,
                {c.scales, scale.data()}, {c.offsets, offset.data()});
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        for (const char* m : c.messages) {
            EXPECT_NE(out.find(m), std::string::npos) << m << "\n" << out;
        }
        EXPECT_EQ(std::memcmp(data.data(), c.data.data(), data.size() * sizeof(float)), 0);
        EXPECT_EQ(scale, std::vector<float>(c.scales, -7.0f));
        EXPECT_EQ(offset, std::vector<int>(c.offsets, -7));
    }
    // The double C function takes the same road; null arrays are rejected too.
    double d[2] = {1, 2};
    // Valid parameters with null scale and offset arrays, through the double entry point.
    EXPECT_EQ(CaptureStdout([&] { return NuqQuantPython(d, 2, {2, false, 1}, {1, nullptr}, {1, nullptr}); }).first,
        util::BAD_PARAMETERS);
    // Too small caller vectors for the calibration itself.
    std::vector<double> codes(1), clusters(4);
    float s = 0;
    int o = 0;
    // The codes vector holds one element for two data values, so the calibration rejects its own
    // arguments.
    EXPECT_EQ(CaptureStdout([&] {
        return VexoCommon::NuqCalibrationCpuKernel(d, codes, clusters, 2, {4, false, 1}, {1, &s}, {1, &o});
    }).first, util::BAD_PARAMETERS);
}

TEST(NuqQuant, TwoHundredFiftySixStepsAreAccepted)
{
    std::vector<double> data(512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = std::sin(0.1 * i);
    }
    std::vector<float> scale(2);
    std::vector<int> offset(2);
    // 256 is the top of the accepted range; 512 values over two channels.
    EXPECT_EQ(NuqQuantPython(data.data(), 512, {256, true, 1}, {2, scale.data()}, {2, offset.data()}), 0);
}

#ifdef VEXO_TEST_FAILING_NEW
TEST(NuqQuant, EveryAllocationFailureIsThirteenOrAnEqualFallback)
{
    std::vector<double> input(200000);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = std::sin(0.37 * static_cast<double>(i)) * (1.0 + static_cast<double>(i % 4));
    }
    const NuqParam param{16, true, 2};
    std::vector<double> want = input;
    std::vector<float> wantScale(4);
    std::vector<int> wantOffset(4);
    // An undisturbed run sets the bits that every fallback must match.
    ASSERT_EQ(NuqQuantPython(want.data(), 200000, param, {4, wantScale.data()}, {4, wantOffset.data()}), 0);

    long fail = 0;
    for (;; ++fail) {
        std::vector<double> data = input;
        std::vector<float> scale(4);
        std::vector<int> offset(4);
        // The counter is cleared before arming, so index fail counts from this run's first large
        // allocation.
        g_largeSeen = 0;
        g_failLarge = fail;
        const int status = CaptureStdout([&] {
            return NuqQuantPython(data.data(), 200000, param, {4, scale.data()}, {4, offset.data()});
        }).first;
        g_failLarge = -1;
        // When the target index is not below the number of large allocations seen, nothing was
        // failed, so every index has been tried and the run must succeed.
        if (fail >= g_largeSeen.load()) {
            EXPECT_EQ(status, 0);  // nothing failed this time: every allocation was tried
            break;
        }
        SCOPED_TRACE(fail);
        if (status == 0) {
            // Scratch that only speeds things up falls back to the plain path, same bits.
            EXPECT_EQ(data, want);
            EXPECT_EQ(scale, wantScale);
        } else {
            // A real failure must report the allocation status and leave the caller's data as it
            // was.
            EXPECT_EQ(status, util::NO_DATA_OR_ALLOC_FAILED);
            EXPECT_EQ(data, input);
        }
    }
    // More than five large allocations must have been tried, so the walk covered a real range.
    EXPECT_GT(fail, 5);
}
#endif

TEST(NuqReal, CodesAreClampedAndScalesRepaired)
{
    struct Case {
        const char* name;
        std::vector<double> data;
        std::vector<float> scale;
        std::vector<int> offset;
        std::vector<signed char> want;
    };
    const Case cases[] = {
        {"128 clamps to 127", {1.0, -1.0}, {0.0078125f}, {0}, {127, -128}},
        {"far values clamp", {200.0, -300.0}, {1.0f}, {0}, {127, -128}},
        {"offset added", {1.0, -1.5}, {0.5f}, {3}, {5, 0}},  // -3 rounds away from zero
        {"zero scale used as 1", {3.0, -2.4}, {0.0f}, {0}, {3, -2}},
        {"per channel", {1.0, 2.0, 1.0, 2.0}, {1.0f, 0.5f}, {0, -10}, {1, 2, -8, -6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> data = c.data;
        std::vector<float> scale = c.scale;
        std::vector<int> offset = c.offset;
        // Filled with 99 so that any byte left unwritten differs from the expected codes.
        std::vector<signed char> out(data.size(), 99);
        const unsigned channels = static_cast<unsigned>(scale.size());
        EXPECT_EQ(NuqQuantRealPython(data.data(), data.size(), {channels, scale.data()}, {channels, offset.data()},
                      reinterpret_cast<char*>(out.data())), 0);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(scale, c.scale);  // the repair works on a copy
    }
    double data[1] = {1.0};
    float inf = std::numeric_limits<float>::infinity();
    int o = 0;
    char out[1] = {9};
    // An infinite scale gives ILLEGAL_SCALE and leaves the output byte at 9.
    auto [status, text] = CaptureStdout([&] { return NuqQuantRealPython(data, 1, {1, &inf}, {1, &o}, out); });
    EXPECT_EQ(status, util::ILLEGAL_SCALE);
    EXPECT_NE(text.find("NUQ scale is illegal."), std::string::npos);
    EXPECT_EQ(out[0], 9);
    // With a null output buffer the status is BAD_PARAMETERS rather than the scale error.
    EXPECT_EQ(CaptureStdout([&] { return NuqQuantRealPython(data, 1, {1, &inf}, {1, &o}, nullptr); }).first,
        util::BAD_PARAMETERS);
}

// A bad scale in a later channel is found before any byte of an earlier one goes out.
TEST(NuqReal, ABadScaleInAnyChannelWritesNoByte)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float bad;
        const char* message;
    } cases[] = {
        {"+inf", inf, "Not support scale is +inf."},
        {"NaN", nan, "Not support scale is NaN."},
        {"above 2^23", 8388609.0f, "Not support scale greater than 1 / FLT_EPSILON."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> data = {1.0, -1.0, 2.0, -2.0};
        std::vector<float> scale = {0.5f, c.bad};
        std::vector<int> offset = {0, 0};
        // Filled with 'x': not even the first channel's bytes, whose scale 0.5 is good, may be
        // written.
        std::vector<char> out(4, 'x');
        auto [status, text] = CaptureStdout([&] {
            return NuqQuantRealPython(data.data(), 4, {2, scale.data()}, {2, offset.data()}, out.data());
        });
        EXPECT_EQ(status, util::ILLEGAL_SCALE);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find("NUQ scale is illegal.\n"), std::string::npos) << text;
        EXPECT_EQ(out, std::vector<char>(4, 'x'));
    }
}

TEST(NuqBlocks, WeightAndOptimizers)
{
    // Weights (s / smallest)^2 normalised over channels: {1, 4} / 5.
    float s[2] = {0.5f, 1.0f};
    // Four elements over two channels, two per channel, each carrying its channel's normalised
    // weight.
    const std::vector<double> w = VexoCommon::Weight(4, {2, s}, 2);
    EXPECT_EQ(w, (std::vector<double>{0.2, 0.2, 0.8, 0.8}));
    // Five elements do not split over two channels, and the result is an empty vector.
    EXPECT_TRUE(CaptureStdout([&] { return VexoCommon::Weight(5, {2, s}, 2); }).first.empty());

    // x = s * (q - o): with o = -2 and q = {0, 2}, x = {1, 2} fits s = 0.5 exactly.
    const std::vector<float> x = {1.0f, 2.0f};
    std::vector<float> q = {0.0f, 2.0f};
    // q - o = {2, 4}, so sum(q * x) / sum(q * q) = (2 + 8) / (4 + 16) = 0.5.
    EXPECT_EQ(VexoCommon::OptimizeScale(x.data(), 0, 2, q, -2), 0.5f);
    // mean(x / (0.5 + 1e-6) - q) = 2 - small: the offset is -2.
    EXPECT_EQ(VexoCommon::OptimizeOffset(x.data(), 0, 2, q, 0.5f), -2);
    std::vector<float> zero = {0.0f, 0.0f};
    // With codes and offset all 0 the refit is 0 / 0, and the result is 1.
    EXPECT_EQ(VexoCommon::OptimizeScale(x.data(), 0, 2, zero, 0), 1.0f);  // 0 / 0

    std::vector<float> out(2);
    int o = -2;
    float half = 0.5f;
    // Restore gives 0.5 * (0 + 2) = 1 and 0.5 * (2 + 2) = 2, the x the fit started from.
    VexoCommon::Restore(out.data(), q, {1, &half}, {1, &o}, 2);
    EXPECT_EQ(out, x);
}

}  // namespace
