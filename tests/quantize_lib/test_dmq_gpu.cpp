// DMQ balance on the (simulated) GPU: the worked examples, the differences from the CPU
// twin that are meant, the zero-channel repair against the CPU's on equal factors, float16
// inputs, and every device failure in turn.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cast.h"
#include "dmq_balance.h"
#include "dmq_balance_cuda.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using VexoCommon::InputDataParam;

// Empty fixture; every test here runs with what SimDeviceTest sets up around it.
class DmqGpu : public SimDeviceTest {};

// Runs DMQBalanceGpu on device copies of act and wts; factors start at -7.
struct GpuRun {
    int status;
    std::vector<float> factors;
};

// Copies act and wts to the device and runs the GPU entry with factors set to -7. It reads the
// factors back even when the call fails, so a caller can check they were left alone. Lengths come
// from the vector sizes.
GpuRun RunGpu(const std::vector<float>& act, const std::vector<float>& wts, float strength, unsigned channels)
{
    Dev<float> a(act);
    Dev<float> w(wts);
    Dev<float> f(std::vector<float>(channels, -7.0f));
    const int status = VexoCommon::DMQBalanceGpu({static_cast<unsigned>(act.size()), a.p},
        {static_cast<unsigned>(wts.size()), w.p}, strength, channels, f.p);
    return {status, f.Host()};
}

// Host reference for the same inputs. It takes the vectors by value because DMQBalance gets
// writable pointers, and a nonzero status fails the test through EXPECT_EQ instead of being
// returned.
std::vector<float> RunCpu(std::vector<float> act, std::vector<float> wts, float strength, unsigned channels)
{
    std::vector<float> factors(channels, -7.0f);
    EXPECT_EQ(VexoCommon::DMQBalance({static_cast<unsigned>(act.size()), act.data()},
                  {static_cast<unsigned>(wts.size()), wts.data()}, strength, channels, factors.data()),
        0);
    return factors;
}

TEST_F(DmqGpu, WorkedExamplesAndTheMeantDifferencesFromTheCpu)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> act;
        std::vector<float> wts;
        unsigned channels;
        std::vector<float> want;
    };
    // Every case runs at strength 0.5. In "runs of 2 and 3" the act maxima are {4,1,9,16} and the
    // wts maxima {1,4,9,16}, so the factors are sqrt(4)/1 = 2, 1/2 = 0.5, 3/3 = 1 and 4/4 = 1. In
    // "infinite maximum" the act maxima are {inf,4} and the weights are all 1, giving {inf, 2}.
    const Case cases[] = {
        // actMax {4, 2}, wtsMax {1, 0.25}.
        {"two channels", {1, -4, 2, 0.5f}, {0.5f, -1, 0.25f, 0.25f}, 2, {2.0f, 2.8284271f}},
        // Channel 0 is a zero channel: a = b = 2 / 2.8284271, its weights scaled up to b.
        {"zero activation channel", {0, 0, 2, 0.5f}, {0.5f, -1, 0.25f, 0.25f}, 2, {0.70710677f, 2.8284271f}},
        {"all activations zero", {0, 0, 0, 0}, {0.5f, -1, 0.25f, 0.25f}, 2, {1.0f, 1.0f}},
        {"all weights zero", {1, 2, 3, 4}, {0, 0, 0, 0}, 2, {1.0f, 1.0f}},
        // 8 activations and 12 weights on 4 channels: runs of 2 and of 3.
        {"runs of 2 and 3", {4, 0, 0, 1, 0, 9, 16, 0}, {1, 0, 0, 0, 4, 0, 0, 0, 9, 16, 0, 0}, 4,
            {2.0f, 0.5f, 1.0f, 1.0f}},
        // A NaN restarts the running maximum: {5, NaN, 1} gives 1 (the CPU skips it: 5).
        {"NaN restarts the maximum", {5, nan, 1}, {1, 1, 1}, 1, {1.0f}},
        // An infinite maximum is accepted (the CPU rejects it).
        {"infinite maximum", {inf, 1, 4, 1}, {1, 1, 1, 1}, 2, {inf, 2.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GpuRun r = RunGpu(c.act, c.wts, 0.5f, c.channels);
        ASSERT_EQ(r.status, 0);
        // Exact equality: each expected value follows from the maxima with no rounding left to
        // tolerate.
        EXPECT_EQ(r.factors, c.want);
    }
    // Where the CPU answers otherwise.
    std::vector<float> nanAct = {5, nan, 1};
    std::vector<float> ones = {1, 1, 1, 1};
    EXPECT_EQ(RunCpu(nanAct, {1, 1, 1}, 0.5f, 1), std::vector<float>{static_cast<float>(std::sqrt(5.0))});
    std::vector<float> infAct = {inf, 1, 4, 1};
    std::vector<float> factors(2, -7.0f);
    // Only the status matters here: the infinite activation that the GPU accepted is refused on
    // the CPU.
    auto [status, text] = CaptureStdout([&] {
        return VexoCommon::DMQBalance({4, infAct.data()}, {4, ones.data()}, 0.5f, 2, factors.data());
    });
    EXPECT_EQ(status, util::BAD_PARAMETERS);
}

TEST_F(DmqGpu, AllZeroActivationsRunNoFactorKernel)
{
    // The launch count is read before the run; the difference shows which kernels ran.
    const unsigned long before = vexo_sim::CallCount(vexo_sim::Op::Launch);
    // With every activation maximum zero the factors come out all ones, after a single launch: the
    // weight maxima, factor and repair kernels never run.
    const GpuRun r = RunGpu(std::vector<float>(12, 0.0f), std::vector<float>(12, 1.0f), 0.3f, 3);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.factors, std::vector<float>(3, 1.0f));
    // Only the activation maxima (and the fill, which is no kernel launch of ours).
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch) - before, 1u);
}

TEST_F(DmqGpu, ParameterFailuresLeaveTheFactorsUntouched)
{
    struct Case {
        const char* name;
        unsigned actLength;
        float strength;
        unsigned channels;
        const char* message;
    };
    // Each case breaks one rule and is run through both GPU entries; the weights always number 9.
    const Case cases[] = {
        {"strength", 6, 0.81f, 3, "migrationStrength: 0.810000 not support, should be in [0.2, 0.8]!"},
        {"no channels", 6, 0.5f, 0, "channelNum is 0!"},
        {"not divisible", 7, 0.5f, 3, "act.length: 7 or wts.length: 9 cannot be divisible by channelNum: 3!"},
        {"empty act", 0, 0.5f, 3, "act pointer is null or length is 0!"},
    };
    // The device buffers are shared by all cases, which is sound only because every case must
    // leave them as they were.
    Dev<float> act(std::vector<float>(9, 1.0f));
    Dev<float> wts(std::vector<float>(9, 1.0f));
    Dev<float> factors(std::vector<float>(3, -7.0f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, text] = CaptureStdout([&] {
            return VexoCommon::DMQBalanceGpu({c.actLength, act.p}, {9, wts.p}, c.strength, c.channels, factors.p);
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(factors.Host(), std::vector<float>(3, -7.0f));

        // The copy entry takes InputDataParam as {pointer, type code, count}. This file passes 1
        // with float buffers and 0 or 2 with half buffers; the factors land in host memory.
        std::vector<float> host(3, -7.0f);
        const InputDataParam a{act.p, 1, c.actLength};
        const InputDataParam w{wts.p, 1, 9};
        std::tie(status, text) = CaptureStdout(
            [&] { return VexoCommon::DMQBalanceGpuMemCopy(a, w, c.strength, c.channels, host.data()); });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(host, std::vector<float>(3, -7.0f));
    }
}

TEST_F(DmqGpu, CountsAboveIntMaxAreRefusedBeforeAnyAllocation)
{
    Dev<float> act(std::vector<float>(4, 1.0f));
    std::vector<float> host(2, -7.0f);
    // Each count is above INT_MAX. The last two would read as 0 and 4 if cut to 32 bits, so they
    // must be refused on their full value.
    const uint64_t counts[] = {static_cast<uint64_t>(INT_MAX) + 1, 1ull << 32, (1ull << 32) + 4};
    for (const uint64_t count : counts) {
        SCOPED_TRACE(count);
        const unsigned long mallocs = vexo_sim::CallCount(vexo_sim::Op::Malloc);
        auto [status, text] = CaptureStdout([&] {
            // The count is never used to read act.p: the refusal has to come before any
            // allocation, which the Malloc counter checks.
            return VexoCommon::DMQBalanceGpuMemCopy({act.p, 0, count}, {act.p, 1, 4}, 0.5f, 2, host.data());
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(text.find("[ERROR][DMQBalanceGpuMemCopy]"), std::string::npos) << text;
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Malloc), mallocs);
        EXPECT_EQ(host, std::vector<float>(2, -7.0f));
    }
}

// Channels of random magnitudes, some of them all zero on one side or both.
struct Layer {
    std::vector<float> act;
    std::vector<float> wts;
};

// Builds seeded channels of actRun activations and wtsRun weights. kind picks one of eight: 0
// zeroes the activations, 1 the weights and 2 both, while 3 to 7 leave both live. A live side gets
// a per-channel spread of exp of a normal draw, scaled by 0.1 for weights, so magnitudes vary
// widely between channels. The draws happen in a fixed order, so a seed always gives the same
// layer.
Layer RandomLayer(unsigned channels, unsigned actRun, unsigned wtsRun, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 7);
    Layer l{std::vector<float>(channels * actRun), std::vector<float>(channels * wtsRun)};
    for (unsigned c = 0; c < channels; ++c) {
        const int k = kind(rng);
        const float actSpread = k == 0 || k == 2 ? 0.0f : std::exp(normal(rng));
        const float wtsSpread = k == 1 || k == 2 ? 0.0f : 0.1f * std::exp(normal(rng));
        for (unsigned i = 0; i < actRun; ++i) {
            l.act[c * actRun + i] = actSpread * normal(rng);
        }
        for (unsigned i = 0; i < wtsRun; ++i) {
            l.wts[c * wtsRun + i] = wtsSpread * normal(rng);
        }
    }
    return l;
}

TEST_F(DmqGpu, AgreesWithTheCpuWithinTheRoundingOfFloatPowers)
{
    // 700 channels with runs of 37 and 19, lengths that are not powers of two.
    const unsigned channels = 700;
    const Layer l = RandomLayer(channels, 37, 19, 3);
    for (const float strength : {0.2f, 0.5f, 0.8f}) {
        SCOPED_TRACE(strength);
        const GpuRun g = RunGpu(l.act, l.wts, strength, channels);
        ASSERT_EQ(g.status, 0);
        const std::vector<float> c = RunCpu(l.act, l.wts, strength, channels);
        for (unsigned i = 0; i < channels; ++i) {
            // The tolerance is relative, 4e-6 of the CPU factor, to absorb the powf rounding that
            // differs between host and device.
            ASSERT_NEAR(g.factors[i], c[i], 4e-6f * c[i]) << "channel " << i;
        }
    }
}

// The repair on the device against ProcessZeroChannel given the same factors: the host
// takes the channel maxima as the device does and the powers with the same powf.
std::vector<float> RepairOracle(const Layer& l, float strength, unsigned channels)
{
    // Takes each channel maximum as fabs folded into std::max starting from 0. A channel whose act
    // or wts maximum is below FLT_EPSILON gets factor 0, and ProcessZeroChannel then repairs it
    // from the other channels.
    const unsigned actRun = static_cast<unsigned>(l.act.size()) / channels;
    const unsigned wtsRun = static_cast<unsigned>(l.wts.size()) / channels;
    std::vector<float> actMax(channels, 0.0f);
    std::vector<float> wtsMax(channels, 0.0f);
    for (unsigned c = 0; c < channels; ++c) {
        for (unsigned i = 0; i < actRun; ++i) {
            actMax[c] = std::max(actMax[c], std::fabs(l.act[c * actRun + i]));
        }
        for (unsigned i = 0; i < wtsRun; ++i) {
            wtsMax[c] = std::max(wtsMax[c], std::fabs(l.wts[c * wtsRun + i]));
        }
    }
    std::vector<float> factors(channels);
    bool zero = false;
    for (unsigned c = 0; c < channels; ++c) {
        if (actMax[c] < FLT_EPSILON || wtsMax[c] < FLT_EPSILON) {
            factors[c] = 0.0f;
            zero = true;
        } else {
            factors[c] = std::pow(actMax[c], strength) / std::pow(wtsMax[c], 1.0f - strength);
        }
    }
    // The seeded layer must contain at least one zero channel, or the comparison would never reach
    // the repair.
    EXPECT_TRUE(zero);
    VexoCommon::ProcessZeroChannel(actMax, wtsMax, factors.data());
    return factors;
}

TEST_F(DmqGpu, ZeroChannelRepairIsTheCpuRepairInEveryBlockOrder)
{
    const unsigned channels = 1500;
    const Layer l = RandomLayer(channels, 64, 9, 8);
    const std::vector<float> want = RepairOracle(l, 0.35f, channels);
    // The factors must match the oracle exactly in each block order, so the repair cannot depend
    // on the order the device blocks run in. The shuffle is seeded with 7.
    for (auto order : {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse, vexo_sim::BlockOrder::Shuffled}) {
        SCOPED_TRACE(static_cast<int>(order));
        vexo_sim::SetBlockOrder(order, 7);
        const GpuRun g = RunGpu(l.act, l.wts, 0.35f, channels);
        ASSERT_EQ(g.status, 0);
        EXPECT_EQ(g.factors, want);
    }
}

// Values a float16 holds exactly, as float and as half bits.
std::vector<float> HalfExact(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> q(-2048, 2048);
    std::vector<float> v(n);
    for (float& x : v) {
        x = static_cast<float>(q(rng)) / 64.0f;
    }
    return v;
}

std::vector<unsigned short> ToHalf(const std::vector<float>& v)
{
    std::vector<unsigned short> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        h[i] = util::Fp32ToFp16(v[i]);
        // Confirms that each value round-trips, so the half and float buffers below hold the same
        // numbers.
        EXPECT_EQ(util::Fp16ToFp32(h[i]), v[i]);
    }
    return h;
}

TEST_F(DmqGpu, HalfInputsGiveTheFactorsOfTheirFloatValues)
{
    const unsigned channels = 6;
    // Six channels of 700 activations and 30 weights.
    std::vector<float> act = HalfExact(channels * 700, 1);
    std::vector<float> wts = HalfExact(channels * 30, 2);
    // Channel 2's activations are zeroed, so the repair runs on the half inputs too.
    for (unsigned i = 0; i < 700; ++i) {
        act[2 * 700 + i] = 0.0f;  // a zero channel, repaired the same way
    }
    Dev<float> actF(act);
    Dev<float> wtsF(wts);
    Dev<unsigned short> actH(ToHalf(act));
    Dev<unsigned short> wtsH(ToHalf(wts));
    const uint64_t na = act.size();
    const uint64_t nw = wts.size();
    std::vector<float> fromFloat(channels, -7.0f);
    // The copy entry on float inputs must match the GPU entry exactly. That result then becomes
    // the reference each half combination must reproduce bit for bit.
    ASSERT_EQ(VexoCommon::DMQBalanceGpuMemCopy({actF.p, 1, na}, {wtsF.p, 1, nw}, 0.6f, channels, fromFloat.data()),
        0);
    EXPECT_EQ(fromFloat, RunGpu(act, wts, 0.6f, channels).factors);
    struct Case {
        const char* name;
        InputDataParam act;
        InputDataParam wts;
    };
    const Case cases[] = {
        {"half activations", {actH.p, 0, na}, {wtsF.p, 1, nw}},
        {"half weights", {actF.p, 1, na}, {wtsH.p, 2, nw}},
        {"both half", {actH.p, 0, na}, {wtsH.p, 0, nw}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> factors(channels, -7.0f);
        ASSERT_EQ(VexoCommon::DMQBalanceGpuMemCopy(c.act, c.wts, 0.6f, channels, factors.data()), 0);
        EXPECT_EQ(factors, fromFloat);
    }
}

// Every allocation, copy and launch of both entries fails in turn: the CUDA failure status,
// the report, the factors as they were and no device memory left behind.
TEST_F(DmqGpu, EachDeviceFailureInTurn)
{
    const unsigned channels = 5;
    Layer l = RandomLayer(channels, 40, 12, 4);
    // A zero channel, so that the repair kernel runs too.
    std::fill(l.act.begin() + 40, l.act.begin() + 80, 0.0f);
    Dev<float> act(l.act);
    Dev<float> wts(l.wts);
    std::vector<float> halfAct = HalfExact(l.act.size(), 9);
    std::fill(halfAct.begin() + 40, halfAct.begin() + 80, 0.0f);
    Dev<unsigned short> actH(ToHalf(halfAct));
    Dev<float> deviceFactors(channels);
    const util::FloatData a{static_cast<unsigned>(l.act.size()), act.p};
    const util::FloatData w{static_cast<unsigned>(l.wts.size()), wts.p};
    // Allocations already live, such as the test's own buffers, form the baseline every failing
    // run must return to.
    const size_t live = vexo_sim::LiveDeviceMemory().allocations;
    for (auto op : {vexo_sim::Op::Malloc, vexo_sim::Op::Memcpy, vexo_sim::Op::Launch}) {
        for (int entry = 0; entry < 2; ++entry) {
            SCOPED_TRACE(testing::Message() << "entry " << entry);
            const std::vector<float> untouched(channels, -7.0f);
            std::vector<float> host = untouched;
            // Only the last run, the one without failures, writes factors.
            ASSERT_EQ(cudaMemcpy(deviceFactors.p, untouched.data(), channels * sizeof(float), cudaMemcpyHostToDevice),
                cudaSuccess);
            // Entry 0 is the GPU entry on device factors. Entry 1 is the copy entry with half
            // activations, so its widening step is exercised too.
            const auto run = [&] {
                return entry == 0 ? VexoCommon::DMQBalanceGpu(a, w, 0.5f, channels, deviceFactors.p)
                                  : VexoCommon::DMQBalanceGpuMemCopy({actH.p, 0, l.act.size()},
                                        {wts.p, 1, l.wts.size()}, 0.5f, channels, host.data());
            };
            // Every injected failure must give CUDA_FAILED and a report starting with the
            // dmq_balance source path. It must also free what it allocated and leave both the host
            // and device factors at -7.
            const auto check = [&](int status, const std::string& err) {
                EXPECT_EQ(status, util::CUDA_FAILED);
                EXPECT_EQ(err.rfind("CUDA CALL FAILED:common_cpp/quantize_lib/src/dmq_balance( ", 0), 0u) << err;
                EXPECT_EQ(vexo_sim::LiveDeviceMemory().allocations, live);
                EXPECT_EQ(host, untouched);
                EXPECT_EQ(deviceFactors.Host(), untouched);
            };
            const unsigned failures = FailEachInTurn(op, cudaErrorInvalidValue, run, check);
            // Scratch; the final copy; act and wts maxima, factors, repair. The copy entry
            // adds its widening buffer and kernel, its own factor buffer and its copy out.
            const unsigned expected[3][2] = {{1, 3}, {1, 2}, {4, 5}};
            // The row is chosen by op and the column by entry. For launches, the GPU entry makes 4
            // (act maxima, wts maxima, factors, repair) and the copy entry 5 with its widening
            // kernel. The copy entry also makes 3 mallocs against 1 and 2 copies against 1.
            EXPECT_EQ(failures, expected[op == vexo_sim::Op::Malloc ? 0 : op == vexo_sim::Op::Memcpy ? 1 : 2][entry]);
        }
    }
}

}  // namespace
