#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans.h"
#include "kmeans_lists.h"
#include "kmeans_oracle.h"
#include "omp_threads.h"
#include "same_bits.h"
#include "stdout_capture.h"
#include "vexo_status.h"

namespace {

using oracle::ChannelWeights;

template <typename T>
class KmeansTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansTest, ElementTypes);

template <typename T>
struct Run {
    std::vector<T> values;
    std::vector<T> clusters;
};

template <typename T>
Run<T> RunKmeans(std::vector<T> values, unsigned k, std::vector<double> weights)
{
    std::vector<T> clusters(k, T(-99));
    VexoCommon::Kmeans(values, k, weights, clusters);
    return {values, clusters};
}

template <typename T>
Run<T> RunOracle(std::vector<T> values, unsigned k, const std::vector<double>& weights, unsigned m,
    int maxUpdates = 200)
{
    std::vector<T> clusters(k, T(-99));
    oracle::Kmeans(values, k, weights, clusters, m, maxUpdates);
    return {values, clusters};
}

std::vector<double> Equal(size_t n)
{
    return std::vector<double>(n, 1.0 / static_cast<double>(n));
}

TYPED_TEST(KmeansTest, HandWorkedCases)
{
    using T = TypeParam;
    struct Case {
        const char* name;
        std::vector<T> values;
        std::vector<double> weights;
        unsigned k;
        std::vector<T> wantValues;
        std::vector<T> wantClusters;
    };
    const Case cases[] = {
        // Median 2.5 seeds; both quantile thresholds first pass at index 3, so 10 is second.
        {"1 2 3 10", {1, 2, 3, 10}, Equal(4), 2, {2, 2, 2, 10}, {2, 10}},
        // Zero distances: no threshold is passed and the later centres stay at 0.
        {"all equal", {5, 5, 5, 5, 5}, Equal(5), 3, {5, 5, 5, 5, 5}, {5, 0, 0}},
        // Seeds {20, 10, 30}: the median 20 keeps no member and moves to 0.
        {"empty cluster moves to 0", {10, 10, 30, 30}, Equal(4), 3, {10, 10, 30, 30}, {0, 10, 30}},
        // One centre: the weighted mean, 2.5 and -2.5, rounded away from zero.
        {"k 1 weighted", {0, 10}, {0.75, 0.25}, 1, {3, 3}, {3}},
        {"k 1 weighted negative", {0, -10}, {0.75, 0.25}, 1, {-3, -3}, {-3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run<T> got = RunKmeans(c.values, c.k, c.weights);
        EXPECT_EQ(got.values, c.wantValues);
        EXPECT_EQ(got.clusters, c.wantClusters);
    }
}

TYPED_TEST(KmeansTest, MidwayAndTiesGoToTheLowerIndex)
{
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Nine or more centres take the sorted search, fewer the plain scan: both must agree
    // with the literal rule.
    std::vector<T> many;
    for (int j = 9; j >= 0; --j) {
        many.push_back(static_cast<T>(j));
    }
    many.push_back(T(4));  // a duplicate of index 5, higher index
    struct Case {
        const char* name;
        std::vector<T> centres;
        std::vector<T> values;
        std::vector<unsigned> want;
    };
    const Case cases[] = {
        {"midway, lower first", {4, 6}, {5}, {0}},
        {"midway, higher first", {6, 4}, {5}, {0}},
        {"midway among many", many, {4.5, 5.5, 4, 0.5}, {4, 3, 5, 8}},
        {"NaN value keeps its label", many, {nan}, {7}},
        {"NaN centre is never nearest", {nan, 3, 3, 3, 3, 3, 3, 3, 3, 3}, {1}, {1}},
        {"huge distance keeps its label", {T(-3e38), T(-3e38), T(-3e38), T(-3e38), T(-3e38), T(-3e38), T(-3e38),
            T(-3e38), T(-3e38)}, {T(3e38)}, {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> labels(c.values.size(), 7);
        VexoCommon::Classify(c.values, labels, c.centres);
        EXPECT_EQ(labels, c.want);
        std::vector<unsigned> literal(c.values.size(), 7);
        oracle::Classify(c.values, literal, c.centres);
        EXPECT_EQ(labels, literal);
    }
}

TYPED_TEST(KmeansTest, SortedClassifyMatchesScanOnRoundedDistances)
{
    using T = TypeParam;
    // Distinct centres close enough that their distances to far values round alike, in
    // scrambled order, plus random ones.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-128.0, 127.0);
    std::vector<T> centres = {T(1e-7), T(0), T(3e-7), T(2e-7), T(-1e-7), T(64), T(-64), T(64.000001), T(-1e-7)};
    for (int j = 0; j < 40; ++j) {
        centres.push_back(static_cast<T>(u(rng)));
    }
    std::vector<T> values;
    for (int i = 0; i < 40000; ++i) {
        values.push_back(i % 3 == 0 ? static_cast<T>(std::round(u(rng))) : static_cast<T>(u(rng)));
    }
    values.push_back(T(100));
    values.push_back(T(32));
    std::vector<unsigned> labels(values.size(), 0), literal(values.size(), 0);
    VexoCommon::Classify(values, labels, centres);
    oracle::Classify(values, literal, centres);
    EXPECT_EQ(labels, literal);
}

TYPED_TEST(KmeansTest, SeedingCandidateCountPerK)
{
    using T = TypeParam;
    // m = trunc(ln k) + 2, worked out by hand. The data tells m from m - 1 and m + 1 (checked
    // on the oracle), so a wrong count shows in the seeded centres.
    const struct {
        unsigned k;
        unsigned m;
    } table[] = {{2, 2}, {3, 3}, {7, 3}, {8, 4}, {20, 4}, {21, 5}, {256, 7}};
    std::mt19937 rng(3);
    std::exponential_distribution<double> e(0.05);
    std::vector<T> values;
    for (int i = 0; i < 600; ++i) {
        values.push_back(static_cast<T>(std::fmod(e(rng), 255.0) - 128.0));
    }
    for (const auto& row : table) {
        SCOPED_TRACE(row.k);
        ASSERT_EQ(oracle::CandidateCount(row.k), row.m);
        std::vector<T> centres(row.k, T(-99)), want(row.k), below(row.k), above(row.k);
        VexoCommon::KmeansInit(values, centres);
        oracle::KmeansInit(values, want, row.m);
        oracle::KmeansInit(values, below, row.m - 1);
        oracle::KmeansInit(values, above, row.m + 1);
        EXPECT_TRUE(SameBits(centres, want));
        EXPECT_FALSE(SameBits(want, below));
        EXPECT_FALSE(SameBits(want, above));
    }
}

// Grid values as NUQ hands them over: unrounded, clamped to [-128, 127], with a weight
// per channel.
template <typename T>
std::vector<T> GridValues(size_t n, unsigned seed, bool rounded)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 40.0);
    std::vector<T> v(n);
    for (T& x : v) {
        double y = std::min(127.0, std::max(-128.0, g(rng)));
        x = static_cast<T>(rounded ? std::round(y) : y);
    }
    return v;
}

TYPED_TEST(KmeansTest, SameBitsAsTheLiteralAlgorithm)
{
    using T = TypeParam;
    const struct {
        size_t n;
        unsigned k;
        bool rounded;
    } cases[] = {
        {1, 1, false}, {7, 16, false}, {1000, 1, false}, {4000, 2, false}, {4000, 3, true}, {20000, 8, false},
        {20000, 9, true}, {20000, 16, false}, {6000, 64, false}, {3000, 256, true}, {3000, 256, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " k " << c.k << " rounded " << c.rounded);
        const std::vector<T> values = GridValues<T>(c.n, static_cast<unsigned>(c.n + c.k), c.rounded);
        const std::vector<double> weights = ChannelWeights(c.n, c.n >= 4 ? 4 : 1);
        const Run<T> got = RunKmeans(values, c.k, weights);
        const Run<T> want = RunOracle(values, c.k, weights, oracle::CandidateCount(c.k));
        EXPECT_TRUE(SameBits(got.values, want.values));
        EXPECT_TRUE(SameBits(got.clusters, want.clusters));
    }
}

TYPED_TEST(KmeansTest, CentresCloserThanRoundingStillMatchTheLiteralAlgorithm)
{
    using T = TypeParam;
    // Two tight groups a few units in the last place apart, far from two outlying groups:
    // distances to the two close centres can round alike, where shortcuts that rely on
    // well separated centres must not be taken.
    const T close = sizeof(T) == sizeof(float) ? T(2e-5) : T(1e-14);
    std::vector<T> values;
    for (int i = 0; i < 22000; ++i) {
        const int group = (i * 7) % 22;
        values.push_back(group < 8 ? T(10) : group < 16 ? T(10) + close : group < 19 ? T(-128) : T(127));
    }
    const std::vector<double> weights = ChannelWeights(values.size(), 2);
    for (unsigned k : {4u, 5u, 12u}) {
        SCOPED_TRACE(k);
        const Run<T> got = RunKmeans(values, k, weights);
        const Run<T> want = RunOracle(values, k, weights, oracle::CandidateCount(k));
        EXPECT_TRUE(SameBits(got.values, want.values));
        EXPECT_TRUE(SameBits(got.clusters, want.clusters));
    }
}

TYPED_TEST(KmeansTest, NeverSettlingLayerStopsAfterTheTwoHundredthUpdate)
{
    using T = TypeParam;
    // An even ramp over the grid with many centres is still moving after 200 updates, and
    // on these sizes its rounded result after 199, 200 and 201 updates differ. Large enough
    // for the parallel paths.
    const size_t n = std::is_same<T, float>::value ? 22000 : 24000;
    const unsigned k = 20;
    std::vector<T> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = static_cast<T>(-128.0 + 255.0 * static_cast<double>(i) / static_cast<double>(n));
    }
    const std::vector<double> weights = Equal(n);
    const unsigned m = oracle::CandidateCount(k);
    Run<T> want[3];
    for (int limit = 199; limit <= 201; ++limit) {
        want[limit - 199] = RunOracle(values, k, weights, m, limit);
    }
    ASSERT_FALSE(SameBits(want[0].values, want[1].values));
    ASSERT_FALSE(SameBits(want[2].values, want[1].values));
    // Also on team sizes that split the layer unevenly, or not at all.
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        const Run<T> got = WithThreads(threads, [&] { return RunKmeans(values, k, weights); });
        EXPECT_TRUE(SameBits(got.values, want[1].values));
        EXPECT_TRUE(SameBits(got.clusters, want[1].clusters));
    }
}

// Layers large enough for the team's update from cluster member lists: the members that
// move between updates are merged into those lists, weight runs of every length, values
// that never move (NaN, infinities), more clusters than a byte holds, clusters so large
// that the team relabels them, and moves large enough for the team to log.
TYPED_TEST(KmeansTest, ListedUpdatesMatchTheLiteralAlgorithmOnAnyTeam)
{
    using T = TypeParam;
    struct Case {
        const char* name;
        std::vector<T> values;
        std::vector<double> weights;
        unsigned k;
    };
    std::vector<Case> cases;
    {
        // Slow drift over many updates: a few members move each time, some back again.
        const size_t n = 26000;
        std::vector<T> ramp(n);
        for (size_t i = 0; i < n; ++i) {
            ramp[i] = static_cast<T>(-100.0 + 200.0 * std::sqrt(static_cast<double>((i * 7919) % n) / n));
        }
        cases.push_back({"drifting ramp, channel weights", ramp, ChannelWeights(n, 13), 20});
    }
    cases.push_back({"normal, channel weights", GridValues<T>(30000, 5, false), ChannelWeights(30000, 12), 16});
    {
        std::mt19937 rng(9);
        std::uniform_real_distribution<double> u(0.5, 2.0);
        std::vector<double> weights(24000);
        for (double& w : weights) {
            w = u(rng) / 24000.0;
        }
        cases.push_back({"normal, a weight per element", GridValues<T>(24000, 6, false), weights, 12});
    }
    {
        std::vector<T> odd = GridValues<T>(20000, 7, false);
        for (size_t i = 0; i < odd.size(); i += 997) {
            odd[i] = i % 3 == 0 ? std::numeric_limits<T>::quiet_NaN()
                                : (i % 3 == 1 ? std::numeric_limits<T>::infinity() : -std::numeric_limits<T>::infinity());
        }
        cases.push_back({"NaN and infinities", odd, ChannelWeights(20000, 5), 8});
    }
    {
        // Members whose weighted value is zero of either sign still count their weight;
        // at 8 threads every weight run begins where a thread's range does.
        std::vector<T> zeros = GridValues<T>(24000, 11, false);
        for (size_t i = 0; i < zeros.size(); i += 7) {
            zeros[i] = i % 2 == 0 ? T(0) : -T(0);
        }
        cases.push_back({"zeros of both signs, runs on thread bounds", zeros, ChannelWeights(24000, 8), 16});
    }
    cases.push_back({"normal, odd length", GridValues<T>(20001, 12, false), ChannelWeights(20001, 9), 16});
    {
        std::vector<T> two(20000);
        for (size_t i = 0; i < two.size(); ++i) {
            two[i] = i % 2 == 0 ? T(1.5) : T(-2.5);
        }
        cases.push_back({"two values, the median between them", two, ChannelWeights(20000, 4), 16});
    }
    cases.push_back({"more clusters than a byte", GridValues<T>(17000, 8, false), ChannelWeights(17000, 17), 300});
    cases.push_back({"clusters relabelled by the team", GridValues<T>(200000, 10, false), ChannelWeights(200000, 50), 2});
    cases.push_back({"pieces relabelled and logged by the team", GridValues<T>(600000, 13, false),
        ChannelWeights(600000, 60), 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run<T> want = RunOracle(c.values, c.k, c.weights, oracle::CandidateCount(c.k));
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const Run<T> got = WithThreads(threads, [&] { return RunKmeans(c.values, c.k, c.weights); });
            EXPECT_TRUE(SameBits(got.values, want.values));
            EXPECT_TRUE(SameBits(got.clusters, want.clusters));
        }
    }
}

// The final rounding hides a centre that is off by less than half a unit, so the team's
// update from cluster lists is compared with the literal update sum by sum, through a run
// of updates: the first lays the lists out; later ones merge in the members that moved,
// logged in an order other than the index order (as a classification along the sorted
// values logs them), with the members at both ends of every weight run leaving their
// cluster and coming back; one log overflows and lays the lists out again.
TYPED_TEST(KmeansTest, ListedUpdateSumsMatchTheLiteralUpdateOnAnyTeam)
{
    using T = TypeParam;
    namespace km = VexoCommon::kmeans_detail;
    struct Case {
        const char* name;
        std::vector<T> values;
        std::vector<double> weights;
        unsigned k;
    };
    const Case cases[] = {
        {"normal, odd length", GridValues<T>(20001, 12, false), ChannelWeights(20001, 9), 16},
        {"more clusters than a byte", GridValues<T>(17000, 8, false), ChannelWeights(17000, 17), 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.values.size();
        const T* v = c.values.data();
        std::vector<size_t> ends;  // the first and last member of every weight run
        for (size_t i = 1; i < n; ++i) {
            if (c.weights[i] != c.weights[i - 1]) {
                ends.push_back(i - 1);
                ends.push_back(i);
            }
        }
        ASSERT_GT(ends.size(), 8u);
        std::vector<T> seeded(c.k);
        oracle::KmeansInit(c.values, seeded, oracle::CandidateCount(c.k));
        std::vector<unsigned> first(n, 0);
        oracle::Classify(c.values, first, seeded);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            WithThreads(threads, [&] {
                km::ClusterLists<T> lists;
                EXPECT_TRUE(lists.Prepare(c.weights.data(), n, c.k));
                std::vector<unsigned> labels(n, 0), former(n, 0);
                std::vector<T> weightSum(c.k), weightedSum(c.k), wantWeightSum(c.k), wantWeightedSum(c.k);
                std::mt19937 rng(5);
                int merged = 0;
                for (int update = 0; update < 12; ++update) {
                    former = labels;
                    if (update == 0) {
                        labels = first;
                    } else {
                        // Run ends leave on odd updates and come back on even ones.
                        for (size_t i : ends) {
                            labels[i] = update % 2 == 1 ? (first[i] + 1 + update) % c.k : first[i];
                        }
                        const size_t moves = update == 6 ? n / 3 : 300;
                        for (size_t m = 0; m < moves; ++m) {
                            labels[rng() % n] = static_cast<unsigned>(rng() % c.k);
                        }
                    }
                    lists.log.Clear();
                    for (size_t q = 0; q < n; ++q) {
                        const size_t i = (q * 7919) % n;
                        if (labels[i] != former[i] && !lists.log.Add(static_cast<unsigned>(i), former[i], labels[i])) {
                            break;
                        }
                    }
                    merged += update > 0 && !lists.log.full ? 1 : 0;
                    lists.Sum(labels.data(), v, weightSum.data(), weightedSum.data());
                    km::UpdateSumsRef(v, n, c.weights.data(), labels.data(), c.k, wantWeightSum.data(),
                        wantWeightedSum.data());
                    EXPECT_TRUE(SameBits(weightSum, wantWeightSum)) << "update " << update;
                    EXPECT_TRUE(SameBits(weightedSum, wantWeightedSum)) << "update " << update;
                }
                // Most updates must have merged logged movers, not laid the lists out afresh.
                EXPECT_EQ(merged, 10);
                return 0;
            });
        }
    }
}

// On a busy machine some updates run alone, with the literal update, and the lists do not
// see the labels those updates changed; the next listed update must still give the literal
// sums. Moves logged before and during the lone updates, some undone by them.
TYPED_TEST(KmeansTest, ListedUpdatesAfterLoneUpdatesMatchTheLiteralUpdate)
{
    using T = TypeParam;
    namespace km = VexoCommon::kmeans_detail;
    const size_t n = 20001;
    const unsigned k = 16;
    const std::vector<T> values = GridValues<T>(n, 12, false);
    const std::vector<double> weights = ChannelWeights(n, 9);
    std::vector<T> seeded(k);
    oracle::KmeansInit(values, seeded, oracle::CandidateCount(k));
    std::vector<unsigned> first(n, 0);
    oracle::Classify(values, first, seeded);
    for (int threads : {3, 8}) {
        SCOPED_TRACE(threads);
        WithThreads(threads, [&] {
            km::ClusterLists<T> lists;
            EXPECT_TRUE(lists.Prepare(weights.data(), n, k));
            std::vector<unsigned> labels(n, 0), former(n, 0);
            std::vector<T> weightSum(k), weightedSum(k), wantWeightSum(k), wantWeightedSum(k);
            std::mt19937 rng(8);
            for (int update = 0; update < 10; ++update) {
                former = labels;
                if (update == 0) {
                    labels = first;
                } else {
                    for (int m = 0; m < 200; ++m) {
                        labels[rng() % n] = static_cast<unsigned>(rng() % k);
                    }
                    if (update == 5) {
                        // A lone update moving members back to where the lists last saw them.
                        for (size_t i = 0; i < n; i += 13) {
                            labels[i] = first[i];
                        }
                    }
                }
                lists.log.Clear();
                for (size_t i = 0; i < n; ++i) {
                    if (labels[i] != former[i] && !lists.log.Add(static_cast<unsigned>(i), former[i], labels[i])) {
                        break;
                    }
                }
                km::UpdateSumsRef(values.data(), n, weights.data(), labels.data(), k, wantWeightSum.data(),
                    wantWeightedSum.data());
                if (update == 4 || update == 5) {
                    lists.Forget();  // alone: the literal update, the log left unread
                    continue;
                }
                lists.Sum(labels.data(), values.data(), weightSum.data(), weightedSum.data());
                EXPECT_TRUE(SameBits(weightSum, wantWeightSum)) << "update " << update;
                EXPECT_TRUE(SameBits(weightedSum, wantWeightedSum)) << "update " << update;
            }
            return 0;
        });
    }
}

// From inside the caller's own parallel region every call gets a team of one, whatever
// team size it is told to expect, and must neither wait for threads it does not have nor
// give other bits.
TYPED_TEST(KmeansTest, CallsFromTheCallersParallelRegionMatchTheLiteralAlgorithm)
{
    using T = TypeParam;
    const std::vector<T> values = GridValues<T>(30000, 5, false);
    const std::vector<double> weights = ChannelWeights(values.size(), 12);
    const Run<T> want = RunOracle(values, 16, weights, oracle::CandidateCount(16));
    std::vector<Run<T>> got(2);
    WithThreads(8, [&] {
#pragma omp parallel num_threads(2)
        got[static_cast<size_t>(omp_get_thread_num())] = RunKmeans(values, 16, weights);
        return 0;
    });
    for (const Run<T>& run : got) {
        EXPECT_TRUE(SameBits(run.values, want.values));
        EXPECT_TRUE(SameBits(run.clusters, want.clusters));
    }
}

// Whole numbers, as a rounded weight gives them: rounded normal values clamped to
// [-r, r - 1] (rounding leaves -0 among them), a layer of two values whose median is a
// half, and zeros of both signs.
template <typename T>
std::vector<T> RoundedValues(size_t n, unsigned seed, double sigma, int r)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    std::vector<T> v(n);
    for (T& x : v) {
        x = static_cast<T>(std::round(std::min<double>(r - 1, std::max<double>(-r, g(rng)))));
    }
    return v;
}

TYPED_TEST(KmeansTest, RoundedLayersMatchTheLiteralAlgorithmOnAnyTeam)
{
    using T = TypeParam;
    const bool isFloat = std::is_same<T, float>::value;
    struct Case {
        const char* name;
        std::vector<T> values;
        unsigned k;
    };
    std::vector<Case> cases = {
        // Float sums stay exact only on small layers of a narrow grid; double on whole layers.
        {"normal", isFloat ? RoundedValues<T>(9000, 1, 5.0, 11) : RoundedValues<T>(30000, 1, 35.0, 128), 16},
        {"normal odd", isFloat ? RoundedValues<T>(8191, 2, 3.0, 8) : RoundedValues<T>(20001, 2, 35.0, 128), 64},
        {"normal many", RoundedValues<T>(isFloat ? 3000 : 9000, 3, isFloat ? 8.0 : 40.0, isFloat ? 16 : 128), 256},
        {"wide (float sums would round)", RoundedValues<T>(20000, 4, 35.0, 128), 16},
        {"two values", {}, 3},
        {"signed zeros", {}, 3},
        {"signed zeros and a one", {}, 2},
        {"one value", std::vector<T>(17000, T(5)), 3},
    };
    for (size_t i = 0; i < 20000; ++i) {
        cases[4].values.push_back(i % 2 == 0 ? T(-3) : T(4));
        cases[5].values.push_back(i % 3 == 0 ? T(-0.0) : T(0));
    }
    cases[6].values = cases[5].values;
    cases[6].values.push_back(T(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> weights = ChannelWeights(c.values.size(), 7);
        const Run<T> want = RunOracle(c.values, c.k, weights, oracle::CandidateCount(c.k));
        std::vector<T> seeded(c.k);
        oracle::KmeansInit(c.values, seeded, oracle::CandidateCount(c.k));
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const Run<T> got = WithThreads(threads, [&] { return RunKmeans(c.values, c.k, weights); });
            EXPECT_TRUE(SameBits(got.values, want.values));
            EXPECT_TRUE(SameBits(got.clusters, want.clusters));
            std::vector<T> centres(c.k, T(-99));
            std::vector<T> values = c.values;
            WithThreads(threads, [&] {
                VexoCommon::KmeansInit(values, centres);
                return 0;
            });
            EXPECT_TRUE(SameBits(centres, seeded));
        }
    }
}

// A cluster's weight sum adds one weight per member of a weight run; the jump over such
// stretches must land on the bits of the serial chain, ties and binade ends included.
TYPED_TEST(KmeansTest, RepeatedWeightAdditionsMatchTheSerialChain)
{
    using T = TypeParam;
    namespace km = VexoCommon::kmeans_detail;
    const auto serial = [](T x, double w, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            x = km::Arith<T>::AddWeight(x, w);
        }
        return x;
    };
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int> exponent(-30, 4);
    std::uniform_int_distribution<int> units(0, 40);
    std::uniform_int_distribution<size_t> counts(0, 30000);
    const int digits = std::numeric_limits<T>::digits;
    std::vector<double> weights = {1.0 / 4608.0 / 512.0, 0.1, 1e-3, 3.0, 1e-30, 5e-324, 0.0, -0.25,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (int r = 0; r < 300; ++r) {
        // Weights of a whole or half number of units in the last place of some binade of T, and of
        // the double below it: the sums that round to a tie.
        const int e = exponent(rng);
        const double u = std::ldexp(1.0, e - digits + 1);
        weights.push_back((units(rng) + (r % 2 == 0 ? 0.5 : 0.0)) * u);
        weights.push_back((units(rng) + 0.5) * std::ldexp(u, digits - 53) + (r % 3 == 0 ? u : 0.0));
        weights.push_back(std::ldexp(1.0 + std::generate_canonical<double, 53>(rng), e));
    }
    size_t checked = 0;
    for (size_t q = 0; q < weights.size(); ++q) {
        const double w = weights[q];
        const T starts[] = {T(0), static_cast<T>(w) * T(1000), static_cast<T>(std::ldexp(1.0, exponent(rng) + 8)),
            T(1) - std::numeric_limits<T>::epsilon() * T(3)};
        for (T x : starts) {
            const size_t count = q % 5 == 0 ? counts(rng) * 30 : counts(rng);
            const T want = serial(x, w, count);
            const T got = km::AddWeightTimes(x, w, count);
            ASSERT_EQ(std::memcmp(&want, &got, sizeof(T)), 0)
                << "start " << x << " weight " << w << " count " << count << ": " << got << " for " << want;
            ++checked;
        }
    }
    EXPECT_GT(checked, 3000u);
}

TYPED_TEST(KmeansTest, MedianAndDistance)
{
    using T = TypeParam;
    EXPECT_EQ(VexoCommon::Median(std::vector<T>{3, 1, 2}), T(2));
    EXPECT_EQ(VexoCommon::Median(std::vector<T>{10, 1, 3, 2}), T(2.5));
    std::vector<T> values = {1, 2, 3, 10}, centres = {T(2.5)}, distances(4);
    VexoCommon::CalcDistance(values, distances, centres);
    EXPECT_EQ(distances, (std::vector<T>{2.25, 0.25, 0.25, 56.25}));
}

TEST(Kmeans, BadArgumentsLeaveEverythingUntouched)
{
    std::vector<float> values = {1, 2, 3};
    std::vector<float> clusters = {-1, -1};
    std::vector<double> weights = {0.5, 0.5, 0.5};
    std::vector<double> fewWeights = {1.0};
    const struct {
        unsigned k;
        std::vector<double>* w;
    } cases[] = {{0, &weights}, {3, &weights}, {2, &fewWeights}};
    for (const auto& c : cases) {
        auto [status, out] = CaptureStdout([&] {
            return VexoCommon::KmeansWithStatus(values, c.k, *c.w, clusters);
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS) << c.k;
        EXPECT_NE(out.find("[ERROR][KmeansWithStatus]["), std::string::npos);
        EXPECT_EQ(values, (std::vector<float>{1, 2, 3}));
        EXPECT_EQ(clusters, (std::vector<float>{-1, -1}));
    }
}

}  // namespace
