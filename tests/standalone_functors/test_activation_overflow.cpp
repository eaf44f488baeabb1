// Every activation calibration entry (the operator-side functors on both device tags, the
// HFMG computations under them and the standalone functors) on data whose range overflows
// float: a scale that is not finite must fail the call with 0xFFFF0011 and leave every
// factor of the caller, host and device, as it was. Finite results keep their bits.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfmg.h"
#include "hfmg_cuda.h"
#include "hfmg_kernel.h"
#include "ifmr_kernel.h"
#include "operator_ifmr_call.h"
#include "same_bits.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_standalone/ifmr_kernel.h"
#include "vexo_status.h"

namespace {

using VexoCommon::DataBin;
using VexoCommon::InputData;

constexpr float kScaleSentinel = -7.0f;
constexpr int kOffsetSentinel = -7;
constexpr unsigned kBits = 8;
constexpr int kBins = 64;

// What a call hands back: its status and every factor field it may write. Entries without a
// device side leave those at the sentinels.
struct Factors {
    int status = 0;
    float hostScale = kScaleSentinel;
    int hostOffset = kOffsetSentinel;
    float devScale = kScaleSentinel;
    int devOffset = kOffsetSentinel;
    std::string out;
};

std::ostream& operator<<(std::ostream& os, const Factors& f)
{
    return os << "{status " << f.status << ", host " << f.hostScale << "/" << f.hostOffset << ", device "
              << f.devScale << "/" << f.devOffset << "}";
}

// Device-side factor fields: device memory for a GPU entry, host memory for the CPU tag.
struct DeviceSide {
    explicit DeviceSide(bool gpu) : onGpu(gpu) {}
    float* Scale() { return onGpu ? scale.p : &cpuScale; }
    int* Offset() { return onGpu ? offset.p : &cpuOffset; }
    void Into(Factors& f) const
    {
        f.devScale = onGpu ? scale.Host()[0] : cpuScale;
        f.devOffset = onGpu ? offset.Host()[0] : cpuOffset;
    }
    bool onGpu;
    Dev<float> scale{std::vector<float>{kScaleSentinel}};
    Dev<int> offset{std::vector<int>{kOffsetSentinel}};
    float cpuScale = kScaleSentinel;
    int cpuOffset = kOffsetSentinel;
};

// Percentiles of 1 make the IFMR extremes the data's own.
vexo_tf::IfmrParam IfmrRecord(bool withOffset)
{
    return {0, kBits, withOffset, 0.7f, 1.3f, 0.1f, 1.0f, 1.0f};
}

Factors OperatorIfmr(const std::vector<float>& data, bool withOffset, bool gpu)
{
    const OperatorIfmrFactors call = CallOperatorIfmr(data, IfmrRecord(withOffset), gpu, kScaleSentinel,
        kOffsetSentinel);
    Factors f;
    f.status = call.status;
    f.hostScale = call.hostScale;
    f.hostOffset = call.hostOffset;
    f.devScale = call.devScale;
    f.devOffset = call.devOffset;
    return f;
}

Factors OperatorHfmg(const std::vector<float>& data, bool withOffset, bool gpu)
{
    Factors f;
    DeviceSide side(gpu);
    std::vector<float> host = data;
    Dev<float> batch(data);
    Dev<int> counts(static_cast<size_t>(kBins));
    Dev<float> losses(static_cast<size_t>(kBins));
    InputData<float> in{static_cast<unsigned>(data.size()), gpu ? batch.p : host.data()};
    VexoTfOp::HfmgParam param{kBits, withOffset, kBins};
    VexoTfOp::HfmgDataQuantParam<float> q{side.Scale(), side.Offset(), &f.hostScale, &f.hostOffset, counts.p,
        losses.p};
    std::vector<DataBin<float>> bins;
    int batchCount = 0;
    int batchNum = 1;
    f.status = gpu ? VexoTfOp::QuantHfmgFunctor<util::GpuDevice, float>()(bins, param, batchCount, batchNum, in, q)
                   : VexoTfOp::QuantHfmgFunctor<util::ThreadPoolDevice, float>()(bins, param, batchCount,
                         batchNum, in, q);
    side.Into(f);
    return f;
}

Factors OperatorActArq(const std::vector<float>& data, bool withOffset, bool gpu)
{
    Factors f;
    DeviceSide side(gpu);
    std::vector<float> host = data;
    Dev<float> batch(data);
    InputData<float> in{static_cast<unsigned>(data.size()), gpu ? batch.p : host.data()};
    VexoTfOp::HfmgParam param{kBits, withOffset, kBins};
    VexoTfOp::HfmgDataQuantParam<float> q{side.Scale(), side.Offset(), &f.hostScale, &f.hostOffset, nullptr,
        nullptr};
    f.status = gpu ? VexoTfOp::ActArqFunctor<util::GpuDevice, float>()(in, param, q)
                   : VexoTfOp::ActArqFunctor<util::ThreadPoolDevice, float>()(in, param, q);
    side.Into(f);
    return f;
}

// The histogram of one batch, built on the host or on the device, and the merge's status:
// a batch whose range is no finite number is refused there, before any computation.
std::vector<DataBin<float>> Histogram(const std::vector<float>& data, bool gpu, int& status)
{
    std::vector<float> host = data;
    std::vector<DataBin<float>> bins;
    if (gpu) {
        Dev<float> batch(data);
        Dev<int> counts(static_cast<size_t>(kBins));
        InputData<float> in{static_cast<unsigned>(data.size()), batch.p};
        status = VexoCommon::HfmgMergeCuda(counts.p, kBins, bins, in);
    } else {
        InputData<float> in{static_cast<unsigned>(data.size()), host.data()};
        status = VexoCommon::HfmgMerge(kBins, bins, in);
    }
    if (status != util::SUCCESS) {
        EXPECT_TRUE(bins.empty());
    }
    return bins;
}

Factors Compute(const std::vector<float>& data, bool withOffset, bool gpu)
{
    Factors f;
    std::vector<DataBin<float>> bins = Histogram(data, gpu, f.status);
    if (f.status != util::SUCCESS) {
        return f;
    }
    VexoCommon::HfmgAlgoParam algo{kBits, withOffset, kBins};
    if (gpu) {
        Dev<int> counts(static_cast<size_t>(kBins));
        Dev<float> losses(static_cast<size_t>(kBins));
        f.status = VexoCommon::HfmgComputeCuda(util::IntData{kBins, counts.p}, util::FloatData{kBins, losses.p},
            bins, f.hostScale, f.hostOffset, algo);
    } else {
        f.status = VexoCommon::HfmgCompute(bins, f.hostScale, f.hostOffset, algo);
    }
    return f;
}

Factors StandaloneIfmr(const std::vector<float>& data, bool withOffset)
{
    Factors f;
    DeviceSide side(true);
    std::vector<float> host = data;
    Dev<float> dataDev(data);
    Dev<float> errorDev(data.size());
    const vexo_tf::IfmrParam r = IfmrRecord(withOffset);
    const VexoCommon::IfmrQuantParam p{static_cast<int>(kBits), withOffset, r.maxPercentile, r.minPercentile,
        r.startRatio, r.endRatio, r.step};
    f.status = VexoCommon::IfmrQuantFunctor<util::GpuDevice, float>()(host, p,
        VexoCommon::DataQuantParam<float>{side.Scale(), side.Offset(), &f.hostScale, &f.hostOffset, dataDev.p,
            errorDev.p, -1});
    side.Into(f);
    return f;
}

Factors StandaloneHfmg(const std::vector<float>& data, bool withOffset)
{
    Factors f;
    std::vector<DataBin<float>> bins = Histogram(data, true, f.status);
    if (f.status != util::SUCCESS) {
        return f;
    }
    Dev<int> counts(static_cast<size_t>(kBins));
    Dev<float> losses(static_cast<size_t>(kBins));
    VexoCommon::HfmgAlgoParam algo{kBits, withOffset, kBins};
    VexoCommon::HfmgDataQuantParam<float> q{&f.hostScale, &f.hostOffset, counts.p, losses.p, -1};
    f.status = VexoCommon::HfmgQuantFunctor<util::GpuDevice, float>()(bins, q, algo);
    return f;
}

// Which factor fields an entry writes on success.
enum Writes { kHostOnly, kDeviceOnly, kBoth };

struct Entry {
    const char* name;
    Writes writes;
    std::function<Factors(const std::vector<float>&, bool)> call;
};

enum EntryBit : unsigned {
    kIfmrCpu = 1u << 0,
    kIfmrGpu = 1u << 1,
    kHfmgCpu = 1u << 2,
    kHfmgGpu = 1u << 3,
    kArqCpu = 1u << 4,
    kArqGpu = 1u << 5,
    kCompute = 1u << 6,
    kComputeCuda = 1u << 7,
    kStandaloneIfmr = 1u << 8,
    kStandaloneHfmg = 1u << 9,
};

// In kEntries' order.
const Entry kEntries[] = {
    {"operator IFMR, CPU tag", kBoth, [](const auto& d, bool o) { return OperatorIfmr(d, o, false); }},
    {"operator IFMR, GPU tag", kBoth, [](const auto& d, bool o) { return OperatorIfmr(d, o, true); }},
    {"operator HFMG, CPU tag", kBoth, [](const auto& d, bool o) { return OperatorHfmg(d, o, false); }},
    {"operator HFMG, GPU tag", kHostOnly, [](const auto& d, bool o) { return OperatorHfmg(d, o, true); }},
    {"operator ActArq, CPU tag", kDeviceOnly, [](const auto& d, bool o) { return OperatorActArq(d, o, false); }},
    {"operator ActArq, GPU tag", kDeviceOnly, [](const auto& d, bool o) { return OperatorActArq(d, o, true); }},
    {"HfmgCompute", kHostOnly, [](const auto& d, bool o) { return Compute(d, o, false); }},
    {"HfmgComputeCuda", kHostOnly, [](const auto& d, bool o) { return Compute(d, o, true); }},
    {"standalone IFMR", kBoth, [](const auto& d, bool o) { return StandaloneIfmr(d, o); }},
    {"standalone HFMG", kHostOnly, [](const auto& d, bool o) { return StandaloneHfmg(d, o); }},
};

constexpr unsigned kHfmg = kHfmgCpu | kHfmgGpu | kCompute | kComputeCuda | kStandaloneHfmg;
constexpr unsigned kArq = kArqCpu | kArqGpu;
constexpr unsigned kIfmr = kIfmrCpu | kIfmrGpu | kStandaloneIfmr;
constexpr unsigned kEvery = (1u << 10) - 1;
// The IFMR paths that repair with util::ProcessScale also refuse a finite scale above
// 1 / FLT_EPSILON; the operator-side GPU search only replaces a small one by 1, and when no
// candidate scores (every candidate's scale overflows) its best clip stays 0.
constexpr unsigned kProcessScaleIfmr = kIfmrCpu | kStandaloneIfmr;

struct Input {
    const char* name;
    std::vector<float> data;
    unsigned refusedWithOffset;  // entries that must give 0xFFFF0011
    unsigned refusedSymmetric;
};

const Input kInputs[] = {
    // 6e38 wide: the range overflows float, and so does the histogram's bin width.
    {"+-3e38", {-3e38f, -1.0f, 0.5f, 3e38f}, kEvery & ~kIfmrGpu, kIfmrCpu | kHfmg},
    {"-FLT_MAX, FLT_MAX", {-FLT_MAX, 0.25f, FLT_MAX}, kEvery & ~kIfmrGpu, kIfmrCpu | kHfmg},
    {"-3e38, 1, 3e38", {-3e38f, 1.0f, 3e38f}, kEvery & ~kIfmrGpu, kIfmrCpu | kHfmg},
    // Huge but finite ranges keep their factors wherever they did.
    {"FLT_MAX alone", {FLT_MAX}, kProcessScaleIfmr, kIfmrCpu},
    {"3e38 alone", {3e38f}, kProcessScaleIfmr, kProcessScaleIfmr},
    {"-3e38 alone", {-3e38f}, kProcessScaleIfmr, kProcessScaleIfmr},
    // Infinities are taken as data; no factor can cover them.
    {"+inf among finite", {-1.0f, 0.5f, INFINITY, 2.0f}, kEvery, kIfmr | kHfmg | kArq},
    {"-inf among finite", {-1.0f, -INFINITY, 0.5f, 2.0f}, kEvery, kIfmr | kHfmg | kArq},
    {"NaN among finite", {-1.0f, 0.5f, NAN, 2.0f}, 0, 0},
    {"ordinary", {-0.75f, -0.25f, 0.1f, 0.5f, 1.5f, 2.25f}, 0, 0},
    {"zeros", {0.0f, 0.0f, 0.0f}, 0, 0},
};

using ActivationOverflow = SimDeviceTest;

TEST_F(ActivationOverflow, NoEntryReturnsZeroOverAFactorThatIsNoNumber)
{
    for (const Input& in : kInputs) {
        for (const bool withOffset : {true, false}) {
            const unsigned refused = withOffset ? in.refusedWithOffset : in.refusedSymmetric;
            for (size_t k = 0; k < std::size(kEntries); ++k) {
                const Entry& e = kEntries[k];
                SCOPED_TRACE(testing::Message() << in.name << (withOffset ? ", with offset, " : ", symmetric, ")
                                                << e.name);
                const auto [f, out] = CaptureStdout([&] { return e.call(in.data, withOffset); });
                if ((refused >> k) & 1u) {
                    EXPECT_EQ(f.status, util::ILLEGAL_SCALE) << f;
                    EXPECT_NE(out.find("[ERROR]["), std::string::npos) << out;
                    EXPECT_NE(out.find("] Not support "), std::string::npos) << out;
                    EXPECT_EQ(f.hostScale, kScaleSentinel) << f;
                    EXPECT_EQ(f.hostOffset, kOffsetSentinel) << f;
                    EXPECT_EQ(f.devScale, kScaleSentinel) << f;
                    EXPECT_EQ(f.devOffset, kOffsetSentinel) << f;
                    continue;
                }
                ASSERT_EQ(f.status, util::SUCCESS) << f << out;
                const float scale = e.writes == kDeviceOnly ? f.devScale : f.hostScale;
                EXPECT_TRUE(std::isfinite(scale)) << f;
                EXPECT_GT(scale, 0.0f) << f;
                if (e.writes == kBoth) {
                    EXPECT_TRUE(SameBits(f.devScale, f.hostScale)) << f;
                    EXPECT_EQ(f.devOffset, f.hostOffset) << f;
                } else if (e.writes == kHostOnly) {
                    EXPECT_EQ(f.devScale, kScaleSentinel) << f;
                } else {
                    EXPECT_EQ(f.hostScale, kScaleSentinel) << f;
                }
                if (in.data == std::vector<float>{0.0f, 0.0f, 0.0f}) {
                    // A scale below DBL_EPSILON still becomes 1.
                    EXPECT_EQ(scale, 1.0f) << f;
                }
            }
        }
    }
}

// The same data give the same status on both device tags of each HFMG and ActArq functor,
// and in both HFMG computations.
TEST_F(ActivationOverflow, BothTagsAgree)
{
    for (const Input& in : kInputs) {
        for (const bool withOffset : {true, false}) {
            SCOPED_TRACE(testing::Message() << in.name << (withOffset ? ", with offset" : ", symmetric"));
            for (const auto& pair : {std::pair<size_t, size_t>{2, 3}, std::pair<size_t, size_t>{4, 5},
                     std::pair<size_t, size_t>{6, 7}}) {
                const Factors cpu = CaptureStdout([&] { return kEntries[pair.first].call(in.data, withOffset); }).first;
                const Factors gpu =
                    CaptureStdout([&] { return kEntries[pair.second].call(in.data, withOffset); }).first;
                EXPECT_EQ(cpu.status, gpu.status) << kEntries[pair.first].name << " " << cpu << " vs " << gpu;
            }
        }
    }
}

// Huge finite ranges keep their bits: FLT_MAX over 255 levels, and over 127 + DBL_EPSILON
// on the symmetric grid, worked out in double and rounded once.
TEST_F(ActivationOverflow, ActArqKeepsAHugeFiniteScale)
{
    const std::vector<float> data = {FLT_MAX, 1.0f};
    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU tag" : "CPU tag");
        const Factors withOffset = OperatorActArq(data, true, gpu);
        EXPECT_EQ(withOffset.status, util::SUCCESS);
        EXPECT_TRUE(SameBits(withOffset.devScale, static_cast<float>(static_cast<double>(FLT_MAX) / 255.0)));
        EXPECT_EQ(withOffset.devOffset, -128);
        const Factors symmetric = OperatorActArq(data, false, gpu);
        EXPECT_EQ(symmetric.status, util::SUCCESS);
        EXPECT_TRUE(
            SameBits(symmetric.devScale, static_cast<float>(static_cast<double>(FLT_MAX) / (127.0 + DBL_EPSILON))));
        EXPECT_EQ(symmetric.devOffset, 0);
    }
}

}  // namespace
