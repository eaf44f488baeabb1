/*
 * Checks the quant_math helpers bit for bit, both against hand-picked expected values and, for
 * FloorInT, against floor computed in double. The table test widens every float or integer result
 * to a double and compares raw bytes through ExpectSameBits. That makes the sign of zero count,
 * while any NaN matches any NaN. The second test runs fixed edge floats, then random 32-bit
 * patterns, through FloorInT.
 */
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "quant_math.h"

namespace {

// Same value, same sign of zero; NaN only as "some NaN".
void ExpectSameBits(double got, double want, const char* what)
{
    // Only NaN-ness can be checked here, because NaN payload and sign bits are not compared.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
        return;
    }
    // memcmp is used instead of == so that 0.0 and -0.0 differ: got 0.0 against want -0.0 would
    // pass == but fails here.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << what << " gave " << got << ", want " << want;
}

// Integer results join the table as doubles (exact for every int).
double AsDouble(long long v)
{
    return static_cast<double>(v);
}

TEST(QuantMath, ClampsSaturationsAndWidthsAtTheirEdges)
{
    const float nanF = std::nanf("");
    struct Case {
        const char* what;
        double got;
        double want;
    };
    // Widening a float result to double keeps its sign of zero and its NaN-ness, so the double
    // want column is enough for float and integer helpers alike.
    const Case cases[] = {
        // The two NaN-keeping clamps differ only where the bounds cross.
        {"ClampKeepNan: NaN passes", util::ClampKeepNan(nanF, -1.0f, 1.0f), NAN},
        {"ClampKeepNan: crossed bounds, hi wins", util::ClampKeepNan(5.0f, 3.0f, 1.0f), 1.0},
        {"ClampKeepNan: crossed bounds, below both", util::ClampKeepNan(0.0f, 3.0f, 1.0f), 1.0},
        {"ClampKeepNan: -0 stays -0", util::ClampKeepNan(-0.0f, 0.0f, 1.0f), -0.0},
        {"ClampKeepNanLowWins: NaN passes", util::ClampKeepNanLowWins(nanF, -1.0f, 1.0f), NAN},
        {"ClampKeepNanLowWins: crossed bounds, above both", util::ClampKeepNanLowWins(5.0f, 3.0f, 1.0f), 1.0},
        {"ClampKeepNanLowWins: crossed bounds, below both, lo wins", util::ClampKeepNanLowWins(0.0f, 3.0f, 1.0f),
            3.0},
        {"ClampKeepNanLowWins: -0 stays -0", util::ClampKeepNanLowWins(-0.0f, 0.0f, 1.0f), -0.0},
        {"SaturateInt16Code: float past the top", util::SaturateInt16Code(32767.5f), 32767.0},
        {"SaturateInt16Code: float infinity", util::SaturateInt16Code(-INFINITY), -32768.0},
        {"SaturateInt16Code: float NaN passes", util::SaturateInt16Code(nanF), NAN},
        {"SaturateInt16Code: -0 stays -0", util::SaturateInt16Code(-0.0f), -0.0},
        {"SaturateInt16Code: 64-bit past the int range", AsDouble(util::SaturateInt16Code(1LL << 40)),
            32767.0},
        {"SaturateInt16Code: int at the bottom edge", AsDouble(util::SaturateInt16Code(-32768)), -32768.0},
        {"SaturateInt16Code: int past the bottom", AsDouble(util::SaturateInt16Code(INT_MIN)), -32768.0},
        {"SaturateToInt: 64-bit past the top", AsDouble(util::SaturateToInt(1LL << 40)), INT_MAX},
        {"SaturateToInt: 64-bit past the bottom", AsDouble(util::SaturateToInt(-(1LL << 40))), INT_MIN},
        {"SaturateToInt: 64-bit INT_MIN itself", AsDouble(util::SaturateToInt(static_cast<long long>(INT_MIN))),
            INT_MIN},
        {"FloorInT: -0.5f", util::FloorInT(-0.5f), -1.0},
        {"FloorInT: -0 stays -0", util::FloorInT(-0.0f), -0.0},
        {"CeilInT: -0.5f gives -0", util::CeilInT(-0.5f), -0.0},
        {"CeilInT: 16.000002f", util::CeilInT(16.000002f), 17.0},
        // Signed widths: below 1 the half range is truncated to an empty grid.
        {"GridHalfInt: 8 bits", AsDouble(util::GridHalfInt(8)), 128.0},
        {"GridHalfInt: 1 bit", AsDouble(util::GridHalfInt(1)), 1.0},
        {"GridHalfInt: 0 bits", AsDouble(util::GridHalfInt(0)), 0.0},
        {"GridHalfInt: -1 bits", AsDouble(util::GridHalfInt(-1)), 0.0},
        {"GridHalfInt: INT_MIN bits", AsDouble(util::GridHalfInt(INT_MIN)), 0.0},
        {"GridHalfInt: 32 bits saturates", AsDouble(util::GridHalfInt(32)), INT_MAX},
        {"GridSteps: -1 bits", util::GridSteps(-1), -0.5},
        {"GridSteps: 8 bits", util::GridSteps(8), 255.0},
        {"PowerOfTwoInt: 16", AsDouble(util::PowerOfTwoInt(16)), 65536.0},
        {"PowerOfTwoInt: 31 saturates", AsDouble(util::PowerOfTwoInt(31)), INT_MAX},
    };
    // Every row uses EXPECT, so one mismatch does not hide the rows after it.
    for (const Case& c : cases) {
        ExpectSameBits(c.got, c.want, c.what);
    }
}

// Sites that floor a float quotient in double and narrow it back use the float rule.
TEST(QuantMath, FloorOfAFloatIsTheFloorInDouble)
{
    // 8388607.5 is 2^23 - 0.5, the largest float magnitude with a fraction. The literal
    // 16777217.0f rounds to 16777216. 1e-45f is the smallest denormal.
    const float edges[] = {0.0f, -0.0f, 0.5f, -0.5f, -1e-45f, 1e-45f, 8388607.5f, -8388607.5f, 16777217.0f,
        FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN};
    // A fixed seed keeps the random inputs the same on every run.
    std::mt19937 rng(3);
    for (int i = 0; i < 400000; ++i) {
        float v;
        // The first 14 iterations take the edges, and the rest use random bit patterns that reach
        // every exponent, denormals, infinities and NaNs.
        if (i < static_cast<int>(sizeof edges / sizeof edges[0])) {
            v = edges[i];
        } else {
            const unsigned bits = static_cast<unsigned>(rng());
            std::memcpy(&v, &bits, sizeof v);
        }
        const float got = util::FloorInT(v);
        // Narrowing is exact: below 2^24 the floor is an integer a float can hold, and above it
        // the float is already whole.
        const float want = static_cast<float>(std::floor(static_cast<double>(v)));
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << v;
            continue;
        }
        // ASSERT stops at the first mismatch rather than flooding 400000 failures.
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v;
    }
}

}  // namespace
