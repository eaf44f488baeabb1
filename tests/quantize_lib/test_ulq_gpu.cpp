// ULQ and weight-ULQ on the (simulated) GPU: every entry against its CPU twin to the bit,
// the differences that are meant (the |scale| test of the weight fake quantization; L and
// the tree sums of the gradients), and every device failure in turn.
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "same_bits.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "tree_sum_oracle.h"
#include "ulq.h"
#include "ulq_cuda.h"
#include "vexo_sim.h"
#include "vexo_status.h"
#include "weight_ulq.h"
#include "weight_ulq_cuda.h"
#include "normal_values.h"

namespace {

using VexoCommon::Input;
using VexoCommon::WeightUlqParam;

// Adds nothing of its own; each test here runs with the setup and teardown of SimDeviceTest.
class UlqGpu : public SimDeviceTest {};

// Expects a status and a stderr report of the source when a launch was made to fail.
void ExpectLaunchFailure(int status, const std::string& err, const char* source)
{
    EXPECT_EQ(status, util::CUDA_FAILED);
    // rfind with position 0 can only match at index 0, so this checks that the report begins with
    // the prefix naming the source file, followed by "( ", and not merely that the prefix appears
    // somewhere.
    EXPECT_EQ(err.rfind(std::string("CUDA CALL FAILED:common_cpp/quantize_lib/src/") + source + "( ", 0), 0u)
        << err;
}

TEST_F(UlqGpu, ProcessScaleIsTheCpuTwin)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The inputs mix a negative, zero, values on both sides of 1e-6, a huge negative and a NaN,
    // and each set is run with and without the reciprocal.
    const std::vector<float> src = {-0.5f, 0.0f, 2e-7f, -1e-7f, 3.0f, 1e-6f, -7e30f, nan};
    for (const bool reciprocal : {false, true}) {
        SCOPED_TRACE(reciprocal);
        std::vector<float> dst(src.size());
        // The offsets start at 5 on both sides, so the later check that every one comes back 0
        // shows that the device wrote them all.
        std::vector<int> offset(src.size(), 5);
        VexoCommon::ProcessScale(src.data(), dst.data(), offset.data(), static_cast<int>(src.size()), reciprocal);
        Dev<float> s(src);
        Dev<float> d(src.size());
        Dev<int> o(std::vector<int>(src.size(), 5));
        VexoCommon::ProcessScaleCudaHost(s.p, d.p, o.p, static_cast<int>(src.size()), reciprocal);
        EXPECT_TRUE(SameBits(d.Host(), dst));
        EXPECT_EQ(o.Host(), std::vector<int>(src.size(), 0));
    }
}

TEST_F(UlqGpu, ScaleInitialisationIsTheCpuTwin)
{
    struct Case {
        int channels;
        int bits;
        bool reciprocal;
    };
    // Channel counts run from 1 to 64 and widths from 8 down to 0, so the last two cases fall
    // below the 2-bit limit checked at the end of the loop.
    const Case cases[] = {{1, 8, false}, {3, 8, true}, {64, 4, false}, {5, 2, true}, {4, 1, false}, {7, 0, false}};
    // 2368 values: 37 per channel at 64 channels, and not a multiple of 3, 5 or 7.
    const int n = 64 * 37;
    std::vector<float> w = NormalValues<float>(n, 1, 0.2);
    for (int i = 0; i < n; i += 5) {
        w[i] = 0.0f;  // with 5 channels, channel 0 is all zeros
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
        // The scale buffers start at -7, so a channel that was never written can be told apart
        // from one that was.
        std::vector<float> hostMax(c.channels), hostMin(c.channels), hostScale(c.channels, -7.0f);
        ASSERT_EQ(VexoCommon::ScaleArqInit(n, w.data(), hostMax.data(), hostMin.data(),
                      WeightUlqParam{hostScale.data(), c.channels, c.bits, c.reciprocal}),
            0);
        Dev<float> dw(w);
        Dev<float> dmax(c.channels);
        Dev<float> dmin(c.channels);
        Dev<float> dscale(std::vector<float>(c.channels, -7.0f));
        ASSERT_EQ(VexoCommon::ScaleArqInitCudaHost(n, dw.p, dmax.p, dmin.p,
                      WeightUlqParam{dscale.p, c.channels, c.bits, c.reciprocal}),
            0);
        EXPECT_TRUE(SameBits(dmax.Host(), hostMax));
        EXPECT_TRUE(SameBits(dmin.Host(), hostMin));
        EXPECT_TRUE(SameBits(dscale.Host(), hostScale));
        // Below 2 bits, both the CPU and the device must leave every scale at its -7 fill.
        if (c.bits < 2) {
            EXPECT_EQ(dscale.Host(), std::vector<float>(c.channels, -7.0f)) << "no scale below 2 bits";
        }
    }
}

TEST_F(UlqGpu, WeightFakeQuantizationIsTheCpuTwinForScalesNotBelowZero)
{
    const int n = 3 * 1000 + 2;  // not a multiple of the channels or of 512
    const std::vector<float> w = NormalValues<float>(n, 4, 0.5);
    const std::vector<float> scales = {0.01f, 0.0f, 3e-7f};  // 0 and 3e-7 get 1e-6 added
    for (const int channels : {1, 3}) {
        for (const int bits : {4, 8}) {
            for (const bool reciprocal : {false, true}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, " << bits << " bits, reciprocal "
                                                << reciprocal);
                // Only the first channels entries are used, so per-tensor runs see 0.01 alone and
                // per-channel runs also see the 0 and 3e-7 entries.
                std::vector<float> s(scales.begin(), scales.begin() + channels);
                if (reciprocal) {
                    s[0] = 100.0f;
                }
                std::vector<float> cpu(n);
                ASSERT_EQ(VexoCommon::WtsFakeQuant(Input<float>{w.data(), n, channels}, cpu.data(), s.data(), bits,
                              reciprocal),
                    0);
                Dev<float> dw(w);
                Dev<float> out(n);
                Dev<float> ds(s);
                ASSERT_EQ(VexoCommon::WtsFakeQuantCudaHost(Input<float>{dw.p, n, channels}, out.p, ds.p, bits,
                              reciprocal),
                    0);
                // Bit-exact agreement is expected here because none of these scales is negative.
                EXPECT_TRUE(SameBits(out.Host(), cpu));
            }
        }
    }
}

TEST_F(UlqGpu, NegativeStoredScaleIsKeptOnTheDevice)
{
    // |-0.5| is not below 1e-6, so the device keeps -0.5; the CPU adds 1e-6 to it.
    const std::vector<float> w = {1.0f, -0.3f, 0.74f};
    const std::vector<float> scale = {-0.5f};
    Dev<float> dw(w);
    Dev<float> out(w.size());
    Dev<float> ds(scale);
    ASSERT_EQ(VexoCommon::WtsFakeQuantCudaHost(Input<float>{dw.p, 3, 1}, out.p, ds.p, 8, false), 0);
    const std::vector<float> gpu = out.Host();
    for (size_t i = 0; i < w.size(); ++i) {
        // Traced for w = 1.0: 1 / -0.5 = -2, which rounds to -2, and -0.5 × -2 gives 1.0; -0.3
        // gives round(0.6) = 1, so -0.5; 0.74 gives round(-1.48) = -1, so 0.5.
        EXPECT_EQ(gpu[i], -0.5f * std::round(w[i] / -0.5f)) << i;
    }
    std::vector<float> cpu(w.size());
    ASSERT_EQ(VexoCommon::WtsFakeQuant(Input<float>{w.data(), 3, 1}, cpu.data(), scale.data(), 8, false), 0);
    // On the CPU the step is -0.499999, so 1.0 / e is about -2.000004, which rounds to -2, and the
    // output is about 0.999998 rather than the device's 1.0.
    const float e = -0.5f + 1e-6f;
    EXPECT_EQ(cpu[0], e * std::round(1.0f / e));
    EXPECT_NE(cpu[0], gpu[0]);
}

TEST_F(UlqGpu, NoChannelsIsABadParameterAndNoLaunch)
{
    // The same buffer serves as input, output and scale, so any write at all would break the final
    // check of four 1.0 values.
    Dev<float> d(std::vector<float>(4, 1.0f));
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    for (const int channels : {0, -2}) {
        // Zero and negative channel counts are both refused; the report goes to stdout, and the
        // launch counter must not move for either entry point.
        auto [status, text] = CaptureStdout([&] {
            return VexoCommon::WtsFakeQuantCudaHost(Input<float>{d.p, 4, channels}, d.p, d.p, 8, false);
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(text.find("it should be greater than 0."), std::string::npos) << text;
        std::tie(status, text) = CaptureStdout([&] {
            return VexoCommon::ScaleArqInitCudaHost(4, d.p, d.p, d.p, WeightUlqParam{d.p, channels, 8, false});
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(text.find("it should be greater than 0."), std::string::npos) << text;
    }
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    EXPECT_EQ(d.Host(), std::vector<float>(4, 1.0f));
}

// The clip-range grid as the device derives it, for the CPU twins: s, the integer offset
// o = round(min / s), and the two clip thresholds.
template <typename T>
struct HostGrid {
    float s;
    int o;
    T lower;
    T upper;
};

// The step is computed in double and then narrowed to T; lower is s × o in T, and upper is s ×
// (2^bits + o - 1) in double. Example: max 2.5, min 0.25, 2 bits gives s = 2.25 / 3 = 0.75, o =
// round(0.333) = 0, lower 0 and upper 2.25.
template <typename T>
HostGrid<T> GridOf(T max, T min, int bits)
{
    const double twoN = std::pow(2.0, bits);
    const T s = static_cast<T>(static_cast<double>(max - min) / (twoN - 1.0));
    const T o = std::round(min / s);
    return {static_cast<float>(s), static_cast<int>(o), s * o,
        static_cast<T>(static_cast<double>(s) * (twoN + static_cast<double>(o) - 1.0))};
}

// Each bound is a one-element device buffer; the status is checked with a non-fatal EXPECT, so the
// output is still read back and returned after a failure.
template <typename T>
std::vector<T> RunForward(const std::vector<T>& in, T max, T min, int bits)
{
    Dev<T> din(in);
    Dev<T> out(in.size());
    Dev<T> dmax(std::vector<T>{max});
    Dev<T> dmin(std::vector<T>{min});
    EXPECT_EQ(VexoCommon::ActQuantForwardGpu(static_cast<int>(in.size()), din.p, out.p, dmax.p, dmin.p, false, bits),
        0);
    return out.Host();
}

TEST_F(UlqGpu, ForwardWorkedExample)
{
    // s = 2 / 255 = 0.0078431377; -1 / s = -127.49999 rounds to -127: lower = -0.99607849,
    // upper = 128 s = 1.0039216.
    const std::vector<float> got = RunForward<float>({1.0f, -2.0f, 0.3f, 5.0f}, 1.0f, -1.0f, 8);
    // -2 and 5 are clipped to lower and upper; 0.3 / s is 38.25, which rounds to 38 steps, giving
    // 0.29803923.
    EXPECT_EQ(got, (std::vector<float>{0.99607849f, -0.99607849f, 0.29803923f, 1.0039216f}));
}

template <typename T>
void ForwardAgreesWithUlq(int bits, T max, T min)
{
    SCOPED_TRACE(testing::Message() << sizeof(T) << "-byte, " << bits << " bits, [" << min << ", " << max << "]");
    const int n = 5000;
    // The width doubles as the random seed, so each width draws different inputs.
    const std::vector<T> in = NormalValues<T>(n, static_cast<unsigned>(bits), 1.5);
    const HostGrid<T> g = GridOf(max, min, bits);
    float s = g.s;
    int o = g.o;
    std::vector<T> cpu(n);
    // The CPU Ulq is handed the host grid's s and o as one-channel data, so any difference must
    // come from the device's own derivation of the grid.
    VexoCommon::Ulq(in.data(), cpu.data(), n, util::FloatData{1, &s}, util::IntData{1, &o}, bits);
    EXPECT_TRUE(SameBits(RunForward(in, max, min, bits), cpu));
}

TEST_F(UlqGpu, ForwardIsUlqWithTheSameScaleAndOffset)
{
    for (const int bits : {2, 4, 8}) {
        ForwardAgreesWithUlq<float>(bits, 1.0f, -1.0f);
        ForwardAgreesWithUlq<float>(bits, 2.5f, 0.25f);
        // Double data: a range of L eighths, so that the scale 1/8 is the float the CPU takes.
        ForwardAgreesWithUlq<double>(bits, -0.5 + (std::pow(2.0, bits) - 1.0) / 8.0, -0.5);
    }
}

// The literal gradient terms of the two backward kernels, each element on its own.
template <typename T>
std::vector<T> HostTerms(const std::vector<T>& x, const std::vector<T>& grad, T max, T min, int bits, bool forMax)
{
    const HostGrid<T> g = GridOf(max, min, bits);
    const T levels = static_cast<T>(std::pow(2.0, bits) - 1.0);
    const T inv = static_cast<T>(1) / levels;
    // u is the value measured in grid steps of the clip range; the term is its rounding error
    // (round(u) - u) scaled by 1/L. Example: L = 255, range 2.6, v = 0.01 gives u ≈ 0.98, so the
    // term is about 0.02 / 255.
    const auto err = [&](T v) {
        const T u = levels * v / (max - min);
        return (std::round(u) - u) * inv;
    };
    // e, the rounding error of min itself, enters the terms of both clipped sides.
    const T e = err(min);
    std::vector<T> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        T f;
        // Above upper, the max term is 1 + e and the min term is -e; below lower they are e and 1
        // - e; between the thresholds they are err(x) and -err(x). Each is then multiplied by the
        // incoming gradient.
        if (x[i] > g.upper) {
            f = forMax ? static_cast<T>(1) + e : -e;
        } else if (x[i] < g.lower) {
            f = forMax ? e : static_cast<T>(1) - e;
        } else {
            f = forMax ? err(x[i]) : -err(x[i]);
        }
        out[i] = f * grad[i];
    }
    return out;
}

template <typename T>
struct Grads {
    int status;
    T max;
    T min;
};

template <typename T>
Grads<T> RunDiff(const std::vector<T>& x, const std::vector<T>& grad, T max, T min, int bits)
{
    Dev<T> dx(x);
    Dev<T> dg(grad);
    Dev<T> buf(x.size());
    Dev<T> dmax(std::vector<T>{max});
    Dev<T> dmin(std::vector<T>{min});
    // Both gradients start at -9, so a run that returns without writing them is visible.
    Grads<T> r{0, static_cast<T>(-9), static_cast<T>(-9)};
    // The gradients come back through r.max and r.min, passed as references; buf is the device
    // scratch for the element terms.
    r.status = VexoCommon::UlqDiffGpu(static_cast<int>(x.size()), dx.p, buf.p, dg.p, dmax.p, dmin.p, r.max, r.min,
        bits);
    return r;
}

template <typename T>
void DiffAgreesWithTheTreeOracle(size_t n, int bits)
{
    SCOPED_TRACE(testing::Message() << sizeof(T) << "-byte, " << n << " values, " << bits << " bits");
    const T max = static_cast<T>(1.7);
    const T min = static_cast<T>(-0.9);
    const std::vector<T> x = NormalValues<T>(n, static_cast<unsigned>(n), 1.2);
    const std::vector<T> grad = NormalValues<T>(n, 77, 1.0);
    // The wanted values are the host tree sums of the literal terms, so the device must match them
    // to the bit.
    const T wantMax = HostPasses(HostTerms(x, grad, max, min, bits, true), true);
    const T wantMin = HostPasses(HostTerms(x, grad, max, min, bits, false), true);
    for (const auto order : {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse,
             vexo_sim::BlockOrder::Shuffled}) {
        SCOPED_TRACE(static_cast<int>(order));
        // The same sums are required whatever order the simulator runs the blocks in.
        vexo_sim::SetBlockOrder(order, 3);
        const Grads<T> g = RunDiff(x, grad, max, min, bits);
        ASSERT_EQ(g.status, 0);
        EXPECT_TRUE(SameBits(g.max, wantMax)) << g.max << " vs " << wantMax;
        EXPECT_TRUE(SameBits(g.min, wantMin)) << g.min << " vs " << wantMin;
    }
}

TEST_F(UlqGpu, GradientsAreTheTreeSumsOfTheElementTerms)
{
    // 262145 is one past 512 × 512, so the 513 partial sums of the first pass themselves span more
    // than one 512-wide block; n = 1 is a single term.
    for (const size_t n : {size_t{1}, size_t{700}, size_t{262145}}) {
        DiffAgreesWithTheTreeOracle<float>(n, 8);
        DiffAgreesWithTheTreeOracle<double>(n, 8);
    }
    DiffAgreesWithTheTreeOracle<float>(3000, 4);
    DiffAgreesWithTheTreeOracle<double>(3000, 3);
}

template <typename T>
void DiffNearUlqDiff(double tolerance)
{
    const size_t n = 20000;
    const T max = static_cast<T>(2.0);
    const T min = static_cast<T>(-1.5);
    const std::vector<T> x = NormalValues<T>(n, 5, 1.5);
    const std::vector<T> grad = NormalValues<T>(n, 6, 1.0);
    const HostGrid<T> g = GridOf(max, min, 8);
    // The CPU UlqDiff takes {upper, lower, max, min} and returns the max gradient at index 0 and
    // the min gradient at index 1.
    const std::vector<T> cpu =
        VexoCommon::UlqDiff(x.data(), grad.data(), static_cast<int>(n), {g.upper, g.lower, max, min});
    const Grads<T> gpu = RunDiff(x, grad, max, min, 8);
    ASSERT_EQ(gpu.status, 0);
    // Same terms at 8 bits (L = 255 on both); only the order of the sums differs.
    double magnitude = 0.0;
    for (size_t i = 0; i < n; ++i) {
        magnitude += std::fabs(static_cast<double>(grad[i]));
    }
    // The allowed error grows with the sum of |grad|, since reordering a sum of that many terms
    // moves the result by about that much times the epsilon.
    EXPECT_NEAR(gpu.max, cpu[0], tolerance * magnitude);
    EXPECT_NEAR(gpu.min, cpu[1], tolerance * magnitude);
}

TEST_F(UlqGpu, GradientsAt8BitsAreUlqDiffWithinRounding)
{
    DiffNearUlqDiff<float>(1e-6);
    DiffNearUlqDiff<double>(1e-14);
}

TEST_F(UlqGpu, EmptyInputsLaunchNothing)
{
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    float gMax = 5.0f;
    float gMin = 5.0f;
    // Zero and negative counts are all taken as empty: status 0, both gradients reset to 0 from
    // their fill of 5, and a sum of 0.
    for (const int n : {0, -1, -100000}) {
        // Every pointer passed here is null; the calls are expected to return without launching,
        // as the final counter check requires.
        EXPECT_EQ(VexoCommon::UlqDiffGpu(n, nullptr, nullptr, nullptr, nullptr, nullptr, gMax, gMin, 8), 0);
        EXPECT_EQ(gMax, 0.0f);
        EXPECT_EQ(gMin, 0.0f);
        EXPECT_EQ(VexoCommon::ActQuantForwardGpu(n, static_cast<const double*>(nullptr), nullptr, nullptr, nullptr,
                      false, 8),
            0);
        EXPECT_EQ(VexoCommon::MultiSum<double>(n, nullptr), 0.0);
        VexoCommon::ProcessScaleCudaHost(nullptr, nullptr, nullptr, n, false);
        float* noOut = nullptr;
        EXPECT_EQ(VexoCommon::WtsFakeQuantCudaHost(Input<float>{nullptr, n, 2}, noOut, nullptr, 8, false), 0);
    }
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
}

TEST_F(UlqGpu, MultiSumOfSmallIntegersIsExact)
{
    for (const int n : {1, 512, 513, 262145}) {
        std::vector<float> v(n);
        long long exact = 0;
        for (int i = 0; i < n; ++i) {
            // Every value is an integer in [-4, 6], and every partial sum stays far below 2^24, so
            // a float sum is exact in any order and must equal the integer total.
            v[i] = static_cast<float>(i % 11 - 4);
            exact += i % 11 - 4;
        }
        Dev<float> d(v);
        EXPECT_EQ(VexoCommon::MultiSum(n, d.p), static_cast<float>(exact)) << n;
        Dev<double> dd(std::vector<double>(v.begin(), v.end()));
        EXPECT_EQ(VexoCommon::MultiSum(n, dd.p), static_cast<double>(exact)) << n;
    }
}

TEST_F(UlqGpu, FailedMultiSumIsNaNNeverASum)
{
    // 262145 values: three launches and the read-back.
    const std::vector<float> v(262145, 1.0f);
    for (const auto op : {vexo_sim::Op::Launch, vexo_sim::Op::Memcpy}) {
        // Each of the three launches is failed in turn, then the single read-back.
        for (unsigned long nth = 1; nth <= (op == vexo_sim::Op::Launch ? 3u : 1u); ++nth) {
            SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << ", call " << nth);
            Dev<float> d(v);
            vexo_sim::FailNth(op, nth, cudaErrorInvalidValue);
            testing::internal::CaptureStderr();
            const float sum = VexoCommon::MultiSum(static_cast<int>(v.size()), d.p);
            const std::string err = testing::internal::GetCapturedStderr();
            // Any failure must give NaN rather than a partial sum.
            EXPECT_TRUE(std::isnan(sum)) << sum;
            EXPECT_EQ(err.rfind("CUDA CALL FAILED:common_cpp/quantize_lib/src/ulq( ", 0), 0u) << err;
            vexo_sim::ClearFaults();
            (void)cudaGetLastError();  // a failed copy leaves its error behind, as CUDA does
        }
    }
}

// Each launch and copy of the gradients fails in turn: the status, the report and the
// gradients as they were.
TEST_F(UlqGpu, EachGradientFailureLeavesTheGradients)
{
    const size_t n = 600;  // two blocks: pass 1 and a single-block pass per sum
    const std::vector<float> x = NormalValues<float>(n, 1, 1.0);
    const std::vector<float> grad = NormalValues<float>(n, 2, 1.0);
    Dev<float> dx(x);
    Dev<float> dg(grad);
    Dev<float> buf(n);
    Dev<float> dmax(std::vector<float>{1.0f});
    Dev<float> dmin(std::vector<float>{-1.0f});
    for (const auto op : {vexo_sim::Op::Launch, vexo_sim::Op::Memcpy}) {
        float gMax = 42.0f;
        float gMin = 43.0f;
        // Each launch or copy of the call is failed in turn; the callback checks every failed run,
        // and the count of failures is returned.
        const unsigned failures = FailEachInTurn(
            op, cudaErrorInvalidValue,
            [&] {
                return VexoCommon::UlqDiffGpu(static_cast<int>(n), dx.p, buf.p, dg.p, dmax.p, dmin.p, gMax, gMin, 8);
            },
            [&](int status, const std::string& err) {
                ExpectLaunchFailure(status, err, "ulq");
                // After any failure both gradients keep their fills of 42 and 43.
                EXPECT_EQ(gMax, 42.0f);
                EXPECT_EQ(gMin, 43.0f);
            });
        EXPECT_NE(gMax, 42.0f) << "the run without failures sets both";
        // Two backward kernels and two passes per sum; two read-backs.
        EXPECT_EQ(failures, op == vexo_sim::Op::Launch ? 6u : 2u);
    }
}

TEST_F(UlqGpu, FailedLaunchesOfTheOtherEntries)
{
    const std::vector<float> w = NormalValues<float>(1000, 3, 1.0);
    Dev<float> dw(w);
    Dev<float> out(std::vector<float>(1000, 7.0f));
    Dev<float> scale(std::vector<float>(4, 0.1f));
    Dev<int> offset(std::vector<int>(4, 9));
    Dev<float> clipMax(std::vector<float>{1.0f});
    Dev<float> clipMin(std::vector<float>{-1.0f});
    struct Case {
        const char* name;
        const char* source;
        std::function<int()> run;
    };
    // Each case fails its first launch; the ProcessScale case returns nothing, so it supplies
    // CUDA_FAILED itself and only the report and the untouched buffers are tested.
    const Case cases[] = {
        {"forward", "ulq",
            [&] { return VexoCommon::ActQuantForwardGpu(1000, dw.p, out.p, clipMax.p, clipMin.p, false, 8); }},
        {"fake quantization per tensor", "weight_ulq",
            [&] { return VexoCommon::WtsFakeQuantCudaHost(Input<float>{dw.p, 1000, 1}, out.p, scale.p, 8, false); }},
        {"fake quantization per channel", "weight_ulq",
            [&] { return VexoCommon::WtsFakeQuantCudaHost(Input<float>{dw.p, 1000, 4}, out.p, scale.p, 8, false); }},
        {"scale initialisation", "weight_ulq",
            [&] {
                const WeightUlqParam param{scale.p, 4, 8, false};
                // Max and min are both written into out, at offsets 0 and 4, so a stray write
                // before the failure would break the 7.0 check.
                return VexoCommon::ScaleArqInitCudaHost(1000, dw.p, out.p, out.p + 4, param);
            }},
        {"scale preparation", "weight_ulq",
            [&] {
                VexoCommon::ProcessScaleCudaHost(scale.p, out.p, offset.p, 4, true);
                return util::CUDA_FAILED;
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorInvalidConfiguration);
        testing::internal::CaptureStderr();
        const int status = c.run();
        const std::string err = testing::internal::GetCapturedStderr();
        // The pending fault must have been consumed, which shows the entry reached its first
        // launch.
        EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Launch));
        ExpectLaunchFailure(status, err, c.source);
        EXPECT_EQ(out.Host(), std::vector<float>(1000, 7.0f));
        EXPECT_EQ(scale.Host(), std::vector<float>(4, 0.1f));
        EXPECT_EQ(offset.Host(), std::vector<int>(4, 9));
        vexo_sim::ClearFaults();
    }
}

// Widths outside [1, 40] are refused before the launch, with out untouched; the bounds
// themselves are accepted. Negative widths are refused too.
TEST_F(UlqGpu, ForwardRefusesWidthsOutsideOneToForty)
{
    const std::vector<float> in = {1.0f, -2.0f, 0.3f, 5.0f};
    Dev<float> din(in);
    Dev<float> dmax(std::vector<float>{1.0f});
    Dev<float> dmin(std::vector<float>{-1.0f});
    // INT_MAX and 64 are included with the in-range bounds refused, and the report must echo the
    // width as it was given.
    for (const int bits : {0, -1, 41, 64, INT_MAX}) {
        SCOPED_TRACE(bits);
        Dev<float> out(std::vector<float>(4, 7.0f));
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        const auto [status, text] = CaptureStdout(
            [&] { return VexoCommon::ActQuantForwardGpu(4, din.p, out.p, dmax.p, dmin.p, false, bits); });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(text.find("numBits = " + std::to_string(bits) + " should be in [1, 40]."), std::string::npos)
            << text;
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
        EXPECT_EQ(out.Host(), std::vector<float>(4, 7.0f));
    }
    for (const int bits : {1, 40}) {
        SCOPED_TRACE(bits);
        // At 40 bits L is 2^40 - 1, yet every output must stay finite.
        for (const float v : RunForward<float>(in, 1.0f, -1.0f, bits)) {
            EXPECT_TRUE(std::isfinite(v)) << v;
        }
    }
}

}  // namespace
