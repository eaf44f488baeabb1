/*
 * Checks the host-side numeric helpers that the quantizers share: the repair or refusal of a
 * scale, the product of a shape with overflow detection, range checks of balance factors, integer
 * grid bounds with rounding and saturation, block counts, and growable scratch buffers. Most tests
 * run a table of cases through one helper and check three things: the returned status, the value
 * written back through the reference argument, and the text printed to stdout, captured with
 * CaptureStdout. Where a NaN or the sign of zero matters, values are compared by their bit
 * patterns, not with ==.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quant_math.h"
#include "stdout_capture.h"
#include "util.h"
#include "vexo_alloc.h"
#include "vexo_grid.h"

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Bit patterns, so that a NaN compares with itself and -0 differs from +0.
template <typename T>
auto Bits(T x)
{
    // The unsigned integer type has the width of T, so only 4- and 8-byte types fit.
    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t> b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(ProcessScaleFloat, RepairsOrRejects)
{
    struct Case {
        float in;
        int status;
        float out;
        const char* message;
    };
    const Case cases[] = {
        {0.0f, 0, 1.0f, ""},
        {-0.5f, 0, 1.0f, ""},
        {1e-40f, 0, 1.0f, ""},  // denormal
        {-kInf, 0, 1.0f, ""},
        {FLT_EPSILON, 0, FLT_EPSILON, ""},
        {0.25f, 0, 0.25f, ""},
        {8388608.0f, 0, 8388608.0f, ""},
        {8388609.0f, util::ILLEGAL_SCALE, 8388609.0f, "Not support scale greater than 1 / FLT_EPSILON."},
        {kInf, util::ILLEGAL_SCALE, kInf, "Not support scale is +inf."},
        // NaN compares false with every bound; it is no scale to pass on.
        {kNan, util::ILLEGAL_SCALE, kNan, "Not support scale is NaN."},
        {-kNan, util::ILLEGAL_SCALE, -kNan, "Not support scale is NaN."},
    };
    for (const Case& c : cases) {
        float s = c.in;
        auto [status, out] = CaptureStdout([&] { return util::ProcessScale(s); });
        EXPECT_EQ(status, c.status) << c.in;
        // A refused scale is left in place, bit for bit, including the sign of a NaN.
        EXPECT_EQ(Bits(s), Bits(c.out)) << c.in;
        if (*c.message != '\0') {
            EXPECT_NE(out.find("[ERROR][ProcessScale]["), std::string::npos) << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(ProcessScaleDouble, UsesDoubleLimits)
{
    // 2^52, which is 1 / DBL_EPSILON.
    const double two52 = 4503599627370496.0;
    struct Case {
        double in;
        int status;
        double out;
        const char* message;
    };
    const Case cases[] = {
        {1e-17, 0, 1.0, ""},
        {-std::numeric_limits<double>::infinity(), 0, 1.0, ""},
        {DBL_EPSILON, 0, DBL_EPSILON, ""},
        {two52, 0, two52, ""},
        {two52 + 1.0, util::ILLEGAL_SCALE, two52 + 1.0, "Not support scale greater than 1 / DBL_EPSILON.\n"},
        {std::numeric_limits<double>::infinity(), util::ILLEGAL_SCALE, std::numeric_limits<double>::infinity(),
            "Not support scale is +inf.\n"},
        {std::nan(""), util::ILLEGAL_SCALE, std::nan(""), "Not support scale is NaN.\n"},
    };
    for (const Case& c : cases) {
        double s = c.in;
        auto [status, out] = CaptureStdout([&] { return util::ProcessScale(s); });
        EXPECT_EQ(status, c.status) << c.in;
        EXPECT_EQ(Bits(s), Bits(c.out)) << c.in;
        if (*c.message != '\0') {
            EXPECT_EQ(out.rfind("[ERROR][ProcessScale][", 0), 0u) << out;
            // The search for "] " starts at index 20, inside the fixed prefix, so it finds the end
            // of the third bracketed field; everything after it must equal the message exactly,
            // newline included.
            EXPECT_EQ(out.substr(out.find("] ", 20) + 2), c.message) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(GetLengthByDim, CountsAndDetectsOverflow)
{
    struct Case {
        std::vector<int> shape;
        int status;
        long length;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{2, 3, 4}, 0, 24},
        {{7}, 0, 7},
        {{2, 0, 5}, 0, 0},  // a zero extent is an empty tensor, not a crash
        {{2147483647, 2147483647, 4}, util::BAD_PARAMETERS, 4611686014132420609L},
        {{3, -1}, util::BAD_PARAMETERS, 3},
        {{0, -1}, util::BAD_PARAMETERS, 0},
    };
    for (const Case& c : cases) {
        // Filled with -5, so the check shows that length is written even for an empty shape.
        long length = -5;
        auto [status, out] = CaptureStdout([&] { return util::GetLengthByDim(c.shape, length); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(length, c.length);
        if (c.status != 0) {
            // This one report has no trailing newline.
            EXPECT_NE(out.find("Overflow is detected during calculating dataSize!"), std::string::npos);
            EXPECT_NE(out.back(), '\n');
        }
    }
}

TEST(CheckBalanceFactor, InclusiveBounds)
{
    const float ok[] = {1.0f, FLT_EPSILON, 8388608.0f};
    EXPECT_EQ(util::CheckBalanceFactor(ok, 3), 0);
    // Zero values with a null pointer are accepted.
    EXPECT_EQ(util::CheckBalanceFactor(nullptr, 0), 0);

    const float zero[] = {1.0f, 0.0f};
    auto [status, out] = CaptureStdout([&] { return util::CheckBalanceFactor(zero, 2); });
    EXPECT_EQ(status, util::BALANCE_FACTOR_OUT_OF_RANGE);
    // The rejected value is printed with six decimals.
    EXPECT_NE(out.find("tensor balance factor out of range[FLT_EPSILON, 1/FLT_EPSILON]: 0.000000."), std::string::npos);

    const float big[] = {8388609.0f};
    EXPECT_EQ(CaptureStdout([&] { return util::CheckBalanceFactor(big, 1); }).first, util::BALANCE_FACTOR_OUT_OF_RANGE);
    const float nan[] = {1.0f, kNan};
    EXPECT_EQ(CaptureStdout([&] { return util::CheckBalanceFactor(nan, 2); }).first, util::BALANCE_FACTOR_OUT_OF_RANGE);
    // The float just below FLT_EPSILON is refused, so the lower bound is exact.
    const float belowEps[] = {std::nextafter(FLT_EPSILON, 0.0f)};
    EXPECT_EQ(CaptureStdout([&] { return util::CheckBalanceFactor(belowEps, 1); }).first, util::BALANCE_FACTOR_OUT_OF_RANGE);
}

TEST(Grid, BoundsRoundingAndSaturation)
{
    // A signed b-bit grid is [-2^(b-1), 2^(b-1) - 1]: 3 bits gives [-4, 3].
    EXPECT_EQ(util::GridMinInt(8), -128);
    EXPECT_EQ(util::GridMaxInt(8), 127);
    EXPECT_EQ(util::GridMinInt(3), -4);
    EXPECT_EQ(util::GridMaxInt(3), 3);
    // Past 32 bits the bounds saturate instead of overflowing.
    EXPECT_EQ(util::GridMinInt(40), INT_MIN);
    EXPECT_EQ(util::GridMaxInt(40), INT_MAX);

    struct Case {
        double x;
        int code;
    };
    // With scale 1 and offset 0, halves round away from zero (2.5 to 3, -0.5 to -1), and anything
    // beyond the range, infinities included, is clamped to [-128, 127].
    const Case rounding[] = {{2.5, 3}, {-2.5, -3}, {0.49, 0}, {-0.5, -1}, {1e10, 127}, {-1e10, -128},
        {std::numeric_limits<double>::infinity(), 127}, {-std::numeric_limits<double>::infinity(), -128}};
    for (const Case& c : rounding) {
        EXPECT_EQ(util::QuantizeCode(c.x, 1.0f, 0, -128, 127), c.code) << c.x;
    }
    // NaN maps to 0, fractions are truncated toward zero (-2.9 to -2), and out-of-range values
    // saturate at the int limits.
    EXPECT_EQ(util::SaturateToInt(std::nan("")), 0);
    EXPECT_EQ(util::SaturateToInt(3e9), INT_MAX);
    EXPECT_EQ(util::SaturateToInt(-3e9f), INT_MIN);
    EXPECT_EQ(util::SaturateToInt(-2.9), -2);

    // The block count is ceil(n / 512): 513 needs 2, and INT_MAX gives 2^22 = 4194304 without
    // overflowing.
    EXPECT_EQ(util::VEXO_GET_BLOCKS(0), 0);
    EXPECT_EQ(util::VEXO_GET_BLOCKS(1), 1);
    EXPECT_EQ(util::VEXO_GET_BLOCKS(512), 1);
    EXPECT_EQ(util::VEXO_GET_BLOCKS(513), 2);
    EXPECT_EQ(util::VEXO_GET_BLOCKS(1048576), 2048);
    EXPECT_EQ(util::VEXO_GET_BLOCKS(INT_MAX), 4194304);
}

// Large scratch has its own mapping; small scratch and the failure report stay as they were.
TEST(Scratch, LargeBuffersKeepTheirContentsAndFailuresAreReported)
{
    for (const std::size_t mib : {1u, 5u, 13u}) {
        SCOPED_TRACE(mib);
        util::Scratch<std::uint64_t> v;
        // Each size is a whole number of MiB plus three words, so the buffer ends partway into a
        // page.
        const std::size_t n = (mib << 20) / sizeof(std::uint64_t) + 3;  // not a whole page
        ASSERT_TRUE(util::TryResize(v, n));
        for (std::size_t i = 0; i < n; ++i) {
            // Each word gets a value computed from its index, so any word lost or moved in a
            // resize shows in the count.
            v[i] = i * 0x9E3779B97F4A7C15ull;
        }
        ASSERT_TRUE(util::TryResize(v, 2 * n + 1));  // moves the contents to a new buffer
        v[2 * n] = 7;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < n; ++i) {
            wrong += v[i] != i * 0x9E3779B97F4A7C15ull;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(v[2 * n], 7u);
        // After shrinking, the first half must still hold its values.
        v.resize(n / 2);
        v.shrink_to_fit();
        EXPECT_EQ(v[n / 2 - 1], (n / 2 - 1) * 0x9E3779B97F4A7C15ull);
    }
#ifndef VEXO_SANITIZED_HEAP  // a sanitizer's allocator aborts on such a request by default
    // Beyond any address space: reported, and the vector is as it was.
    util::Scratch<double> big(4, 1.5);
    // 2^46 doubles would be 2^49 bytes; TryResize must return false and leave the four elements of
    // 1.5 as they were.
    EXPECT_FALSE(util::TryResize(big, std::size_t(1) << 46));
    EXPECT_EQ(big, util::Scratch<double>(4, 1.5));
#endif
}

}  // namespace
