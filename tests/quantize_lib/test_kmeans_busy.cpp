// The team a k-means or NUQ run takes on a busy machine: how it is chosen from the
// machine's load, and that every choice, for the whole run and step by step, gives the
// literal algorithm's bits.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans.h"
#include "kmeans_oracle.h"
#include "kmeans_over.h"
#include "kmeans_team.h"
#include "nuq.h"
#include "omp_threads.h"
#include "same_bits.h"

namespace {

namespace km = VexoCommon::kmeans_detail;
using oracle::ChannelWeights;

TEST(KmeansBusyTeam, TeamFollowsTheFreeProcessors)
{
    const struct {
        const char* name;
        int full;
        vexo_team::MachineLoad load;
        int team;
    } table[] = {
        {"quiet", 8, {8, 0}, 8},
        {"quiet, fewer threads than processors", 3, {8, 0}, 3},
        {"some processors taken", 8, {8, 3}, 5},
        {"one processor free", 8, {8, 7}, 1},
        {"every processor taken", 8, {8, 8}, 1},
        {"more runnable threads than processors", 8, {8, 40}, 1},
        {"more threads asked for than processors", 16, {8, 0}, 8},
        {"load unknown", 8, {8, -1}, 8},
        {"one thread asked for", 1, {8, 0}, 1},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vexo_team::TeamForLoad(row.full, row.load), row.team);
    }
}

// What the system reports, read safely: a task's name may hold parentheses, blanks and
// state letters, and a text that is not the expected one gives no count.
TEST(KmeansBusyTeam, SystemReportsAreReadSafely)
{
    EXPECT_EQ(vexo_team::RunnableInLoadavg("0.24 2.42 4.52 3/456 12345\n"), 3);
    EXPECT_EQ(vexo_team::RunnableInLoadavg("12.60 9.10 8.00 17/207 99"), 17);
    for (const char* bad : {"", "0.24 2.42 4.52", "0.24 2.42 4.52 /456 1", "0.24 2.42 4.52 -3/456 1",
             "0.24 2.42 4.52 3 456", "0.24 2.42 4.52 99999999999999999999/456 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(vexo_team::RunnableInLoadavg(bad), -1);
    }
    EXPECT_TRUE(vexo_team::TaskRunnable("1234 (bench_nuq) R 1 2 3"));
    EXPECT_FALSE(vexo_team::TaskRunnable("1234 (bench_nuq) S 1 2 3"));
    EXPECT_FALSE(vexo_team::TaskRunnable("1234 (a) R (b)) S 1 2 3"));
    EXPECT_TRUE(vexo_team::TaskRunnable("1234 (a) S (b)) R 1 2 3"));
    EXPECT_FALSE(vexo_team::TaskRunnable("1234 (truncated"));
    EXPECT_FALSE(vexo_team::TaskRunnable("1234 (x)"));
    EXPECT_FALSE(vexo_team::TaskRunnable(""));
}

// Fixes the choices for one scope and gives the earlier ones back after it.
class Forced {
public:
    explicit Forced(const km::ForcedTeams& forced) : forced_(forced), before_(km::ForceTeams(&forced_)) {}
    ~Forced() { km::ForceTeams(before_); }
    Forced(const Forced&) = delete;
    Forced& operator=(const Forced&) = delete;

private:
    km::ForcedTeams forced_;
    const km::ForcedTeams* before_;
};

// Which steps of the Lloyd updates and of the seeding run on one thread.
struct Steps {
    const char* name;
    bool (*alone)(int step);
};

const Steps kSteps[] = {
    {"timed", nullptr},
    {"team throughout", [](int) { return false; }},
    {"alone throughout", [](int) { return true; }},
    {"alternating", [](int step) { return step % 2 == 1; }},
    {"alone every third", [](int step) { return step % 3 == 2; }},
    {"alone for three, then the team", [](int step) { return step >= 1 && step <= 3; }},
};

// Whole-run teams of 1, 3 and 8 threads, from the load the machine reports.
const int kRunTeams[] = {1, 3, 8};

template <typename T>
class KmeansBusyTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansBusyTest, ElementTypes);

// Layers that take many updates, so that the updates hand over between the team and one
// thread many times: a ramp whose clusters drift slowly (scan seeding), unrounded normal
// codes as NUQ hands them over, and rounded ones (seeding by distinct values).
template <typename T>
struct Layer {
    const char* name;
    std::vector<T> values;
    std::vector<double> weights;
    unsigned k;
};

template <typename T>
std::vector<Layer<T>> Layers()
{
    std::vector<Layer<T>> layers;
    {
        const size_t n = 26000;
        std::vector<T> ramp(n);
        for (size_t i = 0; i < n; ++i) {
            ramp[i] = static_cast<T>(-100.0 + 200.0 * std::sqrt(static_cast<double>((i * 7919) % n) / n));
        }
        layers.push_back({"drifting ramp", ramp, ChannelWeights(n, 13, 0.29), 20});
    }
    std::mt19937 rng(17);
    std::normal_distribution<double> g(0.0, 40.0);
    std::vector<T> codes(30000);
    std::vector<T> rounded(30000);
    for (size_t i = 0; i < codes.size(); ++i) {
        const double y = std::min(127.0, std::max(-128.0, g(rng)));
        codes[i] = static_cast<T>(y);
        rounded[i] = static_cast<T>(std::round(y));
    }
    layers.push_back({"normal codes, k = 16", codes, ChannelWeights(codes.size(), 12, 0.29), 16});
    layers.push_back({"normal codes, k = 3", codes, ChannelWeights(codes.size(), 12, 0.29), 3});
    layers.push_back({"rounded codes", rounded, ChannelWeights(rounded.size(), 10), 16});
    return layers;
}

TYPED_TEST(KmeansBusyTest, EveryChoiceOfTeamGivesTheLiteralBits)
{
    using T = TypeParam;
    for (const Layer<T>& layer : Layers<T>()) {
        SCOPED_TRACE(layer.name);
        std::vector<T> want = layer.values;
        std::vector<T> wantClusters(layer.k, T(-99));
        oracle::Kmeans(want, layer.k, layer.weights, wantClusters, oracle::CandidateCount(layer.k));
        for (int team : kRunTeams) {
            for (const Steps& steps : kSteps) {
                SCOPED_TRACE(testing::Message() << "team " << team << ", steps " << steps.name);
                const Forced forced({{8, 8 - team}, steps.alone});
                std::vector<T> got = layer.values;
                std::vector<T> clusters(layer.k, T(-99));
                WithThreads(8, [&] {
                    return km::KmeansOver(got.data(), got.size(), layer.k, layer.weights.data(), clusters.data());
                });
                EXPECT_TRUE(SameBits(got, want));
                EXPECT_TRUE(SameBits(clusters, wantClusters));
            }
        }
    }
}

// The calibration chooses its team once for every pass; any choice gives the bits of the
// calibration on one thread.
TYPED_TEST(KmeansBusyTest, NuqGivesTheSameBitsOnEveryChoiceOfTeam)
{
    using T = TypeParam;
    const unsigned channels = 8;
    const size_t n = 40000;
    std::mt19937 rng(23);
    std::normal_distribution<double> g(0.0, 0.05);
    std::vector<T> weight(n);
    for (size_t i = 0; i < n; ++i) {
        weight[i] = static_cast<T>(g(rng) * (1.0 + static_cast<double>(i * channels / n)));
    }
    const VexoCommon::NuqParam param{16, true, 2};
    const auto run = [&](int threads, std::vector<float>& scale, std::vector<int>& offset) {
        std::vector<T> data = weight;
        scale.assign(channels, 0.0f);
        offset.assign(channels, 0);
        const int ret = WithThreads(threads, [&] {
            return VexoCommon::NuqKernel(data.data(), static_cast<unsigned>(n), param, {channels, scale.data()},
                {channels, offset.data()});
        });
        EXPECT_EQ(ret, 0);
        return data;
    };
    std::vector<float> wantScale;
    std::vector<int> wantOffset;
    const std::vector<T> want = run(1, wantScale, wantOffset);
    for (int team : kRunTeams) {
        for (const Steps& steps : kSteps) {
            SCOPED_TRACE(testing::Message() << "team " << team << ", steps " << steps.name);
            const Forced forced({{8, 8 - team}, steps.alone});
            std::vector<float> scale;
            std::vector<int> offset;
            EXPECT_TRUE(SameBits(run(8, scale, offset), want));
            EXPECT_TRUE(SameBits(scale, wantScale));
            EXPECT_TRUE(SameBits(offset, wantOffset));
        }
    }
}

// The run's team is the caller's again afterwards, whatever was chosen for the run.
TEST(KmeansBusyTeam, CallersTeamIsGivenBack)
{
    const std::vector<float> values(20000, 3.0f);
    const std::vector<double> weights(values.size(), 1.0 / static_cast<double>(values.size()));
    for (int team : kRunTeams) {
        SCOPED_TRACE(team);
        const Forced forced({{8, 8 - team}, [](int step) { return step % 2 == 0; }});
        const int after = WithThreads(6, [&] {
            std::vector<float> v = values;
            std::vector<float> clusters(4);
            VexoCommon::Kmeans(v, 4, const_cast<std::vector<double>&>(weights), clusters);
            return omp_get_max_threads();
        });
        EXPECT_EQ(after, 6);
    }
}

}  // namespace
