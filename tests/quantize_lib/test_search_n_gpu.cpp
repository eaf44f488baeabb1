// SearchN on the (simulated) GPU: element errors bit for bit with the CPU, the search
// against SearchShiftBits where every sum is exact, the quantization step, and the
// statuses of bad inputs and failing device calls.
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search_n.h"
#include "search_n_cuda.h"
#include "search_n_kernels.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

class SearchNGpu : public SimDeviceTest {};

std::vector<double> DeviceIntErrors(const std::vector<int>& x, int factor)
{
    Dev<int> data(x);
    Dev<double> error(x.size());
    void (*kernel)(int, int*, double*, int) = VexoCommon::EvaluateError;
    const int n = static_cast<int>(x.size());
    VEXO_LAUNCH(kernel, util::VEXO_GET_BLOCKS(n), 512, 0, n, data.p, error.p, factor);
    return error.Host();
}

std::vector<double> DeviceFloatErrors(const std::vector<float>& x, int factor)
{
    Dev<float> data(x);
    Dev<double> error(x.size());
    EXPECT_EQ(VexoCommon::EvaluateSearchNErrorCudaHost(static_cast<int>(x.size()), data.p, error.p, factor), 0);
    return error.Host();
}

TEST_F(SearchNGpu, ElementErrorsAreTheCpuBits)
{
    // Hand-worked: -3 at n = 2 truncates to 0 (int, 9) and floors to -1 (float, 1); the ends
    // of the int range, where a 32-bit product would be closest to overflowing.
    struct Case {
        int x;
        int factor;
        double intError;
        double floatError;  // NaN: not checked
    };
    const double skip = std::nan("");
    const Case cases[] = {
        {-3, 4, 9.0, 1.0},
        {100000, 2, 1187905156.0, 1187905156.0},
        {INT_MIN, 2, 4611404547745644544.0, skip},
        {INT_MAX, 2, 4611404552040480769.0, skip},
        {INT_MIN, 65536, 0.0, skip},
        {INT_MAX, 65536, 4294836225.0, skip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " with factor " + std::to_string(c.factor));
        EXPECT_EQ(DeviceIntErrors({c.x}, c.factor)[0], c.intError);
        if (!std::isnan(c.floatError)) {
            EXPECT_EQ(DeviceFloatErrors({static_cast<float>(c.x)}, c.factor)[0], c.floatError);
        }
    }

    // Every factor over values spread across the int range and over floats with fractions,
    // more than one grid's worth.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    std::normal_distribution<float> spread(0.0f, 3e5f);
    std::vector<int> ints(1500);
    std::vector<float> floats(1500);
    for (size_t i = 0; i < ints.size(); ++i) {
        ints[i] = i % 3 == 0 ? any(rng) : static_cast<int>(spread(rng));
        floats[i] = spread(rng);
    }
    floats[0] = std::numeric_limits<float>::infinity();
    floats[1] = std::nanf("");
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        std::vector<double> want(ints.size());
        VexoCommon::EvaluateShiftNErrorCpu(static_cast<int>(ints.size()), ints.data(), want.data(), 1 << n);
        EXPECT_EQ(DeviceIntErrors(ints, 1 << n), want);
        VexoCommon::EvaluateShiftNErrorCpu(static_cast<int>(floats.size()), floats.data(), want.data(), 1 << n);
        const std::vector<double> got = DeviceFloatErrors(floats, 1 << n);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))) << i;
        }
    }
}

// Equal-length channels whose best shift varies; every error and sum is an integer below
// 2^53, so the device's reduction order cannot change a bit.
std::vector<std::vector<int>> Channels(size_t channels, size_t length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<int>> data(channels, std::vector<int>(length));
    for (size_t c = 0; c < channels; ++c) {
        const int bits = static_cast<int>(c % 20);
        std::uniform_int_distribution<int> value(-(1 << bits), 1 << bits);
        for (int& x : data[c]) {
            x = value(rng);
        }
    }
    return data;
}

TEST_F(SearchNGpu, ChoosesTheCpuShiftsWhereSumsAreExact)
{
    for (const size_t length : {size_t{1}, size_t{1100}}) {
        SCOPED_TRACE(length);
        auto data = Channels(9, length, 7u + static_cast<unsigned>(length));
        std::vector<int> gpu = {42};
        std::vector<int> cpu = {42};
        ASSERT_EQ(VexoCommon::SearchNGpu(data, gpu), 0);
        VexoCommon::SearchShiftBits(data, cpu);
        EXPECT_EQ(gpu, cpu);
    }
    // Flat errors keep n = 1; zeros have no error at all.
    std::vector<int> shifts = {-7};
    ASSERT_EQ(VexoCommon::SearchNGpu({{0, 0, 0}, {1, 1, 1}, {-65536 * 4, 0, 0}}, shifts), 0);
    EXPECT_EQ(shifts, (std::vector<int>{-7, 1, 1, 3}));
}

TEST_F(SearchNGpu, ChannelsCountAsManyElementsAsChannelZero)
{
    // Channel 1's tail would choose a larger shift; only its first two values count. An
    // empty channel 0 makes every channel empty: n = 1 without any device work.
    std::vector<int> shifts;
    ASSERT_EQ(VexoCommon::SearchNInternel({{3, -5}, {1, 2, 1 << 24, 1 << 24}}, shifts), 0);
    std::vector<int> cpu;
    VexoCommon::SearchShiftBits({{3, -5}, {1, 2}}, cpu);
    EXPECT_EQ(shifts, cpu);

    const unsigned long mallocs = vexo_sim::CallCount(vexo_sim::Op::Malloc);
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    std::vector<int> empty = {5};
    ASSERT_EQ(VexoCommon::SearchNInternel({{}, {1 << 20}}, empty), 0);
    EXPECT_EQ(empty, (std::vector<int>{5, 1, 1}));
    ASSERT_EQ(VexoCommon::SearchNInternel({}, empty), 0);
    EXPECT_EQ(empty, (std::vector<int>{5, 1, 1}));
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Malloc), mallocs);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
}

TEST_F(SearchNGpu, AShorterChannelIsRefusedBeforeAnyDeviceWork)
{
    const unsigned long mallocs = vexo_sim::CallCount(vexo_sim::Op::Malloc);
    std::vector<int> shifts = {9};
    auto [status, out] = CaptureStdout([&] { return VexoCommon::SearchNGpu({{1, 2, 3}, {4, 5, 6}, {7}}, shifts); });
    EXPECT_EQ(status, util::BAD_PARAMETERS);
    EXPECT_NE(out.find("[ERROR][SearchNInternel]["), std::string::npos) << out;
    EXPECT_EQ(shifts, std::vector<int>{9});
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Malloc), mallocs);
}

TEST_F(SearchNGpu, EveryFailingDeviceCallReturnsCudaFailedAndAppendsNothing)
{
    const auto data = Channels(2, 700, 5u);
    std::vector<int> want;
    const vexo_sim::Op ops[] = {vexo_sim::Op::Malloc, vexo_sim::Op::Memcpy, vexo_sim::Op::Launch};
    unsigned long calls[3];
    for (int k = 0; k < 3; ++k) {
        calls[k] = vexo_sim::CallCount(ops[k]);
    }
    ASSERT_EQ(VexoCommon::SearchNGpu(data, want), 0);
    for (int k = 0; k < 3; ++k) {
        calls[k] = vexo_sim::CallCount(ops[k]) - calls[k];
    }
    // The data buffer and one error buffer per shift, one copy per channel, one launch per shift.
    EXPECT_GE(calls[0], 17u);
    EXPECT_EQ(calls[1], 2u);
    EXPECT_EQ(calls[2], 16u);
    for (int k = 0; k < 3; ++k) {
        for (unsigned long nth = 1; nth <= calls[k]; ++nth) {
            SCOPED_TRACE("op " + std::to_string(k) + " call " + std::to_string(nth));
            std::vector<int> shifts = {77};
            vexo_sim::FailNth(ops[k], nth, cudaErrorMemoryAllocation);
            testing::internal::CaptureStderr();
            int status = 0;
            bool threw = false;
            try {
                status = VexoCommon::SearchNGpu(data, shifts);
            } catch (const std::exception&) {
                threw = true;  // an allocation inside a Thrust reduction
            }
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(vexo_sim::FaultPending(ops[k]));
            vexo_sim::ClearFaults();
            if (!threw) {
                EXPECT_EQ(status, util::CUDA_FAILED);
                EXPECT_NE(err.find("CUDA CALL FAILED:common_cpp/quantize_lib/src/search_n( "), std::string::npos)
                    << err;
            }
            EXPECT_EQ(shifts, std::vector<int>{77});
            (void)cudaGetLastError();  // a refused cudaMalloc leaves its error, as CUDA does
        }
    }
}

TEST_F(SearchNGpu, QuantForwardRoundsHalfAwayThroughASaturatingInt)
{
    // Channel 0 has scale 2, channel 1 scale 1 (channel size 5).
    const float nan = std::nanf("");
    const std::vector<float> x = {5.0f, -5.0f, 0.6f, 3.0f, -3.0f, 0.49999997f, -0.49999997f, 3e9f, -3e9f, nan};
    const std::vector<float> want = {3.0f, -3.0f, 0.0f, 2.0f, -2.0f, 0.0f, 0.0f, 2147483648.0f, -2147483648.0f, 0.0f};
    Dev<float> data(x);
    Dev<float> scale(std::vector<float>{2.0f, 1.0f});
    ASSERT_EQ(VexoCommon::SearchNQuantForwardCudaHost(data.p, scale.p, 10, 5), 0);
    const std::vector<float> got = data.Host();
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << x[i];
        if (got[i] == 0.0f) {
            EXPECT_FALSE(std::signbit(got[i])) << x[i];  // through an int: no negative zero
        }
    }
}

TEST_F(SearchNGpu, LaunchersRefuseBadSizesAndReportRefusedLaunches)
{
    Dev<float> data(std::vector<float>(600, 1.5f));
    Dev<float> scale(std::vector<float>{1.0f});
    Dev<double> error(600);
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    for (const int channelSize : {0, -1, INT_MIN}) {
        EXPECT_EQ(CaptureStdout([&] { return VexoCommon::SearchNQuantForwardCudaHost(data.p, scale.p, 600,
                                          channelSize); }).first, util::BAD_PARAMETERS) << channelSize;
    }
    EXPECT_EQ(CaptureStdout([&] { return VexoCommon::SearchNQuantForwardCudaHost(data.p, scale.p, -1, 1); }).first,
        util::BAD_PARAMETERS);
    EXPECT_EQ(CaptureStdout([&] { return VexoCommon::EvaluateSearchNErrorCudaHost(-1, data.p, error.p, 2); }).first,
        util::BAD_PARAMETERS);
    // Factor 0 can only give inf and NaN errors: refused as the CPU refuses it.
    const auto zero = CaptureStdout([&] { return VexoCommon::EvaluateSearchNErrorCudaHost(600, data.p, error.p, 0); });
    EXPECT_EQ(zero.first, util::ZERO_DIVISOR);
    EXPECT_NE(zero.second.find("factor is 0, no shift error is computed."), std::string::npos) << zero.second;
    // Nothing to do: no launch, and no refused zero-block launch left for a later check.
    EXPECT_EQ(VexoCommon::SearchNQuantForwardCudaHost(data.p, scale.p, 0, 1), 0);
    EXPECT_EQ(VexoCommon::EvaluateSearchNErrorCudaHost(0, data.p, error.p, 2), 0);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    for (int which = 0; which < 2; ++which) {
        vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorInvalidConfiguration);
        testing::internal::CaptureStderr();
        const int status = which == 0 ? VexoCommon::SearchNQuantForwardCudaHost(data.p, scale.p, 600, 600)
                                      : VexoCommon::EvaluateSearchNErrorCudaHost(600, data.p, error.p, 2);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, util::CUDA_FAILED) << which;
        EXPECT_NE(err.find("CUDA CALL FAILED:"), std::string::npos) << err;
    }
    EXPECT_EQ(data.Host(), std::vector<float>(600, 1.5f));
}

}  // namespace
