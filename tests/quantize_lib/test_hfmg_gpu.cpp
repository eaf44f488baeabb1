// HFMG on the (simulated) GPU against the CPU twin: the same histogram to the bit, the
// same choice of clip range, and the refusals and failure statuses the GPU path adds.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hfmg.h"
#include "hfmg_cuda.h"
#include "vexo_cuda.h"
#include "sim_device_test.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using VexoCommon::DataBin;
using VexoCommon::HfmgAlgoParam;
using VexoCommon::InputData;

// Empty fixture; the simulated device, its call counters and fault injection come from
// SimDeviceTest.
class HfmgGpu : public SimDeviceTest {};

// Draws n normally distributed values from a fixed seed, so every run and both devices see the
// same batch; for float the double draws are cast down.
template <typename T>
std::vector<T> Batch(size_t n, unsigned seed, double mean, double spread)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(mean, spread);
    std::vector<T> v(n);
    for (T& x : v) {
        x = static_cast<T>(dist(rng));
    }
    return v;
}

// Compares every field with exact equality, not a tolerance. ASSERT_EQ leaves only this helper at
// the first mismatch, so the caller keeps running after a failure.
template <typename T>
void ExpectSameBins(const std::vector<DataBin<T>>& got, const std::vector<DataBin<T>>& want, const char* what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(got[j].count, want[j].count) << what << " bin " << j;
        ASSERT_EQ(got[j].lower, want[j].lower) << what << " bin " << j;
        ASSERT_EQ(got[j].upper, want[j].upper) << what << " bin " << j;
    }
}

// Merges the batches on both devices; the histograms must agree to the bit after each.
template <typename T>
void MergeBoth(const std::vector<std::vector<T>>& batches, int nbins, std::vector<DataBin<T>>& gpu,
    std::vector<DataBin<T>>& cpu, int* counts)
{
    // The GPU and CPU histograms carry over from batch to batch, so each merge may widen what
    // earlier batches built. Checking after every batch points at the batch where the two first
    // differ.
    for (size_t b = 0; b < batches.size(); ++b) {
        // A fresh host copy of each batch is uploaded into its own device buffer. The CPU merge
        // reads that same host copy.
        std::vector<T> host = batches[b];
        Dev<T> dev(host);
        InputData<T> onDevice{static_cast<unsigned>(host.size()), dev.p};
        InputData<T> onHost{static_cast<unsigned>(host.size()), host.data()};
        // The one counts buffer of nbins ints is reused by every GPU merge.
        ASSERT_EQ(VexoCommon::HfmgMergeCuda(counts, nbins, gpu, onDevice), 0);
        ASSERT_EQ(VexoCommon::HfmgMerge(nbins, cpu, onHost), 0);
        ExpectSameBins(gpu, cpu, ("after batch " + std::to_string(b)).c_str());
    }
}

template <typename T>
void HistogramsAndFactorsMatchCpu()
{
    // Each case is a bin count and a list of batches merged in order.
    struct Case {
        const char* what;
        int nbins;
        std::vector<std::vector<T>> batches;
    };
    // The cases cover these inputs. "same range": the second batch lies within the first batch's
    // [-1, 1]. "equal values first": the first batch has zero width, and a spread batch around the
    // same value follows. "few bins": only three bins.
    const Case cases[] = {
        {"one batch", 256, {Batch<T>(20000, 1, 0.2, 1.0)}},
        {"widening batches", 128, {Batch<T>(5000, 2, 0.0, 1.0), Batch<T>(5000, 3, 2.0, 1.5), Batch<T>(5000, 4, -1.0, 0.5)}},
        {"same range", 64, {{-1, 0, 1, 0.5}, {1, -1, 0.25, 0}}},
        {"equal values first", 100, {std::vector<T>(300, static_cast<T>(1.5)), Batch<T>(3000, 5, 1.5, 1.0)}},
        {"few bins", 3, {Batch<T>(999, 6, 0.0, 1.0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both device buffers are sized to nbins. The compute rejects count or loss arrays whose
        // length differs from the histogram's bin count.
        Dev<int> counts(static_cast<size_t>(c.nbins));
        Dev<float> losses(static_cast<size_t>(c.nbins));
        std::vector<DataBin<T>> gpu;
        std::vector<DataBin<T>> cpu;
        MergeBoth(c.batches, c.nbins, gpu, cpu, counts.p);
        // One merged histogram is scored twice, with and without an offset, on both devices.
        for (bool withOffset : {true, false}) {
            HfmgAlgoParam param{8, withOffset, static_cast<unsigned>(c.nbins)};
            // Both outputs start from the same sentinel, so equal results cannot come from two
            // untouched values.
            float gs = -7.0f;
            int go = -7;
            float cs = -7.0f;
            int co = -7;
            // Both lengths are gpu.size(), which after the merge equals nbins.
            ASSERT_EQ(VexoCommon::HfmgComputeCuda(util::IntData{static_cast<unsigned>(gpu.size()), counts.p},
                          util::FloatData{static_cast<unsigned>(gpu.size()), losses.p}, gpu, gs, go, param), 0);
            ASSERT_EQ(VexoCommon::HfmgCompute(cpu, cs, co, param), 0);
            // The loss sums differ in their last bits only; the chosen range, and so the
            // factors, are the same.
            EXPECT_EQ(gs, cs) << withOffset;
            EXPECT_EQ(go, co) << withOffset;
        }
    }
}

// The float and double instantiations run the same cases.
TEST_F(HfmgGpu, HistogramsAndFactorsMatchTheCpuFloat) { HistogramsAndFactorsMatchCpu<float>(); }
TEST_F(HfmgGpu, HistogramsAndFactorsMatchTheCpuDouble) { HistogramsAndFactorsMatchCpu<double>(); }

// The per-bin losses of one candidate range written out on the host: the three pieces of
// a bin in T (the level centres fused), the norms' cube difference in double, and the
// bin's loss rounded to float once, after the pieces are added.
template <typename T>
std::vector<float> LiteralBinLosses(const std::vector<DataBin<T>>& bins, std::pair<unsigned, unsigned> range,
    int numLevels)
{
    // Example: bins over [0, 16) with nbins 64 give binWidth 0.25.
    const int nbins = static_cast<int>(bins.size());
    const T binWidth = (bins.back().upper - bins.front().lower) / static_cast<T>(nbins);
    // delta is the width of one level over the candidate range. The range's bin count goes through
    // float first. Example: range (0, 31) spans 32 bins, and 32 * 0.25 / 16 gives delta 0.5 and
    // half 0.25.
    const T delta = static_cast<T>(static_cast<float>(range.second - range.first + 1)) * binWidth /
        static_cast<T>(numLevels);
    const T half = static_cast<T>(0.5) * delta;
    // Gives the integral of x squared times a constant density from a to b, that is (b^3 - a^3) /
    // 3 * density. The cubes are taken in double before the cast back to T.
    const auto norm = [](T a, T b, T density) {
        const double cubes = std::pow(static_cast<double>(b), 3.0) - std::pow(static_cast<double>(a), 3.0);
        return static_cast<T>(cubes / 3.0) * density;
    };
    // Maps a position to its level with floor(position / delta), clamped to [0, numLevels - 1].
    // Bins left of the range therefore fall into level 0 and bins right of it into the last level.
    const auto level = [&](T position) {
        const double d = std::floor(static_cast<double>(position / delta));
        return static_cast<int>(std::min(std::max(d, 0.0), static_cast<double>(numLevels - 1)));
    };
    std::vector<float> losses;
    for (int i = 0; i < nbins; ++i) {
        // Positions are measured from the start of the candidate range, so bins before range.first
        // get negative positions.
        const T srcBegin = static_cast<T>(i - static_cast<int>(range.first)) * binWidth;
        const T srcEnd = srcBegin + binWidth;
        const int dstBegin = level(srcBegin);
        const int dstEnd = level(srcEnd);
        // The bin's count is spread evenly over its width.
        const T density = static_cast<T>(bins[i].count) / binWidth;
        // A level's centre is its index times delta plus half. With delta 0.5, level 1 is centred
        // at 0.75.
        const T centerBegin = std::fma(static_cast<T>(dstBegin), delta, half);
        T loss;
        // When the whole bin falls in one level, its error is measured against that level's
        // centre.
        if (dstBegin == dstEnd) {
            loss = norm(srcBegin - centerBegin, srcEnd - centerBegin, density);
        } else {
            const T centerEnd = std::fma(static_cast<T>(dstEnd), delta, half);
            loss = norm(srcBegin - centerBegin, half, density);
            // Every level strictly between the first and last is fully covered, so each adds the
            // same symmetric piece from -half to half.
            loss += static_cast<T>(dstEnd - dstBegin - 1) * norm(-half, half, density);
            loss += norm(-half, srcEnd - centerEnd, density);
        }
        // The bin's sum is rounded to float only here, after all its pieces are added.
        losses.push_back(static_cast<float>(loss));
    }
    return losses;
}

// One GPU merge, then a compute. The loss buffer read back from the device must equal, bit for
// bit, the host's literal losses for the last search range.
template <typename T>
void LossesOfTheLastRangeAreTheLiteralOnes()
{
    const int nbins = 64;
    Dev<int> counts(static_cast<size_t>(nbins));
    Dev<float> losses(static_cast<size_t>(nbins));
    std::vector<DataBin<T>> bins;
    std::vector<T> host = Batch<T>(20000, 31, 0.4, 1.3);
    Dev<T> dev(host);
    InputData<T> batch{static_cast<unsigned>(host.size()), dev.p};
    ASSERT_EQ(VexoCommon::HfmgMergeCuda(counts.p, nbins, bins, batch), 0);
    std::vector<std::pair<unsigned, unsigned>> ranges;
    // Gets the candidate ranges from the histogram itself, the same ranges the compute scores.
    VexoCommon::HfmgGetSearchRange(bins, ranges);
    // The loss array keeps the bins of the last range scored.
    ASSERT_FALSE(ranges.empty());
    // The 4 here is paired with the 16 levels handed to LiteralBinLosses below.
    HfmgAlgoParam param{4, true, static_cast<unsigned>(nbins)};
    float scale = 0.0f;
    int offset = 0;
    ASSERT_EQ(VexoCommon::HfmgComputeCuda(util::IntData{nbins, counts.p}, util::FloatData{nbins, losses.p}, bins,
                  scale, offset, param), 0);
    std::vector<float> got(static_cast<size_t>(nbins));
    // The per-bin losses stay on the device after the compute and are copied back here.
    ASSERT_EQ(cudaMemcpy(got.data(), losses.p, got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    const std::vector<float> want = LiteralBinLosses(bins, ranges.back(), 16);
    for (int i = 0; i < nbins; ++i) {
        EXPECT_EQ(got[i], want[i]) << "bin " << i;
    }
}

TEST_F(HfmgGpu, LossesOfTheLastRangeAreTheLiteralOnesFloat) { LossesOfTheLastRangeAreTheLiteralOnes<float>(); }
TEST_F(HfmgGpu, LossesOfTheLastRangeAreTheLiteralOnesDouble) { LossesOfTheLastRangeAreTheLiteralOnes<double>(); }

TEST_F(HfmgGpu, RangesTooNarrowToScoreLoseNothingAndTheFirstWins)
{
    // 4 bins of width 1e-9 from 0: every delta is below FLT_EPSILON, so no kernel runs,
    // every loss is 0 and the first range wins. The counts (1, 0, 0, 5) give the ranges
    // [0, 2] and then [0, 1] (ties cut the right side); the first gives the clip range
    // [0, 3e-9] (the second would end at 2e-9).
    std::vector<DataBin<double>> bins;
    const unsigned counts[] = {1, 0, 0, 5};
    for (int j = 0; j < 4; ++j) {
        // Bin j covers [j * 1e-9, (j + 1) * 1e-9).
        bins.emplace_back(counts[j], j * 1e-9, (j + 1) * 1e-9);
    }
    std::vector<std::pair<unsigned, unsigned>> ranges;
    VexoCommon::HfmgGetSearchRange(bins, ranges);
    ASSERT_EQ(ranges.size(), 2u);
    ASSERT_EQ(ranges[0], std::make_pair(0u, 2u));
    Dev<int> dc(4);
    Dev<float> dl(4);
    HfmgAlgoParam param{8, true, 4};
    float scale = 0.0f;
    int offset = 0;
    // The launch counter is read before and after the compute; an unchanged count shows that no
    // kernel ran.
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    ASSERT_EQ(VexoCommon::HfmgComputeCuda(util::IntData{4, dc.p}, util::FloatData{4, dl.p}, bins, scale, offset, param),
        0);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    // binWidth is 1e-9, so clipMax is 3e-9, the end of bin 2, the first range's last bin. The
    // second range would give 2e-9 and a different scale.
    const double binWidth = (bins.back().upper - bins.front().lower) / 4.0;
    const double clipMax = 3.0 * binWidth + bins.front().lower;
    // The expected scale is the first range's clip maximum divided by 255.
    EXPECT_EQ(scale, static_cast<float>(clipMax / 255.0));
}

// A batch whose values are all equal has no width to spread over bins.
TEST_F(HfmgGpu, EqualValuesGoToTheMiddleBinWithoutTheDevice)
{
    std::vector<float> host(77, -2.0f);
    Dev<float> dev(host);
    InputData<float> batch{77, dev.p};
    std::vector<DataBin<float>> bins;
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    // A null counts pointer is passed; the unchanged launch counter shows that this case reaches
    // no device counting.
    ASSERT_EQ(VexoCommon::HfmgMergeCuda<float>(nullptr, 10, bins, batch), 0);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    // The zero-width batch still yields the full nbins bins.
    ASSERT_EQ(bins.size(), 10u);
    for (size_t j = 0; j < bins.size(); ++j) {
        // All 77 values land in bin 5 of 10; every other bin stays empty.
        EXPECT_EQ(bins[j].count, j == 5 ? 77u : 0u) << j;
    }
}

// A batch whose range is no finite number is refused by both merges alike, here for
// double, whose range overflows only past DBL_MAX; the histograms stay the same bits.
TEST_F(HfmgGpu, RefusesARangeThatIsNoFiniteNumberLikeTheCpu)
{
    // The steps run in order on one pair of histograms. A NaN-extreme first batch is refused and
    // leaves them empty. [-5, 9] builds them. ±1e308 spans 2e308, past DBL_MAX, and is refused.
    // -INFINITY is refused. NaN with 1.0 passes, since 1.0 lies inside. ±1e307 spans a finite
    // 2e307 and widens the range.
    const struct {
        std::vector<double> values;
        int status;
    } steps[] = {
        {{NAN, 2.0}, util::ILLEGAL_SCALE},  // a first batch of NaN extremes: still empty
        {{-5.0, 9.0}, 0},
        {{-1e308, 1e308}, util::ILLEGAL_SCALE},
        {{-INFINITY, 0.0}, util::ILLEGAL_SCALE},
        {{NAN, 1.0}, 0},  // NaN extremes widen nothing
        {{-1e307, 1e307}, 0},
    };
    Dev<int> counts(10);
    std::vector<DataBin<double>> gpu;
    std::vector<DataBin<double>> cpu;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(testing::Message() << "batch " << i);
        std::vector<double> host = steps[i].values;
        Dev<double> dev(host);
        InputData<double> onDevice{static_cast<unsigned>(host.size()), dev.p};
        InputData<double> onHost{static_cast<unsigned>(host.size()), host.data()};
        // Snapshot of the CPU histogram, used to show that a refused step changed nothing.
        const std::vector<DataBin<double>> before = cpu;
        testing::internal::CaptureStdout();
        EXPECT_EQ(VexoCommon::HfmgMergeCuda(counts.p, 10, gpu, onDevice), steps[i].status);
        EXPECT_EQ(VexoCommon::HfmgMerge(10, cpu, onHost), steps[i].status);
        const std::string out = testing::internal::GetCapturedStdout();
        // Refused merges print to stdout; accepted ones print nothing.
        EXPECT_EQ(out.empty(), steps[i].status == 0) << out;
        ExpectSameBins(gpu, cpu, "GPU against CPU");
        if (steps[i].status != 0) {
            ExpectSameBins(cpu, before, "refused");
        }
        // Every bin edge must stay finite after each step, refused or not.
        for (const DataBin<double>& b : cpu) {
            ASSERT_TRUE(std::isfinite(b.lower) && std::isfinite(b.upper));
        }
    }
    // The last step moved the lower edge out to -1e307.
    EXPECT_EQ(cpu.front().lower, -1e307);
}

TEST_F(HfmgGpu, RefusesBadArguments)
{
    std::vector<float> host = Batch<float>(1000, 7, 0.0, 1.0);
    Dev<float> dev(host);
    Dev<int> counts(16);
    Dev<float> losses(16);
    std::vector<DataBin<float>> bins;
    InputData<float> batch{1000, dev.p};
    InputData<float> nullBatch{1000, nullptr};
    InputData<float> emptyBatch{0, dev.p};
    // A null data pointer and a zero length give the same status. A zero bin count is refused as
    // ZERO_DIVISOR. None of the three builds any bins.
    EXPECT_EQ(VexoCommon::HfmgMergeCuda(counts.p, 16, bins, nullBatch), util::NO_DATA_OR_ALLOC_FAILED);
    EXPECT_EQ(VexoCommon::HfmgMergeCuda(counts.p, 16, bins, emptyBatch), util::NO_DATA_OR_ALLOC_FAILED);
    EXPECT_EQ(VexoCommon::HfmgMergeCuda(counts.p, 0, bins, batch), util::ZERO_DIVISOR);
    EXPECT_TRUE(bins.empty());

    HfmgAlgoParam param{8, true, 16};
    float scale = -7.0f;
    int offset = -7;
    // Computing on a histogram that has no bins is refused before the argument checks below.
    EXPECT_EQ(VexoCommon::HfmgComputeCuda(util::IntData{16, counts.p}, util::FloatData{16, losses.p}, bins, scale,
                  offset, param), util::EMPTY_CONTAINER);
    // A real merge gives 16 bins, so each case below breaks only its one argument.
    ASSERT_EQ(VexoCommon::HfmgMergeCuda(counts.p, 16, bins, batch), 0);
    struct Case {
        const char* what;
        util::IntData counts;
        util::FloatData losses;
    };
    // Both array lengths must equal the 16 bins, and neither pointer may be null.
    const Case cases[] = {
        {"more counts than bins", {17, counts.p}, {17, losses.p}},
        {"fewer counts than bins", {8, counts.p}, {8, losses.p}},
        {"losses of another length", {16, counts.p}, {15, losses.p}},
        {"no count array", {16, nullptr}, {16, losses.p}},
        {"no loss array", {16, counts.p}, {16, nullptr}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VexoCommon::HfmgComputeCuda(c.counts, c.losses, bins, scale, offset, param), util::BAD_PARAMETERS)
            << c.what;
    }
    // No refused compute wrote either factor.
    EXPECT_EQ(scale, -7.0f);
    EXPECT_EQ(offset, -7);
}

TEST_F(HfmgGpu, AFailedDeviceStepReturnsItsStatusAndLeavesTheHistogramAlone)
{
    const std::vector<float> first = Batch<float>(4000, 8, 0.0, 1.0);
    const std::vector<float> second = Batch<float>(4000, 9, 1.0, 2.0);
    // One counts buffer of 128 ints is shared by every case.
    Dev<int> counts(128);
    struct Case {
        const char* what;
        vexo_sim::Op op;
        unsigned long nth;
        int status;
    };
    // The merge reads back min and max (copies 1 and 2), clears the counts, counts and
    // copies them back (copy 3).
    const Case cases[] = {
        {"minimum read back", vexo_sim::Op::Memcpy, 1, util::COPY_FAILED},
        {"maximum read back", vexo_sim::Op::Memcpy, 2, util::COPY_FAILED},
        {"count clear", vexo_sim::Op::Memset, 1, util::COPY_FAILED},
        {"counting kernel", vexo_sim::Op::Launch, 1, util::CUDA_FAILED},
        {"count copy", vexo_sim::Op::Memcpy, 3, util::COPY_FAILED},
    };
    for (const Case& c : cases) {
        // Each failure is tried on an empty histogram and on one that an earlier batch already
        // filled, where the merge would widen it.
        for (bool firstBatch : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (firstBatch ? " (first batch)" : " (later batch)"));
            std::vector<DataBin<float>> bins;
            if (!firstBatch) {
                std::vector<float> host = first;
                Dev<float> dev(host);
                InputData<float> batch{4000, dev.p};
                ASSERT_EQ(VexoCommon::HfmgMergeCuda(counts.p, 128, bins, batch), 0);
            }
            const std::vector<DataBin<float>> before = bins;
            std::vector<float> host = second;
            Dev<float> dev(host);
            InputData<float> batch{4000, dev.p};
            // Makes the nth call of the given operation fail with cudaErrorInvalidValue.
            vexo_sim::FailNth(c.op, c.nth, cudaErrorInvalidValue);
            testing::internal::CaptureStderr();
            const int ret = VexoCommon::HfmgMergeCuda(counts.p, 128, bins, batch);
            // Device failures print to stderr; the output is captured only to keep the test log
            // quiet.
            testing::internal::GetCapturedStderr();
            // A fault still pending would mean the merge never reached the step under test.
            EXPECT_FALSE(vexo_sim::FaultPending(c.op));
            vexo_sim::ClearFaults();
            (void)cudaGetLastError();
            EXPECT_EQ(ret, c.status);
            // On failure the histogram keeps exactly its state from before the call, empty or from
            // the first batch.
            ExpectSameBins(bins, before, c.what);
        }
    }
}

TEST_F(HfmgGpu, AFailedComputeWritesNoFactor)
{
    std::vector<float> host = Batch<float>(3000, 10, 0.0, 1.0);
    Dev<float> dev(host);
    Dev<int> counts(64);
    Dev<float> losses(64);
    std::vector<DataBin<float>> bins;
    InputData<float> batch{3000, dev.p};
    ASSERT_EQ(VexoCommon::HfmgMergeCuda(counts.p, 64, bins, batch), 0);
    // The histogram is merged once, before the faults; only the compute's steps fail.
    HfmgAlgoParam param{8, false, 64};
    const struct {
        vexo_sim::Op op;
        int status;
    } cases[] = {{vexo_sim::Op::Memcpy, util::COPY_FAILED}, {vexo_sim::Op::Launch, util::CUDA_FAILED}};
    for (const auto& c : cases) {
        float scale = -7.0f;
        int offset = -7;
        // The first copy or the first launch inside the compute fails.
        vexo_sim::FailNth(c.op, 1, cudaErrorInvalidValue);
        testing::internal::CaptureStderr();
        EXPECT_EQ(VexoCommon::HfmgComputeCuda(util::IntData{64, counts.p}, util::FloatData{64, losses.p}, bins, scale,
                      offset, param), c.status);
        testing::internal::GetCapturedStderr();
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
        // A failed compute leaves both factors at their sentinels.
        EXPECT_EQ(scale, -7.0f);
        EXPECT_EQ(offset, -7);
    }
}

}  // namespace

namespace {

// A failure its caller has already handled (the thread's last error still set) must not
// be read back as a failed launch of a later, valid merge or compute.
TEST_F(HfmgGpu, AnEarlierHandledFailureDoesNotFailALaterCall)
{
    const std::vector<float> batches[] = {Batch<float>(3000, 21, 0.0, 1.0), Batch<float>(2000, 22, 2.0, 1.0)};
    Dev<int> counts(64);
    Dev<float> losses(64);
    HfmgAlgoParam param{8, true, 64};
    struct Result {
        std::vector<DataBin<float>> bins;
        float scale = -7.0f;
        int offset = -7;
    };
    // Each run builds its own histogram and outputs but shares the device buffers. The stale run
    // leaves a handled failure before every merge and before the compute.
    auto run = [&](bool stale) {
        Result r;
        for (const std::vector<float>& b : batches) {
            Dev<float> dev(b);
            InputData<float> batch{static_cast<unsigned>(b.size()), dev.p};
            if (stale) {
                LeaveHandledFailure();
            }
            EXPECT_EQ(VexoCommon::HfmgMergeCuda(counts.p, 64, r.bins, batch), 0);
        }
        if (stale) {
            LeaveHandledFailure();
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(VexoCommon::HfmgComputeCuda(util::IntData{64, counts.p}, util::FloatData{64, losses.p}, r.bins,
                      r.scale, r.offset, param),
            0);
        // A successful compute prints nothing to stderr, even after the stale failure.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        return r;
    };
    // The run without stale failures is the reference the stale run must match exactly.
    const Result clean = run(false);
    const Result stale = run(true);
    ExpectSameBins(stale.bins, clean.bins, "histogram");
    EXPECT_EQ(stale.scale, clean.scale);
    EXPECT_EQ(stale.offset, clean.offset);
    (void)cudaGetLastError();
}

}  // namespace
