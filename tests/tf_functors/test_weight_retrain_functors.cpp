// Weight calibration functors (ARQ and weight-ULQ) on both tags: each against the routine
// it calls, to the bit; the fields each writes; the channel and empty-tensor checks; every
// tested GPU copy failing in turn.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "arq.h"
#include "arq_cuda.h"
#include "functor_case.h"
#include "record_readback.h"
#include "record_writer.h"
#include "sim_device_test.h"
#include "tagged_buffer.h"
#include "vexo_status.h"
#include "weight_retrain_kernel.h"
#include "weight_ulq.h"
#include "weight_ulq_cuda.h"

namespace {

// Gives a repeatable set of weights for a given seed: normal with mean 0 and standard deviation
// 0.5, so values of both signs occur and the calibration sees a real range on every channel.
std::vector<float> Weights(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    std::vector<float> w(n);
    for (float& x : w) {
        x = dist(rng);
    }
    return w;
}

// A buffer that still holds the sentinel after a call shows that the call did not write it. Tests
// that check real writes compare against reference buffers instead.
constexpr float kScaleSentinel = -7.0f;
constexpr int kOffsetSentinel = -7;

// Each TYPED_TEST below runs once for every Case in Cases. Case::kGpu decides on which side TagBuf
// places its data.
template <typename Case>
class WeightRetrainFunctors : public SimDeviceTest {};

using Cases = testing::Types<FunctorCase<util::GpuDevice, float>, FunctorCase<util::ThreadPoolDevice, float>>;
TYPED_TEST_SUITE(WeightRetrainFunctors, Cases);

// The calibration each tag runs, called directly on fresh buffers.
template <typename Case>
int Calibrate(TagBuf<float>& w, unsigned n, VexoCommon::ArqParam arq, TagBuf<float>& s, TagBuf<int>& o)
{
    // The channel count comes from the scale buffer's host size, so callers must size s and o to
    // the number of channels they want calibrated.
    const unsigned c = static_cast<unsigned>(s.host.size());
    // Both branches pass the same ArqParam and the KH_KW_CI_CO layout. The reference therefore
    // differs from the functor's own path only in the routine the tag selects.
    if (Case::kGpu) {
        return VexoCommon::WtsArqCalibrationCudaKernel<float>(w.p(), n, arq, util::FloatData{c, s.p()},
            util::IntData{c, o.p()}, util::KH_KW_CI_CO);
    }
    return VexoCommon::WtsArqCalibrationCpuKernel<float>(w.p(), n, arq, util::FloatData{c, s.p()},
        util::IntData{c, o.p()}, util::KH_KW_CI_CO);
}

TYPED_TEST(WeightRetrainFunctors, FindMaxMinWritesTheCalibrationOnBothSides)
{
    using Case = TypeParam;
    // The sizes 1, 3 and 16 all divide the 768 weights evenly. One channel exercises the
    // per-tensor case on the GPU.
    for (int channels : {1, 3, 16}) {
        SCOPED_TRACE(channels);
        const std::vector<float> w = Weights(48 * 16, 5);
        TagBuf<float> weights(Case::kGpu, w);
        TagBuf<float> scaleDev(Case::kGpu, std::vector<float>(channels, kScaleSentinel));
        TagBuf<int> offsetDev(Case::kGpu, std::vector<int>(channels, kOffsetSentinel));
        std::vector<float> scaleHost(channels, kScaleSentinel);
        std::vector<int> offsetHost(channels, kOffsetSentinel);
        const VexoTfOp::WeightQuantParam param{scaleDev.p(), offsetDev.p(), scaleHost.data(), offsetHost.data(),
            channels, 8};
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's arguments.
        ASSERT_EQ((VexoTfOp::FindMaxMin<typename Case::Device, float>()(static_cast<int>(w.size()), weights.p(),
                      param)),
            0);

        // The GPU calibrates per tensor for one factor, the CPU always per channel.
        TagBuf<float> refScale(Case::kGpu, std::vector<float>(channels));
        TagBuf<int> refOffset(Case::kGpu, std::vector<int>(channels));
        // The reference must follow the functor's choice. For example, channels = 1 on the GPU
        // gives a per-channel flag of false, while channels = 3 gives true; the CPU tag is always
        // true.
        const VexoCommon::ArqParam arq{8, Case::kGpu ? channels > 1 : true, false};
        ASSERT_EQ(Calibrate<Case>(weights, static_cast<unsigned>(w.size()), arq, refScale, refOffset), 0);
        EXPECT_EQ(scaleDev.Get(), refScale.Get());
        EXPECT_EQ(offsetDev.Get(), refOffset.Get());
        EXPECT_EQ(scaleHost, refScale.Get());
        // Host offsets are expected to be all zero, not a copy of the device offsets, while host
        // scales equal the calibrated device scales.
        EXPECT_EQ(offsetHost, std::vector<int>(channels, 0));
    }
}

// A channel count below 1 is refused before any write; an empty tensor is no work.
TYPED_TEST(WeightRetrainFunctors, ChannelCountAndEmptyTensor)
{
    using Case = TypeParam;
    // One case: the element count, the channel count, and the status both functors must return.
    struct Row {
        int n;
        int channels;
        int status;
    };
    // Channels 0 and -1 are refused. An empty tensor with 2 channels succeeds as no work. An empty
    // tensor with 0 channels is still refused, so the channel check must come before the
    // empty-tensor shortcut.
    for (const Row& row : {Row{8, 0, util::BAD_PARAMETERS}, Row{8, -1, util::BAD_PARAMETERS},
             Row{0, 2, util::SUCCESS}, Row{0, 0, util::BAD_PARAMETERS}}) {
        SCOPED_TRACE(testing::Message() << row.n << " elements, " << row.channels << " channels");
        TagBuf<float> weights(Case::kGpu, std::vector<float>(8, 1.0f));
        TagBuf<float> scaleDev(Case::kGpu, std::vector<float>(2, kScaleSentinel));
        TagBuf<int> offsetDev(Case::kGpu, std::vector<int>(2, kOffsetSentinel));
        TagBuf<float> out(Case::kGpu, std::vector<float>(8, kScaleSentinel));
        std::vector<float> scaleHost(2, kScaleSentinel);
        std::vector<int> offsetHost(2, kOffsetSentinel);
        // Flushing before capturing keeps earlier buffered output out of the captured text.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        EXPECT_EQ((VexoTfOp::FindMaxMin<typename Case::Device, float>()(row.n, weights.p(),
                      {scaleDev.p(), offsetDev.p(), scaleHost.data(), offsetHost.data(), row.channels, 8})),
            row.status);
        EXPECT_EQ((VexoTfOp::ArqQuantFunctor<typename Case::Device, float>()({weights.p(), row.n, row.channels},
                      {out.p(), scaleDev.p(), offsetDev.p()}, 8)),
            row.status);
        std::fflush(stdout);
        const std::string text = testing::internal::GetCapturedStdout();
        // The "Channel count" message must appear exactly on the refused rows and never on the
        // successful empty one.
        EXPECT_EQ(text.find("Channel count") != std::string::npos, row.status != 0) << text;
        // Refused or empty, no buffer is touched: device factors, output and host factors all keep
        // their sentinels.
        EXPECT_EQ(scaleDev.Get(), std::vector<float>(2, kScaleSentinel));
        EXPECT_EQ(offsetDev.Get(), std::vector<int>(2, kOffsetSentinel));
        EXPECT_EQ(out.Get(), std::vector<float>(8, kScaleSentinel));
        EXPECT_EQ(scaleHost, std::vector<float>(2, kScaleSentinel));
        EXPECT_EQ(offsetHost, std::vector<int>(2, kOffsetSentinel));
    }
}

TYPED_TEST(WeightRetrainFunctors, ArqQuantFunctorCalibratesAndFakeQuantizesLikeItsCallees)
{
    using Case = TypeParam;
    // 148 weights divide evenly into 1 or 4 channels of 37 each.
    for (int channels : {1, 4}) {
        SCOPED_TRACE(channels);
        const std::vector<float> w = Weights(4 * 37, 9);
        const int n = static_cast<int>(w.size());
        TagBuf<float> weights(Case::kGpu, w);
        TagBuf<float> out(Case::kGpu, std::vector<float>(w.size(), kScaleSentinel));
        TagBuf<float> scale(Case::kGpu, std::vector<float>(channels, kScaleSentinel));
        TagBuf<int> offset(Case::kGpu, std::vector<int>(channels, kOffsetSentinel));
        ASSERT_EQ((VexoTfOp::ArqQuantFunctor<typename Case::Device, float>()({weights.p(), n, channels},
                      {out.p(), scale.p(), offset.p()}, 6)),
            0);

        TagBuf<float> refScale(Case::kGpu, std::vector<float>(channels));
        TagBuf<int> refOffset(Case::kGpu, std::vector<int>(channels));
        // Per-channel is true here for both tags, even for one channel on the GPU, unlike
        // FindMaxMin's GPU choice. ArqQuantFunctor is checked against that setting.
        const VexoCommon::ArqParam arq{6, true, false};
        ASSERT_EQ(Calibrate<Case>(weights, n, arq, refScale, refOffset), 0);
        const util::FloatData s{static_cast<unsigned>(channels), refScale.p()};
        const util::IntData o{static_cast<unsigned>(channels), refOffset.p()};
        TagBuf<float> ref(Case::kGpu, w);
        // The GPU reference fake-quantizes a copy of the weights in place. The CPU reference reads
        // w and writes into ref.
        if (Case::kGpu) {
            ASSERT_EQ(VexoCommon::ArqQuantRetrainGPUInternel<float>(ref.p(), n, arq, s, o, util::KH_KW_CI_CO), 0);
        } else {
            VexoCommon::ArqClipAndQuantKhKwCiCo<float>(w.data(), ref.p(), n, 6, s, o);
        }
        EXPECT_EQ(out.Get(), ref.Get());
        EXPECT_EQ(scale.Get(), refScale.Get());
        // The calibration is symmetric, so every offset is 0.
        EXPECT_EQ(offset.Get(), std::vector<int>(channels, 0)) << "symmetric";
        // Fake quantization writes only to out and leaves the weights unchanged.
        EXPECT_EQ(weights.Get(), w) << "the input stays";
    }
}

TYPED_TEST(WeightRetrainFunctors, IdentityScaleOffsetPutsTheHostFactorsBack)
{
    using Case = TypeParam;
    TagBuf<float> scaleDev(Case::kGpu, std::vector<float>(3, kScaleSentinel));
    TagBuf<int> offsetDev(Case::kGpu, std::vector<int>(3, kOffsetSentinel));
    std::vector<float> scaleHost{0.5f, 2.0f, 0.25f};
    // A negative offset is included to show that the sign survives the copy to the device side.
    std::vector<int> offsetHost{1, -2, 3};
    EXPECT_EQ((VexoTfOp::IdentityScaleOffset<typename Case::Device, float>()(
                  {scaleDev.p(), offsetDev.p(), scaleHost.data(), offsetHost.data(), 3, 8})),
        0);
    EXPECT_EQ(scaleDev.Get(), scaleHost);
    EXPECT_EQ(offsetDev.Get(), offsetHost);
}

// The weight-ULQ steps hand their arguments on unchanged.
TYPED_TEST(WeightRetrainFunctors, WeightUlqStepsMatchTheirCallees)
{
    using Case = TypeParam;
    const int channels = 4;
    const std::vector<float> w = Weights(4 * 25, 3);
    const int n = static_cast<int>(w.size());
    TagBuf<float> weights(Case::kGpu, w);
    // With direct false, the functors run; with true, the routines they wrap run. Every buffer is
    // recreated with sentinels on each call, so nothing from one run can show up in the other.
    auto run = [&](bool direct) {
        TagBuf<float> maxima(Case::kGpu, std::vector<float>(channels, kScaleSentinel));
        TagBuf<float> minima(Case::kGpu, std::vector<float>(channels, kScaleSentinel));
        TagBuf<float> scale(Case::kGpu, std::vector<float>(channels, kScaleSentinel));
        TagBuf<float> fake(Case::kGpu, std::vector<float>(w.size(), kScaleSentinel));
        TagBuf<float> processed(Case::kGpu, std::vector<float>(channels, kScaleSentinel));
        TagBuf<int> offsets(Case::kGpu, std::vector<int>(channels, kOffsetSentinel));
        const VexoCommon::WeightUlqParam param{scale.p(), channels, 8, false};
        const VexoCommon::Input<float> in{weights.p(), n, channels};
        std::vector<int> statuses;
        // Order matters: ScaleArqInit fills scale through param, WtsFakeQuant reads that scale,
        // and ProcessScale reads it again to produce processed and offsets.
        if (!direct) {
            statuses.push_back(VexoTfOp::ScaleArqInit<typename Case::Device, float>()(n, weights.p(), maxima.p(),
                minima.p(), param));
            statuses.push_back(VexoTfOp::WtsFakeQuantFunctor<typename Case::Device, float>()(in, fake.p(),
                scale.p(), 8, false));
            // ProcessScale's return value is not recorded, but its outputs still take part in the
            // tuple comparison.
            VexoTfOp::ProcessScale<typename Case::Device, float>()(scale.p(), processed.p(), offsets.p(), channels,
                true);
        } else if (Case::kGpu) {
            statuses.push_back(VexoCommon::ScaleArqInitCudaHost<float>(n, weights.p(), maxima.p(), minima.p(),
                param));
            statuses.push_back(VexoCommon::WtsFakeQuantCudaHost<float>(in, fake.p(), scale.p(), 8, false));
            VexoCommon::ProcessScaleCudaHost(scale.p(), processed.p(), offsets.p(), channels, true);
        } else {
            statuses.push_back(VexoCommon::ScaleArqInit<float>(n, weights.p(), maxima.p(), minima.p(), param));
            statuses.push_back(VexoCommon::WtsFakeQuant<float>(in, fake.p(), scale.p(), 8, false));
            VexoCommon::ProcessScale(scale.p(), processed.p(), offsets.p(), channels, true);
        }
        return std::make_tuple(statuses, maxima.Get(), minima.Get(), scale.Get(), fake.Get(), processed.Get(),
            offsets.Get());
    };
    const auto functor = run(false);
    EXPECT_EQ(std::get<0>(functor), std::vector<int>({0, 0}));
    // The whole tuple is compared: both statuses, all four float buffers, and the offsets.
    EXPECT_EQ(functor, run(true));

    // Statuses pass through unchanged.
    TagBuf<float> fake(Case::kGpu, std::vector<float>(1));
    TagBuf<float> scale(Case::kGpu, std::vector<float>(1));
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    // Zero channels makes the underlying routine fail. The functor must return that same nonzero
    // code, not one of its own.
    const int expected = Case::kGpu ? VexoCommon::WtsFakeQuantCudaHost<float>({weights.p(), n, 0}, fake.p(),
                                          scale.p(), 8, false)
                                    : VexoCommon::WtsFakeQuant<float>({weights.p(), n, 0}, fake.p(), scale.p(), 8,
                                          false);
    EXPECT_NE(expected, 0);
    EXPECT_EQ((VexoTfOp::WtsFakeQuantFunctor<typename Case::Device, float>()({weights.p(), n, 0}, fake.p(),
                  scale.p(), 8, false)),
        expected);
    std::fflush(stdout);
    (void)testing::internal::GetCapturedStdout();
}

TYPED_TEST(WeightRetrainFunctors, CalibrationReachesTheRecordFile)
{
    using Case = TypeParam;
    // A separate file name per tag keeps the GPU and CPU runs from sharing a record file.
    ScratchRecordFile file(Case::kGpu ? "vexo_arq_w_gpu" : "vexo_arq_w_cpu");
    const std::vector<float> w = Weights(6 * 40, 12);
    TagBuf<float> weights(Case::kGpu, w);
    TagBuf<float> scaleDev(Case::kGpu, std::vector<float>(6));
    TagBuf<int> offsetDev(Case::kGpu, std::vector<int>(6));
    std::vector<float> scaleHost(6, kScaleSentinel);
    std::vector<int> offsetHost(6, kOffsetSentinel);
    ASSERT_EQ((VexoTfOp::FindMaxMin<typename Case::Device, float>()(static_cast<int>(w.size()), weights.p(),
                  {scaleDev.p(), offsetDev.p(), scaleHost.data(), offsetHost.data(), 6, 8})),
        0);
    // The host factors filled by FindMaxMin are written for 6 channels under layer "conv2/w", then
    // read back by key.
    ASSERT_EQ(VexoTfOp::WriteWeightToRecordFile(scaleHost.data(), offsetHost.data(), 6, "conv2/w", file.path), 0);
    vexo_tf::ValueData* layer = file.Layer("conv2/w");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(ScratchRecordFile::List<float>(layer, "scale_w"), scaleHost);
    EXPECT_EQ(ScratchRecordFile::List<int>(layer, "offset_w"), offsetHost);
}

class WeightRetrainGpu : public SimDeviceTest {};

// Copies made by the calibration alone, counted on a direct call.
unsigned long CalibrationCopies(const float* weights, unsigned n, unsigned channels, float* scale, int* offset)
{
    // Counts the memcpy calls made by a direct calibration. The copies numbered after that count
    // belong to the functor itself.
    const unsigned long before = vexo_sim::CallCount(vexo_sim::Op::Memcpy);
    EXPECT_EQ(VexoCommon::WtsArqCalibrationCudaKernel<float>(weights, n, {8, channels > 1, false},
                  util::FloatData{channels, scale}, util::IntData{channels, offset}, util::KH_KW_CI_CO),
        0);
    return vexo_sim::CallCount(vexo_sim::Op::Memcpy) - before;
}

// Each tested copy failing gives 1 and writes nothing past it; a failure inside the
// calibration gives the calibration's status and no copy is made.
TEST_F(WeightRetrainGpu, EveryCopyFailingInTurn)
{
    const std::vector<float> w = Weights(64, 2);
    Dev<float> weights(w);
    Dev<float> scaleDev(std::vector<float>(4, kScaleSentinel));
    Dev<int> offsetDev(std::vector<int>(4, kOffsetSentinel));
    std::vector<float> scaleHost(4, kScaleSentinel);
    std::vector<int> offsetHost(4, kOffsetSentinel);
    const VexoTfOp::WeightQuantParam param{scaleDev.p, offsetDev.p, scaleHost.data(), offsetHost.data(), 4, 8};
    const unsigned long calibration = CalibrationCopies(weights.p, 64, 4, scaleDev.p, offsetDev.p);

    // Injecting one failure per memcpy in sequence, the count of failing runs must be the
    // calibration's copies plus 2. So FindMaxMin adds exactly two copies of its own.
    const unsigned failures = FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
        [&] {
            std::fill(scaleHost.begin(), scaleHost.end(), kScaleSentinel);
            std::fill(offsetHost.begin(), offsetHost.end(), kOffsetSentinel);
            return VexoTfOp::FindMaxMin<util::GpuDevice, float>()(64, weights.p, param);
        },
        [&](int ret, const std::string&) {
            EXPECT_NE(ret, 0);
            // Whatever copy fails, host offsets keep their sentinels.
            EXPECT_EQ(offsetHost, std::vector<int>(4, kOffsetSentinel));
            // A failure inside the calibration returns its own status and leaves the host scales
            // alone. Only COPY_FAILED from the functor's own copies may come after the scales
            // reached the host.
            if (ret != util::COPY_FAILED) {
                EXPECT_EQ(scaleHost, std::vector<float>(4, kScaleSentinel));
            }
        });
    EXPECT_EQ(failures, calibration + 2);
    // Failing copy calibration+1 leaves scaleHost at the sentinel. Failing copy calibration+2
    // still gives COPY_FAILED, but by then the scales have already been copied to the host.
    for (unsigned long nth : {calibration + 1, calibration + 2}) {
        vexo_sim::FailNth(vexo_sim::Op::Memcpy, nth, cudaErrorInvalidValue);
        std::fill(scaleHost.begin(), scaleHost.end(), kScaleSentinel);
        EXPECT_EQ((VexoTfOp::FindMaxMin<util::GpuDevice, float>()(64, weights.p, param)), util::COPY_FAILED);
        EXPECT_EQ(scaleHost[0] == kScaleSentinel, nth == calibration + 1) << "scales stay copied";
        // Clears the injected fault and the sticky CUDA error, so the next call starts clean.
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
    }

    // IdentityScaleOffset makes exactly two copies, and a failure in either gives COPY_FAILED.
    EXPECT_EQ(FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
                  [&] { return VexoTfOp::IdentityScaleOffset<util::GpuDevice, float>()(param); },
                  [&](int ret, const std::string&) { EXPECT_EQ(ret, util::COPY_FAILED); }),
        2u);

    // The weight copy of the retraining step: a failure is 1 and the result is untouched.
    Dev<float> out(std::vector<float>(64, kScaleSentinel));
    // In ArqQuantFunctor, the first copy after the calibration's own copies is the weight copy, so
    // failing copy calibration+1 hits it.
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, CalibrationCopies(weights.p, 64, 4, scaleDev.p, offsetDev.p) + 1,
        cudaErrorInvalidValue);
    EXPECT_EQ((VexoTfOp::ArqQuantFunctor<util::GpuDevice, float>()({weights.p, 64, 4},
                  {out.p, scaleDev.p, offsetDev.p}, 8)),
        util::COPY_FAILED);
    // No pending fault shows that the functor actually reached that copy.
    EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Memcpy));
    vexo_sim::ClearFaults();
    (void)cudaGetLastError();
    // After the failed weight copy, out keeps every sentinel.
    EXPECT_EQ(out.Host(), std::vector<float>(64, kScaleSentinel));
}

}  // namespace
