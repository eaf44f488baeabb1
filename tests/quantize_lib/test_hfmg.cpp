#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "hfmg.h"
#include "omp_threads.h"
#include "stdout_capture.h"
#include "vexo_status.h"

namespace {

using VexoCommon::DataBin;
using VexoCommon::HfmgAlgoParam;
using VexoCommon::InputData;
using Ranges = std::vector<std::pair<unsigned, unsigned>>;

template <typename T>
std::vector<unsigned> Counts(const std::vector<DataBin<T>>& bins)
{
    std::vector<unsigned> c;
    for (const DataBin<T>& b : bins) {
        c.push_back(b.count);
    }
    return c;
}

template <typename T>
std::vector<T> Lowers(const std::vector<DataBin<T>>& bins)
{
    std::vector<T> c;
    for (const DataBin<T>& b : bins) {
        c.push_back(b.lower);
    }
    return c;
}

template <typename T>
int Merge(int nbins, std::vector<DataBin<T>>& bins, std::vector<T> values)
{
    const InputData<T> batch{static_cast<unsigned>(values.size()), values.data()};
    return VexoCommon::HfmgMerge(nbins, bins, batch);
}

template <typename T>
std::vector<DataBin<T>> Histogram(const std::vector<unsigned>& counts, T start, T width)
{
    std::vector<DataBin<T>> bins;
    for (size_t j = 0; j < counts.size(); ++j) {
        bins.emplace_back(counts[j], static_cast<T>(j) * width + start, static_cast<T>(j + 1) * width + start);
    }
    return bins;
}


TEST(HfmgHelpers, DividRoundsUpAndNormIntegratesXSquared)
{
    struct DivCase {
        unsigned a;
        unsigned b;
        unsigned q;
    };
    const DivCase divs[] = {{102, 100000, 1}, {0, 100000, 0}, {10, 4, 3}, {8, 4, 2}, {1000, 4, 250},
        {25690112, 100000, 257}, {5, 0, UINT_MAX}, {0, 0, 0}};
    for (const DivCase& c : divs) {
        EXPECT_EQ(VexoCommon::HfmgDivid(c.a, c.b), c.q) << c.a << " / " << c.b;
    }
    // (b^3 - a^3) / 3 * density.
    EXPECT_FLOAT_EQ(VexoCommon::GetNorm(0.0f, 3.0f, 2.0f), 18.0f);
    EXPECT_FLOAT_EQ(VexoCommon::GetNorm(-1.0f, 1.0f, 1.5f), 1.0f);
    EXPECT_DOUBLE_EQ(VexoCommon::GetNorm(1.0, 2.0, 3.0), 7.0);
    EXPECT_DOUBLE_EQ(VexoCommon::GetNorm(-2.0, -1.0, 0.5), 7.0 / 6.0);
}

TEST(HfmgSearchRange, ShrinksFromTheSideThatNeedsMoreBins)
{
    // 102 values: step 1, limit 3. The second pass needs bins 8, 7, 6 and 5 on the right to
    // gather one value, so it cuts bin 5 with its 50 values.
    std::vector<DataBin<float>> bins = Histogram<float>({1, 0, 0, 0, 50, 50, 0, 0, 0, 1}, 0.0f, 1.0f);
    Ranges ranges;
    VexoCommon::HfmgGetSearchRange(bins, ranges);
    EXPECT_EQ(ranges, (Ranges{{0, 8}, {0, 4}, {0, 3}}));

    // One value per bin: every pass ties and cuts one bin on the right, until 250 bins
    // (a quarter of 1000) apart remain.
    std::vector<DataBin<double>> flat = Histogram<double>(std::vector<unsigned>(1000, 1), -1.0, 0.002);
    Ranges shrink;
    VexoCommon::HfmgGetSearchRange(flat, shrink);
    ASSERT_EQ(shrink.size(), 749u);
    for (size_t k = 0; k < shrink.size(); ++k) {
        EXPECT_EQ(shrink[k], std::make_pair(0u, static_cast<unsigned>(998 - k)));
    }

    // Too few bins to shrink: the whole range is the one candidate; an empty histogram has none.
    for (unsigned n : {1u, 2u}) {
        std::vector<DataBin<float>> small = Histogram<float>(std::vector<unsigned>(n, 4), 0.0f, 1.0f);
        Ranges r;
        VexoCommon::HfmgGetSearchRange(small, r);
        EXPECT_EQ(r, (Ranges{{0, n - 1}})) << n << " bins";
    }
    std::vector<DataBin<float>> none;
    Ranges r{{7, 9}};
    VexoCommon::HfmgGetSearchRange(none, r);
    EXPECT_EQ(r, (Ranges{{7, 9}}));
}

TEST(HfmgMerge, FirstBatchAndSameRange)
{
    std::vector<DataBin<float>> bins;
    // Width 1 over [0, 4]; the maximum lands in the last bin.
    ASSERT_EQ(Merge(4, bins, std::vector<float>{0, 1, 2, 3, 4}), 0);
    EXPECT_EQ(Counts(bins), (std::vector<unsigned>{1, 1, 1, 2}));
    EXPECT_EQ(Lowers(bins), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(bins.back().upper, 4.0f);
    // Same range: counts add bin by bin.
    ASSERT_EQ(Merge(4, bins, std::vector<float>{0, 4, 2.5f}), 0);
    EXPECT_EQ(Counts(bins), (std::vector<unsigned>{2, 1, 2, 3}));
    EXPECT_EQ(Lowers(bins), (std::vector<float>{0, 1, 2, 3}));
}

TEST(HfmgMerge, WiderRangeSplitsOldBinsLinearly)
{
    std::vector<DataBin<double>> bins;
    ASSERT_EQ(Merge(4, bins, std::vector<double>{0, 1, 1, 1, 1, 4}), 0);
    EXPECT_EQ(Counts(bins), (std::vector<unsigned>{1, 4, 0, 1}));
    // New range [-1, 4], width 1.25, edges -1, 0.25, 1.5, 2.75. Old [0,1) goes a quarter to
    // new bin 0 (floor(0.25) = 0 values) and the rest to bin 1; old [1,2) half to bin 1 and
    // half to bin 2; old [3,4] wholly to the last bin.
    ASSERT_EQ(Merge(4, bins, std::vector<double>{-1, 4}), 0);
    EXPECT_EQ(Counts(bins), (std::vector<unsigned>{1, 3, 2, 2}));
    EXPECT_EQ(Lowers(bins), (std::vector<double>{-1, 0.25, 1.5, 2.75}));
    EXPECT_EQ(bins.back().upper, 4.0);
}

TEST(HfmgMerge, DegenerateFirstBatchThenLowerThenHigher)
{
    for (bool useDouble : {false, true}) {
        SCOPED_TRACE(useDouble ? "double" : "float");
        auto run = [](auto zero) {
            using T = decltype(zero);
            std::vector<DataBin<T>> bins;
            // All equal: the whole batch goes to bin nbins / 2, every edge at the value.
            EXPECT_EQ(Merge<T>(4, bins, {5, 5, 5}), 0);
            EXPECT_EQ(Counts(bins), (std::vector<unsigned>{0, 0, 3, 0}));
            EXPECT_EQ(Lowers(bins), (std::vector<T>{5, 5, 5, 5}));
            // A batch below: range [1, 5]. The old zero-width bins sit on the new maximum, one
            // bin past the end unless clamped, and move whole into the last bin.
            EXPECT_EQ(Merge<T>(4, bins, {1, 3}), 0);
            EXPECT_EQ(Counts(bins), (std::vector<unsigned>{1, 0, 1, 3}));
            EXPECT_EQ(Lowers(bins), (std::vector<T>{1, 2, 3, 4}));
            // A batch above: range [1, 9], width 2. Old [4,5] with 3 values lies wholly in
            // new [3,5): floor(3 * 1) = 3 stay low.
            EXPECT_EQ(Merge<T>(4, bins, {9}), 0);
            EXPECT_EQ(Counts(bins), (std::vector<unsigned>{1, 4, 0, 1}));
            EXPECT_EQ(Lowers(bins), (std::vector<T>{1, 3, 5, 7}));
            // The same value again after a degenerate start is the same range.
            std::vector<DataBin<T>> same;
            EXPECT_EQ(Merge<T>(5, same, {2, 2}), 0);
            EXPECT_EQ(Merge<T>(5, same, {2}), 0);
            EXPECT_EQ(Counts(same), (std::vector<unsigned>{0, 0, 3, 0, 0}));
            return 0;
        };
        if (useDouble) {
            run(0.0);
        } else {
            run(0.0f);
        }
    }
}

TEST(HfmgMergeInter, LowerShareIsClampedToTheCount)
{
    struct Case {
        const char* name;
        float firstUpper;  // upper edge of new bin 0, set off the grid to force the share out of [0, 1]
        std::vector<unsigned> counts;
    };
    const Case cases[] = {
        {"share above 1", 2.5f, {10, 0}},
        {"share below 0", 0.25f, {0, 10}},
        {"share in range", 1.0f, {5, 5}},
        {"share rounded down", 1.25f, {7, 3}},  // 10 * 0.75 = 7.5 values stay low: 7
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One old bin [0.5, 1.5) of 10 values over new bins starting at 0, width 1.
        std::vector<DataBin<float>> oldBins{DataBin<float>(10, 0.5f, 1.5f)};
        std::vector<DataBin<float>> newBins{DataBin<float>(0, 0.0f, c.firstUpper), DataBin<float>(0, 1.0f, 2.0f)};
        VexoCommon::HfmgMergeInter(oldBins, newBins, false, 0.0f, 1.0f);
        EXPECT_EQ(Counts(newBins), c.counts);
    }
}

TEST(HfmgMerge, FailuresLeaveTheHistogramUnchanged)
{
    std::vector<float> values{1, 2, 3};
    struct Case {
        const char* name;
        int nbins;
        float* data;
        unsigned length;
        int status;
    };
    const Case cases[] = {
        {"null data", 8, nullptr, 3, util::NO_DATA_OR_ALLOC_FAILED},
        {"empty batch", 8, values.data(), 0, util::NO_DATA_OR_ALLOC_FAILED},
        {"zero bins", 0, values.data(), 3, util::ZERO_DIVISOR},
        {"negative bins", -5, values.data(), 3, util::ZERO_DIVISOR},
        {"most negative bins", INT_MIN, values.data(), 3, util::ZERO_DIVISOR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InputData<float> batch{c.length, c.data};
        std::vector<DataBin<float>> empty;
        EXPECT_EQ(VexoCommon::HfmgMerge(c.nbins, empty, batch), c.status);
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(VexoCommon::HfmgDistribute(c.nbins, empty, batch), c.status);
        EXPECT_TRUE(empty.empty());
        std::vector<DataBin<float>> bins;
        ASSERT_EQ(Merge(4, bins, std::vector<float>{-2, 6}), 0);
        const std::vector<unsigned> before = Counts(bins);
        EXPECT_EQ(VexoCommon::HfmgMerge(c.nbins, bins, batch), c.status);
        EXPECT_EQ(Counts(bins), before);
        EXPECT_EQ(Lowers(bins), (std::vector<float>{-2, 0, 2, 4}));
    }
    // An empty histogram has nothing to compute: scale and offset stay.
    std::vector<DataBin<double>> none;
    float scale = -3.0f;
    int offset = -3;
    EXPECT_EQ(VexoCommon::HfmgCompute(none, scale, offset, HfmgAlgoParam{8, true, 0}), util::EMPTY_CONTAINER);
    EXPECT_EQ(scale, -3.0f);
    EXPECT_EQ(offset, -3);
}

TEST(HfmgMerge, ParallelCountingEqualsTheLiteralScanForAnyTeamSize)
{
    std::mt19937 rng(17);
    std::normal_distribution<float> dist(0.3f, 2.0f);
    std::vector<std::vector<float>> batches(3, std::vector<float>(200000));
    for (auto& b : batches) {
        for (float& x : b) {
            x = dist(rng);
        }
    }
    batches[1][123456] = 40.0f;  // widens the range
    // The literal first distribution: first minimum and maximum, floor of the position.
    const std::vector<float>& first = batches[0];
    const float lo = *std::min_element(first.begin(), first.end());
    const float hi = *std::max_element(first.begin(), first.end());
    const int nbins = 2048;
    const float width = (hi - lo) / nbins;
    std::vector<unsigned> literal(nbins, 0);
    for (float x : first) {
        const unsigned j = static_cast<unsigned>(static_cast<long long>(std::floor((x - lo) / width)));
        ++literal[j >= static_cast<unsigned>(nbins) ? nbins - 1 : j];
    }
    std::vector<std::vector<DataBin<float>>> results;
    for (int threads : {1, 8}) {
        std::vector<DataBin<float>> bins;
        ASSERT_EQ(WithThreads(threads, [&] { return Merge(nbins, bins, first); }), 0);
        EXPECT_EQ(Counts(bins), literal) << threads << " threads";
        EXPECT_EQ(bins.front().lower, lo);
        EXPECT_EQ(bins.back().upper, static_cast<float>(nbins) * width + lo);
        for (size_t b = 1; b < batches.size(); ++b) {
            ASSERT_EQ(WithThreads(threads, [&] { return Merge(nbins, bins, batches[b]); }), 0);
        }
        results.push_back(bins);
    }
    EXPECT_EQ(Counts(results[0]), Counts(results[1]));
    EXPECT_EQ(Lowers(results[0]), Lowers(results[1]));
    // Re-binning moves values, it never makes or loses one.
    const std::vector<unsigned> c = Counts(results[0]);
    EXPECT_EQ(std::accumulate(c.begin(), c.end(), 0u), 600000u);
    EXPECT_FLOAT_EQ(results[0].back().upper, 40.0f);
}

TEST(HfmgMerge, NonFiniteValuesStayInsideTheHistogram)
{
    // Garbage in: a NaN is counted into some bin, and a NaN extreme (a batch that starts
    // with NaN) widens nothing; a batch whose range is no finite number is refused and leaves
    // the histogram as it was. Nothing is read or written outside the vectors (checked under
    // the sanitizer presets).
    struct Step {
        std::vector<float> values;
        int status;
    };
    const Step steps[] = {{{1.0f, 2.0f, 3.0f}, 0}, {{NAN, 0.5f, 4.0f}, 0}, {{INFINITY, -1.0f}, util::ILLEGAL_SCALE},
        {{-INFINITY, 2.0f}, util::ILLEGAL_SCALE}, {{1.0f, NAN}, 0}};
    std::vector<DataBin<float>> bins;
    unsigned total = 0;
    for (const Step& step : steps) {
        const std::vector<unsigned> before = Counts(bins);
        const auto [status, out] = CaptureStdout([&] { return Merge(8, bins, step.values); });
        ASSERT_EQ(status, step.status) << out;
        if (status == 0) {
            total += static_cast<unsigned>(step.values.size());
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(Counts(bins), before);
            EXPECT_NE(out.find("[ERROR][HfmgMergeRange]["), std::string::npos) << out;
        }
        const std::vector<unsigned> c = Counts(bins);
        EXPECT_EQ(bins.size(), 8u);
        EXPECT_EQ(std::accumulate(c.begin(), c.end(), 0u), total);
        // The range of the first batch throughout.
        EXPECT_EQ(Lowers(bins), (std::vector<float>{1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 2.25f, 2.5f, 2.75f}));
        EXPECT_EQ(bins.back().upper, 3.0f);
    }
    float scale = 0.0f;
    int offset = 0;
    EXPECT_EQ(VexoCommon::HfmgCompute(bins, scale, offset, HfmgAlgoParam{8, true, 8}), 0);
}

// The range a merge refuses, as the report shows it, and what it keeps: nothing written to
// the outputs on a refusal, and the last edge checked as the bins are built.
TEST(HfmgMergeRange, RefusesARangeThatIsNoFiniteNumber)
{
    const std::vector<DataBin<float>> none;
    std::vector<DataBin<float>> bins;
    ASSERT_EQ(Merge(4, bins, std::vector<float>{-2, 6}), 0);
    struct Case {
        const char* name;
        const std::vector<DataBin<float>>& bins;
        int nbins;
        float newMin;
        float newMax;
        const char* report;  // how the report starts; empty: the range is kept
        float start;
        float width;
    };
    const Case cases[] = {
        {"both infinities", bins, 4, -INFINITY, INFINITY, "Not support histogram range [-inf, inf]: 4 bins of width inf",
            0, 0},
        {"first batch of NaN", none, 4, NAN, NAN, "Not support histogram range [nan, nan]: 4 bins of width nan", 0, 0},
        {"width overflows", none, 4, -3e38f, 3e38f,
            "Not support histogram range [-3e+38, 3e+38]: 4 bins of width inf end at inf.\n", 0, 0},
        {"last edge overflows", none, 999, -1.0f, FLT_MAX,
            "Not support histogram range [-1, 3.40282e+38]: 999 bins of width 3.40623e+35 end at inf.\n", 0, 0},
        {"NaN extremes keep the range", bins, 4, NAN, NAN, "", -2.0f, 2.0f},
        {"one NaN extreme", bins, 4, -4.0f, NAN, "", -4.0f, 2.5f},
        {"FLT_MAX alone", none, 999, FLT_MAX, FLT_MAX, "", FLT_MAX, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float start = -7.0f;
        float width = -7.0f;
        bool sameRange = false;
        const auto [status, out] = CaptureStdout(
            [&] { return VexoCommon::HfmgMergeRange(c.nbins, c.bins, c.newMin, c.newMax, start, width, sameRange); });
        if (*c.report == '\0') {
            EXPECT_EQ(status, 0) << out;
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(width, c.width);
            continue;
        }
        EXPECT_EQ(status, util::ILLEGAL_SCALE);
        EXPECT_EQ(WithoutLineNumbers(out).rfind(std::string("[ERROR][HfmgMergeRange][N] ") + c.report, 0), 0u) << out;
        EXPECT_EQ(start, -7.0f);
        EXPECT_EQ(width, -7.0f);
    }
    float start = -7.0f;
    float width = -7.0f;
    bool sameRange = false;
    EXPECT_EQ(VexoCommon::HfmgMergeRange(0, none, 1.0f, 2.0f, start, width, sameRange), util::ZERO_DIVISOR);
    EXPECT_EQ(start, -7.0f);
}

// Loss of one candidate by midpoint integration of density * (x - centre)^2 over every bin.
template <typename T>
double IntegratedLoss(const std::vector<DataBin<T>>& bins, unsigned numLevels, unsigned startBin, unsigned endBin)
{
    const double binWidth = (static_cast<double>(bins.back().upper) - bins.front().lower) / bins.size();
    const double delta = (endBin - startBin + 1.0) * binWidth / numLevels;
    const int steps = 4000;
    const double h = binWidth / steps;
    double total = 0.0;
    for (size_t i = 0; i < bins.size(); ++i) {
        const double density = bins[i].count / binWidth;
        const double begin = (static_cast<double>(i) - startBin) * binWidth;
        for (int s = 0; s < steps; ++s) {
            const double x = begin + (s + 0.5) * h;
            const double level = std::min<double>(std::max(std::floor(x / delta), 0.0), numLevels - 1.0);
            const double centre = level * delta + delta / 2;
            total += density * (x - centre) * (x - centre) * h;
        }
    }
    return total;
}

TEST(HfmgCalculateLoss, AgreesWithNumericalIntegration)
{
    struct Case {
        unsigned numLevels;
        unsigned startBin;
        unsigned endBin;
    };
    // Levels narrower and wider than a bin; candidates inside and at the edges.
    const Case cases[] = {{4, 2, 5}, {16, 0, 11}, {3, 5, 6}, {256, 1, 10}, {2, 0, 0}};
    const std::vector<unsigned> counts = {3, 0, 7, 20, 41, 38, 22, 9, 0, 4, 1, 2};
    const std::vector<DataBin<float>> fb = Histogram<float>(counts, -1.5f, 0.25f);
    const std::vector<DataBin<double>> db = Histogram<double>(counts, -1.5, 0.25);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.numLevels << " levels over bins " << c.startBin << ".." << c.endBin);
        const double expected = IntegratedLoss(fb, c.numLevels, c.startBin, c.endBin);
        std::vector<DataBin<float>> f = fb;
        std::vector<DataBin<double>> d = db;
        float lf = 0.0f;
        float ld = 0.0f;
        ASSERT_EQ(VexoCommon::HfmgCalculateLoss(f, c.numLevels, c.startBin, c.endBin, lf), 0);
        ASSERT_EQ(VexoCommon::HfmgCalculateLoss(d, c.numLevels, c.startBin, c.endBin, ld), 0);
        EXPECT_NEAR(lf, expected, expected * 1e-3 + 1e-9);
        EXPECT_NEAR(ld, expected, expected * 1e-4 + 1e-9);
        // The loss is added to what the argument held.
        float acc = 1.0f;
        ASSERT_EQ(VexoCommon::HfmgCalculateLoss(f, c.numLevels, c.startBin, c.endBin, acc), 0);
        EXPECT_FLOAT_EQ(acc, 1.0f + lf);
    }
    std::vector<DataBin<float>> f = fb;
    float loss = 5.0f;
    EXPECT_EQ(VexoCommon::HfmgCalculateLoss(f, 0, 0, 3, loss), util::ZERO_DIVISOR);
    EXPECT_EQ(loss, 5.0f);
    // A level narrower than FLT_EPSILON: the loss is set to 0.
    std::vector<DataBin<float>> tiny = Histogram<float>({1, 2, 3}, 0.0f, 1e-7f);
    EXPECT_EQ(VexoCommon::HfmgCalculateLoss(tiny, 256, 0, 0, loss), 0);
    EXPECT_EQ(loss, 0.0f);
    std::vector<DataBin<float>> none;
    EXPECT_EQ(VexoCommon::HfmgCalculateLoss(none, 4, 0, 0, loss), util::EMPTY_CONTAINER);
}

TEST(HfmgScale, WorkedExamples)
{
    struct Case {
        const char* name;
        double max;
        double min;
        HfmgAlgoParam p;
        float scale;
        int offset;
    };
    const Case cases[] = {
        // 4 / 255; offset -128 - round(-63.75) = -64.
        {"8 bits with offset", 3.0, -1.0, {8, true, 0}, static_cast<float>(4.0 / 255.0), -64},
        {"negative-dominant symmetric", -3.0, 0.0, {8, false, 0}, static_cast<float>(3.0 / (128.0 + DBL_EPSILON)), 0},
        {"positive symmetric", 2.0, 0.0, {8, false, 0}, static_cast<float>(2.0 / (127.0 + DBL_EPSILON)), 0},
        {"zero range repairs the scale", 0.0, 0.0, {8, true, 0}, 1.0f, -128},
        {"4 bits with offset", 1.5, -0.5, {4, true, 0}, static_cast<float>(2.0 / 15.0), -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float sf = 0.0f;
        int of = 7;
        VexoCommon::CalScaleOffset(static_cast<float>(c.max), static_cast<float>(c.min), sf, of, c.p);
        EXPECT_EQ(sf, c.scale);
        EXPECT_EQ(of, c.offset);
        float sd = 0.0f;
        int od = 7;
        VexoCommon::CalScaleOffset(c.max, c.min, sd, od, c.p);
        EXPECT_EQ(sd, c.scale);
        EXPECT_EQ(od, c.offset);
    }
}

TEST(HfmgScale, ActArqCalibrationUsesMagnitudesAndRepairsTheScale)
{
    float scale = -1.0f;
    int offset = -1;
    const util::FloatData s{1, &scale};
    const util::IntData o{1, &offset};
    // Symmetric: max becomes the larger magnitude, so the divisor is 127 for either sign.
    ASSERT_EQ(VexoCommon::ActArqCalibration(-3.0f, 2.0f, s, o, HfmgAlgoParam{8, false, 0}), 0);
    EXPECT_EQ(scale, static_cast<float>(3.0 / (127.0 + DBL_EPSILON)));
    EXPECT_EQ(offset, 0);
    // With offset the range is widened to contain 0.
    ASSERT_EQ(VexoCommon::ActArqCalibration(1.0, 3.0, s, o, HfmgAlgoParam{8, true, 0}), 0);
    EXPECT_EQ(scale, static_cast<float>(3.0 / 255.0));
    EXPECT_EQ(offset, -128);
    // A scale above 2^23 is rejected and nothing is written.
    scale = -1.0f;
    offset = -1;
    auto [status, text] = CaptureStdout([&] {
        return VexoCommon::ActArqCalibration(0.0f, 1e10f, s, o, HfmgAlgoParam{8, false, 0});
    });
    EXPECT_EQ(status, util::ILLEGAL_SCALE);
    EXPECT_EQ(scale, -1.0f);
    EXPECT_EQ(offset, -1);
    // No element to write into.
    EXPECT_EQ(CaptureStdout([&] {
        return VexoCommon::ActArqCalibration(0.0f, 1.0f, util::FloatData{1, nullptr}, o, HfmgAlgoParam{8, false, 0});
    }).first, util::BAD_PARAMETERS);
    EXPECT_EQ(CaptureStdout([&] {
        return VexoCommon::ActArqCalibration(0.0f, 1.0f, s, util::IntData{0, &offset}, HfmgAlgoParam{8, false, 0});
    }).first, util::BAD_PARAMETERS);
}

template <typename T>
std::pair<float, int> Compute(std::vector<DataBin<T>>& bins, const HfmgAlgoParam& p)
{
    float scale = 0.0f;
    int offset = 0;
    EXPECT_EQ(VexoCommon::HfmgCompute(bins, scale, offset, p), 0);
    return {scale, offset};
}

TEST(HfmgCompute, ChoosesTheRangeOfLeastIntegratedLoss)
{
    std::mt19937 rng(23);
    std::normal_distribution<double> dist(0.4, 1.0);
    std::vector<float> values(50000);
    for (float& x : values) {
        x = static_cast<float>(dist(rng));
    }
    values[10] = 14.0f;  // a far outlier the clip should cut
    values[20] = -6.0f;
    std::vector<DataBin<float>> bins;
    ASSERT_EQ(Merge(128, bins, values), 0);
    Ranges ranges;
    VexoCommon::HfmgGetSearchRange(bins, ranges);
    for (bool withOffset : {true, false}) {
        SCOPED_TRACE(withOffset ? "with offset" : "symmetric");
        const HfmgAlgoParam p{4, withOffset, 128};
        const double binWidth = (static_cast<double>(bins.back().upper) - bins.front().lower) / bins.size();
        // Scale and offset each candidate would give, and its integrated loss.
        auto factors = [&](const std::pair<unsigned, unsigned>& r) {
            double clipMin = r.first * binWidth + bins.front().lower;
            double clipMax = (r.second + 1) * binWidth + bins.front().lower;
            if (withOffset) {
                clipMax = std::max(clipMax, 0.0);
                clipMin = std::min(clipMin, 0.0);
                const double scale = (clipMax - clipMin) / 15.0;
                return std::make_pair(scale, -8 - static_cast<int>(std::round(clipMin / scale)));
            }
            const double m = std::fabs(clipMax) > std::fabs(clipMin) ? clipMax : clipMin;
            return std::make_pair(m > 0 ? m / 7.0 : -m / 8.0, 0);
        };
        double least = INFINITY;
        for (const auto& r : ranges) {
            least = std::min(least, IntegratedLoss(bins, 16, r.first, r.second));
        }
        const std::pair<float, int> one = WithThreads(1, [&] { return Compute(bins, p); });
        const std::pair<float, int> many = WithThreads(8, [&] { return Compute(bins, p); });
        EXPECT_EQ(one, many);
        // Neighbouring candidates differ by one bin, so their losses can be close: the choice
        // must be a candidate whose integrated loss is the least up to integration error,
        // and it must cut the outliers.
        // (Symmetric factors depend on one end only, so several candidates can share them.)
        bool matched = false;
        double matchedLoss = INFINITY;
        for (const auto& r : ranges) {
            const auto f = factors(r);
            if (std::fabs(one.first - f.first) <= f.first * 1e-5 && one.second == f.second) {
                matched = true;
                matchedLoss = std::min(matchedLoss, IntegratedLoss(bins, 16, r.first, r.second));
            }
        }
        EXPECT_LE(matchedLoss, least * (1.0 + 1e-3));
        EXPECT_LT(one.first * (withOffset ? 15.0f : 7.0f), 10.0f) << "the outlier at 14 must be cut";
        EXPECT_TRUE(matched) << "scale " << one.first << ", offset " << one.second;
    }
}

TEST(HfmgCompute, EqualLossesKeepTheEarliestRangeAndFewBinsUseTheWholeRange)
{
    // 32 bits make the level count 0: every loss stays 0 and the first candidate of the
    // worked 10-bin histogram, bins 0..8 of [-1, 9], wins: clip [-1, 8], symmetric on 8.
    std::vector<DataBin<float>> bins10 = Histogram<float>({1, 0, 0, 0, 50, 50, 0, 0, 0, 1}, -1.0f, 1.0f);
    EXPECT_EQ(Compute(bins10, HfmgAlgoParam{32, false, 10}),
        std::make_pair(static_cast<float>(8.0 / (2147483646.0 + DBL_EPSILON)), 0));

    // Clip range [-3, 2] (two bins of 2.5). Symmetric: the extreme of larger magnitude keeps its
    // sign, so the divisor is 128, not 127; with offset: 5 / 255 and -128 + 153 = 25.
    for (bool useDouble : {false, true}) {
        SCOPED_TRACE(useDouble ? "double" : "float");
        std::vector<DataBin<float>> f = Histogram<float>({1, 1}, -3.0f, 2.5f);
        std::vector<DataBin<double>> d = Histogram<double>({1, 1}, -3.0, 2.5);
        auto run = [&](const HfmgAlgoParam& p) { return useDouble ? Compute(d, p) : Compute(f, p); };
        EXPECT_EQ(run(HfmgAlgoParam{8, false, 2}), std::make_pair(static_cast<float>(3.0 / (128.0 + DBL_EPSILON)), 0));
        EXPECT_EQ(run(HfmgAlgoParam{8, true, 2}), std::make_pair(static_cast<float>(5.0 / 255.0), 25));
    }

    // One and two bins: calibrated to the whole range (the worked 4 / 255, -64 example).
    for (int nbins : {1, 2}) {
        std::vector<DataBin<float>> bins;
        ASSERT_EQ(Merge(nbins, bins, std::vector<float>{-1.0f, 3.0f, 0.5f}), 0);
        EXPECT_EQ(Compute(bins, HfmgAlgoParam{8, true, 0}), std::make_pair(static_cast<float>(4.0 / 255.0), -64))
            << nbins << " bins";
    }
}

// The loss exactly as written, with the cubes from pow: the reference the search must
// follow to within 2 ulp per candidate and to the same chosen range.
template <typename T>
T PowNorm(T a, T b, T density)
{
    if constexpr (std::is_same<T, float>::value) {
        const double cubes = std::pow(static_cast<double>(b), 3.0) - std::pow(static_cast<double>(a), 3.0);
        return static_cast<float>(cubes / 3.0) * density;
    } else {
        return ((std::pow(b, 3.0) - std::pow(a, 3.0)) / 3.0) * density;
    }
}

template <typename T>
float PowLoss(const std::vector<DataBin<T>>& bins, unsigned numLevels, unsigned startBin, unsigned endBin)
{
    const T binWidth = (bins.back().upper - bins.front().lower) / static_cast<T>(bins.size());
    const T delta = static_cast<T>(endBin - startBin + 1) * binWidth / static_cast<T>(numLevels);
    if (delta < static_cast<T>(FLT_EPSILON)) {
        return 0.0f;
    }
    auto level = [&](T x) {
        const long long d = static_cast<long long>(std::floor(static_cast<double>(x / delta)));
        return std::min<long long>(std::max<long long>(d, 0), numLevels - 1);
    };
    float loss = 0.0f;
    for (size_t i = 0; i < bins.size(); ++i) {
        const T density = static_cast<T>(bins[i].count) / binWidth;
        const T srcBegin = static_cast<T>(static_cast<long long>(i) - static_cast<long long>(startBin)) * binWidth;
        const T srcEnd = srcBegin + binWidth;
        const long long dstBegin = level(srcBegin);
        const long long dstEnd = level(srcEnd);
        const T centerBegin = static_cast<T>(dstBegin) * delta + delta / 2;
        if (dstBegin == dstEnd) {
            loss += static_cast<float>(PowNorm(srcBegin - centerBegin, srcEnd - centerBegin, density));
            continue;
        }
        loss += static_cast<float>(PowNorm(srcBegin - centerBegin, delta / 2, density));
        loss += static_cast<float>(dstEnd - dstBegin - 1) * static_cast<float>(PowNorm(-delta / 2, delta / 2, density));
        const T centerEnd = static_cast<T>(dstEnd) * delta + delta / 2;
        loss += static_cast<float>(PowNorm(-delta / 2, srcEnd - centerEnd, density));
    }
    return loss;
}

// Distance in units in the last place between two finite floats of one sign.
long long UlpApart(float a, float b)
{
    int32_t ia;
    int32_t ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return std::llabs(static_cast<long long>(ia) - static_cast<long long>(ib));
}

template <typename T>
std::vector<DataBin<T>> NormalHistogram(int nbins, size_t n, unsigned seed, double mean, double sigma)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(mean, sigma);
    std::vector<T> values(n);
    for (T& x : values) {
        x = static_cast<T>(dist(rng));
    }
    std::vector<DataBin<T>> bins;
    const InputData<T> batch{static_cast<unsigned>(n), values.data()};
    EXPECT_EQ(VexoCommon::HfmgMerge(nbins, bins, batch), 0);
    return bins;
}

template <typename T>
void ExpectSearchFollowsPowOracle(std::vector<DataBin<T>> bins)
{
    Ranges ranges;
    VexoCommon::HfmgGetSearchRange(bins, ranges);
    const T first = bins.front().lower;
    const T binWidth = (bins.back().upper - first) / static_cast<T>(bins.size());
    for (unsigned numBits : {4u, 8u}) {
        std::vector<float> want(ranges.size());
        for (size_t k = 0; k < ranges.size(); ++k) {
            want[k] = PowLoss(bins, 1u << numBits, ranges[k].first, ranges[k].second);
            float got = 0.0f;
            ASSERT_EQ(VexoCommon::HfmgCalculateLoss(bins, 1u << numBits, ranges[k].first, ranges[k].second, got), 0);
            ASSERT_LE(UlpApart(got, want[k]), 2) << "candidate " << k << " of " << numBits << " bits: " << got
                                                  << " against " << want[k];
        }
        const size_t best = static_cast<size_t>(std::min_element(want.begin(), want.end()) - want.begin());
        for (bool withOffset : {false, true}) {
            const HfmgAlgoParam p{numBits, withOffset, 0};
            std::pair<float, int> expected;
            VexoCommon::HfmgRangeFactors(ranges[best].first, ranges[best].second, binWidth, first, expected.first,
                expected.second, p);
            for (int threads : {1, 3, 8}) {
                EXPECT_EQ(WithThreads(threads, [&] { return Compute(bins, p); }), expected)
                    << numBits << " bits, " << threads << " threads, offset " << withOffset;
            }
        }
    }
}

TEST(HfmgCompute, CubesRoundedOnceChooseWhatPowChooses)
{
    // The tables above, a bench-sized normal histogram, a skewed one with outliers and one
    // with long empty stretches.
    ExpectSearchFollowsPowOracle(Histogram<float>({1, 0, 0, 0, 50, 50, 0, 0, 0, 1}, -1.0f, 1.0f));
    ExpectSearchFollowsPowOracle(Histogram<double>({3, 0, 7, 20, 41, 38, 22, 9, 0, 4, 1, 2}, -1.5, 0.25));
    ExpectSearchFollowsPowOracle(NormalHistogram<float>(2048, 400000, 5, 0.2, 1.0));
    ExpectSearchFollowsPowOracle(NormalHistogram<double>(2048, 400000, 5, 0.2, 1.0));
    std::vector<DataBin<float>> skewed = NormalHistogram<float>(1000, 100000, 8, 3.0, 0.01);
    skewed.front().count += 3;
    skewed.back().count += 5;
    ExpectSearchFollowsPowOracle(skewed);
    std::vector<unsigned> sparse(512, 0);
    for (size_t j = 0; j < sparse.size(); j += 37) {
        sparse[j] = static_cast<unsigned>(1000 + 31 * j);
    }
    ExpectSearchFollowsPowOracle(Histogram<float>(sparse, -7.25f, 0.03125f));
    ExpectSearchFollowsPowOracle(Histogram<double>(sparse, 1e-3, 1e-5));
}

uint32_t BitsOf(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(HfmgCompute, LanesGiveTheScalarBitsForEveryCandidate)
{
    std::vector<unsigned> sparse(1003, 0);
    for (size_t j = 0; j < sparse.size(); j += 37) {
        sparse[j] = static_cast<unsigned>(1000 + 31 * j);
    }
    std::vector<DataBin<float>> skewed = NormalHistogram<float>(1000, 100000, 8, 3.0, 0.01);
    skewed.front().count += 3;
    skewed.back().count += 5;
    // Candidate counts off the lane width, empty stretches, ranges too narrow for any level
    // spacing (delta under the float epsilon), negative-only ranges, candidates narrower than
    // the level count, bin ends on level boundaries (exact binary widths), and tiny and huge
    // ranges whose norms land among the float subnormals or overflow.
    const std::vector<std::vector<DataBin<float>>> histograms = {
        Histogram<float>({1, 0, 0, 0, 50, 50, 0, 0, 0, 1}, -1.0f, 1.0f),
        Histogram<float>({3, 0, 7, 20, 41, 38, 22, 9, 0, 4, 1, 2, 6}, -1.5f, 0.25f),
        Histogram<float>({5, 9}, 2.0f, 0.5f),
        Histogram<float>({0, 0, 0, 0, 0, 0, 0}, -3.0f, 1.0f),
        Histogram<float>({4, 1, 0, 9, 2, 8, 7, 1, 1, 3, 5}, 1.0f, 1e-9f),
        Histogram<float>({4, 1, 0, 9, 2, 8, 7, 1, 1, 3, 5, 6, 2, 2, 9, 1, 1, 4}, -3e-6f, 2e-7f),
        Histogram<float>({4, 1, 0, 9, 2, 8, 7, 1, 1, 3, 5, 6, 2, 2, 9, 1, 1, 4}, -3e12f, 4e11f),
        Histogram<float>(sparse, -7.25f, 0.03125f),
        Histogram<float>(sparse, -9.0f, 1e-3f),
        NormalHistogram<float>(2048, 400000, 5, 0.2, 1.0),
        skewed,
    };
    for (size_t h = 0; h < histograms.size(); ++h) {
        for (unsigned numLevels : {1u, 2u, 16u, 256u, 4096u}) {
            std::vector<DataBin<float>> bins = histograms[h];
            std::vector<float> scalar;
            ASSERT_TRUE(VexoCommon::HfmgCandidateLossesOnPath(bins, numLevels, 0, scalar));
            for (int threads : {1, 3, 8}) {
                std::vector<float> lanes;
                ASSERT_TRUE(WithThreads(
                    threads, [&] { return VexoCommon::HfmgCandidateLossesOnPath(bins, numLevels, 1, lanes); }));
                ASSERT_EQ(lanes.size(), scalar.size());
                for (size_t k = 0; k < lanes.size(); ++k) {
                    ASSERT_EQ(BitsOf(lanes[k]), BitsOf(scalar[k])) << "histogram " << h << ", " << numLevels
                        << " levels, " << threads << " threads, candidate " << k << ": " << lanes[k]
                        << " against " << scalar[k];
                }
            }
            // The single-candidate entry point goes through the lanes too.
            Ranges ranges;
            VexoCommon::HfmgGetSearchRange(bins, ranges);
            float loss = 0.0f;
            ASSERT_EQ(VexoCommon::HfmgCalculateLoss(bins, numLevels, ranges.back().first, ranges.back().second, loss),
                0);
            EXPECT_EQ(BitsOf(loss), BitsOf(scalar.back()));
        }
    }
    std::vector<DataBin<float>> bins = histograms[0];
    std::vector<float> none;
    EXPECT_FALSE(VexoCommon::HfmgCandidateLossesOnPath(bins, 256, 2, none));
}

}  // namespace

namespace {

// Callers on several threads at once share one team of helpers: one of them gets it, the
// others work alone, and each gets the factors a lone caller gets.
TEST(HfmgCompute, ConcurrentCallersGetTheFactorsOfALoneCaller)
{
    std::mt19937 rng(29);
    std::normal_distribution<float> dist(0.1f, 1.5f);
    std::vector<float> values(300000);
    for (float& x : values) {
        x = dist(rng);
    }
    const HfmgAlgoParam param{8, true, 2048};
    auto calibrate = [&] {
        std::vector<DataBin<float>> bins;
        if (Merge(2048, bins, values) != 0) {
            return std::make_pair(-1.0f, -1);
        }
        return Compute(bins, param);
    };
    const std::pair<float, int> alone = WithThreads(1, calibrate);
    // Each caller thread starts with the default team size, so every one asks for helpers.
    std::vector<std::pair<float, int>> got(4);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < got.size(); ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 3; ++round) {
                got[c] = calibrate();
            }
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    for (const auto& g : got) {
        EXPECT_EQ(g, alone);
    }
}

}  // namespace
