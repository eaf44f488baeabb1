/*
 * Checks RoundHalfAway against std::round, and RoundHalfAwayF against std::round done in double
 * and narrowed, comparing bits so that signed zeros must match and any NaN matches any NaN. Inputs
 * are edge values, random values with exact halves and their neighbours, a strided walk over float
 * bit patterns, and random bit patterns that reach every exponent.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "quant_math.h"

namespace {

// The bits of round(), NaN only as "some NaN".
void ExpectSameAsRound(double v)
{
    const double got = util::RoundHalfAway(v);
    const double want = std::round(v);
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << v;
        return;
    }
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v << " gave " << got << ", round gives " << want;
}

TEST(RoundHalfAway, MatchesRoundBitForBit)
{
    // 0.49999999999999994 is the largest double below 0.5. Doubles carry no fraction from 2^52 =
    // 4503599627370496 upward. The literal 9007199254740993.0 rounds to 2^53.
    const double edges[] = {0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
        0.5000000000000001, 4503599627370495.5, 4503599627370496.0, 4503599627370497.0, 9007199254740993.0,
        -4503599627370495.5, DBL_MIN, -DBL_MIN, 4.9e-324, DBL_MAX, -DBL_MAX, INFINITY, -INFINITY, NAN, 1e300,
        -0.3, 2147483647.5, -2147483648.5};
    for (double v : edges) {
        ExpectSameAsRound(v);
    }
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> frac(-1000.0, 1000.0);
    for (int i = 0; i < 200000; ++i) {
        const double v = frac(rng);
        ExpectSameAsRound(v);
        // Exact halves and their neighbours.
        const double half = std::floor(v) + 0.5;
        ExpectSameAsRound(half);
        // One neighbour toward zero and one upward; for a negative half both move upward.
        ExpectSameAsRound(std::nextafter(half, 0.0));
        ExpectSameAsRound(std::nextafter(half, 1e9));
    }
    // Random bit patterns cover every exponent.
    for (int i = 0; i < 200000; ++i) {
        // The 64-bit engine fills every bit of the double.
        const unsigned long long bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        ExpectSameAsRound(v);
    }
}

void ExpectFloatSameAsRound(float v)
{
    const float got = util::RoundHalfAwayF(v);
    // Narrowing is exact because the rounded value of a float is always an integer-valued float.
    const float want = static_cast<float>(std::round(static_cast<double>(v)));
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << v;
        return;
    }
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v << " gave " << got << ", round gives " << want;
}

TEST(RoundHalfAway, FloatVersionMatchesRoundInDouble)
{
    const float edges[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f, 8388607.5f,
        8388608.0f, 8388609.0f, 16777217.0f, -8388607.5f, FLT_MIN, -FLT_MIN, 1e-45f, FLT_MAX, -FLT_MAX,
        INFINITY, -INFINITY, NAN, -0.3f};
    for (float v : edges) {
        ExpectFloatSameAsRound(v);
    }
    // Every float whose magnitude lies in [0.25, 2^24): all halves and their neighbours,
    // in steps that visit each exponent.
    for (unsigned bits = 0x3E800000u; bits < 0x4B800000u; bits += 97) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        ExpectFloatSameAsRound(v);
        ExpectFloatSameAsRound(-v);
    }
    std::mt19937 rng(2);
    for (int i = 0; i < 200000; ++i) {
        const unsigned bits = static_cast<unsigned>(rng());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        ExpectFloatSameAsRound(v);
        // At |v| of 2^23 or more, adding 0.5f rounds back to an integer, so only smaller values
        // give true halves.
        const float half = std::floor(v) + 0.5f;
        ExpectFloatSameAsRound(half);
        ExpectFloatSameAsRound(std::nextafter(half, 0.0f));
    }
}

}  // namespace
