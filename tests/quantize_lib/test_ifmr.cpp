/*
 * Tests the IFMR calibration and inference entry points against a literal reference that
 * recomputes each result with partial sorts and a per-element error vector summed left to right in
 * float. The percentile tests compare FindMaxAndMinValueWithPercentile with LiteralPercentile, and
 * the lane test compares SumClipErrors with LiteralCandidateError. The IfmrQuant tests compare
 * whole runs with LiteralIfmr, or with a float64 search where the data have a clear best ratio,
 * for each thread count given to WithThreads. RunIfmr and the failure tests seed the outputs with
 * sentinels and capture stdout, so they can check both the printed messages and that a failed call
 * leaves the outputs unwritten.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "ifmr.h"
#include "ifmr_core.h"
#include "ifmr_error.h"
#include "omp_threads.h"
#include "stdout_capture.h"
#include "util.h"
#include "vexo_status.h"

namespace {

using testing::HasSubstr;
using VexoCommon::IfmrParam;
using VexoCommon::MaxMinValue;

// Any two NaNs compare equal whatever their payload; every other pair is compared byte for byte,
// so 0.0f and -0.0f differ here although EXPECT_EQ on floats would accept them.
bool SameBits(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}


// Draws n normal samples from an mt19937 with a fixed seed, so one seed gives one vector for a
// given standard library. It then overwrites up to `outliers` slots with values on alternating
// sides, 12 + i sigmas out: i = 0 gives mean + 12 sigma and i = 1 gives mean - 13 sigma. For small
// n the slots can coincide, and the later write wins.
template <typename T>
std::vector<T> Activations(size_t n, unsigned seed, double mean = 0.0, double sigma = 1.0, size_t outliers = 0)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(mean, sigma);
    std::vector<T> v(n);
    for (T& x : v) {
        x = static_cast<T>(dist(rng));
    }
    for (size_t i = 0; i < outliers && i < n; ++i) {
        v[(i * 7919) % n] = static_cast<T>(mean + (i % 2 ? -1.0 : 1.0) * sigma * (12.0 + i));
    }
    return v;
}

// ---------------------------------------------------------------------------------------
// The literal algorithm, kept as the oracle: two partially sorted copies, a zero-filled
// error per candidate, and per candidate a materialized vector of element errors summed
// with std::accumulate.

template <typename T>
unsigned LiteralK(unsigned length, float p)
{
    // A percentile within DBL_EPSILON of 1 asks for the extreme itself, so k is 1 rather than
    // length - floor(length).
    if (std::fabs(p - 1.0f) < static_cast<float>(DBL_EPSILON)) {
        return 1;
    }
    // The product is taken in float before flooring: 7 * 0.9f = 6.3 floors to 6, which gives k =
    // 1, and a percentile of 0 gives k = length.
    return length - static_cast<unsigned>(static_cast<long long>(std::floor(static_cast<float>(length) * p)));
}

// Returns the kMax-th largest and the kMin-th smallest value, clamped so the range always contains
// zero. It expects k from 1 to n, which nonempty data and percentiles from 0 to 1 give.
template <typename T>
MaxMinValue<T> LiteralPercentile(const std::vector<T>& data, float maxP, float minP)
{
    const unsigned n = static_cast<unsigned>(data.size());
    const unsigned kMax = LiteralK<T>(n, maxP);
    const unsigned kMin = LiteralK<T>(n, minP);
    std::vector<T> a(data);
    std::vector<T> b(data);
    // After the descending partial sort, a[kMax - 1] holds the kMax-th largest value; the
    // ascending sort of the second copy does the same for the minimum.
    std::partial_sort(a.begin(), a.begin() + kMax, a.end(), std::greater<T>());
    std::partial_sort(b.begin(), b.begin() + kMin, b.end());
    // The comparisons are false for NaN, so a NaN picked at rank k yields 0 on both sides, as
    // NanRanksAfterEveryNumber expects.
    return {a[kMax - 1] > 0 ? a[kMax - 1] : 0, b[kMin - 1] < 0 ? b[kMin - 1] : 0};
}

float LiteralEntry(float x, float lo, float hi, float s, unsigned n)
{
    const float c = x < lo ? lo : (x > hi ? hi : x);
    const float q = static_cast<float>(static_cast<double>(s) * std::round(static_cast<double>(c / s)));
    return (q - x) * (q - x) / static_cast<float>(n);
}

// The double overload keeps every step in double and narrows only the finished entry, so both
// element types end in the same float summation.
float LiteralEntry(double x, double lo, double hi, double s, unsigned n)
{
    const double c = x < lo ? lo : (x > hi ? hi : x);
    const double q = s * std::round(c / s);
    return static_cast<float>((q - x) * (q - x) / static_cast<double>(n));
}

// The entries are stored first and then accumulated in index order from 0.0f. This fixed order is
// what the lane sums and IfmrQuant must reproduce bit for bit. A NaN or infinite element can make
// the sum NaN.
template <typename T>
float LiteralCandidateError(const std::vector<T>& data, T lo, T hi, T s)
{
    std::vector<float> entries(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        entries[i] = LiteralEntry(data[i], lo, hi, s, static_cast<unsigned>(data.size()));
    }
    return std::accumulate(entries.begin(), entries.end(), 0.0f);
}

// One calibration outcome. Equality goes through SameBits for the scale, so a sign or NaN
// difference counts as a mismatch.
struct Factors {
    int status;
    float scale;
    int offset;
    bool operator==(const Factors& o) const
    {
        return status == o.status && SameBits(scale, o.scale) && offset == o.offset;
    }
};

// Lets gtest print both sides when an EXPECT_EQ on Factors fails.
std::ostream& operator<<(std::ostream& os, const Factors& f)
{
    return os << "{status " << f.status << ", scale " << f.scale << ", offset " << f.offset << "}";
}

// Runs the whole calibration step by step. It takes the clamped percentiles, counts the candidate
// ratios, and computes each candidate's clipped quantization error. It then keeps the lowest error
// and rebuilds the scale and offset from the winning ratio with the same precision rules as the
// element type.
template <typename T>
Factors LiteralIfmr(const std::vector<T>& data, const IfmrParam& p)
{
    const MaxMinValue<T> ext = LiteralPercentile(data, p.maxPercentile, p.minPercentile);
    // With start 0.5, end 1.0 and step 0.1, 0.5 / 0.1 + 1 truncates to 6, so the end ratio is
    // included. A NaN, infinite or non-positive count gives no candidates.
    const float countF = std::trunc((p.endRatio - p.startRatio) / p.step + 1.0f);
    const unsigned count = std::isfinite(countF) && countF > 0 ? static_cast<unsigned>(countF) : 0;
    std::vector<float> errors(count, 0.0f);
    // Skipped candidates keep error 0 in the table, so only this flag stops them from winning the
    // search.
    std::vector<bool> evaluated(count, false);
    const bool isFloat = std::is_same<T, float>::value;
    // half is 2^(numBits - 1), which is 128 at 8 bits.
    const double half = std::pow(2.0, p.numBits - 1.0);
    // Takes the extreme of larger magnitude. The comparison is strict, so {-2, 2} gives -2 and the
    // divisor 128, as in the worked case "tie takes min".
    float vf = static_cast<float>(std::fabs(ext.max) > std::fabs(ext.min) ? ext.max : ext.min);
    // With offset the grid has 2^numBits - 1 steps (255 at 8 bits). Without offset it has 127
    // steps when the dominant extreme is positive and 128 when it is negative, since the positive
    // side has one code fewer. At 0 or 1 bit these formulas give 0.
    const int maxLimit = p.withOffset ? static_cast<int>(std::pow(2.0, p.numBits) - 1.0)
                                      : static_cast<int>(vf > 0 ? half - 1.0 : half);
    for (unsigned i = 0; i < count; ++i) {
        // This is the same float expression used again once the winner is known and in the float64
        // reference, so all three see identical ratios.
        const float ratio = static_cast<float>(i) * p.step + p.startRatio;
        T lo;
        T hi;
        T s;
        if (p.withOffset) {
            const T clipMax = static_cast<T>(ratio) * ext.max;
            s = (clipMax - ext.min) / static_cast<T>(maxLimit);
            // A ratio at or below zero can put the clip maximum under the minimum and make the
            // scale negative. Such a candidate, or one that util::ProcessScale rejects, is skipped
            // rather than scored.
            if (s < 0 || util::ProcessScale(s) != 0) {
                continue;
            }
            lo = ext.min;
            hi = clipMax;
        } else {
            // The symmetric clip is formed in float and then converted to T, giving the range
            // [-clip, clip].
            const float clip = ratio * std::fabs(vf);
            s = static_cast<T>(clip) / static_cast<T>(maxLimit);
            if (util::ProcessScale(s) != 0) {
                continue;
            }
            lo = -static_cast<T>(clip);
            hi = static_cast<T>(clip);
        }
        errors[i] = LiteralCandidateError(data, lo, hi, s);
        evaluated[i] = true;
    }
    unsigned best = 0;
    bool found = false;
    // The strict < keeps the earliest index among equal errors, and a NaN error never replaces a
    // number. If nothing was evaluated, best stays 0 and the start ratio is used.
    for (unsigned i = 0; i < count; ++i) {
        if (evaluated[i] && (!found || errors[i] < errors[best])) {
            best = i;
            found = true;
        }
    }
    const float ratio = static_cast<float>(best) * p.step + p.startRatio;
    Factors f{0, 0.0f, 0};
    if (p.withOffset) {
        // Float data form the scale entirely in float. Double data form the clip maximum in
        // double, narrow it to float, and take the difference in double before the final
        // narrowing.
        if (isFloat) {
            f.scale = (ratio * static_cast<float>(ext.max) - static_cast<float>(ext.min)) / static_cast<float>(maxLimit);
        } else {
            const float clipMax = static_cast<float>(static_cast<double>(ratio) * ext.max);
            f.scale = static_cast<float>((static_cast<double>(clipMax) - ext.min) / maxLimit);
        }
        // The final scale is checked again. Its status is reported, but the scale is kept either
        // way.
        f.status = util::ProcessScale(f.scale);
        const double q = isFloat ? static_cast<double>(static_cast<float>(ext.min) / f.scale)
                                 : static_cast<double>(ext.min) / f.scale;
        // For min -1 and scale 4/255, -1 / (4/255) = -63.75 rounds to -64, and 64 - 128 gives the
        // offset -64 of the first worked case.
        f.offset = -static_cast<int>(std::round(q)) - static_cast<int>(half);
    } else {
        const float clip = std::fabs(vf) * ratio;
        f.scale = vf > 0 ? clip / static_cast<float>(half - 1.0) : clip / static_cast<float>(half);
        f.status = util::ProcessScale(f.scale);
        f.offset = 0;
    }
    return f;
}

// The data are taken by value, so each run works on its own copy. The sentinels -7 show whether
// IfmrQuant wrote anything, and the captured text is dropped.
template <typename T>
Factors RunIfmr(std::vector<T> data, const IfmrParam& p)
{
    float scale = -7.0f;
    int offset = -7;
    const int status = CaptureStdout([&] {
        return VexoCommon::IfmrQuant(data.data(), static_cast<unsigned>(data.size()), p, {1, &scale}, {1, &offset});
    }).first;
    return {status, scale, offset};
}

// ---------------------------------------------------------------------------------------

TEST(IfmrPercentile, KFollowsTheFloatProduct)
{
    struct Case {
        unsigned length;
        float percentile;
        unsigned k;
    };
    // Worked by hand in float: 1000 * 0.99 = 990, 7 * 0.9 = 6.3 floors to 6, and so on.
    // The 100000-element rows count in parallel.
    const Case cases[] = {
        {1000, 0.99f, 10}, {1000, 0.999f, 1}, {7, 0.9f, 1}, {7, 0.0f, 7}, {5, 1.0f, 1},
        {1000, 0.5f, 500}, {100000, 0.9f, 10000}, {100000, 0.5f, 50000}, {100000, 0.999f, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " values, percentile " << c.percentile);
        // Values 1..length in a scrambled order; the k-th largest is length - k + 1.
        std::vector<float> pos(c.length);
        std::vector<double> neg(c.length);
        for (unsigned i = 0; i < c.length; ++i) {
            const unsigned v = (i * 7919u) % c.length + 1;
            pos[i] = static_cast<float>(v);
            neg[i] = -static_cast<double>(v);
        }
        // The sentinel -1 lies outside every expected result, so a missing write would show.
        MaxMinValue<float> fo{-1.0f, -1.0f};
        ASSERT_EQ(VexoCommon::FindMaxAndMinValueWithPercentile(pos.data(), c.length, fo, c.percentile, c.percentile), 0);
        EXPECT_EQ(fo.max, static_cast<float>(c.length - c.k + 1));
        EXPECT_EQ(fo.min, 0.0f);  // the smallest positive value is clamped to 0
        MaxMinValue<double> dout{-1.0, -1.0};
        ASSERT_EQ(VexoCommon::FindMaxAndMinValueWithPercentile(neg.data(), c.length, dout, c.percentile, c.percentile), 0);
        // All values are negative, so the maximum clamps to 0.
        EXPECT_EQ(dout.max, 0.0);
        EXPECT_EQ(dout.min, -static_cast<double>(c.length - c.k + 1));
    }
}

// Each case makes k fall outside 1..length, or makes it meaningless, for at least one side. The
// status, the message and the unchanged sentinels show that the check comes before any read of the
// data.
TEST(IfmrPercentile, OutOfRangeKIsRejectedBeforeAnythingIsRead)
{
    struct Case {
        const char* name;
        unsigned length;
        float maxP;
        float minP;
    };
    const Case cases[] = {
        {"empty data", 0, 0.99f, 0.99f},
        {"empty data, percentile 1", 0, 1.0f, 1.0f},
        {"negative percentile", 10, -0.1f, 0.9f},
        {"percentile above 1", 10, 0.9f, 1.5f},
        {"huge percentile", 10, 4.3e8f, 0.9f},
        {"NaN percentile", 10, NAN, 0.9f},
    };
    // Ten real elements back the pointer, so even the length-0 cases pass a valid address.
    std::vector<float> data(10, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MaxMinValue<float> out{-3.0f, -4.0f};
        auto [status, text] = CaptureStdout([&] {
            return VexoCommon::FindMaxAndMinValueWithPercentile(data.data(), c.length, out, c.maxP, c.minP);
        });
        EXPECT_EQ(status, util::ILLEGAL_SCALE);
        EXPECT_THAT(text, HasSubstr("[ERROR][FindMaxAndMinValueWithPercentile]["));
        EXPECT_THAT(text, HasSubstr("maxSize > length may rise array bound error!\n"));
        EXPECT_EQ(out.max, -3.0f);
        EXPECT_EQ(out.min, -4.0f);
    }
}

// Sweeps every pair of percentiles, 49 pairs with the defaults. Each pair is checked at 1, 3 and 8
// threads and compared with the literal partial sorts. The data are copied first, so the test can
// also verify that the call leaves its input unchanged.
template <typename T>
void ExpectPartialSortValues(const std::vector<T>& data,
    const std::vector<float>& percentiles = {0.0f, 0.3f, 0.9f, 0.99f, 0.999f, 0.999999f, 1.0f})
{
    const unsigned n = static_cast<unsigned>(data.size());
    for (float maxP : percentiles) {
        for (float minP : percentiles) {
            const MaxMinValue<T> expected = LiteralPercentile(data, maxP, minP);
            for (int threads : {1, 3, 8}) {
                MaxMinValue<T> out{0, 0};
                std::vector<T> copy(data);
                ASSERT_EQ(WithThreads(threads, [&] {
                    return VexoCommon::FindMaxAndMinValueWithPercentile(copy.data(), n, out, maxP, minP);
                }), 0);
                EXPECT_EQ(out.max, expected.max) << n << " values, percentile " << maxP << ", " << threads << " threads";
                EXPECT_EQ(out.min, expected.min) << n << " values, percentile " << minP << ", " << threads << " threads";
                EXPECT_EQ(copy, data) << "the data are only read";
            }
        }
    }
}

// With the fixed seed, coarse values divided by 8 fall on 601 points from -37.5 to 37.5. That
// gives heavy duplication at the larger sizes, while the float series is continuous.
TEST(IfmrPercentile, SelectionGivesThePartialSortValues)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coarse(-300, 300);
    std::normal_distribution<double> normal(0.1, 3.0);
    // Coarse values give many duplicates; the large sizes count in parallel.
    for (unsigned n : {1u, 2u, 50u, 6001u, 70000u, 100003u}) {
        std::vector<double> d(n);
        std::vector<float> f(n);
        for (unsigned i = 0; i < n; ++i) {
            d[i] = coarse(rng) / 8.0;
            f[i] = static_cast<float>(normal(rng));
        }
        ExpectPartialSortValues(d);
        ExpectPartialSortValues(f);
    }
    // Signed zeros, subnormals and infinities keep their order.
    std::vector<float> specials = {-0.0f, 0.0f, 1e-45f, -1e-45f, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, 1.0f,
        -1.0f, 1e-45f, INFINITY, -2.0f};
    ExpectPartialSortValues(specials);
    ExpectPartialSortValues(std::vector<double>(specials.begin(), specials.end()));
}

TEST(IfmrPercentile, ValuesCrowdedIntoOneTopBucketGiveThePartialSortValues)
{
    // More than four million values that share their top 16 key bits (1.0 to 1.0078 in
    // float, 1.0 to 1.0625 in double) and a few outliers: too many to gather, so the
    // counting passes finish.
    const unsigned n = (1u << 22) + 4099;
    std::vector<float> f(n);
    std::vector<double> d(n);
    for (unsigned i = 0; i < n; ++i) {
        const unsigned m = (i * 2654435761u) % 65536u;
        f[i] = 1.0f + static_cast<float>(m) * 0x1p-23f;
        d[i] = 1.0 + static_cast<double>(m) * 0x1p-20;
    }
    // One outlier below and one above the band, so the percentile at each end has a distinct value
    // to skip past.
    f[17] = -3.0f;
    d[17] = -3.0;
    f[n - 5] = 7.0f;
    d[n - 5] = 7.0;
    // A single percentile limits the literal partial sorts on four million values to one pair per
    // type.
    ExpectPartialSortValues(f, {0.999f});
    ExpectPartialSortValues(d, {0.999f});
}

TEST(IfmrPercentile, NanRanksAfterEveryNumber)
{
    std::vector<float> data = {NAN, 3.0f, -2.0f, NAN, 1.0f, -5.0f, NAN};
    MaxMinValue<float> out{0, 0};
    // At percentile 1, k = 1 picks 3 and -5 and passes over the three NaNs.
    ASSERT_EQ(VexoCommon::FindMaxAndMinValueWithPercentile(data.data(), 7, out, 1.0f, 1.0f), 0);
    EXPECT_EQ(out.max, 3.0f);
    EXPECT_EQ(out.min, -5.0f);
    // k = 7 - floor(7 * 0.5) = 4: only four numbers, so the fourth largest is -2 (clamped to
    // 0) and the fourth smallest 3 (clamped to 0).
    ASSERT_EQ(VexoCommon::FindMaxAndMinValueWithPercentile(data.data(), 7, out, 0.5f, 0.5f), 0);
    EXPECT_EQ(out.max, 0.0f);
    EXPECT_EQ(out.min, 0.0f);
    // k = 6 picks a NaN, which gives 0 in both.
    ASSERT_EQ(VexoCommon::FindMaxAndMinValueWithPercentile(data.data(), 7, out, 0.1f, 0.1f), 0);
    EXPECT_EQ(out.max, 0.0f);
    EXPECT_EQ(out.min, 0.0f);
}

TEST(IfmrCandidates, CountFollowsFloatArithmetic)
{
    struct Case {
        const char* name;
        float start;
        float end;
        float step;
        unsigned count;
    };
    const Case cases[] = {
        {"0.5 to 1.0 by 0.1 includes the end", 0.5f, 1.0f, 0.1f, 6},
        {"0.7 to 1.3 by 0.01 stops at 1.29", 0.7f, 1.3f, 0.01f, 60},
        {"start equals end", 1.0f, 1.0f, 0.1f, 1},
        {"step 0", 0.5f, 1.0f, 0.0f, 0},
        {"step 0 and start equals end", 1.0f, 1.0f, 0.0f, 0},
        {"reversed range", 1.0f, 0.5f, 0.1f, 0},
        {"reversed by less than a step", 1.0f, 0.95f, 0.1f, 0},
        {"negative step", 0.5f, 1.0f, -0.1f, 0},
        {"count beyond 32 bits saturates", 0.0f, 1.0f, 1e-12f, 0xFFFFFFFFu},
        // A count that is no finite number tries none.
        {"NaN step", 0.5f, 1.0f, NAN, 0},
        {"a step whose quotient overflows", 0.7f, 1.3f, 1e-39f, 0},
        {"infinite end", 0.5f, INFINITY, 0.1f, 0},
        {"step 0 to an infinite end", 0.5f, INFINITY, 0.0f, 0},
        {"NaN start", NAN, 1.0f, 0.1f, 0},
        {"infinite start", -INFINITY, 1.0f, 0.1f, 0},
        {"infinite step", 0.5f, 1.0f, INFINITY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Positional fields in the order these tests use: calibration mode, bit count, offset
        // flag, start, end and step ratios, then the two percentiles.
        const IfmrParam p{0, 8, false, c.start, c.end, c.step, 1.0f, 1.0f};
        EXPECT_EQ(VexoCommon::IfmrCandidateCount(p), c.count);
    }
    const IfmrParam p{0, 8, false, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f};
    // 0.7f + 59 * 0.01f in float must stay below the end, which is why the count of 60 excludes
    // 1.3.
    EXPECT_LT(VexoCommon::IfmrCandidateRatio(p, 59), 1.3f);
    EXPECT_NEAR(VexoCommon::IfmrCandidateRatio(p, 59), 1.29f, 1e-6f);
}

TEST(IfmrClipError, LaneSumsMatchTheMaterializedAccumulateBitForBit)
{
    using VexoCommon::ifmr_detail::ClipLanes;
    using VexoCommon::ifmr_detail::kLanes;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-4.0, 4.0);
    // Six trials of growing length, so the lane split meets several remainders.
    for (unsigned trial = 0; trial < 6; ++trial) {
        std::vector<double> d(3000 + trial * 777);
        for (double& x : d) {
            x = u(rng);
        }
        // Exact half-way points of the grid, signed zeros and specials.
        d[0] = 0.25;
        d[1] = -0.25;
        d[2] = -0.0;
        d[3] = 0.75;
        if (trial == 5) {
            d[4] = NAN;
            d[5] = INFINITY;
        }
        // The float run sees the same values narrowed, so both precisions are checked on one draw.
        std::vector<float> f(d.begin(), d.end());
        ClipLanes<float> lf;
        ClipLanes<double> ld;
        for (unsigned k = 0; k < kLanes; ++k) {
            // Every lane gets its own clip range and scale, so a mix-up between lanes would change
            // at least one sum.
            const double scale = k == 0 ? 0.5 : 0.01 + 0.37 * k;
            lf.lo[k] = static_cast<float>(-1.0 - 0.3 * k);
            lf.hi[k] = static_cast<float>(0.5 + 0.4 * k);
            lf.scale[k] = static_cast<float>(scale);
            ld.lo[k] = lf.lo[k];
            ld.hi[k] = lf.hi[k];
            ld.scale[k] = scale;
        }
        float sf[kLanes];
        float sd[kLanes];
        VexoCommon::ifmr_detail::SumClipErrors(f.data(), static_cast<unsigned>(f.size()), lf, sf);
        VexoCommon::ifmr_detail::SumClipErrors(d.data(), static_cast<unsigned>(d.size()), ld, sd);
        for (unsigned k = 0; k < kLanes; ++k) {
            // SameBits lets the trial with NaN and infinity pass when both sides are NaN.
            EXPECT_TRUE(SameBits(sf[k], LiteralCandidateError(f, lf.lo[k], lf.hi[k], lf.scale[k])))
                << "float lane " << k << " trial " << trial;
            EXPECT_TRUE(SameBits(sd[k], LiteralCandidateError(d, ld.lo[k], ld.hi[k], ld.scale[k])))
                << "double lane " << k << " trial " << trial;
        }
    }
}

// Independent reference: the error of every ratio in float64, on data whose error curve has
// a clear minimum, so that no float rounding can move the choice.
template <typename T>
void ExpectFloat64ReferenceChoice(const std::vector<T>& data, const IfmrParam& p)
{
    double maxV = -INFINITY;
    double minV = INFINITY;
    for (T x : data) {
        maxV = std::max<double>(maxV, x);
        minV = std::min<double>(minV, x);
    }
    maxV = std::max(maxV, 0.0);
    minV = std::min(minV, 0.0);
    const double v = std::fabs(maxV) > std::fabs(minV) ? maxV : minV;
    const double half = std::pow(2.0, p.numBits - 1.0);
    const unsigned count = VexoCommon::IfmrCandidateCount(p);
    std::vector<double> err(count);
    for (unsigned i = 0; i < count; ++i) {
        // The ratio is built in float and only then widened, so the reference tries exactly the
        // ratios the library tries.
        const double ratio = static_cast<double>(static_cast<float>(i) * p.step + p.startRatio);
        double lo;
        double hi;
        double s;
        if (p.withOffset) {
            lo = minV;
            hi = ratio * maxV;
            s = (hi - lo) / (std::pow(2.0, p.numBits) - 1.0);
        } else {
            hi = ratio * std::fabs(v);
            lo = -hi;
            s = hi / (v > 0 ? half - 1.0 : half);
        }
        double sum = 0.0;
        for (T x : data) {
            const double c = std::min(std::max<double>(x, lo), hi);
            const double q = s * std::round(c / s);
            sum += (q - x) * (q - x);
        }
        err[i] = sum / data.size();
    }
    const size_t best = std::min_element(err.begin(), err.end()) - err.begin();
    double second = INFINITY;
    for (size_t i = 0; i < count; ++i) {
        if (i != best) {
            second = std::min(second, err[i]);
        }
    }
    // The runner-up must be at least 0.1% worse, so float rounding in the library cannot reorder
    // the top two.
    ASSERT_GT(second, err[best] * 1.001) << "the fixture needs a clear minimum";
    ASSERT_GT(best, 0u) << "the fixture should not pick the first ratio";
    ASSERT_LT(best, count - 1) << "the fixture should not pick the last ratio";

    const Factors got = RunIfmr(data, p);
    ASSERT_EQ(got.status, 0);
    const float ratio = static_cast<float>(best) * p.step + p.startRatio;
    if (p.withOffset) {
        const double scale = (ratio * maxV - minV) / (std::pow(2.0, p.numBits) - 1.0);
        EXPECT_NEAR(got.scale, scale, scale * 1e-5);
        // The expected offset is derived from the returned scale, so only the rounding and the
        // shift by half are tested.
        EXPECT_EQ(got.offset, -static_cast<int>(std::round(minV / got.scale)) - static_cast<int>(half));
    } else {
        const double scale = ratio * std::fabs(v) / (v > 0 ? half - 1.0 : half);
        EXPECT_NEAR(got.scale, scale, scale * 1e-5);
        EXPECT_EQ(got.offset, 0);
    }
}

TEST(IfmrQuant, PicksTheRatioOfLeastFloat64Error)
{
    struct Case {
        const char* name;
        double mean;
        bool withOffset;
    };
    // Gaussian data with a few far outliers: clipping them pays off at 4 bits.
    const Case cases[] = {
        {"symmetric, positive-dominant", 0.3, false},
        {"symmetric, negative-dominant", -0.3, false},
        {"with offset, positive-dominant", 0.3, true},
        {"with offset, negative-dominant", -0.3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same seed for every case; only the mean and offset mode change.
        std::vector<float> data = Activations<float>(4000, 21, c.mean, 1.0, 0);
        // Outliers far out on both sides, the dominant one farther.
        data[17] = static_cast<float>(c.mean > 0 ? 9.0 : -9.0);
        data[29] = static_cast<float>(c.mean > 0 ? -5.0 : 5.0);
        const IfmrParam p{0, 4, c.withOffset, 0.1f, 1.0f, 0.05f, 1.0f, 1.0f};
        ExpectFloat64ReferenceChoice(data, p);
        std::vector<double> wide(data.begin(), data.end());
        ExpectFloat64ReferenceChoice(wide, p);
    }
}

TEST(IfmrQuant, EqualsTheLiteralAlgorithmForEveryTeamSize)
{
    struct Case {
        const char* name;
        IfmrParam p;
        double mean;
    };
    // Fine ratio grids put many candidates close together, where a change in the summation
    // order would show.
    const Case cases[] = {
        {"symmetric 8 bits", {0, 8, false, 0.5f, 1.5f, 0.001f, 0.999f, 0.999f}, 0.1},
        {"with offset 8 bits", {0, 8, true, 0.7f, 1.3f, 0.01f, 0.999f, 0.999f}, 0.5},
        {"negative-dominant 4 bits", {0, 4, false, 0.3f, 1.2f, 0.003f, 0.99f, 0.99f}, -0.4},
        {"with offset 3 bits, start below zero", {0, 3, true, -0.5f, 1.0f, 0.01f, 1.0f, 1.0f}, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> f = Activations<float>(10000, 3, c.mean, 1.0, 9);
        const std::vector<double> d = Activations<double>(10000, 4, c.mean, 1.0, 9);
        // The literal results are computed once per case and reused for every thread count.
        const Factors expectF = LiteralIfmr(f, c.p);
        const Factors expectD = LiteralIfmr(d, c.p);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            EXPECT_EQ(WithThreads(threads, [&] { return RunIfmr(f, c.p); }), expectF);
            EXPECT_EQ(WithThreads(threads, [&] { return RunIfmr(d, c.p); }), expectD);
        }
    }
}

TEST(IfmrQuant, SkippedCandidatesNeverWin)
{
    // With offset: ratios below 0 put the clip maximum under the minimum, a negative scale.
    // A zero-filled error table would let the first of them win with error 0.
    std::vector<float> data = Activations<float>(2000, 8, 0.5, 1.0, 0);
    // Ratios -1, -0.75, ... 1: the first four are at or below zero and must be skipped.
    const IfmrParam p{0, 4, true, -1.0f, 1.0f, 0.25f, 1.0f, 1.0f};
    const Factors got = RunIfmr(data, p);
    const Factors expected = LiteralIfmr(data, p);
    EXPECT_EQ(got, expected);
    const float maxV = *std::max_element(data.begin(), data.end());
    const float minV = *std::min_element(data.begin(), data.end());
    // The clip maximum of the winner lies above the minimum: its ratio is positive.
    EXPECT_GT(got.scale * 15.0f + minV, 0.0f);
    EXPECT_LE(got.scale * 15.0f + minV, maxV * 1.0001f);

    // Without offset: scales above 2^23 are rejected with a message and skipped. Uniform
    // data favour the widest clip, which is exactly the one rejected.
    std::vector<float> big(1000);
    for (size_t i = 0; i < big.size(); ++i) {
        // The largest value is 999 * 2e6 = 1.998e9.
        big[i] = static_cast<float>(i) * 2e6f;  // up to about 2e9
    }
    const IfmrParam q{0, 8, false, 0.25f, 1.0f, 0.25f, 1.0f, 1.0f};
    float scale = 0.0f;
    int offset = 9;
    auto [status, text] = CaptureStdout([&] {
        return VexoCommon::IfmrQuant(big.data(), 1000, q, {1, &scale}, {1, &offset});
    });
    // Rejected candidates are skipped rather than treated as fatal, so the call still succeeds.
    EXPECT_EQ(status, 0);
    EXPECT_THAT(text, HasSubstr("[IfmrQuantWithoutOffset]scale is illegal."));
    const float clip = static_cast<float>(999) * 2e6f;
    // 1.998e9 / 127 is about 1.57e7, and 0.75 of it about 1.18e7, both above 2^23 (about 8.39e6).
    // Ratio 0.5 gives about 7.87e6.
    EXPECT_EQ(scale, clip * 0.5f / 127.0f);  // ratios 1.0 and 0.75 rejected; 0.5 beats 0.25
    EXPECT_EQ(offset, 0);
}

TEST(IfmrQuant, EqualErrorsKeepTheSmallestIndexForEveryTeamSize)
{
    // With offset at 8 bits over {0, 1}: ratio k * 255/128 gives the scale k/128, exact in
    // float. k = 1, 2 and 4 put 1 on the grid (error 0); k = 3 does not. Of the three equal
    // errors the first, scale 1/128, must win however the candidates are split.
    const float r = 255.0f / 128.0f;
    const IfmrParam p{0, 8, true, r, 4.0f * r, r, 1.0f, 1.0f};
    ASSERT_EQ(VexoCommon::IfmrCandidateCount(p), 4u);
    const std::vector<float> f = {0.0f, 1.0f};
    const std::vector<double> d = {0.0, 1.0};
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        // The minimum is 0, so the offset is -round(0) - 128 = -128 for every winner.
        EXPECT_EQ(WithThreads(threads, [&] { return RunIfmr(f, p); }), (Factors{0, 1.0f / 128.0f, -128}));
        EXPECT_EQ(WithThreads(threads, [&] { return RunIfmr(d, p); }), (Factors{0, 1.0f / 128.0f, -128}));
    }
}

TEST(IfmrQuant, WhenEveryCandidateIsSkippedTheStartRatioIsUsed)
{
    // Every ratio gives a scale above 2^23: the search keeps index 0 and the final scale is
    // rejected, left in place, with the offset untouched.
    std::vector<float> data = {-1.0f, 4e9f};
    const IfmrParam p{0, 8, false, 0.9f, 1.0f, 0.05f, 1.0f, 1.0f};
    float scale = 0.0f;
    int offset = 9;
    auto [status, text] = CaptureStdout([&] {
        return VexoCommon::IfmrQuant(data.data(), 2, p, {1, &scale}, {1, &offset});
    });
    EXPECT_EQ(status, util::ILLEGAL_SCALE);
    EXPECT_THAT(text, HasSubstr("[CalScaleWithoutOffset]scale failed."));
    EXPECT_THAT(text, HasSubstr("CalScaleWithoutOffset failed."));
    // The rejected final scale is still written; only the offset keeps its sentinel.
    EXPECT_EQ(scale, 4e9f * 0.9f / 127.0f);
    EXPECT_EQ(offset, 9);
}

TEST(IfmrQuant, DegenerateRatioRangesTryNoCandidateAndUseTheStart)
{
    // Built from the same seed for all three cases, so the expected scale depends only on the
    // start ratio.
    const std::vector<float> data = Activations<float>(500, 2, 0.0, 1.0, 0);
    const float maxV = *std::max_element(data.begin(), data.end());
    const float minV = *std::min_element(data.begin(), data.end());
    const float v = std::fabs(maxV) > std::fabs(minV) ? maxV : minV;
    struct Case {
        const char* name;
        float start;
        float end;
        float step;
    };
    const Case cases[] = {
        {"step 0", 0.8f, 1.0f, 0.0f},
        {"reversed", 0.8f, 0.5f, 0.1f},
        {"infinite step: the start alone", 0.8f, 1.0f, INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IfmrParam p{0, 8, false, c.start, c.end, c.step, 1.0f, 1.0f};
        const Factors got = RunIfmr(data, p);
        EXPECT_EQ(got.status, 0);
        EXPECT_FLOAT_EQ(got.scale, std::fabs(v) * c.start / (v > 0 ? 127.0f : 128.0f));
    }
    // A step so fine that ten million candidates would be tried is refused, not searched.
    std::vector<float> two = {-1.0f, 1.0f};
    // The range 1.0 split into steps of 1e-7 means about ten million candidates.
    const IfmrParam fine{0, 8, false, 0.5f, 1.5f, 1e-7f, 1.0f, 1.0f};
    EXPECT_EQ(RunIfmr(two, fine).status, util::BAD_PARAMETERS);
}

TEST(IfmrQuant, NonFiniteDataDoNotChangeTheTeamResult)
{
    // NaN errors: the first evaluated candidate wins, the same one for every team size.
    std::vector<float> data = Activations<float>(3000, 6, 0.0, 1.0, 0);
    data[100] = NAN;
    data[200] = INFINITY;
    const IfmrParam p{0, 8, true, 0.5f, 1.5f, 0.01f, 0.99f, 0.99f};
    // One thread gives the baseline, and 8 and 3 threads must reproduce it bit for bit.
    const Factors one = WithThreads(1, [&] { return RunIfmr(data, p); });
    EXPECT_EQ(WithThreads(8, [&] { return RunIfmr(data, p); }), one);
    EXPECT_EQ(WithThreads(3, [&] { return RunIfmr(data, p); }), one);
    // Every error is NaN, so the start ratio is used; NaN ranks after every number in the
    // percentiles (k = 30 of 3000).
    std::vector<float> numbers;
    std::copy_if(data.begin(), data.end(), std::back_inserter(numbers), [](float x) { return !std::isnan(x); });
    std::sort(numbers.begin(), numbers.end());
    // The infinity is the single largest number, so the 30th largest is still a finite draw.
    const float maxV = numbers[numbers.size() - 30];
    const float minV = numbers[29];
    EXPECT_EQ(one.status, 0);
    // 0.5 is the start ratio and 255 the 8-bit grid with offset.
    EXPECT_EQ(one.scale, (0.5f * maxV - minV) / 255.0f);
}

TEST(IfmrQuant, FailuresReportAndReturnTheirStatus)
{
    std::vector<float> data = {-1.0f, 0.5f, 2.0f};
    float scale = -7.0f;
    int offset = -7;
    struct Case {
        const char* name;
        float* data;
        unsigned length;
        IfmrParam p;
        util::FloatData s;
        util::IntData o;
        int status;
        std::vector<std::string> messages;
    };
    const IfmrParam ok{0, 8, false, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f};
    // Each variant changes one field of a valid parameter set, so each case reaches one check.
    IfmrParam calib2 = ok;
    calib2.calibration = 2;
    IfmrParam zeroBitsOffset = ok;
    zeroBitsOffset.numBits = 0;
    zeroBitsOffset.withOffset = true;
    IfmrParam zeroBits = ok;
    zeroBits.numBits = 0;
    IfmrParam oneBit = ok;
    oneBit.numBits = 1;
    std::vector<float> negative = {-2.0f, 0.5f};
    const Case cases[] = {
        {"null data", nullptr, 3, ok, {1, &scale}, {1, &offset}, util::BAD_PARAMETERS,
            {"[ERROR][CheckIfmrQuantParams][", "Empty pointer, all input tensor is empty\n",
                "CheckIfmrQuantParams failed."}},
        {"two scales", data.data(), 3, ok, {2, &scale}, {1, &offset}, util::BAD_PARAMETERS,
            {"scale.length = 2 and offset.length = 1 should be 1.\n", "CheckIfmrQuantParams failed."}},
        {"null scale array", data.data(), 3, ok, {1, nullptr}, {1, &offset}, util::BAD_PARAMETERS,
            {"CheckIfmrQuantParams failed."}},
        {"calibration 2", data.data(), 3, calib2, {1, &scale}, {1, &offset}, util::BAD_PARAMETERS,
            {"ifmrParam.calibration = 2.\n"}},
        // A length far beyond the array: a read of the data would show under the sanitizer.
        {"two scales, data never read", data.data(), 0xFFFFFFFFu, ok, {2, &scale}, {1, &offset},
            util::BAD_PARAMETERS, {"scale.length = 2 and offset.length = 1 should be 1.\n"}},
        {"calibration 2, data never read", data.data(), 0xFFFFFFFFu, calib2, {1, &scale}, {1, &offset},
            util::BAD_PARAMETERS, {"[ERROR][IfmrQuantInternel][", "ifmrParam.calibration = 2.\n"}},
        {"no data to calibrate", data.data(), 0, ok, {1, &scale}, {1, &offset}, util::ILLEGAL_SCALE,
            {"maxSize > length may rise array bound error!\n", "[ERROR][IfmrQuantCalibration][",
                "FindMaxAndMinValueWithPercentile failed.\n"}},
        {"0 bits with offset", data.data(), 3, zeroBitsOffset, {1, &scale}, {1, &offset}, util::ZERO_CLIP_RANGE,
            {"[ERROR][IfmrQuantWithOffset][", "[IfmrQuantWithOffset]maxLimit should not be zero.\n",
                "IfmrQuantWithOffset failed.\n"}},
        {"0 bits", data.data(), 3, zeroBits, {1, &scale}, {1, &offset}, util::ZERO_CLIP_RANGE,
            {"[IfmrQuantWithoutOffset]maxLimit should not be zero.\n", "IfmrQuantWithoutOffset failed.\n"}},
        {"1 bit, positive-dominant", data.data(), 3, oneBit, {1, &scale}, {1, &offset}, util::ZERO_CLIP_RANGE,
            {"[IfmrQuantWithoutOffset]maxLimit should not be zero.\n"}},
        {"1 bit, negative-dominant", negative.data(), 2, oneBit, {1, &scale}, {1, &offset}, util::ILLEGAL_SCALE,
            {"[CalScaleWithoutOffset]min or max should not be zero.\n", "CalScaleWithoutOffset failed.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinels are reset for every case, so a write by any single case is caught.
        scale = -7.0f;
        offset = -7;
        auto [status, text] = CaptureStdout([&] { return VexoCommon::IfmrQuant(c.data, c.length, c.p, c.s, c.o); });
        EXPECT_EQ(status, c.status);
        for (const std::string& m : c.messages) {
            EXPECT_THAT(text, HasSubstr(m));
        }
        EXPECT_EQ(scale, -7.0f);
        EXPECT_EQ(offset, -7);
    }
}

TEST(IfmrQuant, WorkedCalibrations)
{
    // Percentile 1 takes the extremes; a single ratio of 1 leaves no search.
    struct Case {
        const char* name;
        std::vector<float> data;
        IfmrParam p;
        float scale;
        int offset;
    };
    const Case cases[] = {
        {"8 bits with offset", {-1.0f, 3.0f, 0.5f}, {0, 8, true, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f}, 4.0f / 255.0f, -64},
        {"all positive with offset", {1.0f, 3.0f}, {0, 8, true, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f}, 3.0f / 255.0f, -128},
        {"symmetric, positive", {-1.0f, 3.0f}, {0, 8, false, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f}, 3.0f / 127.0f, 0},
        {"symmetric, all negative", {-3.0f, -1.0f}, {0, 8, false, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f}, 3.0f / 128.0f, 0},
        {"symmetric, tie takes min", {-2.0f, 2.0f}, {0, 8, false, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f}, 2.0f / 128.0f, 0},
        {"all zero repairs the scale", {0.0f, 0.0f}, {0, 8, true, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f}, 1.0f, -128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Factors got = RunIfmr(c.data, c.p);
        EXPECT_EQ(got.status, 0);
        EXPECT_FLOAT_EQ(got.scale, c.scale);
        EXPECT_EQ(got.offset, c.offset);
        // The same cases in double must give the same float scale and offset.
        const Factors gotD = RunIfmr(std::vector<double>(c.data.begin(), c.data.end()), c.p);
        EXPECT_EQ(gotD.status, 0);
        EXPECT_FLOAT_EQ(gotD.scale, c.scale);
        EXPECT_EQ(gotD.offset, c.offset);
    }
}

TEST(IfmrQuant, InferenceFakeQuantizesInPlace)
{
    float scale = 0.5f;
    int offset = 0;
    // Calibration mode 1 uses the given scale and offset to fake-quantize the data in place; the
    // ratio fields are not used.
    const IfmrParam p{1, 8, false, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<float> f = {0.26f, 100.0f, -100.0f, 0.25f, -0.25f, 1e30f, NAN};
    ASSERT_EQ(VexoCommon::IfmrQuant(f.data(), static_cast<unsigned>(f.size()), p, {1, &scale}, {1, &offset}), 0);
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(f[1], 63.5f);   // code clamped to 127
    EXPECT_EQ(f[2], -64.0f);  // code clamped to -128
    EXPECT_EQ(f[3], 0.5f);    // 0.5 rounds away from zero
    EXPECT_EQ(f[4], -0.5f);
    EXPECT_EQ(f[5], 63.5f);
    EXPECT_EQ(f[6], 0.0f);    // NaN quantizes to code 0

    std::vector<double> d = {0.26, 100.0, -1.3};
    offset = 10;
    ASSERT_EQ(VexoCommon::IfmrQuant(d.data(), 3, p, {1, &scale}, {1, &offset}), 0);
    // With offset 10, 0.26 / 0.5 = 0.52 rounds to 1, and 1 + 10 = 11.
    EXPECT_EQ(d[0], 0.5);   // code 11, (11 - 10) * 0.5
    EXPECT_EQ(d[1], 58.5);  // code 127
    EXPECT_EQ(d[2], -1.5);  // round(-2.6) = -3

    // No data is fine; a scale below DBL_EPSILON is refused without touching the data.
    EXPECT_EQ(VexoCommon::IfmrQuant(d.data(), 0, p, {1, &scale}, {1, &offset}), 0);
    // 1e-17 is positive but below DBL_EPSILON, so it is refused like 0 and -1.
    for (float bad : {0.0f, -1.0f, 1e-17f}) {
        scale = bad;
        std::vector<float> keep = {1.0f, 2.0f};
        auto [status, text] = CaptureStdout([&] {
            return VexoCommon::IfmrQuant(keep.data(), 2, p, {1, &scale}, {1, &offset});
        });
        EXPECT_EQ(status, util::ILLEGAL_SCALE);
        EXPECT_THAT(text, HasSubstr("[ClipAndQuant]["));
        EXPECT_THAT(text, HasSubstr("scale value should not be less than zero!\n"));
        EXPECT_THAT(text, HasSubstr("ClipAndQuant failed.\n"));
        // A refused scale leaves the data exactly as they were.
        EXPECT_EQ(keep, (std::vector<float>{1.0f, 2.0f}));
    }
}

}  // namespace
