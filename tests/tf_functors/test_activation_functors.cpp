// Activation calibration functors on both device tags: the batch protocol, the GPU IFMR
// search against a literal host version, the factor formulas, which fields each tag
// writes, failures of each device copy, and the road to the record file.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfmg_kernel.h"
#include "ifmr_kernel.h"
#include "proto_simulator.h"
#include "record_writer.h"
#include "vexo_cuda.h"
#include "sim_device_test.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using VexoCommon::DataBin;
using VexoCommon::InputData;

// Every test in this file uses this one fixture; runs, buffers and sentinels are built inside each
// test, so tests share no state of their own.
class ActivationFunctors : public SimDeviceTest {};

// Samples n values from a normal distribution with the given mean and spread, using a Mersenne
// Twister seeded with seed. The same arguments always give the same vector, so a test can feed one
// batch to both tags, or to a host replay, and compare the results exactly.
std::vector<float> Activations(size_t n, unsigned seed, double mean, double spread)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(mean, spread);
    std::vector<float> v(n);
    for (float& x : v) {
        x = static_cast<float>(dist(rng));
    }
    return v;
}

// Both sentinels are values none of these calibrations is expected to produce, so a field still
// holding one after a call shows that the call never wrote it.
constexpr float kScaleSentinel = -7.0f;
constexpr int kOffsetSentinel = -7;

// Factor fields of one calibration: host pair, and a device pair on the GPU or in host
// memory for the CPU tag, plus the GPU scratch. All start at sentinels.
struct Outputs {
    // Each device factor is a one-element buffer preset to its sentinel. data and errors are IFMR
    // scratch sized to elements, which must cover every batch the run accumulates; counts and
    // losses are HFMG scratch with one slot per bin.
    Outputs(bool gpu, size_t elements, int bins)
        : onGpu(gpu), devScale(std::vector<float>{kScaleSentinel}), devOffset(std::vector<int>{kOffsetSentinel}), data(std::vector<float>(elements)),
          errors(std::vector<float>(elements)), counts(std::vector<int>(static_cast<size_t>(bins))),
          losses(std::vector<float>(static_cast<size_t>(bins)))
    {
    }
    // For the CPU tag the device factor is the plain member cpuScale, so one parameter struct
    // serves both tags and tests read either one through DevScaleValue.
    float* ScaleDev() { return onGpu ? devScale.p : &cpuScale; }
    int* OffsetDev() { return onGpu ? devOffset.p : &cpuOffset; }
    // On the GPU the value is copied back through Host() on each call, so it shows whatever the
    // functor last wrote there.
    float DevScaleValue() { return onGpu ? devScale.Host()[0] : cpuScale; }
    int DevOffsetValue() { return onGpu ? devOffset.Host()[0] : cpuOffset; }
    // Built fresh on every call; all its pointers aim into this Outputs, so the Outputs must
    // outlive the functor call that uses them.
    VexoTfOp::DataQuantParam<float> Ifmr()
    {
        VexoTfOp::DataQuantParam<float> q;
        q.scaleDev = ScaleDev();
        q.offsetDev = OffsetDev();
        q.scaleHost = &hostScale;
        q.offsetHost = &hostOffset;
        q.dataDev = data.p;
        q.errorDev = errors.p;
        return q;
    }
    // Positional order: device scale and offset, host scale and offset, then the bin counts and
    // losses scratch.
    VexoTfOp::HfmgDataQuantParam<float> Hfmg()
    {
        return {ScaleDev(), OffsetDev(), &hostScale, &hostOffset, counts.p, losses.p};
    }
    // Run before each call of a multi-call test, so that HostUntouched and the device values
    // describe only that call. devScale and devOffset exist for both tags, so the two copies also
    // run for the CPU tag, where nothing reads them.
    void Reset()
    {
        hostScale = kScaleSentinel;
        hostOffset = kOffsetSentinel;
        cpuScale = kScaleSentinel;
        cpuOffset = kOffsetSentinel;
        const float s = kScaleSentinel;
        const int o = kOffsetSentinel;
        EXPECT_EQ(cudaMemcpy(devScale.p, &s, sizeof s, cudaMemcpyHostToDevice), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(devOffset.p, &o, sizeof o, cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Checks only the host pair, the fields a calibrating call fills; the device pair is read
    // separately.
    bool HostUntouched() const { return hostScale == kScaleSentinel && hostOffset == kOffsetSentinel; }

    bool onGpu;
    float hostScale = kScaleSentinel;
    int hostOffset = kOffsetSentinel;
    float cpuScale = kScaleSentinel;
    int cpuOffset = kOffsetSentinel;
    Dev<float> devScale;
    Dev<int> devOffset;
    Dev<float> data;
    Dev<float> errors;
    Dev<int> counts;
    Dev<float> losses;
};

// An 8-bit record whose defaults search clip ratios 0.7 to 1.3 in steps of 0.05 and set both
// percentiles to 0.999; the first field is left at 0.
vexo_tf::IfmrParam IfmrRecord(bool withOffset, float start = 0.7f, float end = 1.3f, float step = 0.05f,
    float maxP = 0.999f, float minP = 0.999f)
{
    return vexo_tf::IfmrParam{0, 8, withOffset, start, end, step, maxP, minP};
}

// One calibration driven through a functor batch by batch; Call runs the next batch and
// returns the status, Accumulated what the caller's accumulator holds.
struct Calibration {
    std::function<int(const std::vector<float>&)> call;
    std::function<size_t()> accumulated;
};

// Drives the IFMR functor batch by batch: batchCount and input live across calls, and tests read
// input.accumulated to see how many elements the functor has kept.
struct IfmrRun {
    // elements sizes the IFMR scratch, so callers pass the total of all batches, for example 1600
    // for four batches of 400.
    IfmrRun(bool gpu, vexo_tf::IfmrParam p, int num, size_t elements) : onGpu(gpu), param(p), batchNum(num), out(gpu, elements, 1) {}
    int Call(const std::vector<float>& batch)
    {
        // The batch is uploaded for both tags, but the CPU tag points at batch itself. dev is
        // freed when Call returns, so the GPU functor must have taken what it needs from
        // input.data by then.
        Dev<float> dev(batch);
        input.count = static_cast<int>(batch.size());
        input.data = onGpu ? dev.p : batch.data();
        // beforeCall comes after the upload, so a failure armed there is met by the functor's own
        // copies and not by the batch upload above.
        if (beforeCall) {
            beforeCall();
        }
        if (onGpu) {
            return VexoTfOp::QuantIfmrFunctor<util::GpuDevice, float>()(param, batchCount, batchNum, input, out.Ifmr());
        }
        return VexoTfOp::QuantIfmrFunctor<util::ThreadPoolDevice, float>()(param, batchCount, batchNum, input,
            out.Ifmr());
    }
    bool onGpu;
    std::function<void()> beforeCall;  // runs once the batch is on the device
    vexo_tf::IfmrParam param;
    int batchCount = 0;
    int batchNum;
    VexoTfOp::InputParam<float> input;
    Outputs out;
};

// Drives the HFMG functor. bins is the running histogram the functor accumulates into across
// calls, and param asks for 8 bits with offset and nbins bins.
struct HfmgRun {
    HfmgRun(bool gpu, int num, int nbins) : onGpu(gpu), param{8, true, nbins}, batchNum(num), out(gpu, 1, nbins) {}
    int Call(const std::vector<float>& batch)
    {
        // The CPU tag quantizes from this local copy, which lives only for this call.
        std::vector<float> host = batch;
        Dev<float> dev(batch);
        InputData<float> in{static_cast<unsigned>(batch.size()), onGpu ? dev.p : host.data()};
        VexoTfOp::HfmgDataQuantParam<float> q = out.Hfmg();
        if (onGpu) {
            return VexoTfOp::QuantHfmgFunctor<util::GpuDevice, float>()(bins, param, batchCount, batchNum, in, q);
        }
        return VexoTfOp::QuantHfmgFunctor<util::ThreadPoolDevice, float>()(bins, param, batchCount, batchNum, in, q);
    }
    // Sums the bin counts, that is, how many elements the histogram has absorbed so far; after two
    // batches of 3000 it is 6000.
    size_t Total() const
    {
        size_t n = 0;
        for (const DataBin<float>& b : bins) {
            n += b.count;
        }
        return n;
    }
    bool onGpu;
    VexoTfOp::HfmgParam param;
    int batchCount = 0;
    int batchNum;
    std::vector<DataBin<float>> bins;
    Outputs out;
};

// For each tag and family with batchNum 3, calls 1 to 3 add 400 elements each and only call 3
// writes the host factors, while call 4 adds and writes nothing. With batchNum 0, nothing is ever
// held or written.
TEST_F(ActivationFunctors, BatchesAccumulateUntilTheLastWhichCalibratesLaterCallsDoNothing)
{
    // The fourth batch, centred at 9, only ever arrives after the last batch of batchNum 3.
    const std::vector<float> batches[] = {Activations(400, 1, 0.0, 1.0), Activations(400, 2, 0.5, 1.0),
        Activations(400, 3, -0.5, 2.0), Activations(400, 4, 9.0, 1.0)};
    for (bool gpu : {false, true}) {
        for (int family = 0; family < 2; ++family) {
            for (int batchNum : {3, 0}) {
                SCOPED_TRACE(std::string(gpu ? "GPU " : "CPU ") + (family == 0 ? "IFMR" : "HFMG") +
                    " batchNum " + std::to_string(batchNum));
                // Both runs are built anew for every combination, so batchCount and the
                // accumulators start empty; only the run of the current family is called.
                IfmrRun ifmr(gpu, IfmrRecord(true), batchNum, 1600);
                HfmgRun hfmg(gpu, batchNum, 64);
                Outputs& out = family == 0 ? ifmr.out : hfmg.out;
                for (int call = 1; call <= 4; ++call) {
                    out.Reset();
                    const int ret = family == 0 ? ifmr.Call(batches[call - 1]) : hfmg.Call(batches[call - 1]);
                    ASSERT_EQ(ret, 0) << "call " << call;
                    const size_t held = family == 0 ? ifmr.input.accumulated.size() : hfmg.Total();
                    // The expected holding is 400 times min(call, batchNum): for batchNum 3, call
                    // 2 holds 800 and call 4 still holds 1200.
                    EXPECT_EQ(held, 400u * static_cast<size_t>(std::min(call, batchNum))) << "call " << call;
                    // Host factors change only on the call whose number equals batchNum, and never
                    // when batchNum is 0.
                    EXPECT_EQ(out.HostUntouched(), call != batchNum) << "call " << call;
                }
            }
        }
    }
}

// The GPU IFMR functor's search written out on the host: double sums of the literal
// per-element errors, candidates 0 .. last.
float LiteralError(float x, float lo, float clip, bool withOffset, unsigned bits)
{
    // With offset, the grid spans [lo, clip] in 2^bits - 1 steps, and a near-zero step becomes 1.
    // x is clamped into the range, snapped to the grid and compared with the unclamped x. For 8
    // bits, lo -1, clip 3 and x 5, the step is 4/255, the snap lands at 191 steps (about 2.996),
    // and the error is about 4.02.
    if (withOffset) {
        const float levels = static_cast<float>(std::pow(2.0, bits) - 1.0);
        float s = (clip - lo) / levels;
        if (std::fabs(s) < static_cast<float>(DBL_EPSILON)) {
            s = 1.0f;
        }
        const float y = std::min(std::max(x, lo), clip);
        const float d = s * std::round(y / s) - x;
        return d * d;
    }
    // Symmetric: a positive clip is split into 2^(bits-1) - 1 steps and any other into 2^(bits-1),
    // with the step held in double. With 2 bits and x = 1, clip 2 gives step 2, x snaps to 2, and
    // the error is 1.
    const float a = std::fabs(clip);
    const double p = std::pow(2.0, static_cast<double>(bits - 1u));
    double s = static_cast<double>(a / static_cast<float>(clip > 0 ? p - 1.0 : p));
    if (std::fabs(s) < DBL_EPSILON) {
        s = 1.0;
    }
    const float y = std::min(std::max(x, -a), a);
    const float e = static_cast<float>(s * std::round(static_cast<double>(y) / s) - static_cast<double>(x));
    return e * e;
}

// data is taken by value because it is sorted twice in place.
void LiteralIfmrGpu(std::vector<float> data, const vexo_tf::IfmrParam& p, float& scale, int& offset)
{
    const size_t n = data.size();
    // kMax and kMin are 1-based ranks from the top and the bottom. For 6000 elements and
    // percentile 0.999, 6000 × 0.001 + 1 truncates to 7, so max is the 7th largest and min the 7th
    // smallest; a percentile of 1 picks the extreme itself.
    const size_t kMax = static_cast<size_t>(static_cast<float>(n) * (1.0f - p.maxPercentile) + 1.0f);
    const size_t kMin = static_cast<size_t>(static_cast<float>(n) * (1.0f - p.minPercentile) + 1.0f);
    std::sort(data.begin(), data.end(), std::greater<float>());
    float max = data[kMax - 1];
    std::sort(data.begin(), data.end());
    float min = data[kMin - 1];
    // With offset, the range is widened to include zero. Symmetric keeps the end of larger
    // magnitude, sign included, as max and sets min to 0.
    if (p.withOffset) {
        max = std::max(max, 0.0f);
        min = std::min(min, 0.0f);
    } else {
        max = std::fabs(max) > std::fabs(min) ? max : min;
        min = 0.0f;
    }
    const float m = std::fabs(max);
    // The loop runs i = 0 .. last, one candidate past the end ratio: start 0.5, end 1.0 and step
    // 0.1 give last 6 and seven candidates, the last at ratio 1.1. The quotient is float, so it
    // can fall just short of a whole number and truncate one lower.
    const unsigned last = static_cast<unsigned>((p.endRatio - p.startRatio) / p.step + 1.0f);
    float best = 0.0f;
    double bestMean = INFINITY;
    for (unsigned i = 0; i <= last; ++i) {
        const float clip = (static_cast<float>(i) * p.step + p.startRatio) * m;
        // A clip below min cannot bound the range, so it is not scored; if every clip is skipped,
        // best stays 0.
        if (clip < min) {
            continue;
        }
        double sum = 0.0;
        for (float x : data) {
            sum += LiteralError(x, min, clip, p.withOffset, p.numBits);
        }
        // The strict less-than keeps the earliest of equally good candidates.
        if (sum / static_cast<double>(n) < bestMean) {
            bestMean = sum / static_cast<double>(n);
            best = clip;
        }
    }
    // Clips were scaled from |max|, so a negative max gets its sign back here.
    best = max < 0 ? -best : best;
    const double half = std::pow(2.0, p.numBits - 1.0);
    if (p.withOffset) {
        // Offset case: scale = (best - min) / (2^n - 1), then offset = -2^(n-1) - round(min /
        // scale); a scale below DBL_EPSILON becomes 1.
        scale = static_cast<float>(static_cast<double>(best - min) / (std::pow(2.0, p.numBits) - 1.0));
        scale = scale < static_cast<float>(DBL_EPSILON) ? 1.0f : scale;
        offset = static_cast<int>(static_cast<float>(-half) - std::round(min / scale));
    } else {
        // Symmetric case: a positive best is divided by 2^(n-1) - 1 and a negative one by 2^(n-1),
        // each plus DBL_EPSILON in double, so 8 bits and best -4 give 4/128 = 0.03125.
        scale = static_cast<float>(best > 0 ? best / (half - 1.0 + DBL_EPSILON) : -best / (half + DBL_EPSILON));
        scale = scale < static_cast<float>(DBL_EPSILON) ? 1.0f : scale;
        offset = 0;
    }
}

// Factors are compared with EXPECT_EQ, not within a tolerance, so LiteralIfmrGpu has to repeat the
// functor's float and double steps in the same order. The all-negative case exercises the sign
// restore and the 2^(n-1) divisor.
TEST_F(ActivationFunctors, GpuIfmrChoosesWhatTheLiteralSearchChooses)
{
    struct Case {
        const char* what;
        vexo_tf::IfmrParam param;
        std::vector<std::vector<float>> batches;
    };
    const Case cases[] = {
        {"with offset", IfmrRecord(true), {Activations(3000, 5, 0.5, 1.0), Activations(3000, 6, 0.0, 2.0)}},
        {"symmetric", IfmrRecord(false, 0.5f, 1.0f, 0.1f), {Activations(3000, 7, 0.0, 1.0)}},
        {"all negative, symmetric", IfmrRecord(false), {Activations(2000, 8, -6.0, 1.0), Activations(2000, 9, -5.0, 1.0)}},
    };
    for (const Case& c : cases) {
        // 6000 elements covers the largest case, and batchNum is the case's batch count, so the
        // last Call calibrates.
        IfmrRun run(true, c.param, static_cast<int>(c.batches.size()), 6000);
        std::vector<float> all;
        for (const std::vector<float>& b : c.batches) {
            ASSERT_EQ(run.Call(b), 0) << c.what;
            all.insert(all.end(), b.begin(), b.end());
        }
        float scale = 0.0f;
        int offset = 0;
        LiteralIfmrGpu(all, c.param, scale, offset);
        EXPECT_EQ(run.out.hostScale, scale) << c.what;
        EXPECT_EQ(run.out.hostOffset, offset) << c.what;
        EXPECT_EQ(run.out.DevScaleValue(), scale) << c.what;
        EXPECT_EQ(run.out.DevOffsetValue(), offset) << c.what;
    }
}

// SearchBestMaxGpu is called directly with max 2 and min -1 on data copied into the scratch. Every
// candidate clip is then at least 0.5 × 2 = 1, which is above min, so none is skipped and the
// launch count tells how many candidates were scored.
TEST_F(ActivationFunctors, GpuIfmrSearchRunsOneCandidatePastTheEndRatio)
{
    const std::vector<float> data = Activations(1000, 10, 0.0, 1.0);
    Outputs out(true, data.size(), 1);
    ASSERT_EQ(cudaMemcpy(out.data.p, data.data(), data.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<float> host = data;
    struct Case {
        float start;
        float end;
        float step;
        unsigned long candidates;
    };
    // Last 0 (an end half a step below the start) scores candidate 0; a negative or
    // non-finite last scores none.
    const Case cases[] = {{0.5f, 1.0f, 0.1f, 7}, {0.7f, 1.3f, 0.01f, 61}, {1.0f, 1.0f, 0.1f, 2},
        {0.7f, 0.695f, 0.01f, 1}, {1.3f, 0.7f, 0.01f, 0}, {0.7f, 1.3f, 0.0f, 0}, {0.7f, 1.3f, NAN, 0}};
    for (const Case& c : cases) {
        const unsigned long before = vexo_sim::CallCount(vexo_sim::Op::Launch);
        const VexoCommon::IfmrParam p{0, 8, true, c.start, c.end, c.step, 1.0f, 1.0f};
        (void)VexoTfOp::SearchBestMaxGpu(2.0f, -1.0f, host, p, out.Ifmr());
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch) - before, c.candidates) << c.start << ".." << c.end;
    }
    // Two bits, symmetric: for x = 1 the clips 2, 3 and 4 all miss by exactly 1; the
    // first stays.
    std::vector<float> ones(50, 1.0f);
    ASSERT_EQ(cudaMemcpy(out.data.p, ones.data(), ones.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(VexoTfOp::SearchBestMaxGpu(1.0f, 0.0f, ones, VexoCommon::IfmrParam{0, 2, false, 2.0f, 3.0f, 1.0f, 1, 1},
                  out.Ifmr()), 2.0f);
    // Every clip (-2 .. -0.5 times 1) below min: nothing is evaluated, the best clip stays 0.
    EXPECT_EQ(VexoTfOp::SearchBestMaxGpu(1.0f, -0.4f, host, VexoCommon::IfmrParam{0, 8, true, -2.0f, -1.0f, 0.5f, 1, 1},
                  out.Ifmr()), 0.0f);
}

// Worked rows: 4 bits over 0 to 1.5 give 1.5/15 = 0.1 and offset -8 - round(0) = -8; symmetric 127
// at 8 bits gives 127/127 = 1; a zero range gives a zero scale, which is replaced by 1.
TEST_F(ActivationFunctors, CalScaleOffsetByHand)
{
    struct Case {
        bool withOffset;
        unsigned bits;
        float max;
        float min;
        float scale;
        int offset;
    };
    const Case cases[] = {
        {true, 8, 3.0f, -1.0f, static_cast<float>(4.0 / 255.0), -64},  // -128 - round(-63.75)
        {true, 8, 0.0f, 0.0f, 1.0f, -128},                             // empty range
        {true, 4, 1.5f, 0.0f, 0.1f, -8},
        {false, 8, 127.0f, 0.0f, 1.0f, 0},
        {false, 8, -4.0f, 0.0f, 0.03125f, 0},                          // negative: divided by 2^(n-1)
        {false, 4, 7.0f, 0.0f, 1.0f, 0},
        {false, 8, 0.0f, 0.0f, 1.0f, 0},
    };
    for (const Case& c : cases) {
        float scale = -1.0f;
        int offset = -1;
        // Only numBits and withOffset are set in the record. EXPECT_FLOAT_EQ then allows a few
        // ulps, unlike the exact checks elsewhere.
        EXPECT_EQ(VexoTfOp::CalScaleOffset(c.max, c.min, scale, offset,
                      VexoCommon::IfmrParam{0, c.bits, c.withOffset, 0, 0, 0, 0, 0}), 0);
        EXPECT_FLOAT_EQ(scale, c.scale) << c.max << " " << c.min;
        EXPECT_EQ(offset, c.offset) << c.max << " " << c.min;
    }
}

// Both tags see the same two batches, so their host factors must match exactly. The GPU leaves its
// device pair at the sentinels, while the CPU copies the host pair into its own.
TEST_F(ActivationFunctors, GpuHfmgWritesOnlyTheHostFactorsTheCpuBoth)
{
    const std::vector<float> batches[] = {Activations(3000, 11, 0.0, 1.0), Activations(3000, 12, 1.0, 1.0)};
    HfmgRun gpu(true, 2, 128);
    HfmgRun cpu(false, 2, 128);
    for (const std::vector<float>& b : batches) {
        ASSERT_EQ(gpu.Call(b), 0);
        ASSERT_EQ(cpu.Call(b), 0);
    }
    EXPECT_EQ(gpu.out.hostScale, cpu.out.hostScale);
    EXPECT_EQ(gpu.out.hostOffset, cpu.out.hostOffset);
    EXPECT_EQ(gpu.out.DevScaleValue(), kScaleSentinel);
    EXPECT_EQ(gpu.out.DevOffsetValue(), kOffsetSentinel);
    EXPECT_EQ(cpu.out.DevScaleValue(), cpu.out.hostScale);
    EXPECT_EQ(cpu.out.DevOffsetValue(), cpu.out.hostOffset);
}

// A failure its caller has already handled, left as the thread's last error before every
// call, changes nothing: each launch check reads its own launch.
TEST_F(ActivationFunctors, GpuCalibrationIsBlindToAnEarlierHandledFailure)
{
    const std::vector<float> batches[] = {Activations(3000, 41, 0.0, 1.0), Activations(3000, 42, 1.0, 1.0)};
    HfmgRun clean(true, 2, 128);
    HfmgRun stale(true, 2, 128);
    IfmrRun ifmrClean(true, IfmrRecord(true, 0.7f, 1.3f, 0.05f), 2, 6000);
    IfmrRun ifmrStale(true, IfmrRecord(true, 0.7f, 1.3f, 0.05f), 2, 6000);
    // The IFMR run leaves the failure from beforeCall, after its batch upload, so the functor
    // meets it directly; the HFMG run has it left before Call, ahead of the upload.
    ifmrStale.beforeCall = [] { LeaveHandledFailure(); };
    for (const std::vector<float>& b : batches) {
        ASSERT_EQ(clean.Call(b), 0);
        LeaveHandledFailure();
        // Stderr is captured to show that a stale failure produces no error message there.
        testing::internal::CaptureStderr();
        EXPECT_EQ(stale.Call(b), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(ifmrClean.Call(b), 0);
        EXPECT_EQ(ifmrStale.Call(b), 0);
    }
    // All 6000 elements of both batches were kept, so the stale error lost no batch.
    EXPECT_EQ(stale.Total(), 6000u);
    EXPECT_EQ(stale.out.hostScale, clean.out.hostScale);
    EXPECT_EQ(stale.out.hostOffset, clean.out.hostOffset);
    EXPECT_EQ(ifmrStale.out.hostScale, ifmrClean.out.hostScale);
    EXPECT_EQ(ifmrStale.out.hostOffset, ifmrClean.out.hostOffset);
    (void)cudaGetLastError();
}

TEST_F(ActivationFunctors, ActArqTakesTheBatchRangeIntoTheDeviceFields)
{
    // With offset: max 3, min -1: scale 4 / 255, offset -128 - round(-63.75) = -64.
    // Without: v = 3 (larger magnitude), scale 3 / 127.
    const std::vector<float> data = {0.5f, -1.0f, 3.0f, 2.0f};
    for (bool gpu : {false, true}) {
        for (bool withOffset : {true, false}) {
            Outputs out(gpu, 1, 1);
            std::vector<float> host = data;
            Dev<float> dev(data);
            // All four elements go in one call; ActArq takes their range with no batch
            // accumulation.
            InputData<float> batch{4, gpu ? dev.p : host.data()};
            VexoTfOp::HfmgParam param{8, withOffset, 0};
            VexoTfOp::HfmgDataQuantParam<float> q = out.Hfmg();
            // The result lands in the device pair for both tags, which is why DevScaleValue is
            // checked rather than hostScale.
            const int ret = gpu ? VexoTfOp::ActArqFunctor<util::GpuDevice, float>()(batch, param, q)
                                : VexoTfOp::ActArqFunctor<util::ThreadPoolDevice, float>()(batch, param, q);
            ASSERT_EQ(ret, 0);
            EXPECT_FLOAT_EQ(out.DevScaleValue(), withOffset ? 4.0f / 255.0f : 3.0f / 127.0f) << gpu;
            EXPECT_EQ(out.DevOffsetValue(), withOffset ? -64 : 0) << gpu;
            EXPECT_TRUE(out.HostUntouched());
            // An empty batch with a null pointer is refused with NO_DATA_OR_ALLOC_FAILED; q still
            // points at this Outputs.
            InputData<float> none{0, nullptr};
            const int empty = gpu ? VexoTfOp::ActArqFunctor<util::GpuDevice, float>()(none, param, q)
                                  : VexoTfOp::ActArqFunctor<util::ThreadPoolDevice, float>()(none, param, q);
            EXPECT_EQ(empty, util::NO_DATA_OR_ALLOC_FAILED);
        }
    }
}

TEST_F(ActivationFunctors, GpuIfmrFailuresReturnTheirStatusAndWriteNoHostFactor)
{
    const std::vector<float> batch = Activations(500, 13, 0.0, 1.0);
    // Calls 1 and 2 each copy their batch (copy 1 of each); call 2 then copies the data
    // (copy 2) and after the search the scale (3) and the offset (4).
    struct Case {
        const char* what;
        int failingCall;
        unsigned long nthCopy;
        size_t accumulated;
    };
    const Case cases[] = {
        {"first batch copy", 1, 1, 500}, {"data copy", 2, 2, 1000}, {"scale copy", 2, 3, 1000},
        {"offset copy", 2, 4, 1000},
    };
    for (const Case& c : cases) {
        IfmrRun run(true, IfmrRecord(true), 2, 1000);
        for (int call = 1; call <= 2; ++call) {
            // The lambda captures call by reference, so it sees the current call number when Call
            // runs it after the upload. The copy numbers in the cases therefore count only the
            // functor's own copies.
            run.beforeCall = [&] {
                if (call == c.failingCall) {
                    vexo_sim::FailNth(vexo_sim::Op::Memcpy, c.nthCopy, cudaErrorInvalidValue);
                }
            };
            const int ret = run.Call(batch);
            if (call == c.failingCall) {
                // No fault left pending shows that the armed copy was actually reached;
                // ClearFaults then keeps the fault from touching the next call.
                EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Memcpy)) << c.what;
                vexo_sim::ClearFaults();
                EXPECT_EQ(ret, util::COPY_FAILED) << c.what;
            }
        }
        // A lost batch is left out; the last call still calibrates from what remains.
        EXPECT_EQ(run.out.HostUntouched(), c.failingCall == 2) << c.what;
        // Losing the first batch's copy keeps only the second batch's 500 elements. Failures on
        // the calibrating call come after both batches are held, so 1000 remain.
        EXPECT_EQ(run.input.accumulated.size(), c.accumulated) << c.what;
        (void)cudaGetLastError();
    }
}

TEST_F(ActivationFunctors, GpuIfmrRefusesEmptyInputAndPercentilesOutsideTheData)
{
    struct Case {
        const char* what;
        vexo_tf::IfmrParam param;
        size_t elements;
        int status;
        const char* message;
    };
    // By the literal's formula, maxPercentile 0 asks for rank 100 × 1 + 1 = 101 out of 100
    // elements, which is beyond the data.
    const Case cases[] = {
        {"nothing accumulated", IfmrRecord(true), 0, util::BAD_PARAMETERS,
            "[ERROR][QuantIfmrInternelGpu]["},
        {"max percentile 0", IfmrRecord(true, 0.7f, 1.3f, 0.01f, 0.0f, 0.9f), 100, util::ILLEGAL_SCALE,
            "maxSize > length may rise array bound error!"},
        {"min percentile far above 1", IfmrRecord(false, 0.7f, 1.3f, 0.01f, 0.9f, 3.0f), 100, util::ILLEGAL_SCALE,
            "maxSize > length may rise array bound error!"},
    };
    for (const Case& c : cases) {
        // batchNum is 1, so the single Call both accumulates and calibrates, and its messages go
        // to stdout.
        IfmrRun run(true, c.param, 1, 100);
        testing::internal::CaptureStdout();
        const int ret = run.Call(Activations(c.elements, 14, 0.0, 1.0));
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.status) << c.what;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        EXPECT_TRUE(run.out.HostUntouched()) << c.what;
        // The device scale also stays at its sentinel: a refused search writes neither pair.
        EXPECT_EQ(run.out.DevScaleValue(), kScaleSentinel) << c.what;
    }
}

// A fresh per-process directory holds an empty record file. The three layers cover CPU IFMR with
// offset, GPU symmetric IFMR and GPU HFMG.
TEST_F(ActivationFunctors, CalibratedFactorsReachTheRecordFile)
{
    const std::string dir = (std::filesystem::temp_directory_path() /
        ("vexo_act_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/record.txt";
    std::ofstream(file).close();
    const std::vector<float> batches[] = {Activations(2000, 21, 0.2, 1.0), Activations(2000, 22, 0.0, 1.5),
        Activations(2000, 23, -0.3, 0.8)};

    IfmrRun ifmrCpu(false, IfmrRecord(true), 3, 6000);
    IfmrRun ifmrGpu(true, IfmrRecord(false), 3, 6000);
    HfmgRun hfmgGpu(true, 3, 128);
    for (const std::vector<float>& b : batches) {
        ASSERT_EQ(ifmrCpu.Call(b), 0);
        ASSERT_EQ(ifmrGpu.Call(b), 0);
        ASSERT_EQ(hfmgGpu.Call(b), 0);
    }
    struct Layer {
        const char* name;
        Outputs* out;
    };
    const Layer layers[] = {{"conv1", &ifmrCpu.out}, {"conv2", &ifmrGpu.out}, {"fc/3", &hfmgGpu.out}};
    for (const Layer& l : layers) {
        // WriteDataToRecordFile takes host pointers, so the host pair, filled on every tag, is
        // what reaches the file.
        ASSERT_EQ(VexoTfOp::WriteDataToRecordFile(&l.out->hostScale, &l.out->hostOffset, l.name, file, "INT8"), 0);
    }
    vexo_tf::InnerData tree;
    ASSERT_EQ(tree.Init(), 0);
    ASSERT_EQ(vexo_tf::ParseRecordFile(file, tree), 0);
    ASSERT_EQ(tree.RecordSize(), 3u);
    // Records come back in write order, so record i is compared with layers[i]; scale_d and
    // offset_d must parse as float and int nodes.
    for (uint64_t i = 0; i < 3; ++i) {
        const vexo_tf::RecordData* record = tree.GetRecord(i);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->Key(), layers[i].name);
        auto* scale = dynamic_cast<vexo_tf::FloatData*>(record->Value()->GetChild("scale_d"));
        auto* offset = dynamic_cast<vexo_tf::IntData*>(record->Value()->GetChild("offset_d"));
        ASSERT_NE(scale, nullptr);
        ASSERT_NE(offset, nullptr);
        EXPECT_EQ(scale->value, layers[i].out->hostScale) << layers[i].name;
        EXPECT_EQ(offset->value, layers[i].out->hostOffset) << layers[i].name;
        // The sentinel check shows that calibration really ran, not just that the file echoes the
        // fields.
        EXPECT_NE(scale->value, kScaleSentinel);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
