// The shortcuts the fast k-means takes in its arithmetic, each against the literal steps it
// stands for, bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans_arith.h"
#include "kmeans_lists.h"
#include "kmeans_order.h"
#include "kmeans_ref.h"
#include "kmeans_seed.h"
#include "omp_threads.h"
#include "same_bits.h"

namespace {

namespace km = VexoCommon::kmeans_detail;

template <typename T>
class KmeansArithTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansArithTest, ElementTypes);

// The seeding's literal rule: the difference in T, squared in double, compared in double
// with the stored distance, stored as T.
template <typename T>
T LiteralNearer(T value, T c, T stored)
{
    const T d = value - c;
    const double sq = std::pow(static_cast<double>(d), 2);
    return sq > static_cast<double>(stored) ? stored : static_cast<T>(sq);
}

// Stored distances are squares: NaN, infinite or from +0 up. Around the rounded square
// (where a compare after the rounding could differ from one before it), at it, and away;
// differences that T rounds, squares that round to a tie, overflow and underflow.
TYPED_TEST(KmeansArithTest, NearerMatchesTheLiteralComparison)
{
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T tiny = std::numeric_limits<T>::denorm_min();
    const T eps = std::numeric_limits<T>::epsilon();
    // 1 + 2^-12 in float squares to 1 + 2^-11 + 2^-24, a tie that rounds down.
    const T tie = static_cast<T>(1) + std::ldexp(static_cast<T>(1), -(std::numeric_limits<T>::digits / 2));
    std::vector<std::vector<T>> cases = {
        {T(3), T(1), T(4)}, {T(3), T(1), T(5)}, {T(3), T(1), T(3)}, {T(1), T(1), T(0)}, {T(1), T(1), T(2)},
        {tie, T(0), tie * tie}, {tie, T(0), std::nextafter(tie * tie, inf)}, {tie, T(0), std::nextafter(tie * tie, T(0))},
        {T(1e8), T(0.3), T(1e16)}, {T(1e8), T(0.3), T(1e17)}, {T(1) + eps, T(-1), T(4)},
        {nan, T(1), T(2)}, {T(1), nan, T(2)}, {T(2), T(1), nan}, {nan, T(1), nan},
        {inf, T(1), T(2)}, {inf, T(1), inf}, {T(2), T(1), inf}, {inf, inf, T(1)},
        {std::numeric_limits<T>::max(), -std::numeric_limits<T>::max(), T(1)},
        {std::numeric_limits<T>::max(), T(0), inf},
        {tiny, T(0), T(0)}, {tiny, T(0), tiny}, {tiny * 3, tiny, T(0)}, {T(1e-30), T(0), T(0)},
        {T(1e-30), T(0), tiny},
    };
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-128.0, 128.0);
    for (int r = 0; r < 4000; ++r) {
        const T value = static_cast<T>(u(rng));
        const T c = static_cast<T>(u(rng) * (r % 2 == 0 ? 1e-3 : 1.0));
        const T d = value - c;
        const T rounded = static_cast<T>(std::pow(static_cast<double>(d), 2));
        const T stored = r % 4 == 0 ? rounded : (r % 4 == 1 ? std::nextafter(rounded, inf)
                                                            : (r % 4 == 2 ? std::nextafter(rounded, T(0)) : T(u(rng) * u(rng))));
        cases.push_back({value, c, std::fabs(stored)});
    }
    for (const std::vector<T>& c : cases) {
        const T want = LiteralNearer(c[0], c[1], c[2]);
        const T got = km::Nearer(c[0], c[1], c[2]);
        ASSERT_TRUE(SameBits(got, want)) << "value " << c[0] << " centre " << c[1] << " stored " << c[2] << ": "
                                         << got << " for " << want;
    }
}

// The distance the seeding stores, squared in T, is the literal square stored as T.
TYPED_TEST(KmeansArithTest, DistanceMatchesTheSquareStoredAsT)
{
    using T = TypeParam;
    std::mt19937_64 rng(4);
    std::uniform_int_distribution<int> exponent(-160, 140);
    std::uniform_real_distribution<double> mantissa(-2.0, 2.0);
    for (int r = 0; r < 20000; ++r) {
        const T a = static_cast<T>(std::ldexp(mantissa(rng), exponent(rng)));
        const T b = r % 3 == 0 ? T(0) : static_cast<T>(std::ldexp(mantissa(rng), exponent(rng)));
        const T want = static_cast<T>(km::Arith<T>::Square(a, b));
        const T got = static_cast<T>(km::Arith<T>::Distance(a, b));
        ASSERT_TRUE(SameBits(got, want)) << a << " " << b;
    }
}

// Short stretches of one weight added again and again, the counts a cluster has in one
// weight run of a layer with many clusters: the jump must land on the serial chain's bits,
// from every kind of start, across ties and binade ends.
TYPED_TEST(KmeansArithTest, ShortRunsOfWeightAdditionsMatchTheSerialChain)
{
    using T = TypeParam;
    const auto serial = [](T x, double w, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            x = km::Arith<T>::AddWeight(x, w);
        }
        return x;
    };
    const int digits = std::numeric_limits<T>::digits;
    std::mt19937_64 rng(23);
    std::uniform_int_distribution<int> exponent(-24, 2);
    std::vector<double> weights = {1.0 / 2359296.0, 1.37 / 2359296.0, 0.1, 3.0};
    for (int r = 0; r < 60; ++r) {
        const int e = exponent(rng);
        const double u = std::ldexp(1.0, e - digits + 1);
        weights.push_back((1 + r % 5 + 0.5) * u);                       // a tie in every step
        weights.push_back((r % 7 + 0.5) * u + std::ldexp(u, -30));       // just past a tie
        weights.push_back((r % 3 + 1) * u);                              // whole units
        weights.push_back(std::ldexp(1.0 + std::generate_canonical<double, 53>(rng), e));
    }
    std::size_t checked = 0;
    for (const double w : weights) {
        const int e = std::ilogb(w) + 6;
        const T binade = static_cast<T>(std::ldexp(1.0, e));
        // From zero, inside a binade, just below its end (the jump must stop short), and
        // odd and even multiples of the unit in the last place.
        const T starts[] = {T(0), binade, binade * T(1.5), std::nextafter(binade * T(2), T(0)),
            static_cast<T>(binade * T(2) - static_cast<T>(w) * T(5)), std::nextafter(binade, T(4) * binade)};
        for (const T x : starts) {
            for (std::size_t count = 0; count <= 40; ++count) {
                const T want = serial(x, w, count);
                const T got = km::AddWeightTimes(x, w, count);
                ASSERT_TRUE(SameBits(got, want))
                    << "start " << x << " weight " << w << " count " << count << ": " << got << " for " << want;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 50000u);
}

// One thread's update counts the members of each weight run and carries the weight sums
// over the run at its end; the sums must be the literal update's, whatever the runs: long
// and short, of one member, of weights that are zero of either sign, NaN or infinite, with
// members that are NaN, and for cluster counts on both sides of where it gives way to the
// literal update.
TYPED_TEST(KmeansArithTest, UpdateAloneMatchesTheLiteralUpdate)
{
    using T = TypeParam;
    const std::size_t n = 30011;
    std::mt19937_64 rng(31);
    std::normal_distribution<double> g(0.0, 30.0);
    std::vector<T> values(n);
    for (T& v : values) {
        v = static_cast<T>(g(rng));
    }
    values[7] = std::numeric_limits<T>::quiet_NaN();
    std::vector<std::vector<double>> layouts;
    {
        std::vector<double> w(n);
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = (1.0 + 0.37 * static_cast<double>(i / 4608)) / static_cast<double>(n);  // channel runs
        }
        layouts.push_back(w);
        std::uniform_int_distribution<int> length(1, 40);
        for (std::size_t i = 0; i < n;) {  // short runs, one member and more
            const std::size_t end = std::min(n, i + static_cast<std::size_t>(length(rng)));
            const double x = std::generate_canonical<double, 53>(rng) / 1000.0;
            for (; i < end; ++i) {
                w[i] = x;
            }
        }
        layouts.push_back(w);
        for (std::size_t i = 0; i < n; ++i) {  // odd weights among the runs
            const std::size_t r = (i / 500) % 6;
            w[i] = r == 0 ? 0.0 : r == 1 ? -0.0 : r == 2 ? 1.0 / 3.0 : r == 3 ? 2.5e-7 : w[i];
        }
        w[1000] = std::numeric_limits<double>::quiet_NaN();
        w[2000] = std::numeric_limits<double>::infinity();
        layouts.push_back(w);
    }
    for (const unsigned int k : {1u, 3u, 16u, 32u, 33u}) {
        std::vector<T> centres(k);
        for (unsigned int j = 0; j < k; ++j) {
            centres[j] = static_cast<T>(-90.0 + 180.0 * (j + 0.5) / k);
        }
        std::vector<unsigned int> labels(n, 0);
        km::ClassifyRef(values.data(), n, labels.data(), centres.data(), k);
        for (std::size_t q = 0; q < layouts.size(); ++q) {
            const std::vector<double>& w = layouts[q];
            std::vector<T> ws(k, T(-1)), wv(k, T(-1)), wantWs(k), wantWv(k);
            km::UpdateSumsAlone(values.data(), n, w.data(), labels.data(), k, ws.data(), wv.data());
            km::UpdateSumsRef(values.data(), n, w.data(), labels.data(), k, wantWs.data(), wantWv.data());
            EXPECT_TRUE(SameBits(ws, wantWs)) << "k " << k << " layout " << q;
            EXPECT_TRUE(SameBits(wv, wantWv)) << "k " << k << " layout " << q;
        }
    }
}

// The order the runs are found in: ascending, NaN last, ties by index, whatever the team
// and however a piece is sorted. -0 ties +0, NaNs of any sign and payload tie one another,
// and a layer of few distinct values is mostly ties; a few values of one binade leave all
// but one digit of their keys alike, so a piece is sorted in an odd number of passes.
TYPED_TEST(KmeansArithTest, ValueOrderIsTheComparisonOrderOnAnyTeam)
{
    using T = TypeParam;
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const auto withBits = [](Bits b) {
        T x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    };
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T odd[] = {T(0), -T(0), nan, -nan, withBits(~Bits(0)), withBits(Bits(1)),
        -withBits(Bits(1)), std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
        std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest(), std::numeric_limits<T>::denorm_min()};
    std::mt19937 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    enum class Layer { kContinuous, kFewDistinct, kOneBinade };
    for (const Layer layer : {Layer::kContinuous, Layer::kFewDistinct, Layer::kOneBinade}) {
        SCOPED_TRACE(static_cast<int>(layer));
        std::vector<T> values(50021);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double y = normal(rng);
            if (layer == Layer::kOneBinade) {
                values[i] = T(2) + static_cast<T>(rng() % 4) / T(2);
            } else {
                values[i] = rng() % 16 == 0 ? odd[rng() % (sizeof odd / sizeof odd[0])]
                                            : static_cast<T>(layer == Layer::kFewDistinct ? std::round(y * 3) : y);
            }
        }
        std::vector<unsigned> expected(values.size());
        for (unsigned i = 0; i < expected.size(); ++i) {
            expected[i] = i;
        }
        std::stable_sort(expected.begin(), expected.end(),
            [&](unsigned a, unsigned b) { return km::NanLast(values[a], values[b]); });
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            km::ValueOrder<T> sorted;
            ASSERT_TRUE(WithThreads(threads, [&] { return km::SortByValue(values.data(), values.size(), 16, sorted); }));
            std::vector<unsigned> got(values.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                got[i] = sorted.byValue[i].index;
            }
            EXPECT_EQ(got, expected);
        }
    }
}

// A seeding step's sums, each candidate's chain in index order as written: the potential, the
// running sums at span ends and the folded distances, for every candidate count a group
// takes and with or without a latest centre to fold in. Layers of a few elements and of 64
// spans and a tail (two chains an ulp apart often meet again where the sum enters the next
// binade, so a few span ends can miss an addition out of order); zeros, values at a
// candidate, and a NaN late in the larger layer.
TYPED_TEST(KmeansArithTest, SeedStepSumsAreTheLiteralChains)
{
    using T = TypeParam;
    const std::size_t span = km::SeedSpan();
    std::mt19937 rng(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (const std::size_t n : {std::size_t(5), 64 * span + 7}) {
        std::vector<T> values(n);
        for (auto& v : values) {
            v = rng() % 20 == 0 ? T(0) : static_cast<T>(normal(rng) * 3);
        }
        const T latest = values[n / 2];
        std::vector<T> candidates(8);
        for (auto& c : candidates) {
            c = values[rng() % n];
        }
        if (n > span) {
            values[n - span / 2] = std::numeric_limits<T>::quiet_NaN();
        }
        std::vector<T> stored(n);
        for (std::size_t l = 0; l < n; ++l) {
            stored[l] = km::Arith<T>::Distance(values[l], static_cast<T>(0.5));
        }
        const std::size_t spans = (n + span - 1) / span;
        for (int count = 1; count <= 8; ++count) {
            for (const int mode : {0, 1, 2}) {  // no latest centre; folded, not kept; folded and kept
                SCOPED_TRACE(testing::Message() << "n " << n << " count " << count << " mode " << mode);
                std::vector<T> wantFold(n);
                std::vector<T> wantPotential(count);
                std::vector<T> wantCheckpoint(count * spans);
                for (int g = 0; g < count; ++g) {
                    T acc = T(0);
                    for (std::size_t l = 0; l < n; ++l) {
                        const T d = mode == 0 ? stored[l] : LiteralNearer(values[l], latest, stored[l]);
                        wantFold[l] = d;
                        acc = acc + LiteralNearer(values[l], candidates[g], d);
                        if ((l + 1) % span == 0 || l + 1 == n) {
                            wantCheckpoint[g * spans + l / span] = acc;
                        }
                    }
                    wantPotential[g] = acc;
                }
                std::vector<T> fold(n, T(-1));
                std::vector<T> potential(count);
                std::vector<T> checkpoint(count * spans);
                km::SeedStepSums(values.data(), n, stored.data(), mode == 0 ? nullptr : &latest,
                    mode == 2 ? fold.data() : nullptr, candidates.data(), count, potential.data(), checkpoint.data());
                // A NaN in the chain leaves a NaN whatever its sign: compared as NaN.
                const auto same = [](const std::vector<T>& a, const std::vector<T>& b) {
                    for (std::size_t i = 0; i < a.size(); ++i) {
                        if (!(std::isnan(a[i]) && std::isnan(b[i])) && !SameBits(a[i], b[i])) {
                            return false;
                        }
                    }
                    return true;
                };
                EXPECT_TRUE(same(potential, wantPotential));
                EXPECT_TRUE(same(checkpoint, wantCheckpoint));
                if (mode == 2) {
                    EXPECT_TRUE(same(fold, wantFold));
                }
            }
        }
    }
}

}  // namespace
