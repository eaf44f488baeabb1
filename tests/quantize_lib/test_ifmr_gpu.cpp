// IFMR on the (simulated) GPU: the error kernels against the literal formulas, agreement
// with the CPU twin up to the differences the two paths are meant to have, the refusals
// the GPU path adds, and each CUDA failure in turn.
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ifmr.h"
#include "ifmr_cuda.h"
#include "stdout_capture.h"
#include "vexo_cuda.h"
#include "sim_device_test.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using VexoCommon::IfmrParam;

class IfmrGpu : public SimDeviceTest {};

// Builds a calibration-mode (calibration 0), 8-bit parameter set. The defaults search clip ratios
// 0.7 to 1.3 in steps of 0.01 and take the 0.999 percentile at both ends. The fifth argument is
// the max percentile and the sixth the min percentile, in the order IfmrParam stores them.
IfmrParam Param(bool withOffset, float start = 0.7f, float end = 1.3f, float step = 0.01f, float maxP = 0.999f,
    float minP = 0.999f)
{
    return IfmrParam{0, 8, withOffset, start, end, step, maxP, minP};
}

template <typename T>
std::vector<T> Activations(size_t n, unsigned seed, double mean, double spread)
{
    // A fixed seed makes the samples repeat from run to run under one standard library, so the
    // exact-equality checks below always see the same data.
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(mean, spread);
    std::vector<T> v(n);
    for (T& x : v) {
        x = static_cast<T>(dist(rng));
    }
    return v;
}

// The literal per-element errors of the float kernels.
float LiteralWithOffset(float x, float lo, float hi, unsigned bits)
{
    // This is 2^bits - 1 levels: 255 for 8 bits and 15 for 4 bits.
    const float levels = static_cast<float>(std::pow(2.0, bits) - 1.0);
    float s = (hi - lo) / levels;
    // A near-zero scale is replaced by 1. For example, lo 0 and hi 1e-20 at 8 bits give about
    // 3.9e-23, which is below DBL_EPSILON, so the rounding uses scale 1.
    if (std::fabs(s) < static_cast<float>(DBL_EPSILON)) {
        s = 1.0f;
    }
    // The value is clamped into [lo, hi] before rounding, but the error is measured against the
    // unclamped x. So the points at ±4 also pay for the clipping.
    const float y = std::min(std::max(x, lo), hi);
    const float d = s * std::round(y / s) - x;
    return d * d;
}

float LiteralWithoutOffset(float x, float clip, unsigned bits)
{
    const float a = std::fabs(clip);
    const double p = std::pow(2.0, static_cast<double>(bits - 1u));
    // The sign of the clip picks the divisor. At 8 bits, clip 2 divides by 127, while clip -2 and
    // clip 0 divide by 128. Clip 0 gives scale 0, which the next check turns into 1.
    const float divisor = static_cast<float>(clip > 0 ? p - 1.0 : p);
    // The quotient is taken in float and only then widened. The rounding and the subtraction run
    // in double, and the result is narrowed back to float before squaring.
    double s = static_cast<double>(a / divisor);
    if (std::fabs(s) < DBL_EPSILON) {
        s = 1.0;
    }
    const float y = std::min(std::max(x, -a), a);
    const float e = static_cast<float>(s * std::round(static_cast<double>(y) / s) - static_cast<double>(x));
    return e * e;
}

TEST_F(IfmrGpu, ErrorKernelsMatchTheLiteralFormulas)
{
    std::vector<float> data = Activations<float>(3000, 7, 0.2, 1.5);
    // The appended values are both signed zeros, the exact clip bounds ±2.5, a tiny positive
    // value, and ±4, which lie outside every clip in the cases.
    data.insert(data.end(), {0.0f, -0.0f, 2.5f, -2.5f, 1e-30f, 4.0f, -4.0f});
    struct Case {
        bool withOffset;
        float lo;
        float hi;
        unsigned bits;
    };
    const Case cases[] = {
        {true, -1.25f, 2.0f, 8}, {true, -3.0f, 0.5f, 4}, {true, 0.0f, 1e-20f, 8},  // tiny scale becomes 1
        {false, 0.0f, 2.0f, 8}, {false, 0.0f, -2.0f, 8},                           // the sign picks the divisor
        {false, 0.0f, 1.0f, 2}, {false, 0.0f, 0.0f, 8},
    };
    Dev<float> x(data);
    // The buffer is pre-filled with -1, which can never equal a squared error. Any element the
    // kernel leaves unwritten therefore fails the comparison.
    Dev<float> err(std::vector<float>(data.size(), -1.0f));
    for (const Case& c : cases) {
        // The bounds are passed by address. The kernel gets local copies, and the literal formulas
        // use the case's own values.
        float lo = c.lo;
        float hi = c.hi;
        // The bit width travels in the second ClipInfo field.
        VexoCommon::CalcErrorGpu(x.p, &lo, &hi, err.p, c.withOffset, util::ClipInfo{3, c.bits},
            static_cast<unsigned>(data.size()));
        const std::vector<float> got = err.Host();
        for (size_t i = 0; i < data.size(); ++i) {
            const float want = c.withOffset ? LiteralWithOffset(data[i], c.lo, c.hi, c.bits)
                                            : LiteralWithoutOffset(data[i], c.hi, c.bits);
            // Exact equality: the kernel must reproduce the float formula bit for bit, not only
            // approximately.
            ASSERT_EQ(got[i], want) << "x=" << data[i] << " lo=" << c.lo << " hi=" << c.hi << " bits=" << c.bits;
        }
    }
}

// The exported error entry point takes any unsigned length. The launch is made to fail,
// so the small buffers are never walked: what counts is that a launch was made at all.
TEST_F(IfmrGpu, ErrorKernelIsLaunchedForEveryNonZeroLength)
{
    Dev<float> x(std::vector<float>(4, 1.0f));
    Dev<float> err(std::size_t{4});
    // The lengths cross 512, 2^31 and the top of unsigned. Most of them are far longer than the
    // four-element buffers, so only the refused launch keeps the kernel from reading them.
    const unsigned lengths[] = {0u, 1u, 512u, 513u, 2147483647u, 2147483648u, 2147484159u, 4294967295u};
    for (const unsigned length : lengths) {
        for (const bool withOffset : {true, false}) {
            float lo = -1.0f;
            float hi = 1.0f;
            // The first launch is armed to fail. If no launch is made, the fault stays pending. So
            // "pending" must hold exactly when the length is zero.
            vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorLaunchOutOfResources);
            VexoCommon::CalcErrorGpu(x.p, &lo, &hi, err.p, withOffset, util::ClipInfo{0, 8}, length);
            EXPECT_EQ(vexo_sim::FaultPending(vexo_sim::Op::Launch), length == 0)
                << "length " << length << " withOffset " << withOffset;
            // Clearing here keeps a fault that length 0 left unconsumed from reaching the next
            // iteration. The cudaGetLastError call drops the error state the failed launch left
            // behind.
            vexo_sim::ClearFaults();
            (void)cudaGetLastError();
        }
    }
}

TEST_F(IfmrGpu, MultiLevelSumsTheErrorsNotTheirMean)
{
    const std::vector<double> data = Activations<double>(5000, 3, 0.0, 1.0);
    Dev<double> x(data);
    double got = 0.0;
    ASSERT_EQ(MultiLevel<double>(x.p, Param(true), -2.0, 2.5, util::ClipInfo{0, 8}, 5000, got), 0);
    // The expected scale is (2.5 - (-2)) / 255 = 4.5 / 255, rounded to float before the double
    // arithmetic uses it.
    const float sf = static_cast<float>(4.5 / static_cast<double>(static_cast<float>(255.0)));
    const double s = sf;
    double want = 0.0;
    for (double v : data) {
        const double y = std::min(std::max(v, -2.0), 2.5);
        const double d = s * std::round(y / s) - v;
        want += d * d;
    }
    // A mean would come out near want / 5000, far outside a tolerance of one part in 10^12 of the
    // sum.
    EXPECT_NEAR(got, want, want * 1e-12);
}

template <typename T>
struct Factors {
    int status;
    float scale;
    int offset;
};

template <typename T>
Factors<T> RunGpu(std::vector<T> data, const IfmrParam& param)
{
    Dev<T> dev(data);
    // The scale and offset start at -7 so that a path which never writes them shows up as -7 in
    // the results.
    Factors<T> f{0, -7.0f, -7};
    // The device copy and the host vector hold the same data. The call receives both pointers.
    f.status = VexoCommon::IfmrQuantGpu(dev.p, data.data(), static_cast<unsigned>(data.size()), param,
        util::FloatData{1, &f.scale}, util::IntData{1, &f.offset});
    return f;
}

template <typename T>
Factors<T> RunCpu(std::vector<T> data, const IfmrParam& param)
{
    Factors<T> f{0, -7.0f, -7};
    f.status = VexoCommon::IfmrQuant(data.data(), static_cast<unsigned>(data.size()), param,
        util::FloatData{1, &f.scale}, util::IntData{1, &f.offset});
    return f;
}

template <typename T>
void ExpectSameAsCpu(const char* what, const std::vector<T>& data, const IfmrParam& param)
{
    const Factors<T> gpu = RunGpu(data, param);
    const Factors<T> cpu = RunCpu(data, param);
    EXPECT_EQ(gpu.status, 0) << what;
    EXPECT_EQ(cpu.status, 0) << what;
    // Scale and offset must match exactly, not within a tolerance.
    EXPECT_EQ(gpu.scale, cpu.scale) << what;
    EXPECT_EQ(gpu.offset, cpu.offset) << what;
}

TEST_F(IfmrGpu, CalibrationChoosesWhatTheCpuChooses)
{
    // Sum against mean and the CPU's in-search scale repair do not change the choice on
    // real activations; the factors then agree to the bit.
    for (bool withOffset : {true, false}) {
        const IfmrParam p = Param(withOffset, 0.7f, 1.3f, 0.03f);
        ExpectSameAsCpu("float normal", Activations<float>(6000, 1, 0.3, 1.0), p);
        ExpectSameAsCpu("float negative", Activations<float>(6000, 4, -4.0, 1.0), p);
        ExpectSameAsCpu("double normal", Activations<double>(6000, 5, -0.5, 2.0), p);
        // Ratios 0.5 to 1.0 by 0.1 give a six-candidate search over 9000 points.
        ExpectSameAsCpu("coarse steps", Activations<float>(9000, 6, 0.0, 1.0), Param(withOffset, 0.5f, 1.0f, 0.1f));
    }
}

TEST_F(IfmrGpu, ScoresOneErrorKernelPerCandidateRatio)
{
    // (1.3 - 0.7) / 0.01 + 1 truncates to 60 in float; (1.0 - 0.5) / 0.1 + 1 to 6. With
    // offset every clip lies above min <= 0, so none is skipped.
    struct Case {
        float start;
        float end;
        float step;
        unsigned long candidates;
    };
    // The last case has an empty range, start equal to end, with step 0.1: (1 - 1) / 0.1 + 1 = 1
    // candidate.
    const Case cases[] = {{0.7f, 1.3f, 0.01f, 60}, {0.5f, 1.0f, 0.1f, 6}, {1.0f, 1.0f, 0.1f, 1}};
    const std::vector<float> data = Activations<float>(700, 14, 0.5, 1.0);
    for (const Case& c : cases) {
        // The launch count is read before and after one calibration. The difference has to equal
        // the candidate count, so each candidate costs exactly one launch and nothing else in the
        // calibration launches.
        const unsigned long before = vexo_sim::CallCount(vexo_sim::Op::Launch);
        const Factors<float> f = RunGpu(data, Param(true, c.start, c.end, c.step));
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch) - before, c.candidates) << c.start << ".." << c.end;
    }
}

TEST_F(IfmrGpu, AllNegativeWithoutOffsetDividesByTheNegativeHalfRange)
{
    // max = 0, v = min = -4 (maxPercentile and minPercentile 1): the only candidate 1.0
    // gives scale 4 / 128.
    const std::vector<float> data = {-1.0f, -4.0f, -2.0f, -3.0f};
    const Factors<float> f = RunGpu(data, Param(false, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f));
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.scale, 4.0f / 128.0f);
    // Without offset, the offset is always reported as 0 here.
    EXPECT_EQ(f.offset, 0);
}

TEST_F(IfmrGpu, EqualSumsKeepTheEarlierCandidate)
{
    // Two bits without offset: the clip is the scale. For x = 1 the clips 2 and 3 both
    // miss by exactly 1 (round(1/2) = 1 away from zero, round(1/3) = 0).
    const Factors<float> f = RunGpu(std::vector<float>(64, 1.0f), IfmrParam{0, 2, false, 2.0f, 3.0f, 1.0f, 1.0f, 1.0f});
    EXPECT_EQ(f.status, 0);
    // Scale 2 shows that the tie went to the first candidate. A rule keeping the later one would
    // give 3.
    EXPECT_EQ(f.scale, 2.0f);
}

TEST_F(IfmrGpu, WithOffsetSkipsClipsBelowTheMinimum)
{
    // Every candidate clip (negative ratios times max 1) lies below min -0.5: none is
    // evaluated and the factors come from the start ratio: scale (-2 + 0.5) / 255 is
    // negative and repaired to 1, offset -round(-0.5) - 128.
    const std::vector<float> data = {-0.5f, 1.0f, 0.25f};
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    const Factors<float> f = RunGpu(data, IfmrParam{0, 8, true, -2.0f, -1.0f, 0.5f, 1.0f, 1.0f});
    // An unchanged launch count confirms that no error kernel ran for any candidate.
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.scale, 1.0f);
    // round(-0.5) is -1, rounding away from zero, so the offset is 1 - 128 = -127.
    EXPECT_EQ(f.offset, -127);
}

TEST_F(IfmrGpu, DegenerateRatioRangesTakeTheStartRatioAsTheCpuDoes)
{
    const std::vector<float> data = Activations<float>(4000, 9, 0.0, 1.0);
    const IfmrParam cases[] = {
        Param(true, 1.2f, 0.8f, 0.01f),  // reversed
        Param(false, 0.9f, 1.1f, 0.0f),  // zero step
        Param(true, 0.9f, 1.1f, -0.1f),  // negative step
    };
    for (const IfmrParam& p : cases) {
        // CaptureStdout returns the callable's result together with the text it printed to stdout.
        const auto [gpu, text] = CaptureStdout([&] { return RunGpu(data, p); });
        // The GPU path prints this message for each degenerate range, yet it still returns
        // success.
        EXPECT_NE(text.find("maxSize should not be 0."), std::string::npos) << text;
        // The CPU run is not captured, so whatever it prints goes straight to stdout.
        const Factors<float> cpu = RunCpu(data, p);
        EXPECT_EQ(gpu.status, 0);
        EXPECT_EQ(gpu.scale, cpu.scale);
        EXPECT_EQ(gpu.offset, cpu.offset);
    }
}

TEST_F(IfmrGpu, RefusesWhatItCannotCalibrate)
{
    const std::vector<float> data = Activations<float>(100, 11, 0.0, 1.0);
    struct Case {
        const char* what;
        IfmrParam param;
        unsigned length;
        bool nullDevice;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"max percentile above 1", Param(true, 0.7f, 1.3f, 0.01f, 1.5f, 0.9f), 100, false,
            util::ILLEGAL_SCALE, "maxSize > length may rise array bound error!"},
        {"min percentile below 0", Param(true, 0.7f, 1.3f, 0.01f, 0.9f, -0.5f), 100, false,
            util::ILLEGAL_SCALE, "maxSize > length may rise array bound error!"},
        {"NaN percentile", Param(false, 0.7f, 1.3f, 0.01f, NAN, 0.9f), 100, false,
            util::ILLEGAL_SCALE, "maxSize > length may rise array bound error!"},
        {"no data", Param(true), 0, false, util::BAD_PARAMETERS, "IfmrQuantInternel calibration failed."},
        {"no device data", Param(true), 100, true, util::BAD_PARAMETERS, "Empty pointer"},
        {"calibration 2", IfmrParam{2, 8, true, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f}, 100, false, util::BAD_PARAMETERS,
            "ifmrParam.calibration = 2."},
    };
    for (const Case& c : cases) {
        // Each case gets fresh host and device copies, so no case sees what an earlier case did to
        // the data.
        std::vector<float> host = data;
        Dev<float> dev(data);
        float scale = -7.0f;
        int offset = -7;
        const auto [ret, text] = CaptureStdout([&] {
            return VexoCommon::IfmrQuantGpu(c.nullDevice ? nullptr : dev.p, host.data(), c.length, c.param,
                util::FloatData{1, &scale}, util::IntData{1, &offset});
        });
        EXPECT_EQ(ret, c.status) << c.what;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        // After any refusal, the caller's scale and offset must still hold their -7 sentinels.
        EXPECT_EQ(scale, -7.0f) << c.what;
        EXPECT_EQ(offset, -7) << c.what;
    }
}

TEST_F(IfmrGpu, InferenceFakeQuantizesLikeTheCpuAndRefusesZeroOrInfiniteScales)
{
    const std::vector<float> data = Activations<float>(1500, 12, 0.0, 3.0);
    IfmrParam p = Param(true);
    // Calibration 1 fake-quantizes with the given scale and offset instead of searching.
    p.calibration = 1;
    {
        Dev<float> dev(data);
        float scale = 0.03f;
        int offset = -5;
        // The host pointer is null: inference needs only the device buffer.
        ASSERT_EQ(VexoCommon::IfmrQuantGpu(dev.p, nullptr, 1500, p, util::FloatData{1, &scale},
                      util::IntData{1, &offset}), 0);
        std::vector<float> cpu = data;
        ASSERT_EQ(VexoCommon::IfmrQuant(cpu.data(), 1500, p, util::FloatData{1, &scale}, util::IntData{1, &offset}),
            0);
        // The device result must equal the CPU's in-place result element for element.
        EXPECT_EQ(dev.Host(), cpu);
    }
    for (float bad : {0.0f, std::numeric_limits<float>::infinity()}) {
        Dev<float> dev(data);
        int offset = 0;
        const auto [ret, text] = CaptureStdout([&] {
            return VexoCommon::IfmrQuantGpu(dev.p, nullptr, 1500, p, util::FloatData{1, &bad},
                util::IntData{1, &offset});
        });
        EXPECT_EQ(ret, util::ILLEGAL_SCALE);
        EXPECT_NE(text.find("IfmrQuantInference scale is zero or inf!"), std::string::npos);
        // A refused scale must leave the device data exactly as it was uploaded.
        EXPECT_EQ(dev.Host(), data);
    }
}

TEST_F(IfmrGpu, InferenceWithARefusedLaunchIsACudaFailure)
{
    const std::vector<float> data = Activations<float>(1500, 14, 0.0, 3.0);
    IfmrParam p = Param(true);
    p.calibration = 1;
    float scale = 0.03f;
    int offset = -5;
    Dev<float> dev(data);
    const unsigned failures = FailEachInTurn(vexo_sim::Op::Launch, cudaErrorLaunchOutOfResources,
        [&] {
            return VexoCommon::IfmrQuantGpu(dev.p, nullptr, 1500, p, util::FloatData{1, &scale},
                util::IntData{1, &offset});
        },
        [&](int ret, const std::string& err) {
            EXPECT_EQ(ret, util::CUDA_FAILED);
            EXPECT_NE(err.find("CUDA CALL FAILED:common_cpp/quantize_lib/src/ifmr( "), std::string::npos) << err;
            // After each induced failure, the device buffer must still hold the uploaded data: the
            // refused launch wrote nothing.
            EXPECT_EQ(dev.Host(), data);
        });
    // The returned count must be 1.
    EXPECT_EQ(failures, 1u);
}

TEST_F(IfmrGpu, InferenceGridTakesTheBitWidthLessOneUnsigned)
{
    // 0 bits: 2^(0 - 1) taken unsigned is infinite, so the grid does not clamp. Scale 0.5,
    // offset 3: codes round(x / 0.5) + 3 come back as (code - 3) * 0.5.
    // 2 bits: codes clamp to [-2, 1].
    const std::vector<float> data = {1.2f, -0.9f, 100.25f, -70.0f};
    struct Case {
        unsigned bits;
        std::vector<float> want;
    };
    // Scale 0.5 and offset 3 at 0 bits: 1.2 / 0.5 = 2.4 rounds to 2, the code is 2 + 3 = 5, and (5
    // - 3) * 0.5 = 1.0. Likewise 100.25 gives 200.5, which rounds to 201 and comes back as 100.5.
    // At 2 bits, 1.2 gives code 5, clamped to 1, so (1 - 3) * 0.5 = -1. And -70 gives -137,
    // clamped to -2, so (-2 - 3) * 0.5 = -2.5.
    const Case cases[] = {
        {0, {1.0f, -1.0f, 100.5f, -70.0f}},
        {2, {-1.0f, -1.0f, -1.0f, -2.5f}},
    };
    for (const Case& c : cases) {
        Dev<float> dev(data);
        IfmrParam p = Param(true);
        p.calibration = 1;
        p.numBits = c.bits;
        float scale = 0.5f;
        int offset = 3;
        ASSERT_EQ(VexoCommon::IfmrQuantGpu(dev.p, nullptr, 4, p, util::FloatData{1, &scale},
                      util::IntData{1, &offset}), 0);
        EXPECT_EQ(dev.Host(), c.want) << c.bits << " bits";
    }
}

TEST_F(IfmrGpu, EachCudaFailureIsReportedAndFreesTheDeviceMemory)
{
    const std::vector<float> data = Activations<float>(2000, 13, 0.0, 1.0);
    struct Case {
        vexo_sim::Op op;
        unsigned long nth;
        const char* what;
    };
    // The Malloc counts are cumulative within one call. The first allocation is the work array,
    // the second the first candidate's error buffer, and the fifth a later candidate's buffer.
    const Case cases[] = {
        {vexo_sim::Op::Malloc, 1, "work array"},
        {vexo_sim::Op::Memcpy, 1, "data copy"},
        {vexo_sim::Op::Malloc, 2, "first candidate's errors"},
        {vexo_sim::Op::Malloc, 5, "a later candidate's errors"},
        {vexo_sim::Op::Launch, 1, "error kernel"},
    };
    for (const Case& c : cases) {
        std::vector<float> host = data;
        Dev<float> dev(data);
        float scale = -7.0f;
        int offset = -7;
        vexo_sim::FailNth(c.op, c.nth, cudaErrorMemoryAllocation);
        // The CUDA failure report goes to stderr, which is captured apart from the stdout that
        // CaptureStdout takes.
        testing::internal::CaptureStderr();
        const int ret = CaptureStdout([&] {
            return VexoCommon::IfmrQuantGpu(dev.p, host.data(), 2000, Param(true), util::FloatData{1, &scale},
                util::IntData{1, &offset});
        }).first;
        const std::string err = testing::internal::GetCapturedStderr();
        // A fault still pending would mean the call never reached the operation this case names.
        // The CUDA_FAILED status would then come from elsewhere.
        EXPECT_FALSE(vexo_sim::FaultPending(c.op)) << c.what;
        vexo_sim::ClearFaults();
        EXPECT_EQ(ret, util::CUDA_FAILED) << c.what;
        EXPECT_NE(err.find("CUDA CALL FAILED:common_cpp/quantize_lib/src/ifmr( "), std::string::npos) << err;
        EXPECT_EQ(scale, -7.0f) << c.what;
        EXPECT_EQ(offset, -7) << c.what;
        (void)cudaGetLastError();
    }
}

}  // namespace

namespace {

// A failure its caller has already handled must not fail the error kernels' launch checks
// of a later, valid calibration.
TEST_F(IfmrGpu, AnEarlierHandledFailureDoesNotFailALaterCall)
{
    const std::vector<float> data = Activations<float>(3000, 31, 0.2, 1.0);
    for (bool withOffset : {true, false}) {
        // The first run, made with no failure left behind, gives the reference factors.
        const Factors<float> clean = RunGpu(data, Param(withOffset, 0.7f, 1.3f, 0.05f));
        LeaveHandledFailure();
        testing::internal::CaptureStderr();
        const Factors<float> stale = RunGpu(data, Param(withOffset, 0.7f, 1.3f, 0.05f));
        // Empty stderr means no CUDA failure was reported during the second run.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(stale.status, 0);
        // The second run must choose the same scale and offset as the reference run.
        EXPECT_EQ(stale.scale, clean.scale);
        EXPECT_EQ(stale.offset, clean.offset);
        (void)cudaGetLastError();
    }
}

}  // namespace
