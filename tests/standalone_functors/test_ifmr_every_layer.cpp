// One clip-ratio range, five IFMR layers: the CPU and GPU calibrations, the operator-side
// functor on both device tags and the standalone functor must give the same status, scale
// bits and offset. The CPU decides; where its range tries no ratio the start ratio stands,
// and the functors, which score one candidate more, keep it too. What the CPU refuses
// (an infinite extreme, a NaN start ratio) every layer refuses, with the same report and
// the caller's factors untouched. The one documented difference is a row of the table.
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

Factors Cpu(const std::vector<float>& values, const Range& r, bool withOffset)
{
    std::vector<float> data = values;
    Factors f{0, kScaleSentinel, kOffsetSentinel};
    f.status = VexoCommon::IfmrQuant(data.data(), static_cast<unsigned>(data.size()), Record(r, withOffset),
        util::FloatData{1, &f.scale}, util::IntData{1, &f.offset});
    return f;
}

Factors Gpu(const std::vector<float>& values, const Range& r, bool withOffset)
{
    std::vector<float> host = values;
    Dev<float> dev(values);
    Factors f{0, kScaleSentinel, kOffsetSentinel};
    f.status = VexoCommon::IfmrQuantGpu(dev.p, host.data(), static_cast<unsigned>(host.size()),
        Record(r, withOffset), util::FloatData{1, &f.scale}, util::IntData{1, &f.offset});
    EXPECT_EQ(dev.Host(), values);
    return f;
}

// The operator-side functor, one batch; the factors written to its "device" side must be
// the host ones (or the sentinels).
Factors OperatorSide(const std::vector<float>& values, const Range& r, bool withOffset, bool gpu)
{
    const VexoCommon::IfmrParam c = Record(r, withOffset);
    const vexo_tf::IfmrParam param{c.calibration, c.numBits, c.withOffset, c.startRatio, c.endRatio, c.step,
        c.maxPercentile, c.minPercentile};
    const OperatorIfmrFactors call = CallOperatorIfmr(values, param, gpu, kScaleSentinel, kOffsetSentinel);
    EXPECT_TRUE(SameBits(call.devScale, call.hostScale));
    EXPECT_EQ(call.devOffset, call.hostOffset);
    return {call.status, call.hostScale, call.hostOffset};
}

Factors Standalone(const std::vector<float>& values, const Range& r, bool withOffset)
{
    std::vector<float> data = values;
    Dev<float> dataDev(values);
    Dev<float> errorDev(values.size());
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
    kRepairedOne,  // a negative clip (ratio -inf, a negative start): its scale repaired to 1
    kRefused,      // more than 100000 ratios: 0xFFFF0006, factors untouched
    kSearched,     // a real search; the CPU's choice is the reference
    // 0xFFFF0011 from util::ProcessScale: the start ratio stands (no candidate's scale is
    // usable) and its scale is +inf, or NaN. The calibrations leave that refused scale in
    // the caller's descriptor and the offset untouched; the functors touch neither.
    kInfiniteScale,
    kNanScale,
};

// What the operator-side GPU tag and the standalone functor give where their own rules
// differ from the CPU's. Everywhere else they give the CPU's factors.
enum class FunctorsGive {
    kTheCpuFactors,
    // The end lies less than a step below a negative start: they score the start itself
    // (last candidate index 0), its clip falls below min, it is skipped and the best clip
    // stays 0: with offset the factors of [min, 0], symmetric scale 1 as on the CPU.
    kClipZero,
};

struct Row {
    const char* name;
    Range range;
    CpuGives cpu;
    std::vector<float> data = kData;
    FunctorsGive functors = FunctorsGive::kTheCpuFactors;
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

// Best clip 0 over [-1, 0]: with offset (0 - -1) / 255 in double, then -128 - round(-1 /
// scale) = -128 + 255; symmetric a scale of 0, repaired to 1.
Factors ClipZeroByHand(bool withOffset)
{
    if (withOffset) {
        return {util::SUCCESS, static_cast<float>(1.0 / 255.0), 127};
    }
    return {util::SUCCESS, 1.0f, 0};
}

const Range kUsualSearch = {0.7f, 1.3f, 0.01f};
const std::vector<float> kPlusInf = {-1.0f, 0.5f, 2.0f, 3.0f, INFINITY};
const std::vector<float> kMinusInf = {-INFINITY, -1.0f, 0.5f, 2.0f, 3.0f};
const std::vector<float> kBothInf = {-INFINITY, -1.0f, 0.5f, 2.0f, 3.0f, INFINITY};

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
    {"0.7 to 1.3 by 0.01", kUsualSearch, CpuGives::kSearched},
    // Percentiles of 1 pick the infinities: every candidate's scale is +inf or its error NaN.
    {"data with +inf", kUsualSearch, CpuGives::kInfiniteScale, kPlusInf},
    {"data with -inf", kUsualSearch, CpuGives::kInfiniteScale, kMinusInf},
    {"data with +inf and -inf", kUsualSearch, CpuGives::kInfiniteScale, kBothInf},
    // A start of -inf makes even the infinite clip -inf, a scale the repair turns into 1.
    {"start -inf, data with +inf", {-INFINITY, 1.3f, 0.01f}, CpuGives::kRepairedOne, kPlusInf},
    {"NaN start", {NAN, 1.3f, 0.01f}, CpuGives::kNanScale},
    {"NaN start, data with +inf", {NAN, 1.3f, 0.01f}, CpuGives::kNanScale, kPlusInf},
    // -0.5 * 3 < -1: a negative scale on the CPU, repaired to 1.
    {"negative start, end half a step below it: last 0", {-0.5f, -0.505f, 0.01f}, CpuGives::kRepairedOne, kData,
        FunctorsGive::kClipZero},
};

// The report of util::ProcessScale refusing the scale, which every layer prints (source
// lines as N).
const char* ScaleReport(CpuGives cpu)
{
    return cpu == CpuGives::kNanScale ? "[ERROR][ProcessScale][N] Not support scale is NaN.\n"
                                      : "[ERROR][ProcessScale][N] Not support scale is +inf.\n";
}

using IfmrEveryLayer = SimDeviceTest;

TEST_F(IfmrEveryLayer, EveryLayerGivesTheCpuFactors)
{
    for (const Row& row : kRows) {
        for (const bool withOffset : {false, true}) {
            SCOPED_TRACE(testing::Message() << row.name << (withOffset ? ", with offset" : ", symmetric"));
            const auto [cpu, cpuText] = CaptureStdout([&] { return Cpu(row.data, row.range, withOffset); });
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
                case CpuGives::kInfiniteScale:
                case CpuGives::kNanScale:
                    EXPECT_EQ(cpu.status, util::ILLEGAL_SCALE);
                    EXPECT_NE(WithoutLineNumbers(cpuText).find(ScaleReport(row.cpu)), std::string::npos) << cpuText;
                    EXPECT_TRUE(row.cpu == CpuGives::kNanScale ? std::isnan(cpu.scale) : cpu.scale == INFINITY)
                        << cpu;
                    EXPECT_EQ(cpu.offset, kOffsetSentinel);
                    break;
            }
            const auto [gpu, gpuText] = CaptureStdout([&] { return Gpu(row.data, row.range, withOffset); });
            // The GPU search says when it has no candidate, and goes on. A NaN start makes the
            // count NaN.
            const bool noCandidate = row.cpu == CpuGives::kStartRatio || row.cpu == CpuGives::kRepairedOne ||
                row.cpu == CpuGives::kNanScale;
            EXPECT_EQ(gpuText.find("[IfmrQuantData]") != std::string::npos &&
                          gpuText.find("maxSize should not be 0.\n") != std::string::npos,
                noCandidate)
                << gpuText;
            const auto opCpu = CaptureStdout([&] { return OperatorSide(row.data, row.range, withOffset, false); });
            const auto opGpu = CaptureStdout([&] { return OperatorSide(row.data, row.range, withOffset, true); });
            const auto standalone = CaptureStdout([&] { return Standalone(row.data, row.range, withOffset); });
            const bool scaleRefused = row.cpu == CpuGives::kInfiniteScale || row.cpu == CpuGives::kNanScale;
            const Factors untouched = scaleRefused ? Factors{cpu.status, kScaleSentinel, kOffsetSentinel} : cpu;
            const Factors functorRule =
                row.functors == FunctorsGive::kClipZero ? ClipZeroByHand(withOffset) : untouched;
            const struct {
                const char* layer;
                Factors factors;
                std::string text;
                Factors expected;  // by the layer's own rules
            } layers[] = {
                {"GPU", gpu, gpuText, cpu},
                {"operator side, CPU tag", opCpu.first, opCpu.second, untouched},
                {"operator side, GPU tag", opGpu.first, opGpu.second, functorRule},
                {"standalone", standalone.first, standalone.second, functorRule},
            };
            for (const auto& l : layers) {
                EXPECT_EQ(l.factors.status, l.expected.status) << l.layer;
                // A refused NaN scale may carry another sign or payload.
                EXPECT_TRUE(SameBits(l.factors.scale, l.expected.scale) ||
                    (std::isnan(l.factors.scale) && std::isnan(l.expected.scale)))
                    << l.layer << ": " << l.factors << " vs " << l.expected;
                EXPECT_EQ(l.factors.offset, l.expected.offset) << l.layer;
                if (scaleRefused) {
                    EXPECT_NE(WithoutLineNumbers(l.text).find(ScaleReport(row.cpu)), std::string::npos)
                        << l.layer << ": " << l.text;
                }
            }
        }
    }
}

}  // namespace
