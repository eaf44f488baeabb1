// HFMG batch by batch on every layer that keeps a histogram: the CPU and GPU computations,
// the operator-side functor on both device tags and the standalone functor. A batch whose
// range is no finite number is refused where it is merged and leaves the histogram as it
// was, so a caller that goes on gets the factors of the batches it kept.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfmg.h"
#include "hfmg_cuda.h"
#include "hfmg_kernel.h"
#include "same_bits.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_standalone/ifmr_kernel.h"
#include "vexo_status.h"

namespace {

using VexoCommon::DataBin;
using VexoCommon::InputData;
using Batches = std::vector<std::vector<float>>;

constexpr unsigned kBits = 8;
constexpr float kScaleSentinel = -7.0f;
constexpr int kOffsetSentinel = -7;

// One status per call the caller made (a merge or a functor call per batch, then the
// computation where it is a call of its own), the factors and what was printed per call.
struct Outcome {
    std::vector<int> statuses;
    std::vector<std::string> outs;
    float scale = kScaleSentinel;
    int offset = kOffsetSentinel;
};

std::ostream& operator<<(std::ostream& os, const Outcome& r)
{
    os << "{statuses";
    for (int s : r.statuses) {
        os << " " << s;
    }
    return os << ", scale " << r.scale << ", offset " << r.offset << "}";
}

template <typename F>
void Call(Outcome& r, F&& f)
{
    auto [status, out] = CaptureStdout(std::forward<F>(f));
    r.statuses.push_back(status);
    r.outs.push_back(out);
}

bool SameHistogram(const std::vector<DataBin<float>>& a, const std::vector<DataBin<float>>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// After every merge: no edge that is not finite, and a refused merge leaves every bin as
// it was.
void CheckMerge(int status, const std::vector<DataBin<float>>& before, const std::vector<DataBin<float>>& after)
{
    size_t notFinite = 0;
    for (const DataBin<float>& b : after) {
        notFinite += !std::isfinite(b.lower) || !std::isfinite(b.upper);
    }
    EXPECT_EQ(notFinite, 0u) << "bins with an edge that is not finite";
    if (status != util::SUCCESS) {
        EXPECT_TRUE(SameHistogram(before, after)) << "a refused merge changed the histogram";
    }
}

// The histogram merged batch by batch on the host or the device, a caller going on after a
// refused batch.
std::vector<DataBin<float>> Merged(Outcome& r, const Batches& batches, int nbins, bool gpu)
{
    std::vector<DataBin<float>> bins;
    Dev<int> counts(static_cast<size_t>(nbins));
    for (const std::vector<float>& b : batches) {
        const std::vector<DataBin<float>> before = bins;
        std::vector<float> host = b;
        Dev<float> dev(b);
        InputData<float> in{static_cast<unsigned>(b.size()), gpu ? dev.p : host.data()};
        Call(r, [&] {
            return gpu ? VexoCommon::HfmgMergeCuda(counts.p, nbins, bins, in)
                       : VexoCommon::HfmgMerge(nbins, bins, in);
        });
        CheckMerge(r.statuses.back(), before, bins);
    }
    return bins;
}

Outcome Computation(const Batches& batches, int nbins, bool withOffset, bool gpu)
{
    Outcome r;
    std::vector<DataBin<float>> bins = Merged(r, batches, nbins, gpu);
    VexoCommon::HfmgAlgoParam algo{kBits, withOffset, static_cast<unsigned>(nbins)};
    Dev<int> counts(static_cast<size_t>(nbins));
    Dev<float> losses(static_cast<size_t>(nbins));
    const unsigned size = static_cast<unsigned>(bins.size());
    Call(r, [&] {
        return gpu ? VexoCommon::HfmgComputeCuda(util::IntData{size, counts.p}, util::FloatData{size, losses.p}, bins,
                         r.scale, r.offset, algo)
                   : VexoCommon::HfmgCompute(bins, r.scale, r.offset, algo);
    });
    return r;
}

// One functor call per batch, the last one calibrating. The CPU tag's device-side factors
// must be the host ones; the GPU tag leaves them to the caller.
Outcome OperatorSide(const Batches& batches, int nbins, bool withOffset, bool gpu)
{
    Outcome r;
    float scaleDev = kScaleSentinel;
    int offsetDev = kOffsetSentinel;
    Dev<int> counts(static_cast<size_t>(nbins));
    Dev<float> losses(static_cast<size_t>(nbins));
    VexoTfOp::HfmgParam param{kBits, withOffset, nbins};
    VexoTfOp::HfmgDataQuantParam<float> q{&scaleDev, &offsetDev, &r.scale, &r.offset, counts.p, losses.p};
    std::vector<DataBin<float>> bins;
    int batchCount = 0;
    int batchNum = static_cast<int>(batches.size());
    for (const std::vector<float>& b : batches) {
        const std::vector<DataBin<float>> before = bins;
        std::vector<float> host = b;
        Dev<float> dev(b);
        InputData<float> in{static_cast<unsigned>(b.size()), gpu ? dev.p : host.data()};
        Call(r, [&] {
            return gpu ? VexoTfOp::QuantHfmgFunctor<util::GpuDevice, float>()(bins, param, batchCount, batchNum, in, q)
                       : VexoTfOp::QuantHfmgFunctor<util::ThreadPoolDevice, float>()(bins, param, batchCount,
                             batchNum, in, q);
        });
        CheckMerge(r.statuses.back(), before, bins);
    }
    if (!gpu) {
        EXPECT_TRUE(SameBits(scaleDev, r.scale));
        EXPECT_EQ(offsetDev, r.offset);
    }
    return r;
}

// The caller merges on the device and hands the histogram to the standalone functor.
Outcome Standalone(const Batches& batches, int nbins, bool withOffset)
{
    Outcome r;
    std::vector<DataBin<float>> bins = Merged(r, batches, nbins, true);
    Dev<int> counts(static_cast<size_t>(nbins));
    Dev<float> losses(static_cast<size_t>(nbins));
    VexoCommon::HfmgAlgoParam algo{kBits, withOffset, static_cast<unsigned>(nbins)};
    VexoCommon::HfmgDataQuantParam<float> q{&r.scale, &r.offset, counts.p, losses.p, -1};
    Call(r, [&] { return VexoCommon::HfmgQuantFunctor<util::GpuDevice, float>()(bins, q, algo); });
    return r;
}

struct Layer {
    const char* name;
    std::function<Outcome(const Batches&, int, bool)> run;
    bool callPerBatchOnly;  // the last batch's call also computes
};

const Layer kLayers[] = {
    {"HfmgCompute", [](const auto& b, int n, bool o) { return Computation(b, n, o, false); }, false},
    {"HfmgComputeCuda", [](const auto& b, int n, bool o) { return Computation(b, n, o, true); }, false},
    {"operator HFMG, CPU tag", [](const auto& b, int n, bool o) { return OperatorSide(b, n, o, false); }, true},
    {"operator HFMG, GPU tag", [](const auto& b, int n, bool o) { return OperatorSide(b, n, o, true); }, true},
    {"standalone HFMG", [](const auto& b, int n, bool o) { return Standalone(b, n, o); }, false},
};

struct Row {
    const char* name;
    int nbins;
    Batches batches;
    std::vector<size_t> refused;  // batches whose merge gives 0xFFFF0011
    Batches same;                 // batches that give the same factors with no refusal
};

const Row kRows[] = {
    {"infinite batch between two", 64, {{-5, 9}, {-INFINITY, INFINITY}, {-1, 1}}, {1}, {{-5, 9}, {-1, 1}}},
    {"infinite first batch", 64, {{-INFINITY, INFINITY}, {-5, 9}, {-1, 1}}, {0}, {{-5, 9}, {-1, 1}}},
    {"+inf only", 64, {{-5, 9}, {0.5f, INFINITY, 2}, {-1, 1}}, {1}, {{-5, 9}, {-1, 1}}},
    {"-inf only", 64, {{-5, 9}, {-INFINITY, 0}, {-1, 1}}, {1}, {{-5, 9}, {-1, 1}}},
    {"two refused in a row", 64, {{-5, 9}, {INFINITY}, {-INFINITY}, {-1, 1}}, {1, 2}, {{-5, 9}, {-1, 1}}},
    // Finite, but max - min overflows the bin width.
    {"range 6e38 wide", 64, {{-5, 9}, {-3e38f, 3e38f}, {-1, 1}}, {1}, {{-5, 9}, {-1, 1}}},
    {"first batch FLT_MAX wide", 64, {{-FLT_MAX, 0.25f, FLT_MAX}, {-5, 9}, {-1, 1}}, {0}, {{-5, 9}, {-1, 1}}},
    // A finite width whose nbins multiple, the top edge, overflows.
    {"top edge overflows", 999, {{-5, 9}, {0, FLT_MAX}, {-1, 1}}, {1}, {{-5, 9}, {-1, 1}}},
    // A NaN first element makes the batch's extremes NaN. With no range yet there is none to
    // build on; later, a NaN extreme widens nothing and the NaN is counted in the first bin
    // like the minimum.
    {"NaN first in the first batch", 64, {{NAN, 0.5f, 4}, {-5, 9}, {-1, 1}}, {0}, {{-5, 9}, {-1, 1}}},
    {"NaN first in a later batch", 64, {{-5, 9}, {NAN, 0.5f, 4}, {-1, 1}}, {}, {{-5, 9}, {-5, 0.5f, 4}, {-1, 1}}},
    {"NaN inside a later batch", 64, {{-5, 9}, {0.5f, NAN, 4}, {-1, 1}}, {}, {{-5, 9}, {0.5f, -5, 4}, {-1, 1}}},
};

bool Refused(const Row& row, size_t batch)
{
    for (size_t r : row.refused) {
        if (r == batch) {
            return true;
        }
    }
    return false;
}

using HfmgBatches = SimDeviceTest;

TEST_F(HfmgBatches, EveryLayerKeepsTheBatchesBeforeARefusedOne)
{
    for (const Row& row : kRows) {
        for (const bool withOffset : {false, true}) {
            for (const Layer& layer : kLayers) {
                SCOPED_TRACE(testing::Message() << row.name << (withOffset ? ", with offset, " : ", symmetric, ")
                                                << layer.name);
                const Outcome got = layer.run(row.batches, row.nbins, withOffset);
                const Outcome want = layer.run(row.same, row.nbins, withOffset);
                ASSERT_EQ(got.statuses.size(), row.batches.size() + (layer.callPerBatchOnly ? 0 : 1)) << got;
                for (size_t i = 0; i < got.statuses.size(); ++i) {
                    if (i < row.batches.size() && Refused(row, i)) {
                        EXPECT_EQ(got.statuses[i], util::ILLEGAL_SCALE) << "batch " << i << " " << got;
                        EXPECT_NE(got.outs[i].find("[ERROR]["), std::string::npos) << got.outs[i];
                        EXPECT_NE(got.outs[i].find("] Not support histogram range ["), std::string::npos)
                            << got.outs[i];
                    } else {
                        EXPECT_EQ(got.statuses[i], util::SUCCESS) << "call " << i << " " << got << got.outs[i];
                        EXPECT_EQ(got.outs[i], "");
                    }
                }
                ASSERT_EQ(want.statuses.back(), util::SUCCESS) << want;
                EXPECT_TRUE(SameBits(got.scale, want.scale)) << got << " vs " << want;
                EXPECT_EQ(got.offset, want.offset) << got << " vs " << want;
            }
        }
    }
}

// The reported case by its figures: {-5, 9} and {-1, 1} on 64 bins, with or without the
// infinite batch between them.
TEST_F(HfmgBatches, ReportedCaseKeepsItsFactors)
{
    for (const Layer& layer : kLayers) {
        SCOPED_TRACE(layer.name);
        const Outcome symmetric = layer.run(kRows[0].batches, 64, false);
        EXPECT_FLOAT_EQ(symmetric.scale, 0.0691437f) << symmetric;
        EXPECT_EQ(symmetric.offset, 0);
        const Outcome withOffset = layer.run(kRows[0].batches, 64, true);
        EXPECT_FLOAT_EQ(withOffset.scale, 0.0540441f) << withOffset;
        EXPECT_EQ(withOffset.offset, -35);
    }
}

}  // namespace
