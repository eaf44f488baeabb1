/*
 * Checks the shift-error search from both ends: the per-element squared error of quantizing by a
 * power-of-two factor with a saturating 16-bit quotient, then the per-channel choice of the shift
 * n in 1..16 that minimizes its sum. SearchShiftBits is compared with an exact 64-bit reference
 * and with a per-factor scratch-and-sum search, on ragged channels, on the int range ends and
 * under different thread counts. The v2 path splits work into SearchNV2AccumulateError, which adds
 * rounded, scaled errors into a 16-column table per row or into one pooled row, and
 * SearchNV2FindBestNCpu, which picks the first smallest column. Rejected inputs must return a
 * status, print an error tag and leave every output as it was.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "search_n.h"
#include "search_n_v2.h"
#include "omp_threads.h"
#include "stdout_capture.h"
#include "vexo_status.h"

namespace {

// ---------------------------------------------------------------- SearchN

TEST(SearchNElementError, IntTruncatesFloatFloorsAndBothSaturate)
{
    // One hand-worked element: the int overload truncates the quotient while the float overload
    // floors it, so negative values not divisible by the factor give different errors.
    struct Case {
        int x;
        int factor;
        double intError;    // quotient toward zero
        double floatError;  // quotient floored (NaN: the float form is not checked)
    };
    // A NaN in floatError marks a case whose float form is not compared; isnan is the only test
    // that can detect it, since NaN never equals anything.
    const double skip = std::nan("");
    // Worked by hand: q = x / f (toward zero or floor), clamped to [-32768, 32767], (q f - x)^2.
    const Case cases[] = {
        {-3, 4, 9.0, 1.0},                   // 0 * 4 + 3 vs -1 * 4 + 3
        {3, 4, 9.0, 9.0},
        {-8, 4, 0.0, 0.0},
        {-9, 4, 1.0, 9.0},                   // q -2 vs -3
        {100000, 2, 1187905156.0, 1187905156.0},  // q 50000 -> 32767, d = 65534 - 100000
        {-100000, 2, 1187767296.0, 1187767296.0}, // q -32768, d = -65536 + 100000
        {1000000, 2, 873226705156.0, 873226705156.0},
        {INT_MIN, 2, 4611404547745644544.0, skip},  // d = 2^31 - 2^16
        {INT_MAX, 2, 4611404552040480769.0, skip},  // d = 2^31 - 1 - 65534, the nearest double
        {INT_MIN, 65536, 0.0, skip},                // q exactly -32768
        {INT_MAX, 65536, 4294836225.0, skip},       // d = -65535
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " with factor " + std::to_string(c.factor));
        // Preset to -1 so a call that writes nothing fails the comparison instead of passing on a
        // leftover value.
        double error = -1.0;
        VexoCommon::EvaluateShiftNErrorCpu(1, &c.x, &error, c.factor);
        EXPECT_EQ(error, c.intError);
        if (!std::isnan(c.floatError)) {
            const float x = static_cast<float>(c.x);
            // Same buffer and factor through the float overload, so both forms are checked against
            // one hand-worked row.
            VexoCommon::EvaluateShiftNErrorCpu(1, &x, &error, c.factor);
            EXPECT_EQ(error, c.floatError);
        }
    }
    // 2^31 as a float quotient is 32768 and saturates to 32767.
    const float big = 2147483648.0f;
    double error = -1.0;
    // Quotient 2^31 / 65536 = 32768 clamps to 32767; d = 32767 * 65536 - 2^31 = -65536 and d^2 =
    // 2^32.
    VexoCommon::EvaluateShiftNErrorCpu(1, &big, &error, 65536);
    EXPECT_EQ(error, 4294967296.0);
}

TEST(SearchNElementError, ClipAndFactorZero)
{
    int i = -40000;
    // Clip clamps in place; -40000 is below the lower bound, and the NaN below must pass through
    // unchanged because every comparison with NaN is false.
    VexoCommon::Clip(i, -32768, 32767);
    EXPECT_EQ(i, -32768);
    float f = 32767.5f;
    VexoCommon::Clip(f, -32768, 32767);
    EXPECT_EQ(f, 32767.0f);
    float nan = std::nanf("");
    VexoCommon::Clip(nan, -32768, 32767);
    EXPECT_TRUE(std::isnan(nan));

    // A zero factor would divide by zero: reported, nothing written.
    const std::vector<int> data = {5, 6};
    std::vector<double> error = {-1.0, -1.0};
    // CaptureStdout pairs the callable's result with the printed text, so the lambda returns a
    // dummy 0 for a call that returns nothing.
    auto [ignored, out] = CaptureStdout([&] {
        VexoCommon::EvaluateShiftNErrorCpu(2, data.data(), error.data(), 0);
        return 0;
    });
    (void)ignored;
    EXPECT_EQ(error, (std::vector<double>{-1.0, -1.0}));
    EXPECT_NE(out.find("[ERROR]["), std::string::npos) << out;
}

TEST(SearchN, ShiftFactorTable)
{
    // Entry k is 2^k for k = 0..16; the searches below only use shifts 1..16, the factors 2
    // through 65536.
    const std::vector<int> factors = VexoCommon::GetShiftFactor();
    ASSERT_EQ(factors.size(), 17u);
    for (int k = 0; k <= 16; ++k) {
        EXPECT_EQ(factors[k], 1 << k);
    }
}

// Exact error of one channel for the shift n, in 64-bit integers: the truncating quotient
// and the clamp written out independently of the library.
__int128 ExactChannelError(const std::vector<int>& channel, int n)
{
    // 64-bit arithmetic keeps x / f and q * f exact for every int; e.g. INT_MIN with n = 1 gives q
    // = -2^30, clamped to -32768, d = 2^31 - 65536. The squares add up in __int128 so long
    // channels cannot overflow the sum.
    const int64_t f = int64_t{1} << n;
    __int128 sum = 0;
    for (const int x : channel) {
        int64_t q = x / f;
        q = std::max<int64_t>(-32768, std::min<int64_t>(32767, q));
        const int64_t d = q * f - x;
        sum += d * d;
    }
    return sum;
}

std::vector<int> ExactSearch(const std::vector<std::vector<int>>& data)
{
    std::vector<int> result;
    for (const auto& channel : data) {
        // Starts at n = 1, and the strict comparison keeps the smaller shift on a tie, the rule
        // the library must follow.
        int best = 1;
        __int128 bestError = ExactChannelError(channel, 1);
        for (int n = 2; n <= 16; ++n) {
            const __int128 e = ExactChannelError(channel, n);
            if (e < bestError) {
                best = n;
                bestError = e;
            }
        }
        result.push_back(best);
    }
    return result;
}

// The search as first written: a scratch of element errors per factor, summed with
// std::accumulate. The library fuses the two; the chosen shifts must agree.
std::vector<int> LiteralSearch(const std::vector<std::vector<int>>& data)
{
    std::vector<int> result;
    for (const auto& channel : data) {
        // Indexed by the shift itself; slot 0 is never written or read.
        double errors[17] = {};
        for (int k = 1; k <= 16; ++k) {
            std::vector<double> scratch(channel.size());
            VexoCommon::EvaluateShiftNErrorCpu(static_cast<int>(channel.size()), channel.data(), scratch.data(),
                1 << k);
            errors[k] = std::accumulate(scratch.begin(), scratch.end(), 0.0);
        }
        int best = 1;
        for (int k = 1; k <= 16; ++k) {
            // Strict comparison: on equal sums the earlier, smaller shift stays chosen.
            if (errors[best] > errors[k]) {
                best = k;
            }
        }
        result.push_back(best);
    }
    return result;
}

// Ragged channels whose best shift varies: channel c holds values up to about 2^(c mod 20),
// sums kept below 2^53 so that the double sums are exact.
std::vector<std::vector<int>> RaggedChannels(size_t channels, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<int>> data(channels);
    for (size_t c = 0; c < channels; ++c) {
        // Value bounds cycle from ±1 up to ±2^19 so the best shift differs between channels;
        // lengths from 0 to 300 include empty channels.
        const int bits = static_cast<int>(c % 20);
        std::uniform_int_distribution<int> value(-(1 << bits), 1 << bits);
        std::uniform_int_distribution<int> length(0, 300);
        data[c].resize(static_cast<size_t>(length(rng)));
        for (int& x : data[c]) {
            x = value(rng);
        }
    }
    return data;
}

TEST(SearchN, MatchesExactReferenceForFewAndManyChannels)
{
    // Fewer channels than threads takes the factor-parallel path, more the channel-parallel one.
    for (const size_t channels : {size_t{1}, size_t{3}, size_t{45}}) {
        SCOPED_TRACE(channels);
        auto data = RaggedChannels(channels, 11u + static_cast<unsigned>(channels));
        // The int range ends, where a 32-bit quotient or product could overflow.
        data.push_back({INT_MIN, INT_MAX, INT_MIN + 1, -65536 * 32768 + 1});
        data.push_back({INT_MIN, 3 * 65536, -7});
        std::vector<int> shifts;
        // The output starts empty here, so its size must equal the channel count.
        VexoCommon::SearchShiftBits(data, shifts);
        EXPECT_EQ(shifts, ExactSearch(data));
        EXPECT_EQ(shifts, LiteralSearch(data));
    }
}

TEST(SearchN, FlatErrorsGiveOneAndResultsAreAppended)
{
    // Zeros have no error for any shift, an empty channel neither: the tie keeps n = 1.
    // {1, 1}: n = 1 gives 2, every larger n gives 2 as well (q = 0, d = -1).
    const std::vector<std::vector<int>> data = {{0, 0, 0}, {}, {1, 1}, {-65536 * 4}};
    // Prefilled to show that results are appended after existing entries rather than replacing
    // them.
    std::vector<int> shifts = {42, -7};
    VexoCommon::SearchShiftBits(data, shifts);
    EXPECT_EQ(shifts, (std::vector<int>{42, -7, 1, 1, 1, 3}));

    std::vector<int> untouched = {5};
    // No channels: nothing is appended.
    VexoCommon::SearchShiftBits({}, untouched);
    EXPECT_EQ(untouched, std::vector<int>{5});
}

TEST(SearchN, SameResultWithOneAndEightThreads)
{
    const auto data = RaggedChannels(64, 5u);
    std::vector<int> one;
    std::vector<int> eight;
    // The same channels searched under one and under eight OpenMP threads; the choice must not
    // depend on how work is split.
    WithThreads(1, [&] { return VexoCommon::SearchShiftBits(data, one); });
    WithThreads(8, [&] { return VexoCommon::SearchShiftBits(data, eight); });
    EXPECT_EQ(one, eight);
    EXPECT_EQ(one, ExactSearch(data));
}

// ---------------------------------------------------------------- SearchN v2

template <typename T>
using Table = std::vector<std::vector<T>>;

template <typename T>
Table<T> ZeroTable(size_t rows)
{
    // Sixteen columns per row, column n - 1 holding the error sum for shift n.
    return Table<T>(rows, std::vector<T>(16, static_cast<T>(0)));
}

// The accumulation written out literally: round every value, then per shift one error per
// element and a serial sum in T in index order.
template <typename T>
Table<T> LiteralAccumulate(const Table<T>& data, const std::vector<float>& scale, bool broadcast)
{
    std::vector<T> rounded;
    for (size_t r = 0; r < data.size(); ++r) {
        for (const T x : data[r]) {
            // Each value is divided by its row's scale in T and rounded with std::round, so halves
            // go away from zero.
            rounded.push_back(static_cast<T>(std::round(static_cast<double>(x / static_cast<T>(scale[r])))));
        }
    }
    // Broadcast pools every rounded value into one row; otherwise each row is a segment as long as
    // row 0, so rows are taken to be of equal length.
    const size_t rows = broadcast ? 1 : data.size();
    const size_t segment = broadcast ? rounded.size() : data[0].size();
    Table<T> sums = ZeroTable<T>(rows);
    for (int n = 1; n <= 16; ++n) {
        const T f = static_cast<T>(1 << n);
        for (size_t r = 0; r < rows; ++r) {
            T s = 0;
            for (size_t i = r * segment; i < (r + 1) * segment; ++i) {
                // Floored quotient clamped to the 16-bit range, unlike the truncating int form of
                // SearchN.
                T q = static_cast<T>(std::floor(static_cast<double>(rounded[i] / f)));
                q = q < static_cast<T>(-32768) ? static_cast<T>(-32768) : q;
                q = q > static_cast<T>(32767) ? static_cast<T>(32767) : q;
                const T d = f * q - rounded[i];
                // The serial add in T in index order fixes the rounding of float sums, which is
                // why the library must match it bit for bit.
                s += static_cast<T>(std::pow(static_cast<double>(d), 2.0));
            }
            // Sums start from zero here, while the library adds into the table it is given, so the
            // test passes it a zeroed table.
            sums[r][n - 1] = s;
        }
    }
    return sums;
}

template <typename T>
Table<T> RandomRows(size_t rows, size_t length, unsigned seed, double spread)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, spread);
    Table<T> data(rows, std::vector<T>(length));
    for (auto& row : data) {
        for (T& x : row) {
            // Normally distributed values keep fractions, so the rounding step matters.
            x = static_cast<T>(dist(rng));
        }
    }
    return data;
}

template <typename T>
class SearchNV2 : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SearchNV2, ElementTypes);

TYPED_TEST(SearchNV2, MatchesLiteralAccumulationBitForBit)
{
    using T = TypeParam;
    const Table<T> data0 = RandomRows<T>(5, 3000, 3u, 3000.0);
    // A scale of 0.1 multiplies the values tenfold, which reaches the larger shifts; 0.5 and 7
    // exercise other magnitudes.
    const std::vector<float> scale = {0.5f, 1.0f, 3.0f, 0.1f, 7.0f};
    for (const bool broadcast : {false, true}) {
        SCOPED_TRACE(broadcast ? "broadcast" : "per channel");
        Table<T> data = data0;
        Table<T> errors = ZeroTable<T>(5);
        const std::vector<float> s = scale;
        // FloatData takes a count and a non-const pointer, hence the const_cast; status 0 means
        // success.
        ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(data, errors,
                      util::FloatData{5, const_cast<float*>(s.data())}, broadcast),
            0);
        const Table<T> expected = LiteralAccumulate(data0, scale, broadcast);
        for (size_t r = 0; r < expected.size(); ++r) {
            EXPECT_EQ(errors[r], expected[r]) << "row " << r;
        }
    }
}

TYPED_TEST(SearchNV2, TwoBatchesEqualTheirConcatenation)
{
    using T = TypeParam;
    // Integer values keep every error and sum exact, so the two orders must agree exactly:
    // float sums stay below 2^24 with values in [0, 60]; double takes signed values.
    const bool isFloat = std::is_same_v<T, float>;
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> value(isFloat ? 0 : -3000, isFloat ? 60 : 3000);
    auto batch = [&](size_t length) {
        Table<T> rows(3, std::vector<T>(length));
        for (auto& row : rows) {
            for (T& x : row) {
                x = static_cast<T>(value(rng));
            }
        }
        return rows;
    };
    Table<T> a = batch(40);
    Table<T> b = batch(25);
    // Each row of the joined table is a's row followed by b's row, the same elements the two
    // separate calls see.
    Table<T> joined = a;
    for (size_t r = 0; r < 3; ++r) {
        joined[r].insert(joined[r].end(), b[r].begin(), b[r].end());
    }
    std::vector<float> scale = {1.0f, 1.0f, 1.0f};
    const util::FloatData s{3, scale.data()};
    for (const bool broadcast : {false, true}) {
        Table<T> twice = ZeroTable<T>(3);
        Table<T> once = ZeroTable<T>(3);
        // Two calls add into the same table, so their sums must equal the single call over the
        // concatenation.
        ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(a, twice, s, broadcast), 0);
        ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(b, twice, s, broadcast), 0);
        ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(joined, once, s, broadcast), 0);
        EXPECT_EQ(twice, once);
    }
    // The rows of the per-channel table add up to the pooled row.
    Table<T> perChannel = ZeroTable<T>(3);
    Table<T> pooled = ZeroTable<T>(3);
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(joined, perChannel, s, false), 0);
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(joined, pooled, s, true), 0);
    for (int k = 0; k < 16; ++k) {
        // Pooling only changes which row receives each element's error, so with exact integer sums
        // the three channel rows add up to the pooled row.
        EXPECT_EQ(perChannel[0][k] + perChannel[1][k] + perChannel[2][k], pooled[0][k]) << k;
    }
}

TYPED_TEST(SearchNV2, HalvesRoundAwayFromZeroBeforeTheShift)
{
    using T = TypeParam;
    // 2.5 -> 3 and -2.5 -> -3. n = 1: 3 -> q 1, d -1; -3 -> q -2, d -1: 2.
    // n = 2: 3 -> q 0, d -3; -3 -> q -1, d -1: 10. n >= 3 (f = 2^n): 9 + (f - 3)^2.
    Table<T> data = {{static_cast<T>(2.5), static_cast<T>(-2.5)}};
    Table<T> errors = ZeroTable<T>(1);
    float one = 1.0f;
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(data, errors, util::FloatData{1, &one}, false), 0);
    // Column 0 is n = 1 and column 1 is n = 2.
    EXPECT_EQ(errors[0][0], static_cast<T>(2));
    EXPECT_EQ(errors[0][1], static_cast<T>(10));
    for (int n = 3; n <= 16; ++n) {
        const double f = std::ldexp(1.0, n);
        // Two element errors summed in T.
        EXPECT_EQ(errors[0][n - 1], static_cast<T>(9) + static_cast<T>((f - 3.0) * (f - 3.0))) << n;
    }
    // Scale 0.5: 1.25 becomes 2.5 and rounds to 3.
    Table<T> scaled = {{static_cast<T>(1.25)}};
    Table<T> e2 = ZeroTable<T>(1);
    float half = 0.5f;
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(scaled, e2, util::FloatData{1, &half}, false), 0);
    // 3 at n = 1 floors to q 1, d = -1: 1; at n = 2 q 0, d = -3: 9.
    EXPECT_EQ(e2[0][0], static_cast<T>(1));
    EXPECT_EQ(e2[0][1], static_cast<T>(9));
}

TYPED_TEST(SearchNV2, BroadcastTouchesRowZeroOnlyAndSelectsOneShift)
{
    using T = TypeParam;
    Table<T> data = {{static_cast<T>(5), static_cast<T>(6)}, {static_cast<T>(7), static_cast<T>(8)}};
    // Three rows prefilled with 100: broadcast must add only into row 0 and leave rows 1 and 2 as
    // they are.
    Table<T> errors(3, std::vector<T>(16, static_cast<T>(100)));
    std::vector<float> scale = {1.0f, 1.0f};
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(data, errors, util::FloatData{2, scale.data()}, true), 0);
    EXPECT_EQ(errors[1], std::vector<T>(16, static_cast<T>(100)));
    EXPECT_EQ(errors[2], std::vector<T>(16, static_cast<T>(100)));
    // n = 1: 5 -> 1, 6 -> 0, 7 -> 1, 8 -> 0; plus the 100 already there.
    EXPECT_EQ(errors[0][0], static_cast<T>(102));

    errors[1][4] = static_cast<T>(-1);  // would win if row 1 were read
    std::vector<int> shifts(3, -9);
    util::IntData out{3, shifts.data()};
    // Row 0 sums are 102 for n = 1, 114 for n = 2 and 110 for n = 3, rising after, so n = 1 wins
    // and broadcast writes it to every output entry.
    ASSERT_EQ(VexoCommon::SearchNV2FindBestNCpu(errors, out, true), 0);
    EXPECT_EQ(shifts, (std::vector<int>{1, 1, 1}));
}

TYPED_TEST(SearchNV2, SelectionTakesTheFirstSmallest)
{
    using T = TypeParam;
    Table<T> errors = ZeroTable<T>(3);
    for (int k = 0; k < 16; ++k) {
        errors[0][k] = static_cast<T>(16 - k);     // smallest last: n = 16
        errors[1][k] = static_cast<T>(k == 3 || k == 7 ? 0 : 5);  // tie: n = 4
        errors[2][k] = static_cast<T>(7);          // all equal: n = 1
    }
    std::vector<int> shifts(3, -9);
    util::IntData out{3, shifts.data()};
    // Without broadcast each row gets its own shift, the column of its first smallest sum plus
    // one.
    ASSERT_EQ(VexoCommon::SearchNV2FindBestNCpu(errors, out, false), 0);
    EXPECT_EQ(shifts, (std::vector<int>{16, 4, 1}));
}

TYPED_TEST(SearchNV2, RejectedInputsLeaveTheTableUnchanged)
{
    using T = TypeParam;
    const T sentinel = static_cast<T>(123);
    std::vector<float> scale = {1.0f, 1.0f};
    struct Case {
        const char* name;
        Table<T> data;
        size_t tableRows;
        size_t columns;
        unsigned scales;
        bool broadcast;
        int status;
    };
    // Each row isolates one rejected input: no data rows, rows of unequal length, fewer scales
    // than rows, a table with a different row count, rows shorter than 16 columns, or broadcast
    // into an empty table.
    const Case cases[] = {
        {"no rows", {}, 2, 16, 2, false, util::EMPTY_CONTAINER},
        {"ragged rows", {{1, 2}, {3}}, 2, 16, 2, false, util::BAD_PARAMETERS},
        {"too few scales", {{1}, {2}}, 2, 16, 1, false, util::BAD_PARAMETERS},
        {"table rows differ", {{1}, {2}}, 3, 16, 2, false, util::BAD_PARAMETERS},
        {"short table rows", {{1}, {2}}, 2, 15, 2, false, util::BAD_PARAMETERS},
        {"broadcast, no table", {{1}, {2}}, 0, 16, 2, true, util::BAD_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table<T> data = c.data;
        // Every cell holds the sentinel so any write before the rejection shows up in the
        // comparison below.
        Table<T> errors(c.tableRows, std::vector<T>(c.columns, sentinel));
        const Table<T> before = errors;
        auto [status, out] = CaptureStdout([&] {
            return VexoCommon::SearchNV2AccumulateError(data, errors, util::FloatData{c.scales, scale.data()},
                c.broadcast);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(errors, before);
        // The message tag is checked only for BAD_PARAMETERS cases; the empty-data status is
        // compared by value alone.
        if (c.status == util::BAD_PARAMETERS) {
            EXPECT_NE(out.find("[ERROR][CheckAccumulateInputs]["), std::string::npos) << out;
        }
    }

    Table<T> errors = ZeroTable<T>(2);
    std::vector<int> shifts(3, -9);
    util::IntData out{3, shifts.data()};
    // Two table rows against three output slots is refused, and the slots keep their -9.
    auto [status, text] = CaptureStdout([&] { return VexoCommon::SearchNV2FindBestNCpu(errors, out, false); });
    EXPECT_EQ(status, util::BAD_PARAMETERS);
    EXPECT_EQ(shifts, std::vector<int>(3, -9));
    EXPECT_NE(text.find("[ERROR][SearchNV2FindBestNCpu]["), std::string::npos) << text;
}

TYPED_TEST(SearchNV2, ElementErrorRejectsFactorZero)
{
    using T = TypeParam;
    const std::vector<T> x = {static_cast<T>(-3), static_cast<T>(3)};
    std::vector<T> e(2, static_cast<T>(-1));
    // A zero factor returns ZERO_DIVISOR before any element is written.
    EXPECT_EQ(VexoCommon::EvaluateErrorCpu(2, x.data(), e.data(), 0), util::ZERO_DIVISOR);
    EXPECT_EQ(e, std::vector<T>(2, static_cast<T>(-1)));
    // Floored quotients: -3 / 4 -> -1 (error 1), 3 / 4 -> 0 (error 9).
    EXPECT_EQ(VexoCommon::EvaluateErrorCpu(2, x.data(), e.data(), 4), 0);
    EXPECT_EQ(e, (std::vector<T>{static_cast<T>(1), static_cast<T>(9)}));
}

}  // namespace
