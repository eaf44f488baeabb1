// The pieces of the literal k-means that the fast one calls too: a fault in one of them sits
// on both sides of every comparison between the two, so each is pinned here by values worked
// out by hand. Nothing from the library computes an expected value.
#include <cfloat>
#include <climits>
#include <cmath>
#include <ios>
#include <iterator>
#include <limits>
#include <sstream>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans.h"
#include "kmeans_ref.h"
#include "nuq_kmeans_cuda.h"
#include "same_bits.h"

namespace {

using namespace VexoCommon::kmeans_detail;

template <typename T>
class KmeansPiecesTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansPiecesTest, ElementTypes);

template <typename T>
std::vector<T> As(const std::vector<double>& v)
{
    return std::vector<T>(v.begin(), v.end());
}

// The same bits, or both NaN (which NaN an addition makes is the processor's business).
template <typename T>
::testing::AssertionResult Pinned(T got, T want)
{
    if ((std::isnan(got) && std::isnan(want)) || SameBits(got, want)) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream text;
    text << std::hexfloat << "got " << got << ", want " << want;
    return ::testing::AssertionFailure() << text.str();
}

// A value B of T with B + 1 == B (float: the ulp at 1e8 is 8; double: at 1e17 it is 16),
// so that sums of B, -B and 1 tell their order apart.
template <typename T>
constexpr double kBig = std::is_same<T, float>::value ? 1e8 : 1e17;

TYPED_TEST(KmeansPiecesTest, ScanLabelStrictlySmallerAbsoluteDifferenceWins)
{
    using T = TypeParam;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Differences whose squares are 0 in T, but not their absolute values.
    const double tiny = std::is_same<T, float>::value ? 1e-30 : 1e-200;
    struct Row {
        const char* name;
        double value;
        std::vector<double> centres;
        unsigned label;  // on entry
        unsigned want;
    };
    const Row rows[] = {
        {"nearest", 5.9, {4, 6}, 7, 1},
        {"midway, lower index first", 5, {4, 6}, 7, 0},
        {"midway, higher index first", 5, {6, 4}, 7, 0},
        {"tie after a worse centre", 5, {9, 4, 6}, 7, 1},
        {"three equal centres", 0, {-2, 2, -2}, 7, 0},
        {"signed zeros tie", -0.0, {0.0, -0.0}, 7, 0},
        {"absolute difference, not its square", 0, {tiny, tiny / 10}, 7, 1},
        {"no centre", 5, {}, 7, 7},
        {"NaN value keeps its label", nan, {1, 2}, 7, 7},
        {"NaN centre is never nearest", 1, {nan, 3}, 7, 1},
        {"NaN centre after a real one", 1, {3, nan}, 7, 0},
        // The scan starts at FLT_MAX in T: a distance of FLT_MAX or more is never taken.
        {"distance FLT_MAX keeps the label", FLT_MAX, {0}, 7, 7},
        {"distance beyond FLT_MAX keeps the label", FLT_MAX, {-FLT_MAX}, 7, 7},
        {"infinite value: inf - inf is NaN", inf, {1, inf}, 7, 7},
        {"infinite centre", 5, {-inf, 4.5}, 7, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<T> centres = As<T>(r.centres);
        EXPECT_EQ(ScanLabel(static_cast<T>(r.value), centres.data(), static_cast<unsigned>(centres.size()), r.label),
            r.want);
    }
}

TYPED_TEST(KmeansPiecesTest, UpdateSumsAddEveryMemberInIndexOrder)
{
    using T = TypeParam;
    const double big = kBig<T>;
    struct Row {
        const char* name;
        std::vector<double> values;
        std::vector<double> weights;
        std::vector<unsigned> labels;
        std::vector<double> weightSum;
        std::vector<double> weightedSum;
    };
    std::vector<Row> rows = {
        // 0.25 * 2 + 0.75 * 4 = 3.5.
        {"weighted", {2, 4}, {0.25, 0.75}, {0, 0}, {1}, {3.5}},
        // (B + -B) + 1 = 1; from the end, (1 + -B) + B = -B + B = 0.
        {"index order", {big, -big, 1}, {1, 1, 1}, {0, 0, 0}, {3}, {1}},
        {"index order within interleaved clusters", {big, 5, -big, 7, 1}, {1, 1, 1, 1, 1}, {0, 1, 0, 1, 0}, {3, 2},
            {1, 12}},
        // Cleared first: the third cluster has no member, its sums are 0 whatever was there.
        {"empty cluster", {3, 4}, {0.5, 0.5}, {1, 0}, {0.5, 0.5, 0}, {2, 1.5, 0}},
        // +0 + (1 * -0) = +0: the sums start from +0.
        {"negative zero adds nothing", {-0.0}, {1}, {0}, {1}, {0.0}},
    };
    if (std::is_same<T, float>::value) {
        // The weight added in double and rounded once: 1 + 2^-24 + 2^-50 is above the half-way
        // point 1 + 2^-24, so 1 + 2^-23 (in float, 2^-24 + 2^-50 would round to 2^-24 and
        // 1 + 2^-24 to the even 1). The product rounded to 2^-24 before a float addition:
        // 1 + 2^-24 ties to 1 (in double it would be 1 + 2^-23).
        rows.push_back({"float: weight in double, product rounded before a float addition", {1, 1},
            {1, 0x1p-24 + 0x1p-50}, {0, 0}, {1 + 0x1p-23}, {1}});
        // The product in double: 3 + 3 * 2^-24 + 3 * 2^-30 is 0.76 ulp above 3 and rounds to
        // 3 + 2^-22. In float the weight would round to 1 + 2^-23 and 3 + 1.5 ulp tie to the
        // even 3 + 2^-21.
        rows.push_back({"float: product formed in double", {3}, {1 + 0x1p-24 + 0x1p-30}, {0}, {1 + 0x1p-23},
            {3 + 0x1p-22}});
    } else {
        rows.push_back({"double: every step exact", {1, 1}, {1, 0x1p-24 + 0x1p-50}, {0, 0}, {1 + 0x1p-24 + 0x1p-50},
            {1 + 0x1p-24 + 0x1p-50}});
        rows.push_back({"double: product exact", {3}, {1 + 0x1p-24 + 0x1p-30}, {0}, {1 + 0x1p-24 + 0x1p-30},
            {3 + 3 * 0x1p-24 + 3 * 0x1p-30}});
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<T> values = As<T>(r.values);
        const unsigned k = static_cast<unsigned>(r.weightSum.size());
        std::vector<T> weightSum(k, T(-7));
        std::vector<T> weightedSum(k, T(-7));
        UpdateSumsRef(values.data(), values.size(), r.weights.data(), r.labels.data(), k, weightSum.data(),
            weightedSum.data());
        for (unsigned j = 0; j < k; ++j) {
            EXPECT_TRUE(Pinned(weightSum[j], static_cast<T>(r.weightSum[j]))) << "weight sum " << j;
            EXPECT_TRUE(Pinned(weightedSum[j], static_cast<T>(r.weightedSum[j]))) << "weighted sum " << j;
        }
    }
}

TYPED_TEST(KmeansPiecesTest, CentresAreTheSumsDividedAndEmptyClustersMoveToZero)
{
    using T = TypeParam;
    struct Row {
        const char* name;
        T weightSum;
        T weightedSum;
        T want;
    };
    const Row rows[] = {
        {"weighted mean", T(0.5), T(1.25), T(2.5)},
        {"empty cluster", T(0), T(0), T(0)},
        // The floor is FLT_EPSILON = 2^-23 in both instances: below it the sum divides by 1.
        {"weight sum 0 divides by 1", T(0), T(3), T(3)},
        {"below the floor divides by 1", T(0x1p-24), T(0.375), T(0.375)},
        {"the floor itself divides", T(0x1p-23), T(3 * 0x1p-23), T(3)},
        // 2^-21 lies between 2^-23 and the device's floor 1e-6.
        {"above the floor divides", T(0x1p-21), T(7 * 0x1p-21), T(7)},
        // 1/3 = 0x1.5555...p-2 rounded once: up in float (the dropped bits are 0.67 ulp),
        // down in double (0.33 ulp).
        {"one third", T(3), T(1),
            std::is_same<T, float>::value ? static_cast<T>(0x1.555556p-2f) : static_cast<T>(0x1.5555555555555p-2)},
        {"negative mean", T(4), T(-10), T(-2.5)},
    };
    const unsigned k = static_cast<unsigned>(std::size(rows));
    std::vector<T> weightSum;
    std::vector<T> weightedSum;
    for (const Row& r : rows) {
        weightSum.push_back(r.weightSum);
        weightedSum.push_back(r.weightedSum);
    }
    std::vector<T> centres(k, T(-7));
    CentresFromSums(weightSum.data(), weightedSum.data(), k, centres.data());
    for (unsigned j = 0; j < k; ++j) {
        SCOPED_TRACE(rows[j].name);
        EXPECT_TRUE(Pinned(centres[j], rows[j].want));
    }
}

TEST(KmeansPieces, CandidateCountIsTruncatedLogPlusTwo)
{
    // trunc(ln k) + 2, with ln k crossing a whole number between e^n and the next k:
    // e = 2.718, e^2 = 7.389, e^3 = 20.09, e^4 = 54.60, e^5 = 148.4, e^6 = 403.4, e^7 = 1096.6;
    // ln(2^32 - 1) = 22.18.
    const struct {
        unsigned k;
        unsigned want;
    } rows[] = {{1, 2}, {2, 2}, {3, 3}, {7, 3}, {8, 4}, {20, 4}, {21, 5}, {54, 5}, {55, 6}, {148, 6}, {149, 7},
        {256, 7}, {403, 7}, {404, 8}, {1096, 8}, {1097, 9}, {UINT_MAX, 24}};
    for (const auto& r : rows) {
        EXPECT_EQ(CandidateCount(r.k), r.want) << "k " << r.k;
    }
}

TYPED_TEST(KmeansPiecesTest, MedianIsTheMiddleOrTheMeanOfTheTwoMiddles)
{
    using T = TypeParam;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double max = static_cast<double>(std::numeric_limits<T>::max());
    struct Row {
        const char* name;
        std::vector<double> values;
        double want;
    };
    const Row rows[] = {
        {"one", {5}, 5},
        {"odd: the middle", {3, 1, 2}, 2},
        {"odd, reversed", {6, 5, 4, 3, 2, 1, 0}, 3},
        {"even: (2 + 3) / 2", {10, 1, 3, 2}, 2.5},
        {"even, reversed: (4 + 5) / 2", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 4.5},
        {"even, equal middles", {2, 1, 2, 3}, 2},
        {"even, negative", {-3, -1}, -2},
        {"signed zeros: -0 + +0 = +0", {-0.0, 0.0}, 0.0},
        {"two negative zeros: -0", {-0.0, -0.0}, -0.0},
        {"odd, negative zero in the middle", {1, -0.0, -1}, -0.0},
        // NaN sorts last.
        {"odd, NaN last", {nan, 1, 2}, 2},
        {"even, NaN last", {nan, 3, 1, 2}, 2.5},
        {"odd, NaN in the middle", {nan, nan, 1}, nan},
        {"infinities around the middle", {inf, 1, -inf}, 1},
        {"even, -inf + inf is NaN", {-inf, inf}, nan},
        // The middles are added in T: two largest values overflow before the halving.
        {"even, the sum overflows", {max, max}, inf},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const T want = static_cast<T>(r.want);
        std::vector<T> v = As<T>(r.values);
        EXPECT_TRUE(Pinned(MedianInPlace(v), want));
        // The public median and the device's seeding take it too.
        EXPECT_TRUE(Pinned(VexoCommon::Median(As<T>(r.values)), want));
        EXPECT_TRUE(Pinned(VexoCommon::MedianG(As<T>(r.values)), want));
    }
}

}  // namespace
