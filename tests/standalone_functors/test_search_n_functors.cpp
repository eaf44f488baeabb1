// SearchN and SearchN v2 of the standalone library on the simulated device.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search_n.h"
#include "search_n_v2_cuda.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_cuda.h"
#include "vexo_sim.h"
#include "vexo_standalone/search_n_kernel.h"
#include "vexo_status.h"

// Declared here so the test can launch the error kernel directly through VEXO_LAUNCH.
__global__ void EvaluateError(int count, int* data, float* error, int divisor);

namespace {

// Returns the current device, or -1 with a recorded test failure if the query fails.
int CurrentDevice()
{
    int d = -1;
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    return d;
}

class StandaloneSearchN : public SimDeviceTest {
protected:
    // Failure cases leave device 1 current, so device 0 is restored before the shared teardown.
    void TearDown() override
    {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        SimDeviceTest::TearDown();
    }
};

// Each case checks error = (v - q * divisor)^2, where q is the quotient truncated toward zero and
// clamped to [-32768, 32767]. For example, 100000 / 2 gives q = 50000, clamped to 32767. That
// reconstructs 65534, a difference of 34466.
TEST_F(StandaloneSearchN, ErrorTruncatesTowardZeroAndClampsTheQuotient)
{
    struct Case {
        int v;
        int divisor;
        float error;
    };
    const Case cases[] = {
        {-5, 2, 1.0f},       // q = -2, not the floored -3
        {-3, 4, 9.0f},       // q = 0; a flooring search gives 1
        {5, 2, 1.0f},
        {100000, 2, 34466.0f * 34466.0f},  // q = 50000 clamps to 32767
        {-100000, 2, 34464.0f * 34464.0f}, // q = -50000 clamps to -32768
    };
    std::vector<int> values;
    for (const Case& c : cases) {
        Dev<int> v(std::vector<int>{c.v});
        Dev<float> e(1);
        // One block of 512 threads, with a count argument of 1, so only the single value is
        // evaluated.
        VEXO_LAUNCH(EvaluateError, 1, 512, 0, 1, v.p, e.p, c.divisor);
        EXPECT_EQ(e.Host()[0], c.error) << c.v << " / " << c.divisor;
    }
}

// Three rows of 40 values. Row c is 2^(16 + 2c) plus (i * 7919) % 61, a spread of 0..60, so row 0
// starts at 65536 and row 2 at 1048576. The CPU SearchShiftBits result is the expectation.
TEST_F(StandaloneSearchN, MatchesTheCpuSearchWhereSumsAreExactAndAppends)
{
    // Large positive values: small shifts clamp, the best n differs per row, and every
    // error near the minimum is an integer a float sum holds exactly.
    std::vector<std::vector<int>> rows(3, std::vector<int>(40));
    for (size_t c = 0; c < rows.size(); ++c) {
        for (size_t i = 0; i < rows[c].size(); ++i) {
            rows[c][i] = (1 << (16 + 2 * c)) + static_cast<int>((i * 7919) % 61);
        }
    }
    // The count of 120 equals rows times row length, which the kernel's input checks require.
    const int count = static_cast<int>(rows.size() * rows[0].size());
    Dev<int> dataDev(count);
    Dev<float> errorDev(count);
    std::vector<int> expected;
    VexoCommon::SearchShiftBits(rows, expected);
    std::vector<int> bestN{42};
    // The first call runs on device 1 and the second keeps the current device. Both calls append
    // one best n per row after the 42 already present, and nothing is replaced.
    ASSERT_EQ(SearchNKernel(rows, bestN, errorDev.p, dataDev.p, SearchNGpuParam{count, 1}), 0);
    EXPECT_EQ(CurrentDevice(), 0);
    ASSERT_EQ(SearchNKernel(rows, bestN, errorDev.p, dataDev.p, SearchNGpuParam{count, -1}), 0);
    std::vector<int> want{42};
    want.insert(want.end(), expected.begin(), expected.end());
    want.insert(want.end(), expected.begin(), expected.end());
    EXPECT_EQ(bestN, want);
    EXPECT_NE(expected, std::vector<int>(3, expected[0])) << "the rows should not agree";
}

// Every case is malformed: no rows, ragged rows, a count too small or negative, or a null device
// buffer. Each must be refused with the SearchNInternel tag before any device switch, leaving
// bestN as {7}.
TEST_F(StandaloneSearchN, RejectsInputThatWouldOverrunBeforeTheSwitch)
{
    Dev<int> dataDev(8);
    Dev<float> errorDev(8);
    struct Case {
        const char* what;
        std::vector<std::vector<int>> rows;
        int count;
        bool nullError;
        bool nullData;
    };
    const Case cases[] = {
        {"no rows", {}, 8, false, false},
        {"a row shorter than row 0", {{1, 2, 3}, {1, 2}}, 8, false, false},
        {"count below rows x length", {{1, 2, 3}, {4, 5, 6}}, 5, false, false},
        {"negative count", {{}}, -1, false, false},
        {"null errorDev", {{1, 2}}, 8, true, false},
        {"null dataDev", {{1, 2}}, 8, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> bestN{7};
        const unsigned long switches = vexo_sim::CallCount(vexo_sim::Op::SetDevice);
        const auto [ret, out] = CaptureStdout([&] {
            return SearchNKernel(c.rows, bestN, c.nullError ? nullptr : errorDev.p, c.nullData ? nullptr : dataDev.p,
                SearchNGpuParam{c.count, 1});
        });
        EXPECT_EQ(ret, util::BAD_PARAMETERS);
        EXPECT_NE(out.find("[ERROR][SearchNInternel]"), std::string::npos) << out;
        EXPECT_EQ(bestN, std::vector<int>{7});
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::SetDevice), switches);
    }
}

TEST_F(StandaloneSearchN, FailuresKeepBestNAndTheRequestedDevice)
{
    // Two rows of 4 fill the count of 8 exactly, so only the injected fault can make the call
    // fail.
    const std::vector<std::vector<int>> rows{{-5, 3, 8, 100}, {7, -9, 2, 1}};
    Dev<int> dataDev(8);
    Dev<float> errorDev(8);
    struct Case {
        const char* what;
        vexo_sim::Op op;
        unsigned long nth;
        cudaError_t error;
        int status;
        int deviceAfter;
    };
    // Failed row copies are reported as COPY_FAILED, while a failed reduction copy or launch
    // passes through the raw CUDA error. A failed switch leaves device 0 current. Any later
    // failure, including a failed restore, leaves device 1 current.
    const Case cases[] = {
        {"first row copy", vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue, util::COPY_FAILED, 1},
        {"second row copy", vexo_sim::Op::Memcpy, 2, cudaErrorInvalidValue, util::COPY_FAILED, 1},
        {"a reduction's copy", vexo_sim::Op::Memcpy, 5, cudaErrorInvalidValue, cudaErrorInvalidValue, 1},
        {"the first launch", vexo_sim::Op::Launch, 1, cudaErrorLaunchOutOfResources, cudaErrorLaunchOutOfResources, 1},
        {"the switch", vexo_sim::Op::SetDevice, 1, cudaErrorInvalidDevice, cudaErrorInvalidDevice, 0},
        {"the restore", vexo_sim::Op::SetDevice, 2, cudaErrorInvalidDevice, cudaErrorInvalidDevice, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> bestN{7};
        vexo_sim::FailNth(c.op, c.nth, c.error);
        // Every case passes device 1, so the switch counts as SetDevice call 1 and the restore as
        // call 2.
        EXPECT_EQ(SearchNKernel(rows, bestN, errorDev.p, dataDev.p, SearchNGpuParam{8, 1}), c.status);
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
        EXPECT_EQ(bestN, std::vector<int>{7});
        EXPECT_EQ(CurrentDevice(), c.deviceAfter);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
}

using StandaloneSearchNV2 = StandaloneSearchN;

TEST_F(StandaloneSearchNV2, EqualsADirectAccumulationAndRestoresAlsoOnFailure)
{
    // Two channels with 6 elements each per batch item, over 2 batch items: 24 values in all.
    // Channel 0 uses scale 0.5 and channel 1 uses 0.25.
    const int channels = 2;
    const int hw = 6;
    const int batch = 2;
    std::vector<float> x(static_cast<size_t>(channels) * hw * batch);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = 37.0f * std::sin(0.37f * static_cast<float>(i));
    }
    Dev<float> data(x);
    Dev<float> scale(std::vector<float>{0.5f, 0.25f});
    // The partial-sum buffer has one slot per block that VEXO_GET_BLOCKS gives for 24 elements.
    Dev<float> partials(static_cast<size_t>(util::VEXO_GET_BLOCKS(static_cast<int>(x.size()))));
    const std::vector<std::vector<float>> start(channels, std::vector<float>(16, 1.0f));

    // Each call builds its input from `start`, so every run accumulates into a fresh copy of the 2
    // x 16 table of ones. The table is copied out even when the call fails. The direct path does
    // no device switch.
    auto run = [&](bool viaFunctor, int deviceId, VexoCommon::NchwShapeInfo shape, std::vector<std::vector<float>>& table) {
        VexoCommon::SearchnV2InputParam<float> input{start, static_cast<int>(x.size()), data.p};
        VexoCommon::SearchnV2AlgoParam<float> algo{false, partials.p, 0, scale.p, channels, channels};
        const int ret = viaFunctor ? VexoCommon::SearchNV2Kernel(input, algo, shape, deviceId)
                                   : VexoCommon::AccumulateErrorPerChannelNchwCuda<float>(input, algo, shape);
        table = input.errors;
        return ret;
    };
    // The fields are 12 elements per channel, 2 batch items, 6 elements per item and 2 channels.
    const VexoCommon::NchwShapeInfo shape{hw * batch, batch, hw, channels};
    std::vector<std::vector<float>> direct;
    std::vector<std::vector<float>> viaFunctor;
    ASSERT_EQ(run(false, -1, shape, direct), 0);
    ASSERT_EQ(run(true, 1, shape, viaFunctor), 0);
    EXPECT_EQ(viaFunctor, direct);
    // The direct table must differ from the start table, so the equality above compares real
    // accumulations.
    EXPECT_NE(direct, start);
    EXPECT_EQ(CurrentDevice(), 0);

    // Its own order: the device is restored also when the accumulation fails.
    const auto [ret, out] = CaptureStdout([&] { return run(true, 1, VexoCommon::NchwShapeInfo{hw, 0, hw, channels}, viaFunctor); });
    EXPECT_EQ(ret, util::BAD_PARAMETERS);
    EXPECT_EQ(viaFunctor, start);
    EXPECT_EQ(CurrentDevice(), 0);

    // A failing restore is reported before the accumulation's status.
    vexo_sim::FailNth(vexo_sim::Op::SetDevice, 2, cudaErrorInvalidDevice);
    // The switch to device 1 is SetDevice call 1 and the failed restore is call 2. Its status
    // replaces the accumulation's success, and device 1 stays current.
    EXPECT_EQ(run(true, 1, shape, viaFunctor), static_cast<int>(cudaErrorInvalidDevice));
    vexo_sim::ClearFaults();
    (void)cudaGetLastError();
    EXPECT_EQ(CurrentDevice(), 1);
}

}  // namespace
