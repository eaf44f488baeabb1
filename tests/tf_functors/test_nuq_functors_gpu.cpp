// NUQ functors on the GPU tag (simulated device): the calibration functor against the
// device calibration it calls, the refusals and the stop at a failed calibration or copy,
// the fake quantization against its literal steps and against the CPU tag where both
// agree, the differences that stay, the offset round trip and the record file.
#include <dlfcn.h>

#include <algorithm>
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

#include "nuq_cuda.h"
#include "nuq_kernel.h"
#include "nuq_test_data.h"
#include "record_readback.h"
#include "record_writer.h"
#include "sim_device_test.h"
#include "vexo_grid.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using Gpu = util::GpuDevice;
using Cpu = util::ThreadPoolDevice;
using namespace nuq_test;
// The k-means buffers of one calibration of n weights into k centres, as an operator
// layer allocates them.
struct KmeansBuffers {
    KmeansBuffers(int n, int k)
        : data(n), weights(n), weighted(n), distances(n), candidates(n), cumulative(n), sums(k), sumWeights(k),
          partial(static_cast<size_t>(util::VEXO_GET_BLOCKS(n))), labels(n), marks(n)
    {
        record = {nullptr, data.p, nullptr, weights.p, labels.p, sums.p, sumWeights.p, weighted.p, partial.p,
            nullptr, distances.p, candidates.p, cumulative.p, marks.p,
            static_cast<int>(std::log(static_cast<double>(k))) + 2, n, k};
    }
    Dev<float> data, weights, weighted, distances, candidates, cumulative, sums, sumWeights, partial;
    Dev<unsigned> labels;
    Dev<int> marks;
    VexoCommon::ThrustParam<float> record;
};

template <typename T>
void Fill(Dev<T>& d, T x)
{
    const std::vector<T> h(d.n, x);
    ASSERT_EQ(cudaMemcpy(d.p, h.data(), d.n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

// Every field of a NUQ record at sentinels: the Dev fields on the device, the Host ones on the host.
struct GpuNuqFields {
    GpuNuqFields(int channels, int numSteps)
        : scaleDev(std::vector<float>(Size(channels), kSentinel)),
          offsetDev(std::vector<int>(Size(channels), kOffsetSentinel)),
          clusterDev(std::vector<int>(Size(numSteps), kOffsetSentinel)), scaleHost(Size(channels), kSentinel),
          offsetHost(Size(channels), kOffsetSentinel), clusterHost(Size(numSteps), kOffsetSentinel)
    {
    }
    static size_t Size(int n) { return n > 0 ? static_cast<size_t>(n) : 1; }
    VexoTfOp::WeightNuqQuantParam Param(int channels, int numSteps, int numIteration, bool withOffset)
    {
        return {scaleDev.p, offsetDev.p, clusterDev.p, scaleHost.data(), offsetHost.data(), clusterHost.data(),
            channels, 0, 8, numSteps, numIteration, withOffset};
    }
    // Back to the sentinels, between the runs of a fault loop.
    void Reset()
    {
        Fill(scaleDev, kSentinel);
        Fill(offsetDev, kOffsetSentinel);
        Fill(clusterDev, kOffsetSentinel);
        std::fill(scaleHost.begin(), scaleHost.end(), kSentinel);
        std::fill(offsetHost.begin(), offsetHost.end(), kOffsetSentinel);
        std::fill(clusterHost.begin(), clusterHost.end(), kOffsetSentinel);
    }
    bool HostUntouched() const
    {
        return std::all_of(scaleHost.begin(), scaleHost.end(), [](float x) { return x == kSentinel; }) &&
            std::all_of(offsetHost.begin(), offsetHost.end(), [](int x) { return x == kOffsetSentinel; }) &&
            std::all_of(clusterHost.begin(), clusterHost.end(), [](int x) { return x == kOffsetSentinel; });
    }
    bool Untouched() const
    {
        return HostUntouched() && scaleDev.Host() == std::vector<float>(scaleDev.n, kSentinel) &&
            offsetDev.Host() == std::vector<int>(offsetDev.n, kOffsetSentinel) &&
            clusterDev.Host() == std::vector<int>(clusterDev.n, kOffsetSentinel);
    }
    Dev<float> scaleDev;
    Dev<int> offsetDev;
    Dev<int> clusterDev;
    std::vector<float> scaleHost;
    std::vector<int> offsetHost;
    std::vector<int> clusterHost;
};

// A small team: the calibration launches many small grids one after another, and a full
// team waiting on a busy machine costs far more than it runs.
class NuqGpuFunctors : public SimDeviceTest {
protected:
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        omp_set_num_threads(2);
    }
    void TearDown() override
    {
        omp_set_num_threads(previousTeam_);
        SimDeviceTest::TearDown();
    }
    const int previousTeam_ = omp_get_max_threads();
};

// Host factors, weights and centres onto the device as an operator does before it fake-quantizes.
std::vector<float> FakeQuantOnGpu(const VexoTfOp::WeightNuqQuantParam& p, const std::vector<float>& in)
{
    Dev<float> weights(in);
    Dev<float> out(in.size());
    VexoTfOp::IdentityScaleOffsetNuq<Gpu, float>()(p);
    VexoTfOp::IdentityWeightNuq<Gpu, float>()(weights.p, out.p, static_cast<int>(in.size()));
    VexoTfOp::FakeQuantWithNuq<Gpu, float>()(p, nullptr, out.p, static_cast<int>(in.size()));
    return out.Host();
}

TEST_F(NuqGpuFunctors, CalibrationStoresWhatTheDeviceCalibrationGives)
{
    struct Row {
        int channels;
        int numSteps;
        int numIteration;
        bool withOffset;
    };
    for (const Row& r : {Row{1, 4, 0, false}, Row{2, 3, 1, true}, Row{3, 4, 2, false}}) {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << r.numSteps << " centres, "
                                        << r.numIteration << " rounds, offset " << r.withOffset);
        const int n = r.channels * 40;
        const std::vector<float> w = Weights(n, 11, -0.4f, 1.3f);
        Dev<float> weights(w);
        KmeansBuffers buffers(n, r.numSteps);
        GpuNuqFields f(r.channels, r.numSteps);
        VexoTfOp::NuqFunctor<Gpu, float>()(weights.p, n, f.Param(r.channels, r.numSteps, r.numIteration,
            r.withOffset), buffers.record);

        KmeansBuffers oracleBuffers(n, r.numSteps);
        VexoCommon::NuqAlgoParam algo{unsigned(r.channels), unsigned(r.numSteps), unsigned(r.numIteration),
            r.withOffset};
        std::vector<float> scale(r.channels);
        std::vector<int> offset(r.channels);
        std::vector<float> centres(r.numSteps);
        ASSERT_EQ(VexoCommon::NuqCalibrationCudaKernel<float>(weights.p, n, algo, scale.data(), offset.data(),
            oracleBuffers.record, centres), 0);

        EXPECT_EQ(Bits(weights.Host()), Bits(w)) << "the GPU tag leaves the weights";
        EXPECT_EQ(Bits(f.scaleDev.Host()), Bits(scale));
        EXPECT_EQ(f.offsetDev.Host(), offset);
        std::vector<float> floored = scale;
        for (float& x : floored) {
            x = x < 1e-6f ? 1.0f : x;
        }
        EXPECT_EQ(Bits(f.scaleHost), Bits(floored));
        EXPECT_EQ(f.offsetHost, offset);
        EXPECT_EQ(f.clusterHost, std::vector<int>(centres.begin(), centres.end()));
        EXPECT_EQ(f.clusterDev.Host(), std::vector<int>(r.numSteps, kOffsetSentinel)) << "clusterDev is not written";
    }
}

// Refused arguments, a record made for another layer and a failed calibration write
// nothing, on the device or the host.
TEST_F(NuqGpuFunctors, StopsBeforeTheStore)
{
    struct Row {
        const char* what;
        int n;
        int channels;
        int numSteps;
        int recordLength;
        int recordSteps;
        bool nanWeight;
        const char* message;
    };
    const Row rows[] = {
        {"NaN weight", 64, 2, 4, 64, 4, true, "invalid values"},
        {"numSteps 0", 64, 2, 0, 64, 4, false, "numSteps = 0"},
        {"numSteps -3", 64, 2, -3, 64, 4, false, "numSteps = -3"},
        {"numSteps beyond the grid", 64, 2, 300, 64, 300, false, "[1, 256]"},
        {"channels 0", 64, 0, 4, 64, 4, false, "channels = 0"},
        {"channels -1", 64, -1, 4, 64, 4, false, "channels = -1"},
        {"n 0", 0, 2, 4, 64, 4, false, "n = 0"},
        {"n not a multiple of channels", 63, 2, 4, 63, 4, false, "channels divide"},
        {"record for another length", 64, 2, 4, 32, 4, false, "The record is for"},
        {"record for other steps", 64, 2, 4, 64, 3, false, "The record is for"},
    };
    const std::vector<float> clean = Weights(64, 3);
    KmeansBuffers buffers(64, 4);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<float> w = clean;
        if (r.nanWeight) {
            w[17] = std::numeric_limits<float>::quiet_NaN();
        }
        Dev<float> weights(w);
        GpuNuqFields f(r.channels, r.numSteps);
        VexoCommon::ThrustParam<float> record = buffers.record;
        record.length = r.recordLength;
        record.numSteps = r.recordSteps;
        const std::string text = Captured([&] {
            VexoTfOp::NuqFunctor<Gpu, float>()(weights.p, r.n, f.Param(r.channels, r.numSteps, 1, true), record);
        });
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
        EXPECT_EQ(Bits(weights.Host()), Bits(w));
        EXPECT_TRUE(f.Untouched());
    }
}

// Any failing allocation, copy or launch ends the call: nothing of the host fields and
// centres is written; only a failure of the very last copy (the offsets to the device)
// leaves the device scales written.
TEST_F(NuqGpuFunctors, EveryDeviceFailureStopsTheCall)
{
    const int n = 32;
    const std::vector<float> w = Weights(n, 5, 0.1f, 0.9f);
    Dev<float> weights(w);
    KmeansBuffers buffers(n, 2);
    GpuNuqFields good(2, 2);
    VexoTfOp::NuqFunctor<Gpu, float>()(weights.p, n, good.Param(2, 2, 1, true), buffers.record);
    const std::vector<float> goodScale = good.scaleDev.Host();
    ASSERT_NE(goodScale[0], kSentinel);

    struct Fault {
        vexo_sim::Op op;
        cudaError_t error;
    };
    GpuNuqFields f(2, 2);
    for (const Fault& fault : {Fault{vexo_sim::Op::Memcpy, cudaErrorInvalidValue},
             Fault{vexo_sim::Op::Malloc, cudaErrorMemoryAllocation},
             Fault{vexo_sim::Op::Launch, cudaErrorLaunchOutOfResources}}) {
        std::string out;
        const unsigned failures = FailEachInTurn(fault.op, fault.error,
            [&] {
                out = Captured([&] {
                    VexoTfOp::NuqFunctor<Gpu, float>()(weights.p, n, f.Param(2, 2, 1, true), buffers.record);
                });
                return 0;
            },
            [&](int, const std::string& err) {
                EXPECT_TRUE(err != "" || out != "") << "a device failure is reported";
                EXPECT_EQ(Bits(weights.Host()), Bits(w));
                EXPECT_TRUE(f.HostUntouched());
                EXPECT_EQ(f.clusterDev.Host(), std::vector<int>(2, kOffsetSentinel));
                EXPECT_EQ(f.offsetDev.Host(), std::vector<int>(2, kOffsetSentinel));
                const std::vector<float> scale = f.scaleDev.Host();
                EXPECT_TRUE(scale == std::vector<float>(2, kSentinel) || scale == goodScale);
                f.Reset();
            });
        EXPECT_GT(failures, 0u);
        f.Reset();
    }
    // The last copy of a run is the offsets' store.
    GpuNuqFields probe(2, 2);
    const unsigned long before = vexo_sim::CallCount(vexo_sim::Op::Memcpy);
    VexoTfOp::NuqFunctor<Gpu, float>()(weights.p, n, probe.Param(2, 2, 1, true), buffers.record);
    const unsigned long copies = vexo_sim::CallCount(vexo_sim::Op::Memcpy) - before;
    GpuNuqFields last(2, 2);
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, copies, cudaErrorInvalidValue);
    testing::internal::CaptureStderr();
    VexoTfOp::NuqFunctor<Gpu, float>()(weights.p, n, last.Param(2, 2, 1, true), buffers.record);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CUDA CALL FAILED:"), std::string::npos);
    (void)cudaGetLastError();
    EXPECT_EQ(last.scaleDev.Host(), goodScale);
    EXPECT_EQ(last.offsetDev.Host(), std::vector<int>(2, kOffsetSentinel));
    EXPECT_TRUE(last.HostUntouched());
}

// A 5e-7 scale: 1 on the host, kept on the device; centres truncated toward zero. The
// store stops at its first failed copy.
TEST_F(NuqGpuFunctors, ClusterStore)
{
    std::vector<float> scale = {5e-7f, 0.25f};
    std::vector<int> offset = {3, -2};
    std::vector<float> centres = {-3.7f, 2.9f, 0.0f};
    {
        GpuNuqFields f(2, 3);
        VexoTfOp::WeightNuqQuantParam p = f.Param(2, 3, 0, true);
        VexoTfOp::DoClusterStore<float>(8, p, scale.data(), offset.data(), centres);
        EXPECT_EQ(f.scaleDev.Host(), scale);
        EXPECT_EQ(f.offsetDev.Host(), offset);
        EXPECT_EQ(f.scaleHost, (std::vector<float>{1.0f, 0.25f}));
        EXPECT_EQ(f.offsetHost, offset);
        EXPECT_EQ(f.clusterHost, (std::vector<int>{-3, 2, 0}));
        EXPECT_EQ(f.clusterDev.Host(), std::vector<int>(3, kOffsetSentinel));
    }
    GpuNuqFields f(2, 3);
    const unsigned failures = FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
        [&] {
            VexoTfOp::WeightNuqQuantParam p = f.Param(2, 3, 0, true);
            VexoTfOp::DoClusterStore<float>(8, p, scale.data(), offset.data(), centres);
            return 0;
        },
        [&](int, const std::string& err) {
            EXPECT_NE(err.find("CUDA CALL FAILED:"), std::string::npos) << err;
            EXPECT_TRUE(f.HostUntouched());
            EXPECT_EQ(f.offsetDev.Host(), std::vector<int>(2, kOffsetSentinel));
            f.Reset();
        });
    EXPECT_EQ(failures, 2u);
}

TEST_F(NuqGpuFunctors, CopiesStopAtTheFirstFailure)
{
    const std::vector<float> in = Weights(10, 1);
    Dev<float> src(in);
    Dev<float> dst(std::vector<float>(10, kSentinel));
    VexoTfOp::IdentityWeightNuq<Gpu, float>()(src.p, dst.p, 10);
    EXPECT_EQ(dst.Host(), in);
    VexoTfOp::IdentityWeightNuq<Gpu, float>()(src.p, nullptr, 0);  // nothing to copy, nothing reported

    const std::vector<float> scale = {0.5f, 0.25f};
    const std::vector<int> offset = {3, -1};
    const std::vector<int> centres = {-4, 0, 9};
    GpuNuqFields f(2, 3);
    auto run = [&] {
        f.scaleHost = scale;
        f.offsetHost = offset;
        f.clusterHost = centres;
        VexoTfOp::IdentityScaleOffsetNuq<Gpu, float>()(f.Param(2, 3, 0, false));
        return 0;
    };
    run();
    EXPECT_EQ(f.scaleDev.Host(), scale);
    EXPECT_EQ(f.offsetDev.Host(), offset);
    EXPECT_EQ(f.clusterDev.Host(), centres) << "the GPU tag puts the centres on the device";
    f.Reset();
    // Failing copy 1, 2, 3: the fields before it are written, those from it on stay.
    unsigned nth = 0;
    const unsigned failures = FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue, run,
        [&](int, const std::string& err) {
            ++nth;
            EXPECT_NE(err.find("CUDA CALL FAILED:"), std::string::npos) << err;
            EXPECT_EQ(f.scaleDev.Host() == scale, nth > 1);
            EXPECT_EQ(f.offsetDev.Host() == offset, nth > 2);
            EXPECT_EQ(f.clusterDev.Host(), std::vector<int>(3, kOffsetSentinel));
            f.Reset();
        });
    EXPECT_EQ(failures, 3u);
}

// The GPU steps written out: map (rounded per channel, plain per tensor, no clamp), snap
// by trunc(|v - centre|) to the first nearest centre, scale back with value = s x (q - o).
std::vector<float> FakeQuantGpuLiteral(const std::vector<float>& scale, const std::vector<int>& offset,
    const std::vector<int>& centres, std::vector<float> v)
{
    const int n = static_cast<int>(v.size());
    const int channels = static_cast<int>(scale.size());
    const int per = n / channels;
    for (int k = 0; k < channels * per; ++k) {
        const int c = k / per;
        v[k] = channels == 1 ? v[k] / scale[c] + float(offset[c]) : std::round(v[k] / scale[c]) + float(offset[c]);
    }
    for (float& x : v) {
        long long best = INT_MAX;
        int index = -1;
        for (size_t k = 0; k < centres.size(); ++k) {
            const float d = std::fabs(x - float(centres[k]));
            const long long t = std::isnan(d) ? 0 : d >= 2147483648.0f ? INT_MAX : static_cast<long long>(d);
            if (t < best) {
                best = t;
                index = static_cast<int>(k);
            }
        }
        if (index >= 0) {
            x = float(centres[index]);
        }
    }
    for (int k = 0; k < channels * per; ++k) {
        const int c = k / per;
        v[k] = (v[k] - float(offset[c])) * scale[c];
    }
    return v;
}

TEST_F(NuqGpuFunctors, FakeQuantizationMatchesItsLiteralSteps)
{
    std::mt19937 rng(7);
    struct Row {
        int channels;
        int numSteps;
        int n;
    };
    // Uneven n leaves a raw tail; centres repeat and tie; 0 centres keep the mapped values;
    // fewer weights than channels launch no per-channel grid.
    for (const Row& r : {Row{1, 16, 1500}, Row{3, 16, 1001}, Row{5, 64, 603}, Row{2, 0, 100}, Row{8, 16, 7}}) {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << r.numSteps << " centres, n " << r.n);
        GpuNuqFields f(r.channels, r.numSteps);
        std::uniform_int_distribution<int> centre(-40, 300);
        for (int& c : f.clusterHost) {
            c = centre(rng) / 4 * 4;
        }
        std::uniform_real_distribution<float> scale(0.002f, 0.02f);
        for (int c = 0; c < r.channels; ++c) {
            f.scaleHost[c] = scale(rng);
            f.offsetHost[c] = c % 3 - 1;
        }
        std::vector<float> in = Weights(r.n, r.n, -2.0f, 2.0f);
        in[5] = std::numeric_limits<float>::quiet_NaN();
        in[6] = std::numeric_limits<float>::infinity();
        in[r.n - 1] = -3e9f;  // in the tail when n is uneven: far from every centre
        const std::vector<float> expected = FakeQuantGpuLiteral(
            std::vector<float>(f.scaleHost.begin(), f.scaleHost.begin() + r.channels),
            std::vector<int>(f.offsetHost.begin(), f.offsetHost.begin() + r.channels),
            r.numSteps > 0 ? f.clusterHost : std::vector<int>{}, in);
        for (const auto order : {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse}) {
            vexo_sim::SetBlockOrder(order);
            EXPECT_EQ(Bits(FakeQuantOnGpu(f.Param(r.channels, r.numSteps, 0, false), in)), Bits(expected));
        }
    }
}

// Where the grid values are whole numbers inside the clamp range, both tags agree to the
// bit: offsets, the first-centre tie rule, the raw tail of an uneven n.
TEST_F(NuqGpuFunctors, FakeQuantizationAgreesWithTheCpuTagOnWholeGridValues)
{
    for (const int channels : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        GpuNuqFields f(channels, 3);
        f.clusterHost = {0, 12, 3};
        std::vector<float> in;
        for (int c = 0; c < channels; ++c) {
            f.scaleHost[c] = 0.5f / float(c + 1);
            f.offsetHost[c] = 2 * c - 2;
            for (int q : {10, 7, -5, 20, 1, 8}) {  // 10 goes to 12 (distance 2, not 7)
                in.push_back(f.scaleHost[c] * float(q - f.offsetHost[c]));
            }
        }
        in.push_back(10.3f);  // the raw tail: snapped, neither mapped nor scaled back
        const int n = static_cast<int>(in.size());
        const VexoTfOp::WeightNuqQuantParam p = f.Param(channels, 3, 0, false);
        std::vector<float> cpu(n, kSentinel);
        VexoTfOp::FakeQuantWithNuq<Cpu, float>()(p, in.data(), cpu.data(), n);
        const std::vector<float> gpu = FakeQuantOnGpu(p, in);
        EXPECT_EQ(Bits(gpu), Bits(cpu));
        EXPECT_EQ(gpu[0], f.scaleHost[0] * float(12 - f.offsetHost[0]));
        if (channels > 1) {
            EXPECT_EQ(gpu.back(), 12.0f);
        }
    }
}

// Differences from the CPU tag that stay: the GPU rounds only per channel, never clamps,
// works in place from the Dev fields and does not read in.
TEST_F(NuqGpuFunctors, FakeQuantizationDifferencesFromTheCpuTag)
{
    GpuNuqFields f(2, 3);
    f.scaleHost = {1.0f, 1.0f};
    f.offsetHost = {0, 0};
    f.clusterHost = {0, 12, 3};
    // 7.4: per tensor 12 and 3 are both 4 away (12 first); rounded to 7, 3 is nearer.
    const std::vector<float> in = {7.4f, 7.4f};
    EXPECT_EQ(FakeQuantOnGpu(f.Param(1, 3, 0, false), in), (std::vector<float>{12.0f, 12.0f}));
    EXPECT_EQ(FakeQuantOnGpu(f.Param(2, 3, 0, false), in), (std::vector<float>{3.0f, 3.0f}));

    // 300 is far beyond the 8-bit grid: the CPU clamps it to 127 and takes 120; the GPU snaps 300.
    f.clusterHost = {120, 250, 3};
    std::vector<float> cpu(2, kSentinel);
    const std::vector<float> far = {300.0f, 300.0f};
    VexoTfOp::FakeQuantWithNuq<Cpu, float>()(f.Param(2, 3, 0, false), far.data(), cpu.data(), 2);
    EXPECT_EQ(cpu, (std::vector<float>{120.0f, 120.0f}));
    EXPECT_EQ(FakeQuantOnGpu(f.Param(2, 3, 0, false), far), (std::vector<float>{250.0f, 250.0f}));

    // The Dev fields rule, whatever the Host fields and in hold.
    VexoTfOp::IdentityScaleOffsetNuq<Gpu, float>()(f.Param(2, 3, 0, false));
    f.scaleHost = {100.0f, 100.0f};
    f.clusterHost = {0, 0, 0};
    Dev<float> out(std::vector<float>{3.2f, 249.0f});
    Dev<float> in2(std::vector<float>{0.0f, 0.0f});
    VexoTfOp::FakeQuantWithNuq<Gpu, float>()(f.Param(2, 3, 0, false), in2.p, out.p, 2);
    EXPECT_EQ(out.Host(), (std::vector<float>{3.0f, 250.0f}));

    // Refused channel counts write nothing; n 0 does nothing.
    for (const int channels : {0, -2}) {
        const std::string text = Captured([&] {
            VexoTfOp::FakeQuantWithNuq<Gpu, float>()(f.Param(channels, 3, 0, false), nullptr, out.p, 2);
        });
        EXPECT_NE(text.find("channels"), std::string::npos) << text;
        EXPECT_EQ(out.Host(), (std::vector<float>{3.0f, 250.0f}));
    }
    VexoTfOp::FakeQuantWithNuq<Gpu, float>()(f.Param(2, 3, 0, false), nullptr, out.p, 0);
    EXPECT_EQ(out.Host(), (std::vector<float>{3.0f, 250.0f}));
}

// With an offset, the grid and the way back agree in sign: weights calibrated on the device
// come back within one grid step through the stored factors, and the factors reach the
// record file.
TEST_F(NuqGpuFunctors, OffsetRoundTripAndRecordFile)
{
    const int channels = 2;
    const int per = 16;
    const int numSteps = 8;  // one centre per distinct weight
    std::vector<float> w(channels * per);
    for (int i = 0; i < channels * per; ++i) {
        w[i] = 0.25f + 0.75f * float(i % 8) / 7.0f;
    }
    Dev<float> weights(w);
    KmeansBuffers buffers(channels * per, numSteps);
    GpuNuqFields f(channels, numSteps);
    const VexoTfOp::WeightNuqQuantParam p = f.Param(channels, numSteps, 0, true);
    VexoTfOp::NuqFunctor<Gpu, float>()(weights.p, channels * per, p, buffers.record);
    ASSERT_NE(f.offsetHost[0], 0) << "the case needs an offset";
    const std::vector<float> out = FakeQuantOnGpu(p, w);
    for (size_t i = 0; i < w.size(); ++i) {
        ASSERT_NEAR(out[i], w[i], f.scaleHost[i / per]) << i;
    }

    ScratchRecordFile file("vexo_nuq_gpu");
    ASSERT_EQ(VexoTfOp::WriteNuqRecordToFile(f.scaleHost.data(), f.offsetHost.data(), f.clusterHost.data(),
                  channels, numSteps, "conv/w", file.path),
        0);
    vexo_tf::ValueData* layer = file.Layer("conv/w");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(ScratchRecordFile::List<float>(layer, "scale_w"), f.scaleHost);
    EXPECT_EQ(ScratchRecordFile::List<int>(layer, "offset_w"), f.offsetHost);
    EXPECT_EQ(ScratchRecordFile::List<int>(layer, "cluster"), f.clusterHost);
}

// Outside operator kernels bind to the GPU specialisations by their mangled names.
TEST(NuqGpuFunctorExports, EveryInstantiationIsFoundByName)
{
    void* lib = dlopen("libvexo_tfops.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {
             "_ZN8VexoTfOp14DoClusterStoreIfEEvjRNS_19WeightNuqQuantParamEPfPiRSt6vectorIT_SaIS6_EE",
             "_ZNK8VexoTfOp10NuqFunctorIN4util9GpuDeviceEfEclEPfiNS_19WeightNuqQuantParamERN10VexoCommon11"
             "ThrustParamIfEE",
             "_ZNK8VexoTfOp16FakeQuantWithNuqIN4util9GpuDeviceEfEclENS_19WeightNuqQuantParamEPKfPfi",
             "_ZNK8VexoTfOp17IdentityWeightNuqIN4util9GpuDeviceEfEclEPKfPfi",
             "_ZNK8VexoTfOp22IdentityScaleOffsetNuqIN4util9GpuDeviceEfEclENS_19WeightNuqQuantParamE",
         }) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    dlclose(lib);
}

}  // namespace
