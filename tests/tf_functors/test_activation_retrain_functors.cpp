// Activation ULQ retraining functors on both tags: the factors of each tag written out,
// the fake quantization against its callee, the clip helpers, the step counters, every
// GPU copy failing in turn, and the factors' road to the record file.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activation_retrain_kernel.h"
#include "functor_case.h"
#include "record_readback.h"
#include "record_writer.h"
#include "retrain_copy_kernel.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "tagged_buffer.h"
#include "ulq.h"
#include "ulq_cuda.h"
#include "vexo_status.h"

namespace {

// Every output buffer starts at these sentinels, so any field still holding one after a call was
// never written.
constexpr float kSentinel = -7.0f;
constexpr int kOffsetSentinel = -7;

// Seeded normal samples around 0.3 with spread 1.2; the same seed gives the same vector on both
// tags.
std::vector<float> Activations(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.3f, 1.2f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// NaN outputs compare by their bits.
std::vector<uint32_t> Bits(const std::vector<float>& v)
{
    // The float bits are copied into integers so that whole vectors compare with EXPECT_EQ even
    // where both hold NaN, which never equals itself as a float.
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

// Each typed test runs once per tag: Case::kGpu picks device or host buffers, and Case::Device
// picks the functor's device.
template <typename Case>
class ActivationRetrain : public SimDeviceTest {};

using Cases = testing::Types<FunctorCase<util::GpuDevice, float>, FunctorCase<util::ThreadPoolDevice, float>>;
TYPED_TEST_SUITE(ActivationRetrain, Cases);

struct UlqRun {
    int status;
    float scale;
    int offset;
    float clipMaxOut;
    float clipMinOut;
    std::vector<float> data;
};

// Puts every buffer in the tag's memory, with the outputs at sentinels, runs UlqFunctor once and
// reads all five outputs back. A refused call therefore shows every field still at its sentinel.
template <typename Case>
UlqRun RunUlq(const std::vector<float>& x, float clipMin, float clipMax, int numBits)
{
    TagBuf<float> in(Case::kGpu, x);
    TagBuf<float> max(Case::kGpu, {clipMax});
    TagBuf<float> min(Case::kGpu, {clipMin});
    TagBuf<float> out(Case::kGpu, std::vector<float>(x.size(), kSentinel));
    TagBuf<float> scale(Case::kGpu, {kSentinel});
    TagBuf<int> offset(Case::kGpu, {kOffsetSentinel});
    TagBuf<float> maxOut(Case::kGpu, {kSentinel});
    TagBuf<float> minOut(Case::kGpu, {kSentinel});
    const int status = VexoTfOp::UlqFunctor<typename Case::Device, float>()(
        {in.p(), static_cast<int>(x.size()), max.p(), min.p()},
        {out.p(), scale.p(), offset.p(), maxOut.p(), minOut.p()}, numBits);
    return {status, scale.Get()[0], offset.Get()[0], maxOut.Get()[0], minOut.Get()[0], out.Get()};
}

// The factors as each device computes them, written out.
std::pair<float, int> Factors(bool gpu, float clipMin, float clipMax, int b)
{
    // scale = (max - min) / (2^b - 1) + 1e-6 in float, and offset = -2^(b-1) - round(min / scale).
    // For -1..1 at 8 bits the scale is 2/255 + 1e-6, min / scale is about -127.48 and rounds to
    // -127, so the offset is -128 + 127 = -1.
    const float levels = static_cast<float>(std::pow(2.0, b) - 1.0);
    const float scale = (clipMax - clipMin) / levels + 1e-6f;
    if (gpu) {
        return {scale, static_cast<int>(-std::pow(2.0f, float(b - 1)) - std::round(clipMin / scale))};
    }
    return {scale, static_cast<int>(-std::pow(2.0, b - 1) - std::round(double(clipMin / scale)))};
}

TYPED_TEST(ActivationRetrain, UlqFactorsAndFakeQuantization)
{
    using Case = TypeParam;
    struct Row {
        float clipMin;
        float clipMax;
        int numBits;
        float scale;  // 0: only the formula
        int offset;
    };
    // The first three rows carry hand values: an empty range leaves only the 1e-6 as scale and the
    // offset at -2^(b-1).
    const Row rows[] = {
        {-1.0f, 1.0f, 8, 2.0f / 255.0f + 1e-6f, -1},
        {0.0f, 0.0f, 8, 1e-6f, -128},
        {0.0f, 0.0f, 4, 1e-6f, -8},
        {-0.37f, 2.9f, 8, 0.0f, 0},
        {-3.0f, 0.5f, 4, 0.0f, 0},
        {0.25f, 6.0f, 6, 0.0f, 0},
    };
    const std::vector<float> x = Activations(3000, 4);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "[" << r.clipMin << ", " << r.clipMax << "] at " << r.numBits);
        const UlqRun run = RunUlq<Case>(x, r.clipMin, r.clipMax, r.numBits);
        ASSERT_EQ(run.status, 0);
        const std::pair<float, int> f = Factors(Case::kGpu, r.clipMin, r.clipMax, r.numBits);
        EXPECT_EQ(run.scale, f.first);
        EXPECT_EQ(run.offset, f.second);
        if (r.scale != 0.0f) {
            EXPECT_EQ(run.scale, r.scale);
            EXPECT_EQ(run.offset, r.offset);
        }
        // The clip outputs echo the input range unchanged.
        EXPECT_EQ(run.clipMaxOut, r.clipMax);
        EXPECT_EQ(run.clipMinOut, r.clipMin);

        // The data against the callee: the CPU hands Ulq the rounded quotient as offset.
        std::vector<float> ref(x.size());
        // The GPU reference runs the forward kernel on the same range; the CPU reference calls Ulq
        // with one-element scale and offset arrays.
        if (Case::kGpu) {
            Dev<float> in(x);
            Dev<float> out(x.size());
            Dev<float> max(std::vector<float>{r.clipMax});
            Dev<float> min(std::vector<float>{r.clipMin});
            ASSERT_EQ(VexoCommon::ActQuantForwardGpu(int(x.size()), in.p, out.p, max.p, min.p, false, r.numBits), 0);
            ref = out.Host();
        } else {
            float s = run.scale;
            int o = static_cast<int>(std::round(double(r.clipMin / s)));
            VexoCommon::Ulq<float>(x.data(), ref.data(), int(x.size()), {1, &s}, {1, &o}, r.numBits);
        }
        EXPECT_EQ(Bits(run.data), Bits(ref));
        if (Case::kGpu && r.clipMin == r.clipMax) {
            // The GPU grid has no 1e-6 in its step: an empty range gives NaN there.
            EXPECT_TRUE(std::isnan(run.data[0]));
        }
    }
}

// Widths outside [1, 40] are refused by both tags before anything is written, also with no
// activations to quantize; the bounds themselves are taken.
TYPED_TEST(ActivationRetrain, UlqRefusesWidthsOutsideOneToFortyBeforeAnyWrite)
{
    using Case = TypeParam;
    const std::vector<float> x = Activations(64, 3);
    // Each width is tried both on the full input and on zero elements.
    for (const size_t n : {x.size(), size_t{0}}) {
        for (const int bits : {0, -1, 41, 64, INT_MAX}) {
            SCOPED_TRACE(testing::Message() << bits << " bits over " << n << " elements");
            const auto [run, text] = CaptureStdout(
                [&] { return RunUlq<Case>(std::vector<float>(x.begin(), x.begin() + n), -1.0f, 1.0f, bits); });
            EXPECT_EQ(run.status, util::BAD_PARAMETERS);
            EXPECT_NE(text.find("[ERROR][UlqFunctor]["), std::string::npos) << text;
            EXPECT_NE(text.find("numBits = " + std::to_string(bits) + " should be in [1, 40]."), std::string::npos)
                << text;
            EXPECT_EQ(run.scale, kSentinel);
            EXPECT_EQ(run.offset, kOffsetSentinel);
            EXPECT_EQ(run.clipMaxOut, kSentinel);
            EXPECT_EQ(run.clipMinOut, kSentinel);
            EXPECT_EQ(run.data, std::vector<float>(n, kSentinel));
        }
    }
    // Both bounds of the range are accepted.
    for (const int bits : {1, 40}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(RunUlq<Case>(x, -1.0f, 1.0f, bits).status, 0);
    }
}

// Both tags agree on the factors over a sweep of clip ranges.
class ActivationRetrainBothTags : public SimDeviceTest {};

// 300 random ranges with a ≤ b and widths cycling from 2 to 8. A single zero element suffices
// since only the factors are compared; the GPU takes the power in float and the CPU rounds in
// double, yet they must agree.
TEST_F(ActivationRetrainBothTags, FactorsAgree)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    for (int i = 0; i < 300; ++i) {
        float a = dist(rng);
        float b = dist(rng);
        if (a > b) {
            std::swap(a, b);
        }
        const int bits = 2 + i % 7;
        using Gpu = FunctorCase<util::GpuDevice, float>;
        using Cpu = FunctorCase<util::ThreadPoolDevice, float>;
        const UlqRun gpu = RunUlq<Gpu>({0.0f}, a, b, bits);
        const UlqRun cpu = RunUlq<Cpu>({0.0f}, a, b, bits);
        EXPECT_EQ(gpu.scale, cpu.scale);
        EXPECT_EQ(gpu.offset, cpu.offset)
            << a << " " << b << " " << bits;
    }
}

// min = (-offset - 2^(b-1)) × scale, and max adds 2^b - 1 steps. For 8 bits on -0.81..1.3, the
// scale is about 0.00828 and -0.81 / scale rounds to -98, so the offset is -30 and low is -98. min
// then lands within one scale of -0.81.
TYPED_TEST(ActivationRetrain, ClipCalculateReturnsTheGridRange)
{
    using Case = TypeParam;
    for (int bits : {4, 8}) {
        const UlqRun run = RunUlq<Case>({0.0f}, -0.81f, 1.3f, bits);
        TagBuf<float> scale(Case::kGpu, {run.scale});
        TagBuf<int> offset(Case::kGpu, {run.offset});
        TagBuf<float> max(Case::kGpu, {kSentinel});
        TagBuf<float> min(Case::kGpu, {kSentinel});
        ASSERT_EQ((VexoTfOp::ClipCalculate<typename Case::Device, float>()(scale.p(), offset.p(), max.p(), min.p(),
                      bits)),
            0);
        const int low = -run.offset - (1 << (bits - 1));
        EXPECT_EQ(min.Get()[0], float(low) * run.scale) << bits;
        EXPECT_EQ(max.Get()[0], float(low + (1 << bits) - 1) * run.scale) << bits;
        EXPECT_NEAR(min.Get()[0], -0.81f, run.scale);
    }
}

// Rows cover a normal range, the same range with min forced to zero, an inverted range, and an
// all-negative range with min forced. The reference applies the zeroing itself and then the host
// ClipCheck; the functor's device values and its updated references must match it.
TYPED_TEST(ActivationRetrain, ClipCheckAndRecord)
{
    using Case = TypeParam;
    struct Row {
        float max;
        float min;
        bool fixMinZero;
    };
    for (const Row& r : {Row{1.0f, -1.0f, false}, Row{1.0f, -1.0f, true}, Row{-1.0f, 1.0f, false},
             Row{-2.0f, -3.0f, true}}) {
        SCOPED_TRACE(testing::Message() << r.max << " " << r.min << " " << r.fixMinZero);
        TagBuf<float> max(Case::kGpu, {r.max});
        TagBuf<float> min(Case::kGpu, {r.min});
        float refMax = 4.0f;
        float refMin = -4.0f;
        ASSERT_EQ((VexoTfOp::ClipCheckFunctor<typename Case::Device, float>()(max.p(), min.p(), refMax, refMin,
                      r.fixMinZero)),
            0);
        float eMax = r.max;
        float eMin = r.fixMinZero ? 0.0f : r.min;
        float eRefMax = 4.0f;
        float eRefMin = -4.0f;
        VexoCommon::ClipCheck<float>(eMax, eMin, eRefMax, eRefMin);
        EXPECT_EQ(max.Get()[0], eMax);
        EXPECT_EQ(min.Get()[0], eMin);
        EXPECT_EQ(refMax, eRefMax);
        EXPECT_EQ(refMin, eRefMin);

        // ClipRecord copies the checked device pair to host outputs and leaves the device value as
        // it was.
        float maxOut = kSentinel;
        float minOut = kSentinel;
        ASSERT_EQ((VexoTfOp::ClipRecord<typename Case::Device, float>()(max.p(), min.p(), maxOut, minOut)), 0);
        EXPECT_EQ(maxOut, eMax);
        EXPECT_EQ(minOut, eMin);
        EXPECT_EQ(max.Get()[0], eMax);
    }
}

// GetBatchNum truncates the counter to int, so 41.75 reads 41, and UpdateBatchNum adds one. At
// 2^24 a float cannot hold the next integer, so it stays at 16777216, while a double reaches
// 16777217.
template <typename Case, typename T>
void CheckCounter()
{
    struct Row {
        T start;
        int read;
        T next;
    };
    for (const Row& r : {Row{T(0), 0, T(1)}, Row{T(41.75), 41, T(42.75)}, Row{T(16777216), 16777216,
                             std::is_same<T, float>::value ? T(16777216) : T(16777217)}}) {
        TagBuf<T> counter(Case::kGpu, {r.start});
        int read = -1;
        ASSERT_EQ((VexoTfOp::GetBatchNum<typename Case::Device, T>()(*counter.p(), read)), 0);
        EXPECT_EQ(read, r.read);
        ASSERT_EQ((VexoTfOp::UpdateBatchNum<typename Case::Device, T>()(*counter.p())), 0);
        EXPECT_EQ(counter.Get()[0], r.next) << r.start;
    }
}

TYPED_TEST(ActivationRetrain, StepCountersInFloatAndDouble)
{
    CheckCounter<TypeParam, float>();
    CheckCounter<TypeParam, double>();
}

class ActivationRetrainGpu : public SimDeviceTest {};

// Each functor is run with its copies failing one at a time. Whichever copy fails, the callback
// one requires COPY_FAILED, and the reported total pins how many copies that functor makes.
TEST_F(ActivationRetrainGpu, EveryCopyFailingInTurnIsOne)
{
    Dev<float> in(Activations(100, 1));
    Dev<float> out(std::vector<float>(100, kSentinel));
    Dev<float> max(std::vector<float>{1.0f});
    Dev<float> min(std::vector<float>{-1.0f});
    Dev<float> scale(std::vector<float>{kSentinel});
    Dev<int> offset(std::vector<int>{kOffsetSentinel});
    Dev<float> maxOut(std::vector<float>{kSentinel});
    Dev<float> minOut(std::vector<float>{kSentinel});
    auto one = [](int ret, const std::string&) { EXPECT_EQ(ret, util::COPY_FAILED); };
    EXPECT_EQ(FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
                  [&] {
                      return VexoTfOp::UlqFunctor<util::GpuDevice, float>()({in.p, 100, max.p, min.p},
                          {out.p, scale.p, offset.p, maxOut.p, minOut.p}, 8);
                  },
                  one),
        6u);
    // A failed offset write leaves the new scale on the device.
    Dev<float> freshScale(std::vector<float>{kSentinel});
    Dev<int> freshOffset(std::vector<int>{kOffsetSentinel});
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 4, cudaErrorInvalidValue);
    EXPECT_EQ((VexoTfOp::UlqFunctor<util::GpuDevice, float>()({in.p, 100, max.p, min.p},
                  {out.p, freshScale.p, freshOffset.p, maxOut.p, minOut.p}, 8)),
        util::COPY_FAILED);
    // Clearing the faults and the last error keeps this armed failure from reaching the runs
    // below.
    vexo_sim::ClearFaults();
    (void)cudaGetLastError();
    EXPECT_NE(freshScale.Host()[0], kSentinel);
    EXPECT_EQ(freshOffset.Host()[0], kOffsetSentinel);

    EXPECT_EQ(FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
                  [&] {
                      return VexoTfOp::ClipCalculate<util::GpuDevice, float>()(scale.p, offset.p, max.p, min.p, 8);
                  },
                  one),
        4u);
    float refMax = 1.0f;
    float refMin = -1.0f;
    EXPECT_EQ(FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
                  [&] {
                      return VexoTfOp::ClipCheckFunctor<util::GpuDevice, float>()(max.p, min.p, refMax, refMin, true);
                  },
                  one),
        5u);
    float a = 0.0f;
    float b = 0.0f;
    EXPECT_EQ(FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
                  [&] { return VexoTfOp::ClipRecord<util::GpuDevice, float>()(max.p, min.p, a, b); }, one),
        4u);
    // The step counter lives in device memory as a double.
    Dev<double> counter(std::vector<double>{3.0});
    int read = 0;
    EXPECT_EQ(FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
                  [&] { return VexoTfOp::GetBatchNum<util::GpuDevice, double>()(*counter.p, read); }, one),
        1u);
    EXPECT_EQ(FailEachInTurn(vexo_sim::Op::Memcpy, cudaErrorInvalidValue,
                  [&] { return VexoTfOp::UpdateBatchNum<util::GpuDevice, double>()(*counter.p); }, one),
        2u);
}

// The chain runs Ulq, then CopyDataToHost into host fields, then the record file. The values read
// back must equal the tag's own formula for -0.7..2.5 at 8 bits.
TYPED_TEST(ActivationRetrain, FactorsReachTheRecordFile)
{
    using Case = TypeParam;
    ScratchRecordFile file(Case::kGpu ? "vexo_ulq_gpu" : "vexo_ulq_cpu");
    const std::vector<float> x = Activations(500, 9);
    TagBuf<float> in(Case::kGpu, x);
    TagBuf<float> max(Case::kGpu, {2.5f});
    TagBuf<float> min(Case::kGpu, {-0.7f});
    TagBuf<float> out(Case::kGpu, std::vector<float>(x.size()));
    TagBuf<float> scale(Case::kGpu, {kSentinel});
    TagBuf<int> offset(Case::kGpu, {kOffsetSentinel});
    TagBuf<float> maxOut(Case::kGpu, {kSentinel});
    TagBuf<float> minOut(Case::kGpu, {kSentinel});
    ASSERT_EQ((VexoTfOp::UlqFunctor<typename Case::Device, float>()({in.p(), 500, max.p(), min.p()},
                  {out.p(), scale.p(), offset.p(), maxOut.p(), minOut.p()}, 8)),
        0);
    float scaleHost = kSentinel;
    int offsetHost = kOffsetSentinel;
    ASSERT_EQ((VexoTfOp::CopyDataToHost<typename Case::Device, float>()(
                  VexoTfOp::DataQuantFactors{scale.p(), offset.p(), &scaleHost, &offsetHost})),
        0);
    ASSERT_EQ(VexoTfOp::WriteDataToRecordFile(&scaleHost, &offsetHost, "act/relu1", file.path, "INT8"), 0);
    vexo_tf::ValueData* layer = file.Layer("act/relu1");
    ASSERT_NE(layer, nullptr);
    auto* s = dynamic_cast<vexo_tf::FloatData*>(layer->GetChild("scale_d"));
    auto* o = dynamic_cast<vexo_tf::IntData*>(layer->GetChild("offset_d"));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(s->value, Factors(Case::kGpu, -0.7f, 2.5f, 8).first);
    EXPECT_EQ(o->value, Factors(Case::kGpu, -0.7f, 2.5f, 8).second);
}

}  // namespace
