// Retraining copies and the batch-norm fold on both tags: the fused scale of each device
// against its formula written out, the fields each status leaves, copies failing in turn.
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "functor_case.h"
#include "retrain_copy_kernel.h"
#include "sim_device_test.h"
#include "tagged_buffer.h"
#include "vexo_status.h"

namespace {

// A value no fold can produce, since fused scales are absolute values or 1. A field still holding
// -7 after a run was never written.
constexpr float kSentinel = -7.0f;
// The offset counterpart of kSentinel. Offsets never yields it, because i - 3 with i ≥ 0 starts at
// -3.
constexpr int kOffsetSentinel = -7;

// Expected fused scale on the GPU tag, computed entirely in float as |s·g / sqrt(|v + e|) · f|,
// with any result under 1e-6 replaced by 1. Example: s = 5e-7, g = 1, v + e ≈ 1 and f = 1.3 give
// about 6.5e-7, which becomes 1.
float FusedGpu(float s, float g, float v, float e, float f)
{
    const float r = std::fabs(s * g / std::sqrt(std::fabs(v + e)) * f);
    return r < 1e-6f ? 1.0f : r;
}

// Expected fused scale on the CPU tag. s·g and v + e are formed in float, while the division, root
// and factor are done in double and rounded to float once at the end. The result can therefore
// differ from FusedGpu in the last bit.
float FusedCpu(float s, float g, float v, float e, float f)
{
    const float p = s * g;
    const float sum = v + e;
    const float r = static_cast<float>(std::fabs(double(p) / std::sqrt(std::fabs(double(sum))) * double(f)));
    return r < 1e-6f ? 1.0f : r;
}

// Typed fixture: each TYPED_TEST below runs once per entry of Cases. Case::kGpu picks where the
// buffers live and Case::Device picks the functor.
template <typename Case>
class RetrainCopy : public SimDeviceTest {};

using Cases = testing::Types<FunctorCase<util::GpuDevice, float>, FunctorCase<util::ThreadPoolDevice, float>>;
TYPED_TEST_SUITE(RetrainCopy, Cases);

// Everything one retraining copy touches, at sentinels.
struct Fold {
    // The device inputs hold the given values, the data offset is 5 and the weight offsets come
    // from Offsets. Every output, device or host, starts at a sentinel. n is taken from scales, so
    // gamma and variance need at least n entries.
    Fold(bool gpu, float dataScale, std::vector<float> scales, std::vector<float> gamma, std::vector<float> variance,
        float epsilon, float factor)
        : n(scales.size()), dataScaleDev(gpu, {dataScale}), dataOffsetDev(gpu, {5}), scaleDev(gpu, scales),
          offsetDev(gpu, Offsets(scales.size())), gammaDev(gpu, gamma), varianceDev(gpu, variance),
          epsilonDev(gpu, {epsilon}), factorDev(gpu, {factor}), dataScaleOut(gpu, {kSentinel}),
          fusedOut(gpu, std::vector<float>(n, kSentinel)), scaleHost(n, kSentinel), offsetHost(n, kOffsetSentinel)
    {
    }
    // Weight offset i - 3, so channel 0 gets -3 and channel 1 gets -2. A copied offset can thus be
    // told apart both by channel and from the sentinel.
    static std::vector<int> Offsets(size_t n)
    {
        std::vector<int> o(n);
        for (size_t i = 0; i < n; ++i) {
            o[i] = static_cast<int>(i) - 3;
        }
        return o;
    }
    template <typename Device>
    int Run()
    {
        // The full overload takes three bundles: the data factors with their host targets, the
        // weight scales and offsets with host arrays, count and four flags, and the fold inputs.
        // It also takes the data-scale and fused-scale device outputs, and returns the functor's
        // status.
        return VexoTfOp::CopyDataToHost<Device, float>()(
            {dataScaleDev.p(), dataOffsetDev.p(), &dataScaleHost, &dataOffsetHost},
            {scaleDev.p(), offsetDev.p(), scaleHost.data(), offsetHost.data(), static_cast<int>(n), true, false,
                true, false},
            {gammaDev.p(), varianceDev.p(), epsilonDev.p(), factorDev.p()}, dataScaleOut.p(), fusedOut.p());
    }
    size_t n;
    TagBuf<float> dataScaleDev;
    TagBuf<int> dataOffsetDev;
    TagBuf<float> scaleDev;
    TagBuf<int> offsetDev;
    TagBuf<float> gammaDev;
    TagBuf<float> varianceDev;
    TagBuf<float> epsilonDev;
    TagBuf<float> factorDev;
    // dataScaleOut and fusedOut receive the device-side results; scaleHost and offsetHost below
    // receive the host copies.
    TagBuf<float> dataScaleOut;
    TagBuf<float> fusedOut;
    std::vector<float> scaleHost;
    std::vector<int> offsetHost;
    float dataScaleHost = kSentinel;
    int dataOffsetHost = kOffsetSentinel;
};

TYPED_TEST(RetrainCopy, FoldsEachChannelByItsDevicesFormula)
{
    using Case = TypeParam;
    // A negative variance + epsilon, a fused scale of 5e-7 (becomes 1), awkward roundings.
    const std::vector<float> scales{0.1f, 0.3f, 5e-7f, 1.0f / 3.0f, 2.5f};
    const std::vector<float> gamma{1.7f, -0.9f, 1.0f, 3.1f, 0.77f};
    // Channel 1 gives -2 + 1e-5, which is negative, so the fold must take |v + e| before the
    // square root.
    const std::vector<float> variance{0.3f, -2.0f, 1.0f - 1e-5f, 7.1f, 0.013f};
    Fold f(Case::kGpu, 0.05f, scales, gamma, variance, 1e-5f, 1.3f);
    ASSERT_EQ(f.Run<typename Case::Device>(), 0);
    std::vector<float> expected;
    for (size_t c = 0; c < scales.size(); ++c) {
        // EXPECT_EQ compares bit for bit, so each tag is held to the formula of its own precision.
        expected.push_back((Case::kGpu ? FusedGpu : FusedCpu)(scales[c], gamma[c], variance[c], 1e-5f, 1.3f));
    }
    EXPECT_EQ(f.fusedOut.Get(), expected);
    // The host scales receive the fused values, not the raw device scales.
    EXPECT_EQ(f.scaleHost, expected);
    EXPECT_EQ(f.offsetHost, Fold::Offsets(scales.size()));
    EXPECT_EQ(f.dataScaleOut.Get()[0], 0.05f);
    EXPECT_EQ(f.dataScaleHost, 0.05f);
    EXPECT_EQ(f.dataOffsetHost, 5);
    EXPECT_EQ(f.scaleDev.Get(), scales) << "the device scales stay";
}

// What each status leaves behind, per tag.
TYPED_TEST(RetrainCopy, StatusesAndTheFieldsTheyLeave)
{
    using Case = TypeParam;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    {
        // A zero data scale ends the run with its status only after the data factors reached the
        // host; both weight outputs keep their sentinels.
        SCOPED_TRACE("zero data scale: 10, data copied, no weight scale computed");
        Fold f(Case::kGpu, 0.0f, {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, 0.0f, 1.0f);
        EXPECT_EQ(f.Run<typename Case::Device>(), util::DATA_SCALE_INVALID);
        EXPECT_EQ(f.dataScaleHost, 0.0f);
        EXPECT_EQ(f.dataOffsetHost, 5);
        EXPECT_EQ(f.fusedOut.Get(), std::vector<float>(2, kSentinel));
        EXPECT_EQ(f.scaleHost, std::vector<float>(2, kSentinel));
    }
    {
        SCOPED_TRACE("infinite fused scale at channel 1 of 3: 9");
        // Channel 1 has variance 0 and epsilon 0, so its root is 0 and the division gives
        // infinity.
        Fold f(Case::kGpu, 0.5f, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 1.0f}, 0.0f, 1.0f);
        EXPECT_EQ(f.Run<typename Case::Device>(), util::FUSED_WEIGHT_SCALE_INVALID);
        // The tags stop at different points. The GPU copies all scales and then skips the offsets;
        // the CPU stops after the failing channel.
        if (Case::kGpu) {
            // Every fused scale on the host, no offsets.
            EXPECT_EQ(f.scaleHost, std::vector<float>({1.0f, inf, 1.0f}));
            EXPECT_EQ(f.offsetHost, std::vector<int>(3, kOffsetSentinel));
        } else {
            // Up to the failing channel, its offset included.
            EXPECT_EQ(f.scaleHost, std::vector<float>({1.0f, inf, kSentinel}));
            EXPECT_EQ(f.offsetHost, std::vector<int>({-3, -2, kOffsetSentinel}));
        }
    }
    {
        SCOPED_TRACE("NaN data scale passes the test and the fold proceeds");
        // A NaN data scale passes the data-scale check. Channel 0 then folds to 2 · 1 / sqrt(4) ·
        // 1 = 1.
        Fold f(Case::kGpu, nan, {2.0f}, {1.0f}, {4.0f}, 0.0f, 1.0f);
        EXPECT_EQ(f.Run<typename Case::Device>(), 0);
        EXPECT_TRUE(std::isnan(f.dataScaleHost));
        EXPECT_EQ(f.scaleHost, std::vector<float>{1.0f});
    }
    {
        SCOPED_TRACE("no channels: 0 after the data-scale test");
        // With no channels there is nothing to fold, yet the data scale is still checked and
        // copied.
        Fold f(Case::kGpu, 0.5f, {}, {}, {}, 0.0f, 1.0f);
        EXPECT_EQ(f.Run<typename Case::Device>(), 0);
        EXPECT_EQ(f.dataScaleHost, 0.5f);
    }
}

// The data-only overload tests the scale on the CPU only.
TYPED_TEST(RetrainCopy, DataFactorsOnly)
{
    using Case = TypeParam;
    // Zero, a subnormal (half of FLT_MIN) and infinity are checked against an ordinary 0.25.
    for (float scale : {0.25f, 0.0f, FLT_MIN / 2, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(scale);
        TagBuf<float> scaleDev(Case::kGpu, {scale});
        TagBuf<int> offsetDev(Case::kGpu, {-9});
        float scaleHost = kSentinel;
        int offsetHost = kOffsetSentinel;
        // Only the CPU tag rejects the three unusual scales; the GPU tag returns 0 for all four.
        const int expected = (Case::kGpu || scale == 0.25f) ? 0 : util::DATA_SCALE_INVALID;
        EXPECT_EQ((VexoTfOp::CopyDataToHost<typename Case::Device, float>()(
                      VexoTfOp::DataQuantFactors{scaleDev.p(), offsetDev.p(), &scaleHost, &offsetHost})),
            expected);
        // Both factors reach the host whatever the status.
        EXPECT_EQ(scaleHost, scale);
        EXPECT_EQ(offsetHost, -9);
    }
}

class RetrainCopyGpu : public SimDeviceTest {};

TEST_F(RetrainCopyGpu, EveryCopyFailingInTurnStopsTheSteps)
{
    Fold f(true, 0.5f, {1.0f, 2.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, 0.0f, 1.0f);
    // Each memcpy of a full run is failed in turn. Every failure must return COPY_FAILED and leave
    // the host offsets untouched, and the returned count states that a full run makes 5 copies.
    const unsigned copies = FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
        [&] {
            // Reset before each attempt so offsets written by an earlier run cannot mask a write
            // by this one.
            f.offsetHost.assign(2, kOffsetSentinel);
            return f.Run<util::GpuDevice>();
        },
        [&](int ret, const std::string&) {
            EXPECT_EQ(ret, util::COPY_FAILED);
            EXPECT_EQ(f.offsetHost, std::vector<int>(2, kOffsetSentinel));
        });
    EXPECT_EQ(copies, 5u);
    float scaleHost = kSentinel;
    int offsetHost = kOffsetSentinel;
    // The data-only overload makes 2 copies, and a failure of either gives COPY_FAILED.
    EXPECT_EQ(FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
                  [&] {
                      return VexoTfOp::CopyDataToHost<util::GpuDevice, float>()(VexoTfOp::DataQuantFactors{
                          f.dataScaleDev.p(), f.dataOffsetDev.p(), &scaleHost, &offsetHost});
                  },
                  [&](int ret, const std::string&) { EXPECT_EQ(ret, util::COPY_FAILED); }),
        2u);
}

}  // namespace
