// NUQ functors on the CPU tag: the calibration functor against the NUQ routine it calls,
// the refusals and the stop at a failed calibration, the fake quantization against the
// literal scan (same bits on several teams), the offset round trip, the record file.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuq.h"
#include "nuq_kernel.h"
#include "nuq_test_data.h"
#include "omp_threads.h"
#include "record_readback.h"
#include "record_writer.h"
#include "vexo_status.h"

namespace {

using Cpu = util::ThreadPoolDevice;
using namespace nuq_test;
// The CPU tag never reads the k-means record; it only passes through the signature.
VexoCommon::ThrustParam<float>& NoThrust()
{
    alignas(64) static unsigned char storage[256];
    return *reinterpret_cast<VexoCommon::ThrustParam<float>*>(storage);
}

// Every field of a NUQ record, at sentinels.
struct NuqFields {
    NuqFields(int channels, int numSteps)
        : scaleDev(Size(channels), kSentinel), offsetDev(Size(channels), kOffsetSentinel),
          clusterDev(Size(numSteps), kOffsetSentinel), scaleHost(Size(channels), kSentinel),
          offsetHost(Size(channels), kOffsetSentinel), clusterHost(Size(numSteps), kOffsetSentinel)
    {
    }
    // Counts of zero or below still get one element, so the refused channel and step counts used
    // below still have real buffers to point at; channels -1 yields size 1.
    static size_t Size(int n) { return n > 0 ? static_cast<size_t>(n) : 1; }
    // All six pointers go into these vectors and numBits is 8, so the grid is [-128, 127]; on the
    // CPU tag the Dev fields are host vectors as well.
    VexoTfOp::WeightNuqQuantParam Param(int channels, int numSteps, int numIteration, bool withOffset)
    {
        return {scaleDev.data(), offsetDev.data(), clusterDev.data(), scaleHost.data(), offsetHost.data(),
            clusterHost.data(), channels, 0, 8, numSteps, numIteration, withOffset};
    }
    // True only while all six vectors hold their sentinels, the check for a call that must write
    // nothing.
    bool Untouched() const
    {
        auto all = [](const auto& v, auto x) { return std::all_of(v.begin(), v.end(), [x](auto e) { return e == x; }); };
        return all(scaleDev, kSentinel) && all(offsetDev, kOffsetSentinel) && all(clusterDev, kOffsetSentinel) &&
            all(scaleHost, kSentinel) && all(offsetHost, kOffsetSentinel) && all(clusterHost, kOffsetSentinel);
    }
    std::vector<float> scaleDev;
    std::vector<int> offsetDev;
    std::vector<int> clusterDev;
    std::vector<float> scaleHost;
    std::vector<int> offsetHost;
    std::vector<int> clusterHost;
};

// Runs the functor, then the CPU calibration kernel on a copy of the same weights, and checks the
// functor stores exactly what the kernel gives after its own adjustments.
TEST(NuqFunctors, CalibrationMatchesTheNuqRoutine)
{
    struct Row {
        int channels;
        int numSteps;
        int numIteration;
        bool withOffset;
    };
    for (const Row& r : {Row{1, 16, 0, false}, Row{4, 16, 2, false}, Row{4, 8, 1, true}, Row{2, 32, 3, true}}) {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << r.numSteps << " centres, "
                                        << r.numIteration << " rounds, offset " << r.withOffset);
        const std::vector<float> w = Weights(r.channels * 300, 11, -0.4f, 1.3f);
        // The functor rewrites weights in place, so w keeps the originals for the direct kernel
        // call.
        std::vector<float> weights = w;
        NuqFields f(r.channels, r.numSteps);
        VexoTfOp::NuqFunctor<Cpu, float>()(weights.data(), int(w.size()),
            f.Param(r.channels, r.numSteps, r.numIteration, r.withOffset), NoThrust());

        std::vector<float> codes = w;
        std::vector<float> centres(r.numSteps);
        std::vector<float> scale(r.channels);
        std::vector<int> offset(r.channels);
        const VexoCommon::NuqParam nuq{unsigned(r.numSteps), r.withOffset, unsigned(r.numIteration)};
        const util::FloatData s{unsigned(r.channels), scale.data()};
        const util::IntData o{unsigned(r.channels), offset.data()};
        ASSERT_EQ(VexoCommon::NuqCalibrationCpuKernel<float>(w.data(), codes, centres, unsigned(w.size()), nuq, s, o),
            0);
        std::vector<float> restored = w;
        // Restores the codes per channel, w.size() / channels weights each, giving what the
        // functor should have written back into weights.
        VexoCommon::Restore<float>(restored.data(), codes, s, o, unsigned(w.size() / r.channels));
        EXPECT_EQ(weights, restored);
        for (float& x : scale) {
            // Scales below 1e-6 are stored as 1 on both the Dev and Host side; 5e-7, for example,
            // becomes 1.0.
            x = x < 1e-6f ? 1.0f : x;
        }
        EXPECT_EQ(f.scaleDev, scale);
        EXPECT_EQ(f.scaleHost, scale);
        EXPECT_EQ(f.offsetDev, offset);
        EXPECT_EQ(f.offsetHost, offset);
        // Float-to-int conversion truncates toward zero, so a centre of -3.7 is stored as -3.
        std::vector<int> truncated(centres.begin(), centres.end());
        EXPECT_EQ(f.clusterHost, truncated);
        EXPECT_EQ(f.clusterDev, std::vector<int>(r.numSteps, kOffsetSentinel)) << "the CPU stores no device centres";
    }
}

// Refused arguments and a failed calibration write nothing, weights included.
TEST(NuqFunctors, StopsBeforeRestoreAndStore)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* what;
        int n;
        int channels;
        int numSteps;
        bool nanWeight;
        const char* message;
    };
    // Each row breaks one precondition: a NaN at index 17, a step or channel count below 1, n of
    // 0, or n = 63 that 2 channels cannot divide; the captured output must name it.
    const Row rows[] = {
        {"NaN weight", 64, 2, 8, true, "invalid"},
        {"numSteps 0", 64, 2, 0, false, "numSteps"},
        {"numSteps -3", 64, 2, -3, false, "numSteps"},
        {"channels 0", 64, 0, 8, false, "channels"},
        {"channels -1", 64, -1, 8, false, "channels"},
        {"n 0", 0, 2, 8, false, "n = 0"},
        {"n not a multiple of channels", 63, 2, 8, false, "multiple"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<float> w = Weights(64, 3);
        if (r.nanWeight) {
            w[17] = nan;
        }
        std::vector<float> weights = w;
        NuqFields f(r.channels, r.numSteps);
        const std::string text = Captured([&] {
            VexoTfOp::NuqFunctor<Cpu, float>()(weights.data(), r.n, f.Param(r.channels, r.numSteps, 1, true),
                NoThrust());
        });
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
        // memcmp instead of ==, since the NaN row would never compare equal to itself.
        EXPECT_EQ(std::memcmp(weights.data(), w.data(), w.size() * sizeof(float)), 0);
        EXPECT_TRUE(f.Untouched());
    }
    // The fake quantization refuses channels below 1 and writes nothing.
    for (int channels : {0, -2}) {
        // The record holds one channel; only the channel count passed to Param changes.
        NuqFields f(1, 4);
        std::vector<float> out(8, kSentinel);
        const std::vector<float> in = Weights(8, 4);
        const std::string text = Captured([&] {
            VexoTfOp::FakeQuantWithNuq<Cpu, float>()(f.Param(channels, 4, 0, false), in.data(), out.data(), 8);
        });
        EXPECT_NE(text.find("channels"), std::string::npos) << text;
        EXPECT_EQ(out, std::vector<float>(8, kSentinel));
    }
}

// The literal steps: map and clamp, scan every centre, scale back.
std::vector<float> FakeQuantLiteral(const VexoTfOp::WeightNuqQuantParam& p, const std::vector<float>& in,
    std::vector<float> out)
{
    const int n = static_cast<int>(in.size());
    // With n 3001 and 3 channels, per is 1000 and the last weight is a tail: it is snapped from
    // its raw value but neither mapped nor scaled back.
    const int per = n / p.channels;
    // For 8 bits half is 128, so mapped values are clamped to [-128, 127].
    const float half = std::pow(2.0f, float(p.numBits - 1));
    std::vector<float> v = in;
    for (int c = 0; c < p.channels; ++c) {
        for (int j = 0; j < per; ++j) {
            float& x = v[c * per + j];
            const float s = p.scaleHost[c];
            // A scale below DBL_EPSILON leaves the value unchanged with no offset added; otherwise
            // the value becomes x / s + offset.
            x = s < float(DBL_EPSILON) ? x / 1 : x / s + float(p.offsetHost[c]);
            x = std::min(std::max(x, -half), half - 1);
        }
    }
    for (int i = 0; i < n; ++i) {
        // The distance is |trunc(v - centre)| as a long long, and strict < keeps the first of tied
        // centres: v = 7.4 against 12 and 3 gives trunc(-4.6) = -4 and trunc(4.4) = 4, so
        // whichever is listed first wins.
        long long best = INT_MAX;
        int index = -1;
        for (int k = 0; k < p.numSteps; ++k) {
            const float d = v[i] - float(p.clusterHost[k]);
            // A NaN difference counts as 0, so the first centre wins; differences at or past 2^31
            // in size saturate, and neither INT_MAX nor -INT_MIN (2^31 as long long) beats the
            // starting INT_MAX, so infinity or -3e9 finds no centre.
            long long t = std::isnan(d) ? 0 : d >= 2147483648.0f ? INT_MAX : d <= -2147483648.0f ? INT_MIN : (long long)d;
            t = t < 0 ? -t : t;
            if (t < best) {
                best = t;
                index = k;
            }
        }
        // With no centre found, numSteps 0 included, out[i] keeps what the caller put there, here
        // kSentinel, and the functor's output must match that.
        if (index >= 0) {
            out[i] = float(p.clusterHost[index]);
        }
    }
    // Scaling back works on out, so a channel position left at kSentinel becomes (kSentinel -
    // offset) * scale; tail positions are never scaled.
    for (int c = 0; c < p.channels; ++c) {
        for (int j = 0; j < per; ++j) {
            float& x = out[c * per + j];
            x = (x - float(p.offsetHost[c])) * p.scaleHost[c];
        }
    }
    return out;
}

TEST(NuqFunctors, FakeQuantizationMatchesTheLiteralScanOnAnyTeam)
{
    std::mt19937 rng(7);
    struct Row {
        int channels;
        int numSteps;
        int n;
    };
    // Uneven n leaves a raw tail; centres repeat and tie; 0 centres keep out.
    for (const Row& r : {Row{1, 16, 4000}, Row{3, 16, 3001}, Row{5, 256, 2003}, Row{2, 0, 100}, Row{4, 3, 64}}) {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << r.numSteps << " centres, n " << r.n);
        NuqFields f(r.channels, r.numSteps);
        std::uniform_int_distribution<int> centre(-128, 127);
        for (int& c : f.clusterHost) {
            // Up to 16 centres are multiples of 8 (the division truncates toward zero first), so
            // repeats and ties occur; 256 centres keep every drawn integer.
            c = centre(rng) / (r.numSteps > 16 ? 1 : 8) * (r.numSteps > 16 ? 1 : 8);
        }
        std::uniform_real_distribution<float> scale(0.002f, 0.02f);
        for (int c = 0; c < r.channels; ++c) {
            f.scaleHost[c] = c == 1 ? 0.0f : scale(rng);  // a zero scale maps by 1
            // Offsets run -1, 0, 1, -1, 0 across the channels.
            f.offsetHost[c] = c % 3 - 1;
        }
        std::vector<float> in = Weights(r.n, r.n, -2.0f, 2.0f);
        // Indices 5 and 6 fall inside channel 0 for every row, since each row has at least 16
        // weights per channel.
        in[5] = std::numeric_limits<float>::quiet_NaN();
        in[6] = std::numeric_limits<float>::infinity();
        in[r.n - 1] = -3e9f;  // in the tail when n is uneven: far from every centre
        const VexoTfOp::WeightNuqQuantParam p = f.Param(r.channels, r.numSteps, 0, false);
        const std::vector<float> expected = FakeQuantLiteral(p, in, std::vector<float>(r.n, kSentinel));
        // Bits compares raw patterns, so even NaN results must match, and teams of 1, 3 and 8
        // threads must all give the single literal result.
        for (int threads : {1, 3, 8}) {
            std::vector<float> out(r.n, kSentinel);
            WithThreads(threads, [&] {
                VexoTfOp::FakeQuantWithNuq<Cpu, float>()(p, in.data(), out.data(), r.n);
                return 0;
            });
            EXPECT_EQ(Bits(out), Bits(expected)) << threads << " threads";
        }
    }
}

// CentreSearch must agree with the literal scan: the smallest truncated distance, the first index
// on a tie.
TEST(NuqFunctors, CentreSearchGivesTheFirstNearestCentre)
{
    {
        VexoTfOp::CentreSearch s;
        const int centres[] = {0, 12, 3};
        ASSERT_TRUE(s.Build(centres, 3));
        EXPECT_EQ(s.Nearest(10.0f), 1);  // distance 2 to 12, 7 to 3
    }
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        // Centre counts cycle from 1 to 40 over the trials, with values in [-20, 20] so repeats
        // are common.
        const int count = 1 + trial % 40;
        std::vector<int> centres(count);
        std::uniform_int_distribution<int> pick(-20, 20);
        for (int& c : centres) {
            c = pick(rng);
        }
        VexoTfOp::CentreSearch s;
        ASSERT_TRUE(s.Build(centres.data(), count));
        std::uniform_real_distribution<float> value(-30.0f, 30.0f);
        for (int i = 0; i < 50; ++i) {
            // The last ten values sit on a whole number or halfway between two, where truncated
            // distances tie most often.
            const float v = i < 40 ? value(rng) : float(pick(rng)) + (i % 2 ? 0.5f : 0.0f);
            long long best = INT_MAX;
            int index = -1;
            for (int k = 0; k < count; ++k) {
                long long d = static_cast<long long>(v - float(centres[k]));
                d = d < 0 ? -d : d;
                if (d < best) {
                    best = d;
                    index = k;
                }
            }
            ASSERT_EQ(s.Nearest(v), index) << v;
        }
    }
}

// With an offset, the grid and the way back agree in sign: calibrated weights survive a
// fake quantization with the stored factors and come back within one grid step.
TEST(NuqFunctors, OffsetRoundTripWithinAGridStep)
{
    const int channels = 2;
    const int numSteps = 256;
    std::vector<float> w(channels * 200);
    for (size_t i = 0; i < w.size(); ++i) {
        // Every weight lies in [0.25, 1.0], the same 200-value ramp on each channel.
        w[i] = 0.25f + 0.75f * float(i % 200) / 199.0f;
    }
    std::vector<float> weights = w;
    NuqFields f(channels, numSteps);
    VexoTfOp::NuqFunctor<Cpu, float>()(weights.data(), int(w.size()), f.Param(channels, numSteps, 0, true),
        NoThrust());
    ASSERT_NE(f.offsetHost[0], 0) << "the case needs an offset";
    for (size_t i = 0; i < w.size(); ++i) {
        // The functor's restored weights must sit within one scale, one grid step of that channel,
        // of the originals.
        ASSERT_NEAR(weights[i], w[i], f.scaleHost[i / 200]) << i;
    }
    std::vector<float> out(w.size(), kSentinel);
    // Fake quantization with the centres and factors just stored must land within that same step.
    VexoTfOp::FakeQuantWithNuq<Cpu, float>()(f.Param(channels, numSteps, 0, true), w.data(), out.data(),
        int(w.size()));
    for (size_t i = 0; i < w.size(); ++i) {
        ASSERT_NEAR(out[i], w[i], f.scaleHost[i / 200]) << i;
    }
}

TEST(NuqFunctors, CopiesAndRestore)
{
    const std::vector<float> in = Weights(10, 1);
    std::vector<float> out(10, kSentinel);
    VexoTfOp::IdentityWeightNuq<Cpu, float>()(in.data(), out.data(), 10);
    EXPECT_EQ(out, in);

    NuqFields f(2, 3);
    f.scaleHost = {0.5f, 0.25f};
    f.offsetHost = {3, -1};
    // The CPU tag copies scales and offsets to the Dev fields and leaves clusterDev alone.
    VexoTfOp::IdentityScaleOffsetNuq<Cpu, float>()(f.Param(2, 3, 0, false));
    EXPECT_EQ(f.scaleDev, f.scaleHost);
    EXPECT_EQ(f.offsetDev, f.offsetHost);
    EXPECT_EQ(f.clusterDev, std::vector<int>(3, kOffsetSentinel));

    // (q - o) * s per channel; an uneven tail is left alone.
    std::vector<float> restored(5, kSentinel);
    // Trace: channel 0 (s 0.5, o 3) gives (1 - 3) * 0.5 = -1 and (5 - 3) * 0.5 = 1; channel 1 (s
    // 0.25, o -1) gives (-2 + 1) * 0.25 = -0.25 and (7 + 1) * 0.25 = 2; index 4 is the tail.
    VexoTfOp::Restore<Cpu, float>()(restored.data(), {1.0f, 5.0f, -2.0f, 7.0f, 9.0f}, f.scaleHost.data(),
        f.offsetHost.data(), 2, 2);
    EXPECT_EQ(restored, std::vector<float>({-1.0f, 1.0f, -0.25f, 2.0f, kSentinel}));
}

TEST(NuqFunctors, CalibrationReachesTheRecordFile)
{
    ScratchRecordFile file("vexo_nuq_cpu");
    std::vector<float> weights = Weights(3 * 128, 8);
    NuqFields f(3, 16);
    VexoTfOp::NuqFunctor<Cpu, float>()(weights.data(), int(weights.size()), f.Param(3, 16, 1, false), NoThrust());
    // The host scales, offsets and centres from the functor must come back unchanged from the file
    // under layer conv/w as scale_w, offset_w and cluster.
    ASSERT_EQ(VexoTfOp::WriteNuqRecordToFile(f.scaleHost.data(), f.offsetHost.data(), f.clusterHost.data(), 3, 16,
                  "conv/w", file.path),
        0);
    vexo_tf::ValueData* layer = file.Layer("conv/w");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(ScratchRecordFile::List<float>(layer, "scale_w"), f.scaleHost);
    EXPECT_EQ(ScratchRecordFile::List<int>(layer, "offset_w"), f.offsetHost);
    EXPECT_EQ(ScratchRecordFile::List<int>(layer, "cluster"), f.clusterHost);
}

}  // namespace
