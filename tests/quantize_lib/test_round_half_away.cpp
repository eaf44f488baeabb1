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
        ExpectSameAsRound(std::nextafter(half, 0.0));
        ExpectSameAsRound(std::nextafter(half, 1e9));
    }
    // Random bit patterns cover every exponent.
    for (int i = 0; i < 200000; ++i) {
        const unsigned long long bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        ExpectSameAsRound(v);
    }
}

}  // namespace
