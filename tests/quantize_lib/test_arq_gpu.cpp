// ARQ on the (simulated) GPU: hand-worked cases, agreement with the CPU twin up to the
// differences the two paths are meant to have, and the handling of CUDA failures.
#include <omp.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "arq.h"
#include "arq_cuda.h"
#include "stdout_capture.h"
#include "vexo_cuda.h"
#include "sim_device_test.h"
#include "vexo_sim.h"
#include "vexo_status.h"
#include "normal_values.h"

namespace {

using VexoCommon::ArqParam;

struct Channels {
    explicit Channels(size_t n, float s = -7.0f, int o = -7) : scale(n, s), offset(n, o) {}
    util::FloatData Scale() { return {static_cast<unsigned>(scale.size()), scale.data()}; }
    util::IntData Offset() { return {static_cast<unsigned>(offset.size()), offset.data()}; }
    std::vector<float> scale;
    std::vector<int> offset;
};

class ArqGpu : public SimDeviceTest {};

float Ulp(float x)
{
    return std::nextafter(std::fabs(x), std::numeric_limits<float>::infinity()) - std::fabs(x);
}

TEST_F(ArqGpu, HandWorkedCases)
{
    // Per tensor, symmetric, 8 bits, {-1, 0.5}: 1 / (128 + 1e-6) rounds to 2^-7 in float,
    // so the CPU's values come back exactly.
    std::vector<double> d = {-1.0, 0.5};
    Channels c(1);
    ASSERT_EQ(ArqQuantDoublePythonGPU(d.data(), 2, {8, false, false}, c.Scale(), c.Offset()), 0);
    EXPECT_EQ(c.scale[0], static_cast<float>(1.0 / (128.0 + 1e-6)));
    EXPECT_EQ(c.scale[0], 0.0078125f);
    EXPECT_EQ(c.offset[0], 0);
    EXPECT_EQ(d, (std::vector<double>{-1.0, 0.5}));

    // All zeros: the device scale is 0 and 0 / 0 becomes code 0, so the data stay +0; the
    // returned scale is repaired to 1.
    std::vector<double> zeros(700, 0.0);
    Channels z(1);
    ASSERT_EQ(ArqQuantDoublePythonGPU(zeros.data(), 700, {8, false, false}, z.Scale(), z.Offset()), 0);
    EXPECT_EQ(z.scale[0], 1.0f);
    EXPECT_EQ(z.offset[0], 0);
    for (double x : zeros) {
        ASSERT_EQ(x, 0.0);
        ASSERT_FALSE(std::signbit(x));
    }

    // Per channel with offset requested: the device calibrates symmetrically; a channel
    // of zeros gets scale 1 in the kernel.
    std::vector<float> w = {-2.0f, 1.0f, 0.0f, 0.0f, 0.5f, 3.0f};
    Channels pc(3);
    ASSERT_EQ(VexoCommon::ArqQuantGPU(w.data(), 6, {4, true, true}, pc.Scale(), pc.Offset()), 0);
    EXPECT_EQ(pc.offset, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(pc.scale[0], static_cast<float>(2.0 / (8.0 + 1e-6)));
    EXPECT_EQ(pc.scale[1], 1.0f);
    EXPECT_EQ(pc.scale[2], static_cast<float>(3.0 / (7.0 + 1e-6)));
    EXPECT_EQ(w[0], -8.0f * pc.scale[0]);
    EXPECT_EQ(w[1], 4.0f * pc.scale[0]);
    EXPECT_EQ(w[2], 0.0f);
    EXPECT_EQ(w[5], 7.0f * pc.scale[2]);
}

TEST_F(ArqGpu, CodesSaturateAndScalesAreRepairedInPlace)
{
    // Quotients far beyond 2^31 give the top code, not a wrapped one.
    std::vector<double> d = {3e9, -3e9, 1e300, 1.0, 2.6};
    Channels c(1, 1.0f, 0);
    std::vector<char> out(d.size());
    ASSERT_EQ(QuantRealDoublePythonGPU(d.data(), 5, c.Scale(), c.Offset(), 8, out.data()), 0);
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), (std::vector<int>{127, -128, 127, 1, 3}));

    // offset + round(x / s) above INT_MAX clamps as well.
    Channels big(1, 1.0f, INT_MAX);
    std::vector<double> one = {1.0};
    char code = 0;
    ASSERT_EQ(QuantRealDoublePythonGPU(one.data(), 1, big.Scale(), big.Offset(), 8, &code), 0);
    EXPECT_EQ(code, 127);

    // A zero scale in the caller's array is repaired there, and the codes use 1.
    std::vector<float> w = {3.0f, -2.0f, 0.4f, 100.0f};
    Channels zs(2, 0.0f, 0);
    zs.scale[1] = 0.5f;
    std::vector<char> codes(4);
    ASSERT_EQ(VexoCommon::ArqQuantRealGPU(w.data(), 4, {8, true, false}, zs.Scale(), zs.Offset(), codes.data()), 0);
    EXPECT_EQ(zs.scale, (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.end()), (std::vector<int>{3, -2, 1, 127}));
}

// The GPU against the CPU twin for every parameter combination, with the differences the
// two are meant to have: the 1e-6 term, symmetric per-channel calibration on the GPU, and
// the 1e-6 floor of per-channel scales.
template <typename T>
void CompareWithCpu(unsigned channels, unsigned bits, bool withOffset)
{
    SCOPED_TRACE(testing::Message() << "channels " << channels << ", bits " << bits << ", offset " << withOffset
                                    << ", " << sizeof(T) << "-byte elements");
    const unsigned chunk = 1000;  // not a multiple of 512
    std::vector<T> w = NormalValues<T>(channels * chunk, 11 * channels + bits, 0.3);
    for (unsigned i = 0; i < chunk; ++i) {
        w[i] += static_cast<T>(0.2);  // an asymmetric first channel
    }
    std::vector<T> gpu = w;
    Channels g(channels);
    ASSERT_EQ(VexoCommon::ArqQuantGPU(gpu.data(), channels * chunk, {bits, channels > 1, withOffset}, g.Scale(),
                  g.Offset()),
        0);
    // Per channel the device ignores withOffset, so its CPU counterpart is symmetric.
    const bool cpuOffset = withOffset && channels == 1;
    std::vector<T> cpu = w;
    Channels h(channels);
    ASSERT_EQ(VexoCommon::ArqQuant(cpu.data(), channels * chunk, {bits, channels > 1, cpuOffset}, h.Scale(),
                  h.Offset()),
        0);
    for (unsigned c = 0; c < channels; ++c) {
        // The 1e-6 added to the divisor weighs more the fewer the bits; then each side rounds.
        const double allowed = h.scale[c] * 1e-6 / (std::ldexp(1.0, static_cast<int>(bits) - 1) - 1.0) +
            2.0 * Ulp(h.scale[c]);
        EXPECT_LE(std::fabs(g.scale[c] - h.scale[c]), allowed) << "channel " << c;
        EXPECT_LE(std::abs(g.offset[c] - h.offset[c]), 1) << "channel " << c;
        if (!withOffset || channels > 1) {
            EXPECT_EQ(g.offset[c], 0);
        }
        unsigned differ = 0;
        for (unsigned i = c * chunk; i < (c + 1) * chunk; ++i) {
            const double step = g.scale[c];
            ASSERT_LE(std::fabs(static_cast<double>(gpu[i]) - static_cast<double>(cpu[i])), step * 1.0001) << i;
            differ += gpu[i] != cpu[i];
        }
        if (g.scale[c] == h.scale[c] && g.offset[c] == h.offset[c]) {
            EXPECT_EQ(differ, 0u) << "same grid, same codes";
        }
    }
}

TEST_F(ArqGpu, AgreesWithTheCpuTwin)
{
    for (unsigned channels : {1u, 4u}) {
        for (unsigned bits : {3u, 4u, 8u}) {
            for (bool withOffset : {false, true}) {
                CompareWithCpu<float>(channels, bits, withOffset);
                CompareWithCpu<double>(channels, bits, withOffset);
            }
        }
    }
}

TEST_F(ArqGpu, DeviceCalibrationInBothLayouts)
{
    const unsigned channels = 5;
    const unsigned length = channels * 333;
    for (util::WeightFormat format : {util::CO_CI_KH_KW, util::KH_KW_CI_CO}) {
        SCOPED_TRACE(format);
        std::vector<float> w = NormalValues<float>(length, 3 + format, 0.5);
        // Channel 2 is all zeros, channel 3 tiny: both end with scale 1.
        for (unsigned i = 0; i < length; ++i) {
            const unsigned c = format == util::CO_CI_KH_KW ? i / (length / channels) : i % channels;
            if (c == 2) {
                w[i] = 0.0f;
            } else if (c == 3) {
                w[i] *= 1e-6f;
            }
        }
        Dev<float> dw(w);
        Dev<float> ds(std::vector<float>(channels, -1.0f));
        Dev<int> doff(std::vector<int>(channels, 99));
        const util::FloatData s{channels, ds.p};
        const util::IntData o{channels, doff.p};
        ASSERT_EQ(VexoCommon::WtsArqCalibrationCudaKernel<float>(dw.p, length, {8, true, true}, s, o, format), 0);
        const std::vector<float> gs = ds.Host();
        EXPECT_EQ(doff.Host(), std::vector<int>(channels, 0));
        Channels h(channels);
        ASSERT_EQ(VexoCommon::WtsArqCalibrationCpuKernel(w.data(), length, {8, true, false}, h.Scale(), h.Offset(),
                      format),
            0);
        for (unsigned c = 0; c < channels; ++c) {
            EXPECT_LE(std::fabs(gs[c] - h.scale[c]), Ulp(h.scale[c])) << "channel " << c;
        }
        EXPECT_EQ(gs[2], 1.0f);
        EXPECT_EQ(gs[3], 1.0f);
    }

    // Per tensor with offset, and a scale too large to use.
    std::vector<double> w = {-0.5, 0.25, 1.5};
    Dev<double> dw(w);
    Dev<float> ds(std::vector<float>(1, 0.0f));
    Dev<int> doff(std::vector<int>(1, 0));
    ASSERT_EQ(VexoCommon::WtsArqCalibrationCudaKernel<double>(dw.p, 3, {8, false, true}, {1, ds.p}, {1, doff.p},
                  util::CO_CI_KH_KW),
        0);
    const float s = static_cast<float>(2.0 / (255.0 + 1e-6));
    EXPECT_EQ(ds.Host()[0], s);
    EXPECT_EQ(doff.Host()[0], static_cast<int>(std::round(0.5 / static_cast<double>(s)) - 128.0));

    // A failed copy of the scales to the host, or back, is a CUDA failure.
    for (unsigned long nth : {1ul, 2ul}) {
        vexo_sim::FailNth(vexo_sim::Op::Memcpy, nth, cudaErrorInvalidValue);
        testing::internal::CaptureStderr();
        EXPECT_EQ(VexoCommon::WtsArqCalibrationCudaKernel<double>(dw.p, 3, {8, false, true}, {1, ds.p}, {1, doff.p},
                      util::CO_CI_KH_KW),
            util::CUDA_FAILED);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("CUDA CALL FAILED:"), std::string::npos);
        (void)cudaGetLastError();
    }
    // Zero channels would divide by zero.
    auto [zeroRet, zeroText] = CaptureStdout([&] {
        return VexoCommon::WtsArqCalibrationCudaKernel<double>(dw.p, 3, {8, false, true}, {0, ds.p}, {0, doff.p},
            util::CO_CI_KH_KW);
    });
    EXPECT_EQ(zeroRet, util::ZERO_DIVISOR);
    std::tie(zeroRet, zeroText) = CaptureStdout([&] {
        return VexoCommon::ArqQuantRetrainGPU<double>(dw.p, 3, {8, false, true}, {0, ds.p}, {0, doff.p});
    });
    EXPECT_EQ(zeroRet, util::ZERO_DIVISOR);

    Dev<float> huge(std::vector<float>{1e10f, -3.0f});
    auto [ret, text] = CaptureStdout([&] {
        return VexoCommon::WtsArqCalibrationCudaKernel<float>(huge.p, 2, {8, false, false}, {1, ds.p}, {1, doff.p},
            util::CO_CI_KH_KW);
    });
    EXPECT_EQ(ret, util::ILLEGAL_SCALE);
    EXPECT_NE(text.find("WtsArqCalibrationCudaKernel scale is illegal."), std::string::npos) << text;
}

TEST_F(ArqGpu, RetrainingUsesGivenScalesOnlyInTheStridedLayout)
{
    const unsigned channels = 3;
    std::vector<float> w = NormalValues<float>(channels * 100, 5, 1.0);
    Dev<float> given(std::vector<float>{0.25f, 0.5f, 0.125f});
    Dev<int> givenOffset(std::vector<int>{1, 0, -2});
    const util::FloatData s{channels, given.p};
    const util::IntData o{channels, givenOffset.p};

    // KH_KW_CI_CO: element i is quantized with channel i mod 3's given scale and offset,
    // exactly as the CPU's strided fake quantization does it.
    Dev<float> strided(w);
    ASSERT_EQ(VexoCommon::ArqQuantRetrainGPUInternel<float>(strided.p, channels * 100, {4, true, false}, s, o,
                  util::KH_KW_CI_CO),
        0);
    std::vector<float> scale = {0.25f, 0.5f, 0.125f};
    std::vector<int> offset = {1, 0, -2};
    std::vector<float> want(w.size());
    VexoCommon::ArqClipAndQuantKhKwCiCo(w.data(), want.data(), channels * 100, 4, {channels, scale.data()},
        {channels, offset.data()});
    EXPECT_EQ(strided.Host(), want);

    // CO_CI_KH_KW with several channels: the given scales do not matter.
    Dev<float> a(w);
    Dev<float> b(w);
    Dev<float> other(std::vector<float>{9.0f, 9.0f, 9.0f});
    ASSERT_EQ(VexoCommon::ArqQuantRetrainGPU<float>(a.p, channels * 100, {4, true, false}, s, o), 0);
    ASSERT_EQ(VexoCommon::ArqQuantRetrainGPU<float>(b.p, channels * 100, {4, true, false}, {channels, other.p}, o), 0);
    const std::vector<float> ra = a.Host();
    EXPECT_EQ(ra, b.Host());
    EXPECT_NE(ra, w);
}

TEST_F(ArqGpu, PerTensorRetrainingDoesNotDependOnBlockOrder)
{
    // The largest magnitude sits in the first block; if the kernel read it from the array
    // it rewrites, blocks started after the first would see a quantized extreme.
    const unsigned n = 512 * 8;
    std::vector<float> w = NormalValues<float>(n, 9, 0.1);
    w[0] = 0.7777f;
    w[n - 1] = -0.3333f;
    const double sd = 0.7777f / 7.0 + 1e-6;  // 4 bits: |max| / (2^3 - 1) + 1e-6
    const float s = static_cast<float>(sd);
    std::vector<float> want(n);
    for (unsigned i = 0; i < n; ++i) {
        want[i] = s * std::roundf(w[i] / s);
    }
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    for (auto order : {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse, vexo_sim::BlockOrder::Shuffled}) {
        vexo_sim::SetBlockOrder(order, 5);
        Dev<float> d(w);
        ASSERT_EQ(VexoCommon::ArqQuantRetrainGPU<float>(d.p, n, {4, false, false}, {1, nullptr}, {1, nullptr}), 0);
        EXPECT_EQ(d.Host(), want) << "order " << static_cast<int>(order);
    }
    omp_set_num_threads(saved);
}

TEST_F(ArqGpu, BadParametersLeaveEverythingUntouched)
{
    std::vector<double> d = {1.0, 2.0};
    Channels c(1);
    auto [ret, text] = CaptureStdout(
        [&] { return ArqQuantDoublePythonGPU(d.data(), 2, {8, false, false}, {1, nullptr}, c.Offset()); });
    EXPECT_EQ(ret, util::BAD_PARAMETERS);
    EXPECT_EQ(d, (std::vector<double>{1.0, 2.0}));
    std::tie(ret, text) =
        CaptureStdout([&] { return ArqQuantDoublePythonGPU(d.data(), 2, {2, false, false}, c.Scale(), c.Offset()); });
    EXPECT_EQ(ret, util::BAD_PARAMETERS);
    EXPECT_NE(text.find("[ERROR][ArqQuantKernelGPU]"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - std::string("CheckArqQuantParams failed.").size()),
        "CheckArqQuantParams failed.");
    std::tie(ret, text) = CaptureStdout(
        [&] { return QuantRealDoublePythonGPU(d.data(), 2, c.Scale(), c.Offset(), 8, nullptr); });
    EXPECT_EQ(ret, util::BAD_PARAMETERS);
    EXPECT_EQ(c.scale[0], -7.0f);
}

// An illegal scale is found only after the device has quantized with it; nothing of that
// reaches the caller: weights, scales and offsets stay as they were.
TEST_F(ArqGpu, IllegalScaleLeavesTheCallersArraysAsTheyWere)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::vector<double> data;
        ArqParam param;
        const char* reason;
    } cases[] = {
        {"scale above 2^23", {1e10, 1.0}, {8, false, false}, "Not support scale greater than 1 / FLT_EPSILON."},
        {"infinite weight", {inf, 1.0}, {8, false, true}, "Not support scale is +inf."},
        // inf / inf: the grid of 2^32 - 1 bits is infinite too.
        {"NaN scale, symmetric", {1.0, inf, -2.0}, {4294967295u, false, false}, "Not support scale is NaN."},
        {"NaN scale, with offset", {1.0, inf, -2.0}, {4294967295u, false, true}, "Not support scale is NaN."},
        // The device's grid is in double: at 129 bits it is finite and the scale infinite.
        {"129 bits", {1.0, inf, -2.0}, {129, false, false}, "Not support scale is +inf."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> d = c.data;
        Channels ch(1);
        auto [ret, text] = CaptureStdout([&] {
            return ArqQuantDoublePythonGPU(d.data(), static_cast<unsigned>(d.size()), c.param, ch.Scale(),
                ch.Offset());
        });
        EXPECT_EQ(ret, util::ILLEGAL_SCALE);
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find("[ERROR][ArqQuantKernelGPU]"), std::string::npos) << text;
        EXPECT_NE(text.find("ArqQuantGPU scale is illegal."), std::string::npos) << text;
        EXPECT_EQ(d, c.data);
        EXPECT_EQ(ch.scale[0], -7.0f);
        EXPECT_EQ(ch.offset[0], -7);
    }
    // Per channel and for float weights alike.
    std::vector<float> w = {1.0f, 2.0f, 1e10f, 3.0f};
    const std::vector<float> before = w;
    Channels pc(2);
    auto [ret, text] =
        CaptureStdout([&] { return VexoCommon::ArqQuantGPU(w.data(), 4, {8, true, false}, pc.Scale(), pc.Offset()); });
    EXPECT_EQ(ret, util::ILLEGAL_SCALE);
    EXPECT_EQ(w, before);
    EXPECT_EQ(pc.scale, std::vector<float>(2, -7.0f));

    // The codes: a NaN scale of the caller's is refused before any device work, and none
    // of the caller's scales is repaired then.
    std::vector<double> d = {1.0, 2.0};
    Channels rc(2, 0.0f, 0);
    rc.scale[1] = std::numeric_limits<float>::quiet_NaN();
    std::vector<char> out(2, 5);
    std::tie(ret, text) =
        CaptureStdout([&] { return QuantRealDoublePythonGPU(d.data(), 2, rc.Scale(), rc.Offset(), 8, out.data()); });
    EXPECT_EQ(ret, util::ILLEGAL_SCALE);
    EXPECT_NE(text.find("ArqQuantRealGPU scale is illegal"), std::string::npos) << text;
    EXPECT_EQ(rc.scale[0], 0.0f);
    EXPECT_EQ(out, std::vector<char>(2, 5));
}

// A launch the device refuses (a bad configuration, no kernel image, too few resources)
// is a CUDA failure, reported as one; the caller's arrays stay as they were.
TEST_F(ArqGpu, RefusedLaunchesAreCudaFailures)
{
    const std::vector<double> w = NormalValues<double>(1200, 4, 1.0);
    const struct {
        const char* name;
        unsigned channels;
        int entry;  // 0: fake quantization, 1: codes
    } runs[] = {{"per tensor", 1, 0}, {"per channel", 3, 0}, {"codes", 1, 1}, {"codes per channel", 3, 1}};
    for (const auto& r : runs) {
        for (unsigned long nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << r.name << ", launch " << nth);
            vexo_sim::FailNth(vexo_sim::Op::Launch, nth, cudaErrorLaunchOutOfResources);
            std::vector<double> d = w;
            Channels c(r.channels, 0.01f, 0);
            std::vector<char> out(1200, 5);
            testing::internal::CaptureStderr();
            const int ret = r.entry == 0
                ? ArqQuantDoublePythonGPU(d.data(), 1200, {8, r.channels > 1, false}, c.Scale(), c.Offset())
                : QuantRealDoublePythonGPU(d.data(), 1200, c.Scale(), c.Offset(), 8, out.data());
            const std::string err = testing::internal::GetCapturedStderr();
            if (vexo_sim::FaultPending(vexo_sim::Op::Launch)) {
                EXPECT_EQ(ret, 0);
                EXPECT_GE(nth, r.entry == 0 ? 3u : 2u) << "every kernel of the entry was refused once";
                vexo_sim::ClearFaults();
                break;
            }
            EXPECT_EQ(ret, util::CUDA_FAILED);
            EXPECT_EQ(err.rfind("CUDA CALL FAILED:common_cpp/quantize_lib/src/arq( ", 0), 0u) << err;
            EXPECT_NE(err.find(")- too many resources requested for launch\n"), std::string::npos) << err;
            EXPECT_EQ(d, w);
            EXPECT_EQ(c.scale, std::vector<float>(r.channels, 0.01f));
            EXPECT_EQ(c.offset, std::vector<int>(r.channels, 0));
            EXPECT_EQ(out, std::vector<char>(1200, 5));
            EXPECT_EQ(vexo_sim::LiveDeviceMemory().allocations, before_);
        }
    }

    // The device-array entries: uncomputed scales and unquantized weights are no results.
    Dev<float> dw(std::vector<float>{1.0f, -2.0f, 0.5f, 4.0f});
    Dev<float> ds(std::vector<float>{0.5f, 0.5f});
    Dev<int> doff(std::vector<int>{0, 0});
    for (unsigned channels : {1u, 2u}) {
        for (int entry = 0; entry < 2; ++entry) {
            SCOPED_TRACE(testing::Message() << channels << " channels, entry " << entry);
            vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorInvalidConfiguration);
            testing::internal::CaptureStderr();
            const int ret = entry == 0
                ? VexoCommon::WtsArqCalibrationCudaKernel<float>(dw.p, 4, {8, true, false}, {channels, ds.p},
                      {channels, doff.p}, util::CO_CI_KH_KW)
                : VexoCommon::ArqQuantRetrainGPU<float>(dw.p, 4, {8, true, false}, {channels, ds.p}, {channels, doff.p});
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(ret, util::CUDA_FAILED);
            EXPECT_NE(err.find(")- invalid configuration argument\n"), std::string::npos) << err;
            EXPECT_EQ(dw.Host(), (std::vector<float>{1.0f, -2.0f, 0.5f, 4.0f}));
        }
    }
    EXPECT_EQ(ds.Host(), (std::vector<float>{0.5f, 0.5f}));
}

// A failure an earlier caller has already handled stays its own: a valid call made after
// it succeeds.
TEST_F(ArqGpu, AnEarlierHandledFailureDoesNotFailALaterCall)
{
    LeaveHandledFailure();
    std::vector<double> d = {-1.0, 0.5};
    Channels c(1);
    EXPECT_EQ(ArqQuantDoublePythonGPU(d.data(), 2, {8, false, false}, c.Scale(), c.Offset()), 0);
    EXPECT_EQ(c.scale[0], 0.0078125f);
    LeaveHandledFailure();
    std::vector<char> out(2);
    EXPECT_EQ(QuantRealDoublePythonGPU(d.data(), 2, c.Scale(), c.Offset(), 8, out.data()), 0);
    EXPECT_EQ(out, (std::vector<char>{-128, 64}));
    (void)cudaGetLastError();
}

// Every allocation and every copy of the host-array entries, failing in turn.
TEST_F(ArqGpu, EachCudaFailureReturnsCudaFailedAndLeaksNothing)
{
    const std::vector<double> w = NormalValues<double>(1200, 2, 1.0);
    auto runArq = [&](unsigned channels) {
        std::vector<double> d = w;
        Channels c(channels);
        return std::make_pair(ArqQuantDoublePythonGPU(d.data(), 1200, {8, channels > 1, false}, c.Scale(), c.Offset()),
            d);
    };
    auto runReal = [&](unsigned channels) {
        std::vector<double> d = w;
        Channels c(channels, 0.01f, 0);
        std::vector<char> out(1200, 0);
        const int ret = QuantRealDoublePythonGPU(d.data(), 1200, c.Scale(), c.Offset(), 8, out.data());
        return std::make_pair(ret, d);
    };
    for (auto op : {vexo_sim::Op::Malloc, vexo_sim::Op::Memcpy}) {
        for (int entry = 0; entry < 2; ++entry) {
            for (unsigned channels : {1u, 3u}) {
                unsigned failures = 0;
                for (unsigned long n = 1;; ++n) {
                    vexo_sim::ClearFaults();
                    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << ", entry " << entry
                                                    << ", channels " << channels << ", call " << n);
                    vexo_sim::FailNth(op, n, op == vexo_sim::Op::Malloc ? cudaErrorMemoryAllocation
                                                                        : cudaErrorInvalidValue);
                    testing::internal::CaptureStderr();
                    const auto [ret, data] = entry == 0 ? runArq(channels) : runReal(channels);
                    const std::string err = testing::internal::GetCapturedStderr();
                    if (vexo_sim::FaultPending(op)) {
                        EXPECT_EQ(ret, 0) << "every call of this kind has been failed once";
                        EXPECT_TRUE(err.empty()) << err;
                        vexo_sim::ClearFaults();
                        break;
                    }
                    ++failures;
                    EXPECT_EQ(ret, util::CUDA_FAILED);
                    EXPECT_EQ(vexo_sim::LiveDeviceMemory().allocations, before_);
                    const std::string report = std::string("CUDA CALL FAILED:common_cpp/quantize_lib/src/arq( ");
                    EXPECT_EQ(err.rfind(report, 0), 0u) << err;
                    EXPECT_NE(err.find(op == vexo_sim::Op::Malloc ? ")- out of memory\n" : ")- invalid argument\n"),
                        std::string::npos)
                        << err;
                    (void)cudaGetLastError();
                }
                EXPECT_GE(failures, entry == 0 ? 3u : 4u);
            }
        }
    }
}

TEST_F(ArqGpu, ThrustExceptionsPropagateFromTheCppEntries)
{
    std::vector<float> w = {1.0f, -2.0f};
    Dev<float> d(w);
    vexo_sim::FailNth(vexo_sim::Op::Malloc, 1, cudaErrorMemoryAllocation);
    EXPECT_THROW(
        VexoCommon::ArqQuantRetrainGPU<float>(d.p, 2, {8, false, false}, {1, nullptr}, {1, nullptr}), std::bad_alloc);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
