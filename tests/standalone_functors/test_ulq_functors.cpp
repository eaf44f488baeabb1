// ARQ, ULQ and axis fake quantization of the standalone functors, and the device switch
// they share, on the simulated device (two devices by default).
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arq.h"
#include "same_bits.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_standalone/ulq_kernel.h"
#include "vexo_status.h"

namespace {

// Returns the current device, or -1 with a recorded test failure if the query fails.
int CurrentDevice()
{
    int d = -1;
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    return d;
}

// Bit-exact comparison that also treats equal NaN patterns as equal.
// ARQ buffers for n weights in `channels` channels on the current device.
struct ArqBuffers {
    // The weights are copied to the current device. The output starts filled with -7 and each
    // channel's offset with 99, so untouched buffers can be recognised. The max, min and scale
    // buffers hold one value per channel.
    ArqBuffers(const std::vector<float>& w, int channels)
        : in(w), out(std::vector<float>(w.size(), -7.0f)), maxBuf(channels), minBuf(channels), scale(channels),
          offset(std::vector<int>(channels, 99))
    {
    }
    // The weight count comes from the input buffer. Channels, bits and device id are passed per
    // call, so one buffer set can be run with different settings.
    int Run(int channels, int numBits, int deviceId)
    {
        ArqQuantFunctor<util::GpuDevice, float> arq;
        WeightQuantParam p{scale.p, offset.p, channels, numBits, deviceId};
        return arq(static_cast<int>(in.n), in.p, out.p, maxBuf.p, minBuf.p, p);
    }
    Dev<float> in;
    Dev<float> out;
    Dev<float> maxBuf;
    Dev<float> minBuf;
    Dev<float> scale;
    Dev<int> offset;
};

class StandaloneSwitch : public SimDeviceTest {
protected:
    // The switch cases can leave device 1 current, so device 0 is restored before the shared
    // teardown.
    void TearDown() override
    {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        SimDeviceTest::TearDown();
    }
};

TEST_F(StandaloneSwitch, RunsOnRequestedDeviceAndRestoresOnlyOnSuccess)
{
    ASSERT_GE(vexo_sim::LiveDeviceMemory().allocations, 0u);
    int devices = 0;
    ASSERT_EQ(cudaGetDeviceCount(&devices), cudaSuccess);
    ASSERT_GE(devices, 2) << "needs VEXO_SIM_DEVICE_COUNT >= 2";
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // The buffers live on device 1, while device 0 is current when the functor is asked to switch.
    ArqBuffers b({-1.0f, 0.5f, 2.0f, 0.25f}, 1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    // A negative id keeps whatever device is current and switches nothing.
    const unsigned long switches = vexo_sim::CallCount(vexo_sim::Op::SetDevice);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(b.Run(1, 8, -1), 0);
    EXPECT_EQ(CurrentDevice(), 1);
    // The single extra SetDevice call is the test's own switch to device 1.
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::SetDevice), switches + 1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    // Id 1 from device 0: switch, work, restore.
    const unsigned long before = vexo_sim::CallCount(vexo_sim::Op::SetDevice);
    EXPECT_EQ(b.Run(1, 8, 1), 0);
    EXPECT_EQ(CurrentDevice(), 0);
    // A switch and a restore make two calls.
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::SetDevice), before + 2);
    // The weights {-1, 0.5, 2, 0.25} have max 2 and -min 1. Since -min is below max, there are 127
    // steps and the scale is 2 / 127.
    EXPECT_FLOAT_EQ(b.scale.Host()[0], 2.0f / 127.0f);

    struct Case {
        const char* what;
        vexo_sim::Op op;
        unsigned long nth;
        int deviceAfter;
        bool workDone;
    };
    const Case cases[] = {
        {"the switch fails: nothing runs, device 0 stays", vexo_sim::Op::SetDevice, 1, 0, false},
        {"the launch fails: device 1 stays current", vexo_sim::Op::Launch, 1, 1, false},
        {"the restore fails: work done, device 1 stays current", vexo_sim::Op::SetDevice, 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh buffers on device 1 for each case, with device 0 current again, so the call must
        // switch.
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        ArqBuffers fresh({-1.0f, 0.5f, 2.0f, 0.25f}, 1);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        vexo_sim::FailNth(c.op, c.nth, cudaErrorInvalidDevice);
        EXPECT_EQ(fresh.Run(1, 8, 1), static_cast<int>(cudaErrorInvalidDevice));
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
        EXPECT_EQ(CurrentDevice(), c.deviceAfter);
        // An offset of 0 shows the quantization wrote its factors; 99 shows it never ran.
        EXPECT_EQ(fresh.offset.Host()[0], c.workDone ? 0 : 99);
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    }
}

using StandaloneArq = SimDeviceTest;

TEST_F(StandaloneArq, RangeHoldsZeroAndStepsFollowTheLargerSide)
{
    struct Case {
        const char* what;
        std::vector<float> w;
        int numBits;
        float scale;
        float maxSeen;
        float minSeen;
    };
    // At 8 bits, 1.27 / 127 = 0.01. At 4 bits, half is 8, so a min of -2 gives 2 / 8. The recorded
    // max and min always include zero, and the offset is always 0.
    const Case cases[] = {
        {"all positive: min stays 0, max / (half - 1)", {0.5f, 1.27f, 0.1f}, 8, 1.27f / 127.0f, 1.27f, 0.0f},
        {"all negative: max stays 0, -min / half", {-0.5f, -2.0f, -0.1f}, 4, 2.0f / 8.0f, 0.0f, -2.0f},
        {"all zero: the scale is repaired to 1", {0.0f, 0.0f}, 8, 1.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArqBuffers b(c.w, 1);
        ASSERT_EQ(b.Run(1, c.numBits, -1), 0);
        EXPECT_FLOAT_EQ(b.scale.Host()[0], c.scale);
        EXPECT_EQ(b.offset.Host()[0], 0);
        EXPECT_EQ(b.maxBuf.Host()[0], c.maxSeen);
        EXPECT_EQ(b.minBuf.Host()[0], c.minSeen);
    }
}

TEST_F(StandaloneArq, NoClampKeepsTheTopWeightAndTheTailStaysUnwritten)
{
    // {-1, 1} at 8 bits: -min is not below max, so steps = 128 and 1.0 keeps code 128.
    ArqBuffers sym({-1.0f, 1.0f}, 1);
    // At a scale of 1/128, -1 maps to code -128 and 1 to code 128, and both dequantize exactly.
    ASSERT_EQ(sym.Run(1, 8, -1), 0);
    EXPECT_EQ(sym.out.Host(), (std::vector<float>{-1.0f, 1.0f}));

    // 10 weights in 3 channels: runs 0-2, 3-5, 6-8; element 9 belongs to none.
    std::vector<float> w(10);
    for (int i = 0; i < 10; ++i) {
        w[i] = 0.1f * static_cast<float>(i + 1);
    }
    // The per-channel run is 10 / 3 = 3 elements with integer division, so only the first 9
    // weights are quantized.
    ArqBuffers b(w, 3);
    ASSERT_EQ(b.Run(3, 8, -1), 0);
    const std::vector<float> out = b.out.Host();
    EXPECT_EQ(out[9], -7.0f);
    // The weights increase, so each channel's max is its last element.
    EXPECT_EQ(b.maxBuf.Host(), (std::vector<float>{w[2], w[5], w[8]}));
    for (int i = 0; i < 9; ++i) {
        EXPECT_NE(out[i], -7.0f) << i;
    }
}

TEST_F(StandaloneArq, MatchesCpuArqBits)
{
    std::mt19937 gen(20);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int channels = 4;
    const int run = 257;
    std::vector<float> w(channels * run);
    for (float& x : w) {
        x = dist(gen);
    }
    // The top of each channel is clearly positive, so the missing clamp never shows.
    for (int c = 0; c < channels; ++c) {
        w[c * run + 5] = 1.5f + 0.25f * static_cast<float>(c);
    }
    // Every width from 3 to 16 bits, for both a per-tensor setting and 4 channels. The CPU
    // ArqQuant is given the channel flag ch > 1 and works in place on a copy of the weights.
    for (int numBits = 3; numBits <= 16; ++numBits) {
        for (const int ch : {1, channels}) {
            SCOPED_TRACE(testing::Message() << numBits << " bits, " << ch << " channels");
            ArqBuffers b(w, ch);
            ASSERT_EQ(b.Run(ch, numBits, -1), 0);
            std::vector<float> cpu = w;
            std::vector<float> scale(ch);
            std::vector<int> offset(ch);
            const VexoCommon::ArqParam param{static_cast<unsigned>(numBits), ch > 1, false};
            ASSERT_EQ(VexoCommon::ArqQuant<float>(cpu.data(), static_cast<unsigned>(cpu.size()), param,
                          util::FloatData{static_cast<unsigned>(ch), scale.data()},
                          util::IntData{static_cast<unsigned>(ch), offset.data()}),
                0);
            const std::vector<float> gpu = b.out.Host();
            const std::vector<float> gpuScale = b.scale.Host();
            for (int c = 0; c < ch; ++c) {
                // Scales must match bit for bit.
                ASSERT_TRUE(SameBits(gpuScale[c], scale[c])) << c;
            }
            EXPECT_EQ(b.offset.Host(), offset);
            // Equal values; a weight that rounds to code 0 from below is -0 here, +0 on the CPU.
            for (size_t i = 0; i < w.size(); ++i) {
                // ASSERT_EQ on floats compares with ==, so -0 and +0 count as equal here, unlike
                // SameBits.
                ASSERT_EQ(gpu[i], cpu[i]) << i;
            }
        }
    }
}

TEST_F(StandaloneArq, RejectsBadParametersBeforeTheSwitch)
{
    struct Case {
        const char* what;
        int n;
        int channels;
        int numBits;
        bool nullScale;
    };
    // Each case breaks one rule: width outside the accepted range, channel count not positive,
    // negative n, or null scale.
    const Case cases[] = {
        {"1 bit", 4, 1, 1, false},
        {"32 bits", 4, 1, 32, false},
        {"no channels", 4, 0, 8, false},
        {"negative channels", 4, -2, 8, false},
        {"negative n", -1, 1, 8, false},
        {"null scale", 4, 1, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArqBuffers b({1.0f, -2.0f, 3.0f, 0.5f}, 2);
        const unsigned long switches = vexo_sim::CallCount(vexo_sim::Op::SetDevice);
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        ArqQuantFunctor<util::GpuDevice, float> arq;
        // Device id 1 is requested, so a switch reached before the check would show in the
        // SetDevice count.
        WeightQuantParam p{c.nullScale ? nullptr : b.scale.p, b.offset.p, c.channels, c.numBits, 1};
        const auto [ret, out] = CaptureStdout([&] { return arq(c.n, b.in.p, b.out.p, b.maxBuf.p, b.minBuf.p, p); });
        EXPECT_EQ(ret, util::BAD_PARAMETERS);
        EXPECT_NE(out.find("[ERROR][operator()]"), std::string::npos) << out;
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::SetDevice), switches);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
        EXPECT_EQ(b.out.Host(), std::vector<float>(4, -7.0f));
        EXPECT_EQ(CurrentDevice(), 0);
    }
}

// A NaN or infinite weight, or a range whose scale util::ProcessScale refuses, gives
// 0xFFFF0011 as every other ARQ path does, with out, scale and offset untouched.
TEST_F(StandaloneArq, IllegalScalesAreRefusedWithEverythingUntouched)
{
    const float inf = INFINITY;
    const float nan = NAN;
    struct Case {
        const char* what;
        std::vector<float> w;
        int channels;
    };
    // A weight of 2e9 at 8 bits gives 2e9 / 127, about 1.57e7. That is above 1 / FLT_EPSILON,
    // about 8.39e6.
    const Case cases[] = {
        {"infinite weight", {0.5f, inf, -1.0f, 0.25f}, 1},
        {"negative infinity in the second channel", {0.5f, 1.0f, -inf, 0.25f}, 2},
        {"NaN weight", {0.5f, nan, -1.0f, 0.25f}, 1},
        {"NaN in the second channel", {0.5f, 1.0f, 0.25f, nan}, 2},
        {"scale above 1 / FLT_EPSILON", {2e9f, 1.0f, -1.0f, 0.5f}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArqBuffers b(c.w, c.channels);
        // The device scales are preset to 3 so the check can show a refusal never wrote them.
        const std::vector<float> scales(static_cast<size_t>(c.channels), 3.0f);
        ASSERT_EQ(cudaMemcpy(b.scale.p, scales.data(), scales.size() * sizeof(float), cudaMemcpyHostToDevice),
            cudaSuccess);
        const auto [ret, out] = CaptureStdout([&] { return b.Run(c.channels, 8, -1); });
        EXPECT_EQ(ret, util::ILLEGAL_SCALE);
        EXPECT_NE(out.find("[ERROR][operator()]"), std::string::npos) << out;
        EXPECT_EQ(b.out.Host(), std::vector<float>(4, -7.0f));
        EXPECT_EQ(b.scale.Host(), scales);
        EXPECT_EQ(b.offset.Host(), std::vector<int>(static_cast<size_t>(c.channels), 99));
    }
    // The largest accepted scale is exactly 1 / FLT_EPSILON.
    ArqBuffers edge({-128.0f / FLT_EPSILON, 1.0f}, 1);
    // Here -min / half = (128 / FLT_EPSILON) / 128, which is exactly 1 / FLT_EPSILON.
    EXPECT_EQ(edge.Run(1, 8, -1), 0);
    EXPECT_EQ(edge.scale.Host()[0], 1.0f / FLT_EPSILON);
}

// Every device step failing in turn: its status, never 0, and out, scale and offset as they
// were. A failure an earlier caller left behind is not this call's.
TEST_F(StandaloneArq, EveryFailingDeviceStepIsReportedWithNothingWritten)
{
    ArqBuffers b({0.5f, -1.0f, 2.0f, 0.25f, 1.0f, -0.5f}, 2);
    for (const vexo_sim::Op op : {vexo_sim::Op::Launch, vexo_sim::Op::Malloc, vexo_sim::Op::Memcpy}) {
        // FailEachInTurn is given the op and error, a run, and a check for each failed run. The
        // test expects at least one failure per op kind.
        const unsigned failures = FailEachInTurn(
            op, cudaErrorLaunchOutOfResources, [&] { return b.Run(2, 8, -1); },
            [&](int status, const std::string&) {
                EXPECT_EQ(status, static_cast<int>(cudaErrorLaunchOutOfResources));
                EXPECT_EQ(b.out.Host(), std::vector<float>(6, -7.0f));
                EXPECT_EQ(b.offset.Host(), std::vector<int>(2, 99));
            });
        EXPECT_GE(failures, 1u) << static_cast<int>(op);
        // The output and offsets are reset to the initial markers before the next op kind is
        // tried.
        const std::vector<float> reset(6, -7.0f);
        const std::vector<int> offsets(2, 99);
        ASSERT_EQ(cudaMemcpy(b.out.p, reset.data(), 6 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(b.offset.p, offsets.data(), 2 * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // A CUDA error is left pending from earlier, and the next call must still succeed. The offsets
    // of 0 show that it wrote its factors.
    LeaveHandledFailure();
    EXPECT_EQ(b.Run(2, 8, -1), 0);
    EXPECT_EQ(b.offset.Host(), std::vector<int>(2, 0));
}

using StandaloneUlq = SimDeviceTest;

TEST_F(StandaloneUlq, ClipsToTheLearnedRangeAndRoundsHalvesAway)
{
    // At scale 0.5, offset 0 and 8 bits, codes run from -128 to 127, so outputs span -64 to 63.5.
    // For example, 70 gives 140, clipped to 127, giving 63.5. The value 0.25 gives 0.5, rounded
    // away to 1, giving 0.5. The value 63.6 gives 127.2, rounded to 127.
    Dev<float> in(std::vector<float>{70.0f, 0.25f, -0.25f, -70.0f, 63.6f});
    Dev<float> out(5);
    Dev<float> scale(std::vector<float>{0.5f});
    Dev<int> offset(std::vector<int>{0});
    UlqFunctor<util::GpuDevice, float> ulq;
    ASSERT_EQ(ulq(Input<float>{in.p, 5, nullptr, nullptr}, Output<float>{out.p, scale.p, offset.p}, 8), 0);
    EXPECT_EQ(out.Host(), (std::vector<float>{63.5f, 0.5f, -0.5f, -64.0f, 63.5f}));
}

TEST_F(StandaloneUlq, EmptyLaunchesNothingAndARefusedLaunchIsReported)
{
    Dev<float> in(std::vector<float>{1.0f});
    Dev<float> out(std::vector<float>{-7.0f});
    Dev<float> scale(std::vector<float>{0.5f});
    Dev<int> offset(std::vector<int>{0});
    UlqFunctor<util::GpuDevice, float> ulq;
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    // A count of 0 returns 0 with no launch and no pending CUDA error.
    EXPECT_EQ(ulq(Input<float>{in.p, 0, nullptr, nullptr}, Output<float>{out.p, scale.p, offset.p}, 8), 0);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const auto neg = CaptureStdout(
        [&] { return ulq(Input<float>{in.p, -1, nullptr, nullptr}, Output<float>{out.p, scale.p, offset.p}, 8); });
    // A negative count is refused with BAD_PARAMETERS rather than treated as empty.
    EXPECT_EQ(neg.first, util::BAD_PARAMETERS);

    vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(ulq(Input<float>{in.p, 1, nullptr, nullptr}, Output<float>{out.p, scale.p, offset.p}, 8),
        static_cast<int>(cudaErrorLaunchOutOfResources));
    (void)cudaGetLastError();
    // The failed launch left the output at its initial value.
    EXPECT_EQ(out.Host()[0], -7.0f);
}

// Factors that can give no finite output are refused with a message, out untouched: x / s
// with a scale of 0, NaN or inf; a negative scale, whose clip bounds cross (-3.4e38 sent
// every element to -inf); a clip range wholly past the float range; a clip bound past it
// where a finite input rounds up beyond FLT_MAX; a width outside the operator-side
// functor's [1, 40]. A failing read of either factor is reported, never 0.
TEST_F(StandaloneUlq, FactorsThatCanGiveNoFiniteOutputAreRefused)
{
    Dev<float> in(std::vector<float>{1.0f, -0.3f});
    Dev<float> out(std::vector<float>{-7.0f, -7.0f});
    UlqFunctor<util::GpuDevice, float> ulq;
    struct Case {
        float scale;
        int offset;
        int numBits;
        const char* report;
    };
    const char* const notPositive = "should be positive and finite.";
    const char* const pastFloats = "quantizes finite inputs beyond the float range.";
    const char* const width = "should be in [1, 40].";
    const Case cases[] = {
        {0.0f, 0, 8, notPositive},
        {-0.0f, 0, 8, notPositive},
        {NAN, 0, 8, notPositive},
        {INFINITY, 0, 8, notPositive},
        {-INFINITY, 0, 8, notPositive},
        {-3.4e38f, 0, 8, notPositive},
        {-3.4e38f, 0, 14, notPositive},
        {-0.5f, 0, 8, notPositive},
        {-FLT_TRUE_MIN, 0, 8, notPositive},
        {1e30f, INT_MAX, 8, pastFloats},   // the whole range below -FLT_MAX
        {1e30f, INT_MIN, 8, pastFloats},   // the whole range above FLT_MAX
        {1.36e38f, 0, 8, pastFloats},      // FLT_MAX / s = 2.5 rounds to 3: 4.08e38
        {2e38f, 0, 8, pastFloats},         // FLT_MAX / s = 1.7 rounds to 2: 4e38
        {2e38f, -128, 8, pastFloats},      // only the upper side overflows
        {0.5f, 0, -1, width},
        {0.5f, 0, 0, width},
        {0.5f, 0, 41, width},
        {0.5f, 0, INT_MAX, width},
        {0.5f, 0, INT_MIN, width},
        {0.5f, 0, 690563328, width},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << " with offset " << c.offset << " at " << c.numBits);
        Dev<float> scale(std::vector<float>{c.scale});
        Dev<int> offset(std::vector<int>{c.offset});
        // Every refusal comes before any launch, and the output keeps its two initial values.
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        const auto [ret, text] = CaptureStdout([&] {
            return ulq(Input<float>{in.p, 2, nullptr, nullptr}, Output<float>{out.p, scale.p, offset.p}, c.numBits);
        });
        EXPECT_EQ(ret, util::BAD_PARAMETERS);
        EXPECT_NE(text.find(c.report), std::string::npos) << text;
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
        EXPECT_EQ(out.Host(), (std::vector<float>{-7.0f, -7.0f}));
    }
    // Huge but positive scales with a clip range reaching into the floats stay finite, also
    // for the largest inputs: FLT_MAX / 3.4e38 rounds to 1. So do the widths at both ends.
    for (const int numBits : {8, 14}) {
        Dev<float> scale(std::vector<float>{3.4e38f});
        Dev<int> offset(std::vector<int>{0});
        Dev<float> big(std::vector<float>{1.0f, -0.3f, FLT_MAX, -FLT_MAX});
        Dev<float> fresh(4);
        // At scale 3.4e38, the inputs 1 and -0.3 round to codes 0 and -0. FLT_MAX gives code 1,
        // and its dequantized 3.4e38 is finite.
        ASSERT_EQ(ulq(Input<float>{big.p, 4, nullptr, nullptr}, Output<float>{fresh.p, scale.p, offset.p}, numBits), 0);
        EXPECT_EQ(fresh.Host(), (std::vector<float>{0.0f, -0.0f, 3.4e38f, -3.4e38f})) << numBits;
    }
    for (const int numBits : {1, 40}) {
        Dev<float> scale(std::vector<float>{0.5f});
        Dev<int> offset(std::vector<int>{0});
        Dev<float> fresh(2);
        ASSERT_EQ(ulq(Input<float>{in.p, 2, nullptr, nullptr}, Output<float>{fresh.p, scale.p, offset.p}, numBits), 0);
        // One bit: the codes -1 and 0, so 1 clips to 0.
        EXPECT_EQ(fresh.Host(), (std::vector<float>{numBits == 1 ? 0.0f : 1.0f, -0.5f})) << numBits;
    }
    Dev<float> scale(std::vector<float>{0.5f});
    Dev<int> offset(std::vector<int>{0});
    // Copy 1 and copy 2 are the two factor reads. Either failing must return the raw CUDA error
    // and leave the output alone.
    for (const int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        vexo_sim::FailNth(vexo_sim::Op::Memcpy, nth, cudaErrorInvalidValue);
        EXPECT_EQ(ulq(Input<float>{in.p, 2, nullptr, nullptr}, Output<float>{out.p, scale.p, offset.p}, 8),
            static_cast<int>(cudaErrorInvalidValue));
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
        EXPECT_EQ(out.Host(), (std::vector<float>{-7.0f, -7.0f}));
    }
}

// Random factors, widths and finite inputs, the large ones near FLT_MAX: a call either
// refuses, leaving out as it was, or gives only finite outputs.
TEST_F(StandaloneUlq, StatusZeroNeverComesWithANonFiniteOutputFromFiniteInput)
{
    std::mt19937 rng(20240611);
    // pick(n) draws evenly from 0..n-1. anyInt reinterprets a full 32-bit draw, so every int,
    // including INT_MIN, can occur.
    const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const auto anyInt = [&rng] { return static_cast<int>(std::uniform_int_distribution<unsigned>()(rng)); };
    // The draw is uniform in log space and computed in double before the cast, so scales and
    // inputs spread over many orders of magnitude.
    const auto logUniform = [&rng](float lo, float hi) {
        return static_cast<float>(std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng)));
    };
    const float hugeScales[] = {1.36e38f, 2e38f, 3.4e38f, FLT_MAX, 1e37f, 8.5e37f};
    UlqFunctor<util::GpuDevice, float> ulq;
    constexpr int kCount = 6;
    unsigned accepted = 0;
    for (int call = 0; call < 3000; ++call) {
        const int widthKind = pick(4);
        // A quarter of the widths are any int, a quarter are in [-2, 41] around the accepted
        // edges, and half are in [1, 40].
        const int numBits = widthKind == 0 ? anyInt() : widthKind == 1 ? pick(44) - 2 : 1 + pick(40);
        // One third of the scales come from the list of huge values near the overflow edges; the
        // rest are log-uniform from 1e-30 to 3e38.
        const float s = pick(3) == 0 ? hugeScales[pick(6)] : logUniform(1e-30f, 3e38f);
        const int kind = pick(4);
        // Offsets are any int a quarter of the time, in [-256, 256] a quarter of the time, and
        // otherwise 0.
        const int o = kind == 0 ? anyInt() : kind == 1 ? pick(513) - 256 : 0;
        std::vector<float> x(kCount);
        for (float& v : x) {
            v = pick(2) == 0 ? logUniform(1e30f, FLT_MAX) : logUniform(1e-3f, 1e3f);
            v = pick(2) == 0 ? -v : v;
        }
        // Every call includes both extremes of the finite range.
        x[0] = FLT_MAX;
        x[1] = -FLT_MAX;
        SCOPED_TRACE(testing::Message() << "call " << call << ": scale " << s << ", offset " << o << ", "
                                        << numBits << " bits");
        Dev<float> in(x);
        Dev<float> out(std::vector<float>(kCount, -7.0f));
        Dev<float> scale(std::vector<float>{s});
        Dev<int> offset(std::vector<int>{o});
        const auto [ret, text] = CaptureStdout([&] {
            return ulq(Input<float>{in.p, kCount, nullptr, nullptr}, Output<float>{out.p, scale.p, offset.p},
                numBits);
        });
        const std::vector<float> y = out.Host();
        // A refusal must be BAD_PARAMETERS and must leave all six outputs at -7.
        if (ret != util::SUCCESS) {
            ASSERT_EQ(ret, util::BAD_PARAMETERS) << text;
            ASSERT_EQ(y, std::vector<float>(kCount, -7.0f));
            continue;
        }
        ++accepted;
        for (int i = 0; i < kCount; ++i) {
            ASSERT_TRUE(std::isfinite(y[i])) << x[i] << " gave " << y[i];
        }
    }
    // Both outcomes are well represented.
    EXPECT_GT(accepted, 500u);
    // Of the 3000 calls, more than 500 and fewer than 2500 must be accepted.
    EXPECT_LT(accepted, 2500u);
}

// Host model of the axis fake quantization.
std::vector<float> FakeQuantReference(std::vector<float> x, long inner, const std::vector<float>& s,
    const std::vector<int>& o, int numBits)
{
    // The code range is [-2^(b-1), 2^(b-1) - 1], which is [-8, 7] at 4 bits.
    const float lo = -std::pow(2.0f, static_cast<float>(numBits - 1));
    const float hi = std::pow(2.0f, static_cast<float>(numBits - 1)) - 1.0f;
    for (size_t i = 0; i < x.size(); ++i) {
        // Elements in one run of `inner` consecutive positions share a channel, and channels
        // repeat every s.size() runs. For shape {2, 3, 4} with axis 1, inner is 4, so element 13
        // is in channel (13 / 4) % 3 = 0.
        const size_t c = (i / static_cast<size_t>(inner)) % s.size();
        // A single offset applies to every channel; otherwise each channel uses its own.
        const float off = static_cast<float>(o.size() == 1 ? o[0] : o[c]);
        // std::round rounds halves away from zero. The offset is added before clamping and removed
        // again before rescaling.
        float v = std::round(x[i] / s[c]) + off;
        v = std::min(std::max(v, lo), hi);
        x[i] = s[c] * (v - off);
    }
    return x;
}

using StandaloneFakeQuant = SimDeviceTest;

TEST_F(StandaloneFakeQuant, AxisOneOfThreeDimensionsMatchesTheHostModel)
{
    std::vector<float> x(24);
    for (int i = 0; i < 24; ++i) {
        x[i] = 0.37f * static_cast<float>(i - 11) + 0.05f;
    }
    const std::vector<float> scales{0.1f, 0.25f, 0.5f};
    // Both a shared offset and one offset per channel are checked against the same three scales.
    for (const std::vector<int>& offsets : {std::vector<int>{2}, std::vector<int>{1, -2, 3}}) {
        SCOPED_TRACE(offsets.size());
        Dev<float> data(x);
        Dev<float> s(scales);
        Dev<int> o(offsets);
        util::QuantFactors f{3, s.p, static_cast<int>(offsets.size()), o.p};
        FakeQuantFunctor<util::GpuDevice, float> fq;
        // The fields are shape {2, 3, 4}, axis 1 with its 3 channels, and 4 bits. The reference is
        // given inner = 4, the product of the dimensions after the axis.
        ASSERT_EQ(fq(data.p, {2, 3, 4}, 1, 4, f), 0);
        const std::vector<float> got = data.Host();
        const std::vector<float> want = FakeQuantReference(x, 4, scales, offsets, 4);
        for (size_t i = 0; i < got.size(); ++i) {
            // Outputs must match the host model bit for bit.
            EXPECT_TRUE(SameBits(got[i], want[i])) << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

TEST_F(StandaloneFakeQuant, RejectsBadArgumentsAndLeavesDataUntouched)
{
    const std::vector<float> x{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    struct Case {
        const char* what;
        std::vector<int> shape;
        long axis;
        int numBits;
        int scaleCount;
        int offsetCount;
        bool nullData;
        const char* message;
    };
    // Each case is refused with status 3 and a message naming the bad argument. Every case stops
    // before any launch, and the data must be unchanged.
    const Case cases[] = {
        {"axis -1", {2, 3}, -1, 8, 3, 1, false, "axis"},
        {"axis = rank", {2, 3}, 2, 8, 3, 1, false, "axis"},
        {"no scales", {2, 3}, 1, 8, 0, 1, false, "scaleCount"},
        {"two offsets for three scales", {2, 3}, 1, 8, 3, 2, false, "offsetCount"},
        {"0 bits", {2, 3}, 1, 0, 3, 1, false, "numBits"},
        {"null data", {2, 3}, 1, 8, 3, 1, true, "Empty pointer"},
        {"negative dimension", {2, -3}, 0, 8, 3, 1, false, "GetLengthByDim Failed!"},
    };
    Dev<float> s(std::vector<float>{1.0f, 1.0f, 1.0f});
    Dev<int> o(std::vector<int>{0, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dev<float> data(x);
        // The scale and offset counts come from the case, while the buffers always hold three
        // values.
        util::QuantFactors f{c.scaleCount, s.p, c.offsetCount, o.p};
        FakeQuantFunctor<util::GpuDevice, float> fq;
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        const auto [ret, out] =
            CaptureStdout([&] { return fq(c.nullData ? nullptr : data.p, c.shape, c.axis, c.numBits, f); });
        EXPECT_EQ(ret, 3);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
        EXPECT_EQ(data.Host(), x);
    }
}

TEST_F(StandaloneFakeQuant, EmptyTensorLaunchesNothing)
{
    Dev<float> data(std::vector<float>{1.0f});
    Dev<float> s(std::vector<float>{1.0f});
    Dev<int> o(std::vector<int>{0});
    util::QuantFactors f{1, s.p, 1, o.p};
    FakeQuantFunctor<util::GpuDevice, float> fq;
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    // A zero dimension makes the length 0, so the call returns 0 with no launch and no pending
    // error.
    EXPECT_EQ(fq(data.p, {4, 0, 3}, 0, 8, f), 0);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorInvalidConfiguration);
    // On a one-element tensor, the injected launch failure is returned as the raw CUDA status.
    EXPECT_EQ(fq(data.p, {1}, 0, 8, f), static_cast<int>(cudaErrorInvalidConfiguration));
    (void)cudaGetLastError();
}

}  // namespace
