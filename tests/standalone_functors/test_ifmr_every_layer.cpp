// One clip-ratio range, five IFMR layers: the CPU and GPU calibrations, the operator-side
// functor on both device tags and the standalone functor must give the same status, scale
// bits and offset. The CPU decides; where its range tries no ratio the start ratio stands,
// and the functors, which score one candidate more, keep it too.
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ifmr.h"
#include "ifmr_cuda.h"
#include "ifmr_kernel.h"
#include "operator_ifmr_call.h"
#include "same_bits.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_standalone/ifmr_kernel.h"
#include "vexo_status.h"

namespace {

// Percentiles 1.0 pick max 3 and min -1 on every layer.
const std::vector<float> kData = {-1.0f, 0.5f, 2.0f, 3.0f};
constexpr unsigned kBits = 8;
constexpr float kScaleSentinel = -7.0f;
constexpr int kOffsetSentinel = -7;

struct Factors {
    int status;
    float scale;
    int offset;
};

std::ostream& operator<<(std::ostream& os, const Factors& f)
{
    return os << "{status " << f.status << ", scale " << f.scale << ", offset " << f.offset << "}";
}

struct Range {
    float start;
    float end;
    float step;
};

VexoCommon::IfmrParam Record(const Range& r, bool withOffset)
{
    return {0, kBits, withOffset, r.start, r.end, r.step, 1.0f, 1.0f};
}

Factors Cpu(const Range& r, bool withOffset)
{
    std::vector<float> data = kData;
    Factors f{0, kScaleSentinel, kOffsetSentinel};
    f.status = VexoCommon::IfmrQuant(data.data(), static_cast<unsigned>(data.size()), Record(r, withOffset),
        util::FloatData{1, &f.scale}, util::IntData{1, &f.offset});
    return f;
}

Factors Gpu(const Range& r, bool withOffset)
{
    std::vector<float> host = kData;
    Dev<float> dev(kData);
    Factors f{0, kScaleSentinel, kOffsetSentinel};
    f.status = VexoCommon::IfmrQuantGpu(dev.p, host.data(), static_cast<unsigned>(host.size()),
        Record(r, withOffset), util::FloatData{1, &f.scale}, util::IntData{1, &f.offset});
    EXPECT_EQ(dev.Host(), kData);
    return f;
}

// The operator-side functor, one batch; the factors written to its "device" side must be
// the host ones (or the sentinels).
Factors OperatorSide(const Range& r, bool withOffset, bool gpu)
{
    const VexoCommon::IfmrParam c = Record(r, withOffset);
    const vexo_tf::IfmrParam param{c.calibration, c.numBits, c.withOffset, c.startRatio, c.endRatio, c.step,
        c.maxPercentile, c.minPercentile};
    const OperatorIfmrFactors call = CallOperatorIfmr(kData, param, gpu, kScaleSentinel, kOffsetSentinel);
    EXPECT_TRUE(SameBits(call.devScale, call.hostScale));
    EXPECT_EQ(call.devOffset, call.hostOffset);
    return {call.status, call.hostScale, call.hostOffset};
}

Factors Standalone(const Range& r, bool withOffset)
{
    std::vector<float> data = kData;
    Dev<float> dataDev(kData);
    Dev<float> errorDev(kData.size());
    Dev<float> scaleDev(std::vector<float>{kScaleSentinel});
    Dev<int> offsetDev(std::vector<int>{kOffsetSentinel});
    Factors f{0, kScaleSentinel, kOffsetSentinel};
    const VexoCommon::IfmrQuantParam param{static_cast<int>(kBits), withOffset, 1.0f, 1.0f, r.start, r.end, r.step};
    f.status = VexoCommon::IfmrQuantFunctor<util::GpuDevice, float>()(data, param,
        VexoCommon::DataQuantParam<float>{scaleDev.p, offsetDev.p, &f.scale, &f.offset, dataDev.p, errorDev.p, -1});
    EXPECT_TRUE(SameBits(scaleDev.Host()[0], f.scale));
    EXPECT_EQ(offsetDev.Host()[0], f.offset);
    return f;
}

// What the CPU must give, worked out by hand from its rules.
enum class CpuGives {
    kStartRatio,   // no ratio tried, best index 0: ratio 0.7
    kRepairedOne,  // ratio -inf: every scale is -inf, repaired to 1
    kRefused,      // more than 100000 ratios: 0xFFFF0006, factors untouched
    kSearched,     // a real search; the CPU's choice is the reference
};

struct Row {
    const char* name;
    Range range;
    CpuGives cpu;
};

// 0.7 of the dominant extreme 3: symmetric scale 2.1 / 127; with offset (2.1 + 1) / 255,
// and offset -round(-1 / scale) - 128 = -round(-82.26) - 128 = -46. Both in float.
Factors StartRatioByHand(bool withOffset)
{
    const float clip = 0.7f * 3.0f;
    if (withOffset) {
        return {util::SUCCESS, (clip - -1.0f) / 255.0f, -46};
    }
    return {util::SUCCESS, clip / 127.0f, 0};
}

// Scale 1 after the repair; with offset -round(-1 / 1) - 128.
Factors RepairedOneByHand(bool withOffset)
{
    return {util::SUCCESS, 1.0f, withOffset ? -127 : 0};
}

const Row kRows[] = {
    {"step 0", {0.7f, 1.3f, 0.0f}, CpuGives::kStartRatio},
    {"start = end with step 0", {0.7f, 0.7f, 0.0f}, CpuGives::kStartRatio},
    {"step 1e-39, whose count overflows", {0.7f, 1.3f, 1e-39f}, CpuGives::kStartRatio},
    {"NaN step", {0.7f, 1.3f, NAN}, CpuGives::kStartRatio},
    {"end +inf", {0.7f, INFINITY, 0.01f}, CpuGives::kStartRatio},
    {"step 0 with end +inf", {0.7f, INFINITY, 0.0f}, CpuGives::kStartRatio},
    {"end NaN", {0.7f, NAN, 0.01f}, CpuGives::kStartRatio},
    {"start -inf", {-INFINITY, 1.3f, 0.01f}, CpuGives::kRepairedOne},
    {"step 1e-30: 6e29 ratios", {0.7f, 1.3f, 1e-30f}, CpuGives::kRefused},
    {"end half a step below the start: last 0", {0.7f, 0.695f, 0.01f}, CpuGives::kStartRatio},
    {"end three steps below the start: last -2", {0.7f, 0.4f, 0.1f}, CpuGives::kStartRatio},
    {"0.7 to 1.3 by 0.01", {0.7f, 1.3f, 0.01f}, CpuGives::kSearched},
};

using IfmrEveryLayer = SimDeviceTest;

TEST_F(IfmrEveryLayer, EveryLayerGivesTheCpuFactors)
{
    for (const Row& row : kRows) {
        for (const bool withOffset : {false, true}) {
            SCOPED_TRACE(testing::Message() << row.name << (withOffset ? ", with offset" : ", symmetric"));
            const auto [cpu, cpuText] = CaptureStdout([&] { return Cpu(row.range, withOffset); });
            switch (row.cpu) {
                case CpuGives::kStartRatio:
                    EXPECT_EQ(cpu.status, util::SUCCESS) << cpuText;
                    EXPECT_TRUE(SameBits(cpu.scale, StartRatioByHand(withOffset).scale)) << cpu;
                    EXPECT_NEAR(cpu.scale, withOffset ? 3.1 / 255.0 : 2.1 / 127.0, 1e-8);
                    EXPECT_EQ(cpu.offset, StartRatioByHand(withOffset).offset);
                    break;
                case CpuGives::kRepairedOne:
                    EXPECT_EQ(cpu.status, util::SUCCESS) << cpuText;
                    EXPECT_EQ(cpu.scale, RepairedOneByHand(withOffset).scale);
                    EXPECT_EQ(cpu.offset, RepairedOneByHand(withOffset).offset);
                    break;
                case CpuGives::kRefused:
                    EXPECT_EQ(cpu.status, util::BAD_PARAMETERS);
                    EXPECT_NE(cpuText.find("Ratios from 0.7 to 1.3 by 1e-30 give 6e+29 candidates, more than "
                                           "100000.\n"),
                        std::string::npos)
                        << cpuText;
                    EXPECT_EQ(cpu.scale, kScaleSentinel);
                    EXPECT_EQ(cpu.offset, kOffsetSentinel);
                    break;
                case CpuGives::kSearched:
                    EXPECT_EQ(cpu.status, util::SUCCESS) << cpuText;
                    break;
            }
            const auto [gpu, gpuText] = CaptureStdout([&] { return Gpu(row.range, withOffset); });
            // The GPU search says when it has no candidate, and goes on.
            const bool noCandidate = row.cpu == CpuGives::kStartRatio || row.cpu == CpuGives::kRepairedOne;
            EXPECT_EQ(gpuText.find("[IfmrQuantData]") != std::string::npos &&
                          gpuText.find("maxSize should not be 0.\n") != std::string::npos,
                noCandidate)
                << gpuText;
            const struct {
                const char* layer;
                Factors factors;
            } layers[] = {
                {"GPU", gpu},
                {"operator side, CPU tag",
                    CaptureStdout([&] { return OperatorSide(row.range, withOffset, false); }).first},
                {"operator side, GPU tag",
                    CaptureStdout([&] { return OperatorSide(row.range, withOffset, true); }).first},
                {"standalone", CaptureStdout([&] { return Standalone(row.range, withOffset); }).first},
            };
            for (const auto& l : layers) {
                EXPECT_EQ(l.factors.status, cpu.status) << l.layer;
                EXPECT_TRUE(SameBits(l.factors.scale, cpu.scale)) << l.layer << ": " << l.factors << " vs " << cpu;
                EXPECT_EQ(l.factors.offset, cpu.offset) << l.layer;
            }
        }
    }
}

}  // namespace
