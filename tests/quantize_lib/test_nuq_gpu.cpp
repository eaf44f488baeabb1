// NUQ and its weighted k-means on the (simulated) GPU: the device k-means against the CPU one
// on exactly summable data, the reductions and running sums against host models of the
// device's trees, the calibration's worked cases and argument checks, and every injected
// CUDA failure.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "kmeans.h"
#include "nuq_cuda.h"
#include "nuq_kmeans_cuda.h"
#include "omp_threads.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "tree_sum_oracle.h"
#include "vexo_cuda.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using VexoCommon::NuqAlgoParam;
using VexoCommon::NuqParam;
using VexoCommon::ThrustParam;

constexpr vexo_sim::BlockOrder kOrders[] = {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse,
    vexo_sim::BlockOrder::Shuffled};

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

int Candidates(int k)
{
    return static_cast<int>(std::log(static_cast<double>(k))) + 2;
}

// The device buffers of one k-means, as a caller of the calibration allocates them.
template <typename T>
struct Record {
    Record(int n, int k)
        : data(n), weights(n), labels(n), sums(k), sumWeights(k), weighted(n),
          partial(static_cast<size_t>(util::VEXO_GET_BLOCKS(n))), distances(n), candidates(n), cumulative(n), marks(n)
    {
        r = {nullptr, data.p, nullptr, weights.p, labels.p, sums.p, sumWeights.p, weighted.p, partial.p, nullptr,
            distances.p, candidates.p, cumulative.p, marks.p, Candidates(k), n, k};
    }
    Dev<T> data, weights;
    Dev<unsigned> labels;
    Dev<T> sums, sumWeights, weighted, partial, distances, candidates, cumulative;
    Dev<int> marks;
    ThrustParam<T> r;
};

template <typename T>
void Upload(T* dst, const std::vector<T>& src)
{
    ASSERT_EQ(cudaMemcpy(dst, src.data(), src.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

template <typename T>
std::vector<T> Download(const T* src, size_t n)
{
    std::vector<T> h(n);
    EXPECT_EQ(cudaMemcpy(h.data(), src, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
}

// Runs KmeansG on values with unit weights; returns the clustered values and fills clusters.
template <typename T>
std::vector<T> DeviceKmeans(const std::vector<T>& values, int k, std::vector<T>& clusters, int* status = nullptr)
{
    const int n = static_cast<int>(values.size());
    Record<T> rec(n, k);
    Upload(rec.data.p, values);
    Upload(rec.weights.p, std::vector<T>(values.size(), T(1)));
    std::vector<T> host = values;
    clusters.assign(static_cast<size_t>(k), T(-99));
    const int ret = VexoCommon::KmeansG(host, rec.r, rec.data.p, k, clusters);
    if (status != nullptr) {
        *status = ret;
    } else {
        EXPECT_EQ(ret, 0);
    }
    return rec.data.Host();
}

// A small team: the k-means launches many small grids one after another, and a full team
// waiting on a busy machine costs far more than it runs. Blocks still run side by side.
class NuqGpuTest : public SimDeviceTest {
protected:
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        threads_ = omp_get_max_threads();
        omp_set_num_threads(2);
    }
    void TearDown() override
    {
        omp_set_num_threads(threads_);
        SimDeviceTest::TearDown();
    }
    int threads_ = 1;
};

template <typename T>
class NuqGpuTyped : public NuqGpuTest {};
using Types = testing::Types<float, double>;
TYPED_TEST_SUITE(NuqGpuTyped, Types);

class NuqGpu : public NuqGpuTest {};

// Whole numbers in [-40, 40]: every square, running sum, potential and cluster sum is
// exact in float, so tree and sequential sums agree and both k-means must give the same bits.
TYPED_TEST(NuqGpuTyped, KmeansMatchesTheCpuOnExactlySummableData)
{
    using T = TypeParam;
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> dist(-40, 40);
    std::vector<T> values(700);
    for (T& v : values) {
        v = static_cast<T>(dist(rng));
    }
    for (const int k : {1, 2, 3, 16}) {
        std::vector<T> cpu = values;
        std::vector<T> cpuClusters(static_cast<size_t>(k));
        std::vector<double> weights(values.size(), 1.0);
        VexoCommon::Kmeans(cpu, static_cast<unsigned>(k), weights, cpuClusters);
        for (const auto order : kOrders) {
            if (k != 3 && order != vexo_sim::BlockOrder::Forward) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "k " << k << " order " << static_cast<int>(order));
            vexo_sim::SetBlockOrder(order, 9);
            std::vector<T> clusters;
            EXPECT_TRUE(SameBits(DeviceKmeans(values, k, clusters), cpu));
            EXPECT_TRUE(SameBits(clusters, cpuClusters));
        }
    }
}

TYPED_TEST(NuqGpuTyped, KmeansWorkedCases)
{
    using T = TypeParam;
    std::vector<T> clusters;
    // Median 2.5, both candidates 10: the centres settle on 2 and 10.
    EXPECT_EQ(DeviceKmeans<T>({1, 2, 3, 10}, 2, clusters), (std::vector<T>{2, 2, 2, 10}));
    EXPECT_EQ(clusters, (std::vector<T>{2, 10}));
    // No threshold is ever exceeded: the candidates stay 0.
    EXPECT_EQ(DeviceKmeans<T>({5, 5, 5, 5}, 3, clusters), (std::vector<T>(4, T(5))));
    EXPECT_EQ(clusters, (std::vector<T>{5, 0, 0}));
    // k = 1: the weighted mean, rounded half away from zero.
    EXPECT_EQ(DeviceKmeans<T>({-1, -2}, 1, clusters), (std::vector<T>{-2, -2}));
    // Squares beyond FLT_MAX leave the classification without a nearest centre; the labels
    // were zeroed first, so every element still names a real centre.
    Record<T> rec(2, 1);
    const std::vector<T> far = {T(3e19), T(-3e19)};
    Upload(rec.data.p, far);
    Upload(rec.weights.p, std::vector<T>{1, 1});
    Upload(rec.labels.p, std::vector<unsigned>{0xFFFFFFFFu, 12345u});
    std::vector<T> host = far;
    clusters.assign(1, T(-1));
    ASSERT_EQ(VexoCommon::KmeansG(host, rec.r, rec.data.p, 1, clusters), 0);
    EXPECT_EQ(rec.data.Host(), (std::vector<T>{0, 0}));
    EXPECT_EQ(rec.labels.Host(), (std::vector<unsigned>{0, 0}));
    EXPECT_EQ(clusters[0], T(0));
}

TYPED_TEST(NuqGpuTyped, ClassificationAndUpdateRules)
{
    using T = TypeParam;
    // A value midway between two centres goes to the lower index; a tie elsewhere too.
    Record<T> rec(3, 2);
    Dev<T> centres(std::vector<T>{2, 0});
    rec.r.centres = centres.p;
    Upload(rec.data.p, std::vector<T>{1, 3, -5});
    Upload(rec.labels.p, std::vector<unsigned>{9, 9, 9});
    ASSERT_EQ(VexoCommon::ClassifyG(rec.r), 0);
    EXPECT_EQ(rec.labels.Host(), (std::vector<unsigned>{0, 0, 1}));
    // A weight sum of 5e-7 is below the device's floor of 1e-6 and divides by 1.
    std::vector<T> weighted = {T(3), T(4)};
    std::vector<T> weightSums = {T(5e-7), T(2)};
    std::vector<T> centresHost(2);
    VexoCommon::UpdateClusterCenter(weighted, weightSums, centresHost, 0u);
    VexoCommon::UpdateClusterCenter(weighted, weightSums, centresHost, 1u);
    EXPECT_EQ(centresHost, (std::vector<T>{3, 2}));
}

// The windows of 512 overlapping by one, each summed by Hillis-Steele steps.
template <typename T>
std::vector<T> HostMultiScan(const std::vector<T>& in, T seed)
{
    std::vector<T> out(in.size());
    out[0] = seed;
    const int n = static_cast<int>(in.size());
    for (int offset = 0;; offset += 511) {
        const int count = std::min(512, n - offset);
        std::vector<T> s(in.begin() + offset, in.begin() + offset + count);
        s[0] = out[static_cast<size_t>(offset)];
        for (int d = 1; d < count; d *= 2) {
            std::vector<T> next = s;
            for (int t = d; t < count; ++t) {
                next[t] = s[t - d] + s[t];
            }
            s = next;
        }
        std::copy(s.begin(), s.end(), out.begin() + offset);
        if (n - offset <= 512) {
            return out;
        }
    }
}

TYPED_TEST(NuqGpuTyped, RunningAndClusterSumsAreTheDeviceTrees)
{
    using T = TypeParam;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> dist(0.0, 3.0);
    for (const auto order : kOrders) {
        vexo_sim::SetBlockOrder(order, 13);
        for (const int n : {1, 512, 513, 1100}) {
            SCOPED_TRACE(testing::Message() << "scan n " << n << " order " << static_cast<int>(order));
            std::vector<T> in(static_cast<size_t>(n));
            for (T& x : in) {
                x = static_cast<T>(dist(rng));
            }
            const T seed = static_cast<T>(0.125);
            Dev<T> din(in);
            Dev<T> dout(std::vector<T>(in.size(), seed));
            ASSERT_EQ(VexoCommon::MultiScan(din.p, dout.p, n), 0);
            EXPECT_TRUE(SameBits(dout.Host(), HostMultiScan(in, seed)));
        }
        // 262,145 elements: one intermediate pass over 513 partial sums before the last.
        const int n = 262145;
        std::vector<T> in(static_cast<size_t>(n));
        std::vector<unsigned> labels(in.size());
        std::vector<T> masked(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            in[i] = static_cast<T>(dist(rng));
            labels[i] = static_cast<unsigned>(i % 3);
            masked[i] = labels[i] == 1 ? in[i] : T(0);
        }
        Dev<T> din(in);
        Dev<unsigned> dlabels(labels);
        Dev<T> partial(static_cast<size_t>(util::VEXO_GET_BLOCKS(n)));
        T sum = T(-1);
        ASSERT_EQ(VexoCommon::MultiSumG(n, din.p, partial.p, dlabels.p, 1u, sum), 0);
        const T want = HostPasses(masked, true);
        EXPECT_EQ(std::memcmp(&sum, &want, sizeof(T)), 0) << sum << " vs " << want;
    }
}

// The k-means takes its 2k cluster sums in one pass; each must be the bits of MultiSumG,
// below and above 512 block sums, in every block order.
TYPED_TEST(NuqGpuTyped, ClusterSumsInOnePassAreThoseOfMultiSumG)
{
    using T = TypeParam;
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> dist(-1.0, 3.0);
    struct Size {
        int n;
        int k;
    };
    for (const Size size : {Size{1100, 11}, Size{262145, 2}}) {
        const int n = size.n;
        const int k = size.k;
        std::vector<T> weighted(static_cast<size_t>(n)), weights(static_cast<size_t>(n));
        std::vector<unsigned> labels(static_cast<size_t>(n));
        for (size_t i = 0; i < weighted.size(); ++i) {
            weighted[i] = static_cast<T>(dist(rng));
            weights[i] = static_cast<T>(dist(rng));
            labels[i] = static_cast<unsigned>(rng() % static_cast<unsigned>(k));
        }
        Dev<T> dw(weighted), dweights(weights), partial(static_cast<size_t>(util::VEXO_GET_BLOCKS(n)));
        Dev<T> scratch(2 * static_cast<size_t>(k) * (static_cast<size_t>(util::VEXO_GET_BLOCKS(n)) + 1));
        Dev<unsigned> dl(labels);
        std::vector<T> want(2 * static_cast<size_t>(k));
        for (int j = 0; j < k; ++j) {
            ASSERT_EQ(VexoCommon::MultiSumG(n, dw.p, partial.p, dl.p, static_cast<unsigned>(j), want[2 * j]), 0);
            ASSERT_EQ(VexoCommon::MultiSumG(n, dweights.p, partial.p, dl.p, static_cast<unsigned>(j), want[2 * j + 1]),
                0);
        }
        for (const auto order : kOrders) {
            SCOPED_TRACE(testing::Message() << "n " << n << " order " << static_cast<int>(order));
            vexo_sim::SetBlockOrder(order, 17);
            std::vector<T> sums;
            ASSERT_EQ(VexoCommon::ClusterSums(n, dw.p, dweights.p, dl.p, k, scratch.p, sums), 0);
            EXPECT_TRUE(SameBits(sums, want));
        }
    }
}

// Worked cases of the calibration through the C function; numIteration 0 keeps the device's
// initial grid.
TEST_F(NuqGpu, InitialGridOfEachMode)
{
    // Symmetric: |min| 1 > |max| 0.5, so scale = 1/128 + 1e-6; the two values are their own
    // clusters at codes -128 and 64.
    std::vector<double> data = {-1.0, 0.5};
    float scale = -7.0f;
    int offset = -7;
    ASSERT_EQ(NuqQuantPythonGPU(data.data(), 2, {2, false, 0}, {1, &scale}, {1, &offset}), 0);
    const float sym = static_cast<float>(1.0 / 128.0 + 1e-6);
    EXPECT_EQ(scale, sym);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(data, (std::vector<double>{static_cast<double>(sym) * -128.0, static_cast<double>(sym) * 64.0}));

    // With an offset: grid [0, 255] over [min, max], not widened to 0.
    data = {-0.2, 0.3};
    ASSERT_EQ(NuqQuantPythonGPU(data.data(), 2, {2, true, 0}, {1, &scale}, {1, &offset}), 0);
    const float asym = static_cast<float>((0.3 - -0.2) / 255.0 + 1e-6);
    EXPECT_EQ(scale, asym);
    EXPECT_EQ(offset, 102);
    // Codes 0 and 255, back as scale x (code - offset).
    EXPECT_EQ(data, (std::vector<double>{static_cast<double>(asym) * -102.0, static_cast<double>(asym) * 153.0}));
}

// 256 steps on the offset grid: every value comes back within one grid step of itself and
// its byte is the low 8 bits of a code in [0, 255]. (One block: the simulated device runs
// it without a parallel region.)
TEST_F(NuqGpu, OffsetRoundTripWithAllSteps)
{
    const unsigned channels = 2;
    const unsigned n = 256;
    std::vector<double> data(n);
    for (unsigned i = 0; i < n; ++i) {
        data[i] = std::sin(0.37 * i) * (i < n / 2 ? 0.5 : 2.0) + (i < n / 2 ? 0.3 : -0.1);
    }
    const std::vector<double> input = data;
    std::vector<float> scale(channels);
    std::vector<int> offset(channels);
    // One block per launch: a single host thread runs it without waiting on a team.
    ASSERT_EQ(WithThreads(1, [&] {
        return NuqQuantPythonGPU(data.data(), n, {256, true, 1}, {channels, scale.data()}, {channels, offset.data()});
    }), 0);
    std::vector<char> bytes(n);
    ASSERT_EQ(NuqQuantRealPythonGPU(data.data(), n, {channels, scale.data()}, {channels, offset.data()},
        bytes.data()), 0);
    for (unsigned i = 0; i < n; ++i) {
        const unsigned c = i / (n / channels);
        ASSERT_LE(std::fabs(data[i] - input[i]), 1.0001 * scale[c]) << i;
        const long code = std::lround(data[i] / scale[c]) + offset[c];
        ASSERT_GE(code, 0);
        ASSERT_LE(code, 255);
        ASSERT_EQ(static_cast<unsigned char>(bytes[i]), code) << i;
    }
}

TEST_F(NuqGpu, RealCodesSaturateToBothGrids)
{
    // 1.0 / 2^-7 = 128: past the symmetric grid but on the offset grid; the byte keeps its
    // low 8 bits. Beyond 255 and below -128 the code saturates. A zero scale is repaired
    // on a copy.
    std::vector<double> data = {1.0, 255.0 / 128.0, 300.0, -200.0, 0.5, 1.0};
    std::vector<float> scale = {0.0078125f, 0.0f};
    std::vector<int> offset = {0, 3};
    std::vector<char> out(6, 'x');
    ASSERT_EQ(NuqQuantRealPythonGPU(data.data(), 6, {2, scale.data()}, {2, offset.data()}, out.data()), 0);
    const std::vector<int> codes = {128, 255, 255, -128, 4, 4};
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(out[i]), static_cast<unsigned char>(codes[i] & 0xFF)) << i;
    }
    EXPECT_EQ(scale[1], 0.0f);
}

// A bad scale in a later channel is found before any byte of an earlier one goes out.
TEST_F(NuqGpu, RealCodesJudgeEveryScaleFirst)
{
    const float bads[] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (const float bad : bads) {
        SCOPED_TRACE(bad);
        std::vector<double> data = {1.0, -1.0, 2.0, -2.0};
        std::vector<float> scale = {0.5f, bad};
        std::vector<int> offset = {0, 0};
        std::vector<char> out(4, 'x');
        auto [status, text] = CaptureStdout([&] {
            return NuqQuantRealPythonGPU(data.data(), 4, {2, scale.data()}, {2, offset.data()}, out.data());
        });
        EXPECT_EQ(status, util::ILLEGAL_SCALE);
        EXPECT_NE(text.find("NUQ scale is illegal.\n"), std::string::npos) << text;
        EXPECT_EQ(out, std::vector<char>(4, 'x'));
    }
}

TEST_F(NuqGpu, BadArgumentsWriteNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> data;
        unsigned length;
        unsigned scales;
        unsigned offsets;
        NuqParam param;
        std::vector<const char*> messages;
    };
    const Case cases[] = {
        {"zero length", {1, 2}, 0, 1, 1, {4, false, 1},
            {"The length cannot be 0!\n", "Check NUQ parameters failed!\n"}},
        {"NaN", {1, nan, 2, 3}, 4, 2, 2, {4, false, 1}, {"The data contains invalid values!\n"}},
        {"infinity", {1, 2, -inf, 3}, 4, 2, 2, {4, false, 1}, {"The data contains invalid values!\n"}},
        {"zero scales", {1, 2}, 2, 0, 0, {4, false, 1}, {"The scale.length should not be 0!\n"}},
        {"length not a multiple", {1, 2, 3, 4, 5, 6}, 6, 4, 4, {4, false, 1},
            {"The length of data should be an integer multiple of scale.length!\n"}},
        {"offset length", {1, 2, 3, 4}, 4, 2, 3, {4, false, 1},
            {"The offset.length should be same as scale.length!\n"}},
        {"no steps", {1, 2, 3, 4}, 4, 2, 2, {0, false, 1}, {"The numSteps should be in [1, 256], got 0!\n"}},
        {"too many steps", {1, 2, 3, 4}, 4, 2, 2, {257, true, 1},
            {"The numSteps should be in [1, 256], got 257!\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> data = c.data;
        std::vector<float> scale(c.scales, -7.0f);
        std::vector<int> offset(c.offsets, -7);
        auto [status, out] = CaptureStdout([&] {
            return NuqQuantPythonGPU(data.data(), c.length, c.param, {c.scales, scale.data()},
                {c.offsets, offset.data()});
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        for (const char* m : c.messages) {
            EXPECT_NE(out.find(m), std::string::npos) << m << "\n" << out;
        }
        EXPECT_EQ(std::memcmp(data.data(), c.data.data(), data.size() * sizeof(double)), 0);
        EXPECT_EQ(scale, std::vector<float>(c.scales, -7.0f));
        EXPECT_EQ(offset, std::vector<int>(c.offsets, -7));
    }
    double d[2] = {1, 2};
    char byte = 0;
    EXPECT_EQ(CaptureStdout([&] { return NuqQuantPythonGPU(d, 2, {2, false, 1}, {1, nullptr}, {1, nullptr}); }).first,
        util::BAD_PARAMETERS);
    EXPECT_EQ(CaptureStdout([&] { return NuqQuantRealPythonGPU(d, 2, {1, nullptr}, {1, nullptr}, &byte); }).first,
        util::BAD_PARAMETERS);
    EXPECT_EQ(CaptureStdout([&] { return NuqQuantRealPythonGPU(nullptr, 2, {0, nullptr}, {0, nullptr}, &byte); })
                  .first, util::BAD_PARAMETERS);
}

// The device calibration trusts nothing a caller fills in: each broken argument or record is
// refused before the scales, offsets, clusters or the record's working buffer change.
TEST_F(NuqGpu, CalibrationRefusesWhatDoesNotFit)
{
    const int n = 8;
    const std::vector<float> values = {1, -2, 3, -4, 5, -6, 7, -8};
    struct Case {
        const char* name;
        void (*breakIt)(NuqAlgoParam&, ThrustParam<float>&, std::vector<float>&, int&);
        const char* message;
    };
    const Case cases[] = {
        {"no channels", [](NuqAlgoParam& p, ThrustParam<float>&, std::vector<float>&, int&) { p.channels = 0; },
            "need a positive length"},
        {"channels not dividing", [](NuqAlgoParam& p, ThrustParam<float>&, std::vector<float>&, int&) {
            p.channels = 3; }, "need a positive length"},
        {"negative length", [](NuqAlgoParam&, ThrustParam<float>& r, std::vector<float>&, int& len) {
            len = -8; r.length = -8; }, "need a positive length"},
        {"record length", [](NuqAlgoParam&, ThrustParam<float>& r, std::vector<float>&, int&) { r.length = 4; },
            "The record is for"},
        {"record steps", [](NuqAlgoParam&, ThrustParam<float>& r, std::vector<float>&, int&) { r.numSteps = 3; },
            "The record is for"},
        {"no candidates", [](NuqAlgoParam&, ThrustParam<float>& r, std::vector<float>&, int&) {
            r.numCandidates = 0; }, "The record is for"},
        {"missing buffer", [](NuqAlgoParam&, ThrustParam<float>& r, std::vector<float>&, int&) { r.marks = nullptr; },
            "lacks a buffer"},
        {"short clusters", [](NuqAlgoParam&, ThrustParam<float>&, std::vector<float>& c, int&) { c.resize(1); },
            "cannot hold"},
        {"steps beyond the grid", [](NuqAlgoParam& p, ThrustParam<float>& r, std::vector<float>&, int&) {
            p.numSteps = 300; r.numSteps = 300; }, "The numSteps should be in [1, 256], got 300!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record<float> rec(n, 2);
        Dev<float> input(values);
        Upload(rec.data.p, std::vector<float>(n, 42.0f));
        NuqAlgoParam param{2, 2, 1, true};
        std::vector<float> clusters(2, -9.0f);
        int length = n;
        c.breakIt(param, rec.r, clusters, length);
        std::vector<float> scale(2, -7.0f);
        std::vector<int> offset(2, -7);
        const std::vector<float> clustersBefore = clusters;
        auto [status, out] = CaptureStdout([&] {
            return VexoCommon::NuqCalibrationCudaKernel(input.p, length, param, scale.data(), offset.data(), rec.r,
                clusters);
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(scale, std::vector<float>(2, -7.0f));
        EXPECT_EQ(offset, std::vector<int>(2, -7));
        EXPECT_EQ(clusters, clustersBefore);
        EXPECT_EQ(rec.data.Host(), std::vector<float>(n, 42.0f));
    }
    // Device data holding a NaN, and a record whose working buffer is the input itself.
    Record<float> rec(n, 2);
    NuqAlgoParam param{2, 2, 1, false};
    std::vector<float> clusters(2);
    std::vector<float> scale(2, -7.0f);
    std::vector<int> offset(2, -7);
    std::vector<float> bad = values;
    bad[5] = std::numeric_limits<float>::quiet_NaN();
    Dev<float> input(bad);
    auto [status, out] = CaptureStdout([&] {
        return VexoCommon::NuqCalibrationCudaKernel(input.p, n, param, scale.data(), offset.data(), rec.r, clusters);
    });
    EXPECT_EQ(status, util::BAD_PARAMETERS);
    EXPECT_NE(out.find("The data contains invalid values!"), std::string::npos);
    Upload(rec.data.p, values);
    EXPECT_EQ(CaptureStdout([&] {
        return VexoCommon::NuqCalibrationCudaKernel(rec.data.p, n, param, scale.data(), offset.data(), rec.r,
            clusters);
    }).first, util::BAD_PARAMETERS);
    EXPECT_EQ(scale, std::vector<float>(2, -7.0f));
}

TYPED_TEST(NuqGpuTyped, RefitOfOneChannel)
{
    using T = TypeParam;
    // A {1, -1} channel clustered onto one code: the least-squares scale is exactly 0 and
    // is taken as 1, like a NaN; the offset refit then divides by that 1.
    NuqAlgoParam param{2, 2, 1, true};
    std::vector<T> input = {1, -1, 3, 3};
    std::vector<T> clustered = {5, 5, 1, 1};
    std::vector<float> scale = {0.5f, 0.5f};
    std::vector<int> offset = {0, 0};
    T num = 0;
    T den = 0;
    unsigned start = 0;
    VexoCommon::CalScaleOffset(param, 2, num, den, scale.data(), offset.data(), start, input, clustered);
    EXPECT_EQ(scale, (std::vector<float>{1.0f, 3.0f}));
    EXPECT_EQ(offset, (std::vector<int>{5, 0}));
    // Without an offset, an all-zero channel is 0 / 0: scale 1, offset kept.
    param.withOffset = false;
    clustered = {4, 4, 1, 1};
    offset = {4, 0};
    VexoCommon::CalScaleOffset(param, 2, num, den, scale.data(), offset.data(), start, input, clustered);
    EXPECT_EQ(scale[0], 1.0f);
    EXPECT_EQ(offset[0], 4);
}

// Each refinement refits against the clustering made just before it: the calibration equals
// its steps run by hand, for 0 to 3 passes.
TEST_F(NuqGpu, RefinementPassesChainTheirClusterings)
{
    using T = float;
    const int n = 510;
    const unsigned channels = 3;
    const unsigned chunk = n / channels;
    std::vector<T> values(n);
    for (int i = 0; i < n; ++i) {
        values[i] = static_cast<T>(std::cos(0.11 * i) * (1 + i / 200)) + (i % 7 == 0 ? 0.4f : 0.0f);
    }
    Dev<T> input(values);
    for (unsigned passes = 0; passes <= 3; ++passes) {
        SCOPED_TRACE(passes);
        NuqAlgoParam param{channels, 6, passes, true};
        Record<T> rec(n, 6);
        std::vector<float> scale(channels);
        std::vector<int> offset(channels);
        std::vector<T> clusters(6);
        ASSERT_EQ(VexoCommon::NuqCalibrationCudaKernel(input.p, n, param, scale.data(), offset.data(), rec.r,
            clusters), 0);

        Record<T> hand(n, 6);
        std::vector<float> s(channels);
        std::vector<int> o(channels);
        std::vector<T> handClusters(6);
        std::vector<T> clustered;
        Upload(hand.data.p, values);
        ASSERT_EQ(VexoCommon::NuqInitG(input.p, thrust::device_pointer_cast(hand.data.p), true, s.data(), o.data(),
            static_cast<int>(channels), chunk), 0);
        for (unsigned r = 0;; ++r) {
            Upload(hand.data.p, values);
            ASSERT_EQ(VexoCommon::ClipAndQuantG(thrust::device_pointer_cast(hand.data.p), true, s.data(), o.data(),
                static_cast<int>(channels), chunk), 0);
            ASSERT_EQ(VexoCommon::WeightG(n, s.data(), hand.weights.p, static_cast<int>(channels), chunk), 0);
            std::vector<T> codes = hand.data.Host();
            ASSERT_EQ(VexoCommon::KmeansG(codes, hand.r, hand.data.p, 6, handClusters), 0);
            clustered = hand.data.Host();
            if (r == passes) {
                break;
            }
            T num = 0, den = 0;
            unsigned start = 0;
            VexoCommon::CalScaleOffset(param, static_cast<int>(chunk), num, den, s.data(), o.data(), start, values,
                clustered);
            if (r + 1 == passes) {
                break;
            }
        }
        EXPECT_EQ(scale, s);
        EXPECT_EQ(offset, o);
        EXPECT_EQ(clusters, handClusters);
        EXPECT_TRUE(SameBits(rec.data.Host(), clustered));
    }
}

// Every allocation, copy, memset and launch of a calibration made to fail in turn: the
// status is the failure (raw CUDA code, or 0xFFFF0012 where the device library threw), the
// caller's arrays are as they were and no device memory is left behind.
TEST_F(NuqGpu, EveryInjectedFailureIsReportedAndChangesNothing)
{
    const unsigned n = 64;
    std::vector<double> input(n);
    for (unsigned i = 0; i < n; ++i) {
        input[i] = std::sin(0.3 * i) + (i >= n / 2 ? 0.5 : 0.0);
    }
    const NuqParam param{2, true, 2};
    const auto run = [&](std::vector<double>& data, std::vector<float>& scale, std::vector<int>& offset) {
        testing::internal::CaptureStderr();
        const int status = CaptureStdout([&] {
            return WithThreads(1,
                [&] { return NuqQuantPythonGPU(data.data(), n, param, {2, scale.data()}, {2, offset.data()}); });
        }).first;
        (void)testing::internal::GetCapturedStderr();
        return status;
    };
    struct Op {
        vexo_sim::Op op;
        cudaError_t error;
    };
    const Op ops[] = {{vexo_sim::Op::Malloc, cudaErrorMemoryAllocation}, {vexo_sim::Op::Memcpy, cudaErrorInvalidValue},
        {vexo_sim::Op::Memset, cudaErrorInvalidValue}, {vexo_sim::Op::Launch, cudaErrorLaunchOutOfResources}};
    for (const Op& op : ops) {
        std::vector<double> data = input;
        std::vector<float> scale(2, -7.0f);
        std::vector<int> offset(2, -7);
        const unsigned long before = vexo_sim::CallCount(op.op);
        ASSERT_EQ(run(data, scale, offset), 0);
        const unsigned long calls = vexo_sim::CallCount(op.op) - before;
        ASSERT_GT(calls, 0u);
        for (unsigned long nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op.op) << " call " << nth << " of " << calls);
            data = input;
            std::fill(scale.begin(), scale.end(), -7.0f);
            std::fill(offset.begin(), offset.end(), -7);
            vexo_sim::FailNth(op.op, nth, op.error);
            const int status = run(data, scale, offset);
            EXPECT_FALSE(vexo_sim::FaultPending(op.op));
            vexo_sim::ClearFaults();
            EXPECT_TRUE(status == static_cast<int>(op.error) || status == util::CUDA_FAILED) << status;
            ASSERT_TRUE(SameBits(data, input));
            ASSERT_EQ(scale, std::vector<float>(2, -7.0f));
            ASSERT_EQ(offset, std::vector<int>(2, -7));
            (void)cudaGetLastError();
        }
    }
}

}  // namespace
