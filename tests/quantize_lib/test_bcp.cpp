/*
 * Tests the BCP channel-pruning routines: CalPruneNum's prune counts, the per-group keep masks of
 * ComputeRemainOut, ComputeSumNorm's scores, SortNorms, IdentityOutChannel, and the exact error
 * texts. Most mask tests go through Run, which copies each Tensor into the element type, builds
 * the weight, count and jump vectors and calls ComputeRemainOut. ReferenceMasks recomputes the
 * expected masks in double from the same tensors and PruneParam. Masks pre-fills every mask with a
 * sentinel that is neither 0 nor 1, so a failing call that wrote anything would show.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "bcp.h"
#include "stdout_capture.h"
#include "vexo_status.h"

namespace {

using VexoCommon::PruneParam;

// The expected count may be negative: with 10 channels and group 16, the 16 kept exceed the axis,
// so 10 - 16 = -6 are pruned.
TEST(CalPruneNum, RatioAlignmentAndGroups)
{
    struct Case {
        int channels;
        int group;
        float ratio;
        bool align;
        int pruned;
    };
    const Case cases[] = {
        {100, 1, 0.3f, false, 30},
        {100, 1, 0.3f, true, 20},   // 70 kept becomes 80
        {100, 3, 0.5f, true, 37},   // 50 becomes 64, then 63
        {20, 1, 1.0f, true, 4},     // 0 kept becomes 16
        {8, 1, 1.0f, false, 7},     // 0 kept becomes the group size 1
        {10, 16, 0.0f, false, -6},  // a group larger than the axis keeps the group size
        {64, 8, 0.25f, false, 16},
        {64, 1, 0.0f, true, 0},
    };
    for (const Case& c : cases) {
        // The trace omits align, so the two rows for 100 channels, group 1 and ratio 0.3 carry the
        // same label.
        SCOPED_TRACE(std::to_string(c.channels) + " " + std::to_string(c.group) + " " + std::to_string(c.ratio));
        EXPECT_EQ(VexoCommon::CalPruneNum(c.channels, c.group, c.ratio, c.align), c.pruned);
    }
    // A NaN ratio must not reach an undefined float-to-int conversion.
    EXPECT_EQ(VexoCommon::CalPruneNum(10, 1, std::nanf(""), false), 9);
}

// Element i of values belongs to channel (i / innerJump) mod numChannels, so innerJump is the
// length of each run of one channel.
struct Tensor {
    std::vector<double> values;
    int innerJump;
};

// Scores and masks worked out independently in double: squared sums per channel, the
// channel share of elements times the group size, min-max per group, a stable sort.
std::vector<std::vector<double>> ReferenceMasks(const std::vector<Tensor>& tensors, const PruneParam& p)
{
    const int channels = p.numChannels;
    std::vector<int> group(static_cast<size_t>(channels));
    // Channels are assigned to groups in order and contiguously. This assumes groupChannels adds
    // up to numChannels; with groups {3, 4}, channels 0-2 map to group 0 and channels 3-6 to group
    // 1.
    for (int g = 0, c = 0; g < p.groupNum; ++g) {
        for (int j = 0; j < p.groupChannels[g]; ++j) {
            group[c++] = g;
        }
    }
    std::vector<double> scores(static_cast<size_t>(channels), 0.0);
    for (const Tensor& t : tensors) {
        std::vector<double> norm(static_cast<size_t>(channels), 0.0);
        for (size_t i = 0; i < t.values.size(); ++i) {
            // With innerJump 3 and 7 channels, element 10 falls in channel (10 / 3) mod 7 = 3.
            norm[(i / static_cast<size_t>(t.innerJump)) % static_cast<size_t>(channels)] += t.values[i] * t.values[i];
        }
        // Integer division: 42 elements over 7 channels gives 6 per channel.
        const double perChannel = static_cast<double>(t.values.size() / static_cast<size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            // For a channel in a group of 3 with 6 elements per channel, the root of the squared
            // sum is divided by 18.
            norm[c] = std::sqrt(norm[c]) / (perChannel * p.groupChannels[group[c]]);
        }
        for (int c = 0; c < channels; ++c) {
            double lo = 1e300;
            double hi = -1e300;
            for (int k = 0; k < channels; ++k) {
                if (group[k] == group[c]) {
                    lo = std::min(lo, norm[k]);
                    hi = std::max(hi, norm[k]);
                }
            }
            // Min-max within the channel's own group. If every norm in the group is equal, each
            // channel adds 0 instead of dividing by zero.
            scores[c] += hi == lo ? 0.0 : (norm[c] - lo) / (hi - lo);
        }
    }
    std::vector<std::vector<double>> masks;
    std::vector<double> whole;
    // start is the index of the group's first channel on the whole axis.
    for (int g = 0, start = 0; g < p.groupNum; start += p.groupChannels[g], ++g) {
        const int n = p.groupChannels[g];
        std::vector<int> order(static_cast<size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        // Ascending, stable order, so the pruneNums[g] lowest-scoring channels of the group get 0
        // and the rest get 1.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[start + a] < scores[start + b]; });
        std::vector<double> mask(static_cast<size_t>(n));
        for (int rank = 0; rank < n; ++rank) {
            mask[order[rank]] = rank < p.pruneNums[g] ? 0.0 : 1.0;
        }
        // The fixture must not depend on how nearly equal scores are ordered.
        for (int rank = 1; rank < n; ++rank) {
            // Requiring a gap above 1e-3 between neighbouring ranks keeps the expected masks
            // independent of how the code under test breaks near-ties.
            EXPECT_GT(scores[start + order[rank]] - scores[start + order[rank - 1]], 1e-3) << "fixture scores too close";
        }
        whole.insert(whole.end(), mask.begin(), mask.end());
        masks.push_back(mask);
    }
    // The whole-axis mask is the group masks concatenated. It exists only for two or more groups,
    // matching Masks and the routine's output.
    if (p.groupNum > 1) {
        masks.push_back(whole);
    }
    return masks;
}

// Channel c is scaled by its own factor, the same in both tensors, so that the scores of a
// group are well apart (opposite orders could sum to ties in two-channel groups).
std::vector<Tensor> TwoTensors(int channels, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<int> perm(static_cast<size_t>(channels));
    std::iota(perm.begin(), perm.end(), 1);
    // The shuffled 1..channels gives each channel a distinct magnitude factor. Both tensors share
    // it, so both rank the channels alike.
    std::shuffle(perm.begin(), perm.end(), rng);
    // Tensor A: channel i mod C (innerJump 1), 6 per channel. Tensor B: runs of 3 of one
    // channel, the axis repeated twice (outer extent 2).
    Tensor a{std::vector<double>(static_cast<size_t>(channels) * 6), 1};
    for (size_t i = 0; i < a.values.size(); ++i) {
        // Alternating signs do not change the squares. The 1% noise keeps channels from being
        // exact copies without moving them past each other.
        a.values[i] = (1.0 + 0.01 * dist(rng)) * perm[i % static_cast<size_t>(channels)] * (i % 2 ? -1 : 1);
    }
    Tensor b{std::vector<double>(static_cast<size_t>(channels) * 6), 3};
    for (size_t i = 0; i < b.values.size(); ++i) {
        // With innerJump 3, elements 0-2 are channel 0, 3-5 are channel 1, and so on. Element 21
        // starts the second pass over the 7 channels.
        b.values[i] = (1.0 + 0.01 * dist(rng)) * perm[(i / 3) % static_cast<size_t>(channels)] * 0.37;
    }
    return {a, b};
}

template <typename T>
class Bcp : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
// Every typed test below runs once with float and once with double elements.
TYPED_TEST_SUITE(Bcp, ElementTypes);

template <typename T>
struct Masks {
    // One mask per group of groupChannels[g] entries, plus a whole-axis mask of numChannels when
    // there is more than one group. The default fill 7 is the sentinel. pointers are taken only
    // after storage is complete.
    explicit Masks(const PruneParam& p, T fill = static_cast<T>(7))
    {
        for (int g = 0; g < p.groupNum; ++g) {
            storage.emplace_back(static_cast<size_t>(p.groupChannels[g]), fill);
        }
        if (p.groupNum > 1) {
            storage.emplace_back(static_cast<size_t>(p.numChannels), fill);
        }
        for (auto& m : storage) {
            pointers.push_back(m.data());
        }
    }
    std::vector<std::vector<T>> storage;
    std::vector<T*> pointers;
};

// keep receives the element-type copies the weight pointers refer to, so it must outlive the call.
// counts holds each tensor's element count. The return value is ComputeRemainOut's status.
template <typename T>
int Run(const std::vector<Tensor>& tensors, const PruneParam& p, std::vector<T*> masks,
    std::vector<std::vector<T>>& keep)
{
    keep.clear();
    std::vector<const T*> weights;
    std::vector<int> counts;
    std::vector<int> jumps;
    for (const Tensor& t : tensors) {
        keep.emplace_back(t.values.begin(), t.values.end());
        counts.push_back(static_cast<int>(t.values.size()));
        jumps.push_back(t.innerJump);
    }
    for (const auto& k : keep) {
        weights.push_back(k.data());
    }
    return VexoCommon::ComputeRemainOut<util::ThreadPoolDevice, T>()(weights, counts, jumps, p, masks);
}

TYPED_TEST(Bcp, MasksMatchTheReference)
{
    using T = TypeParam;
    struct Case {
        const char* name;
        std::vector<int> groups;
        std::vector<int> prune;
    };
    const Case cases[] = {
        {"two groups", {3, 4}, {1, 2}},
        {"one group, no whole-axis mask", {7}, {3}},
        {"prune none and the whole group", {2, 5}, {0, 5}},
        {"three groups", {2, 2, 3}, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PruneParam p{7, {42}, static_cast<int>(c.groups.size()), c.groups, c.prune};
        // The same seed in every case gives identical tensors, so only the grouping changes
        // between cases.
        const std::vector<Tensor> tensors = TwoTensors(7, 17u);
        Masks<T> m(p);
        std::vector<std::vector<T>> keep;
        ASSERT_EQ(Run<T>(tensors, p, m.pointers, keep), 0);
        const auto expected = ReferenceMasks(tensors, p);
        // Three groups give four masks; the single-group case gives one.
        ASSERT_EQ(m.storage.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            // Converting to double allows an exact comparison, because masks hold only 0 or 1.
            EXPECT_EQ(std::vector<double>(m.storage[k].begin(), m.storage[k].end()), expected[k]) << "mask " << k;
        }
    }
}

TYPED_TEST(Bcp, TwoGroupsOfTwoWorkedByHand)
{
    using T = TypeParam;
    // One tensor, one element per channel: norm = |w| / (1 * 2); min-max within a group of
    // two gives 1 to the larger and 0 to the smaller, which is pruned.
    struct Case {
        std::vector<double> weights;
        std::vector<std::vector<T>> masks;  // group 0, group 1, whole axis
    };
    const Case cases[] = {
        {{0.3, 0.1, 0.9, 0.5}, {{1, 0}, {1, 0}, {1, 0, 1, 0}}},
        {{0.1, -0.3, 0.5, 0.9}, {{0, 1}, {0, 1}, {0, 1, 0, 1}}},
        {{0.1, 0.3, 0.9, 0.5}, {{0, 1}, {1, 0}, {0, 1, 1, 0}}},
    };
    // Four channels in two groups of two, one channel pruned in each.
    const PruneParam p{4, {}, 2, {2, 2}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.weights));
        Masks<T> m(p);
        std::vector<std::vector<T>> keep;
        // One tensor with innerJump 1 and four elements, so each channel holds a single weight.
        ASSERT_EQ(Run<T>({{c.weights, 1}}, p, m.pointers, keep), 0);
        // In the second case, -0.3 beats 0.1 because only squares count. The third case has
        // opposite orders in the two groups, giving the whole-axis mask {0, 1, 1, 0}.
        EXPECT_EQ(m.storage, c.masks);
    }
}

// The three texts end without a line feed, so a second report follows on the same line.
TEST(BcpMessages, ExactTextsWithoutLineFeeds)
{
    const PruneParam p{2, {}, 1, {2}, {1}};
    std::vector<float> mask(2, 7.0f);
    const std::vector<float> w = {1.0f, 2.0f};
    const std::string empty = "[ERROR][operator()][N] out channel container is empty.";
    const std::string zero = "[ERROR][ComputeSumNorm][N] bcp algorithm: innerJump or pruneParam.numChannels is 0.";
    const std::string failed = "[ERROR][operator()][N] bcp algorithm: ComputeRemainOut failed.";
    struct Case {
        const char* name;
        std::vector<float*> masks;
        int innerJump;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"empty masks", {}, 1, util::EMPTY_CONTAINER, empty},
        {"innerJump 0", {mask.data()}, 0, util::ZERO_DIVISOR, zero + failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, out] = CaptureStdout([&] {
            return VexoCommon::ComputeRemainOut<util::ThreadPoolDevice, float>()({w.data()}, {2}, {c.innerJump}, p,
                c.masks);
        });
        EXPECT_EQ(status, c.status);
        // Exact equality, so a trailing line feed or any extra output fails the case.
        EXPECT_EQ(WithoutLineNumbers(out), c.text);
    }
    std::vector<float*> none;
    std::vector<float*> some = {mask.data()};
    PruneParam q = p;
    auto [status, out] = CaptureStdout([&] {
        // Arguments are parameters, source masks, destination masks; here the destination list is
        // empty and the one source mask must stay as filled.
        return VexoCommon::IdentityOutChannel<util::ThreadPoolDevice, float>()(q, some, none);
    });
    EXPECT_EQ(status, util::EMPTY_CONTAINER);
    EXPECT_EQ(WithoutLineNumbers(out), empty);
    EXPECT_EQ(mask, std::vector<float>(2, 7.0f));
}

TYPED_TEST(Bcp, EqualNormsScoreZero)
{
    using T = TypeParam;
    // Every channel has the same norm: normalised values are all 0.
    const PruneParam p{4, {}, 1, {4}, {0}};
    const std::vector<T> w(8, static_cast<T>(0.5));
    std::vector<T> norms(4, 0);
    std::vector<T> scores(4, static_cast<T>(0.25));
    ASSERT_EQ(VexoCommon::ComputeSumNorm<T>(2, p, 8, w.data(), norms, scores, {0, 0, 0, 0}), 0);
    // The scores return with their 0.25 start values, so a group of equal norms contributes
    // nothing to them.
    EXPECT_EQ(scores, std::vector<T>(4, static_cast<T>(0.25)));
}

TYPED_TEST(Bcp, FailuresLeaveSentinelMasksUntouched)
{
    using T = TypeParam;
    const PruneParam good{4, {}, 2, {2, 2}, {1, 1}};
    const std::vector<Tensor> tensors = {{std::vector<double>(8, 1.0), 1}};
    struct Case {
        const char* name;
        PruneParam param;
        std::vector<Tensor> tensors;
        bool noMasks;
        int status;
        std::vector<std::string> messages;
    };
    const std::string zero = "[ERROR][ComputeSumNorm][";
    const std::string failed = "bcp algorithm: ComputeRemainOut failed.";
    const std::vector<Case> cases = {
        {"empty masks", good, tensors, true, util::EMPTY_CONTAINER, {"[ERROR][operator()][", "out channel container is empty."}},
        {"innerJump 0", good, {{std::vector<double>(8, 1.0), 0}}, false, util::ZERO_DIVISOR,
            {zero, "innerJump or pruneParam.numChannels is 0.", failed}},
        {"numChannels 0", PruneParam{0, {}, 0, {}, {}}, tensors, false, util::ZERO_DIVISOR,
            {"innerJump or pruneParam.numChannels is 0.", failed}},
        // Fewer elements than channels would divide by zero and feed NaN to the sort.
        {"fewer elements than channels", good, {{std::vector<double>(8, 1.0), 1}, {std::vector<double>(3, 1.0), 1}},
            false, util::ZERO_DIVISOR, {zero, "count 3 is less than pruneParam.numChannels 4.", failed}},
        {"no elements", good, {{{}, 1}}, false, util::ZERO_DIVISOR, {zero, failed}},
        {"groups do not add up", PruneParam{4, {}, 2, {2, 3}, {1, 1}}, tensors, false, util::BAD_PARAMETERS,
            {"groupChannels add up to 5, numChannels = 4."}},
        {"groupNum beyond the vectors", PruneParam{4, {}, 3, {2, 2}, {1, 1}}, tensors, false, util::BAD_PARAMETERS,
            {"groupNum = 3"}},
        {"negative inner jump", good, {{std::vector<double>(8, 1.0), -1}}, false, util::BAD_PARAMETERS, {}},
        // The unsigned comparison would prune the whole group, the GPU's signed one none of it.
        {"negative prune count", PruneParam{4, {}, 2, {2, 2}, {-1, 1}}, tensors, false, util::BAD_PARAMETERS,
            {"[ERROR][operator()][", "bcp algorithm: pruneNums[0] = -1 is negative."}},
        {"negative prune count in the second group", PruneParam{4, {}, 2, {2, 2}, {1, -2}}, tensors, false,
            util::BAD_PARAMETERS, {"pruneNums[1] = -2 is negative."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Masks are always built from good, so every case has the same three sentinel masks
        // whatever parameters it passes.
        Masks<T> m(good);
        const auto before = m.storage;
        std::vector<std::vector<T>> keep;
        auto [status, out] = CaptureStdout([&] {
            // noMasks passes an empty pointer list instead of the prepared masks.
            return Run<T>(c.tensors, c.param, c.noMasks ? std::vector<T*>{} : m.pointers, keep);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(m.storage, before);
        for (const std::string& text : c.messages) {
            EXPECT_NE(out.find(text), std::string::npos) << out;
        }
    }

    // Too few masks for the groups, and a missing whole-axis mask.
    Masks<T> m(good);
    std::vector<std::vector<T>> keep;
    // Only the two group masks, without the whole-axis one a two-group parameter set needs.
    std::vector<T*> short1(m.pointers.begin(), m.pointers.begin() + 2);
    EXPECT_EQ(CaptureStdout([&] { return Run<T>(tensors, good, short1, keep); }).first, util::BAD_PARAMETERS);
    std::vector<T*> nullWhole = m.pointers;
    // The right number of masks, but a null whole-axis pointer.
    nullWhole.back() = nullptr;
    EXPECT_EQ(CaptureStdout([&] { return Run<T>(tensors, good, nullWhole, keep); }).first, util::BAD_PARAMETERS);
    EXPECT_EQ(m.storage[0], std::vector<T>(2, static_cast<T>(7)));
}

TYPED_TEST(Bcp, NanWeightsSortLastInsteadOfBreakingTheSort)
{
    using T = TypeParam;
    // Channel 0 holds a NaN; channel 1 the smallest finite norm, so it is pruned.
    const PruneParam p{3, {}, 1, {3}, {1}};
    // Channel 0 holds NaN and 0.0, so its norm is NaN. Channel 1 holds 1 and 1 (norm √2), channel
    // 2 holds 5 and 5. The NaN channel is kept, and channel 1 is pruned.
    const std::vector<Tensor> tensors = {{{std::nan(""), 1.0, 5.0, 0.0, 1.0, 5.0}, 1}};
    Masks<T> m(p);
    std::vector<std::vector<T>> keep;
    ASSERT_EQ(Run<T>(tensors, p, m.pointers, keep), 0);
    EXPECT_EQ(m.storage[0], (std::vector<T>{1, 0, 1}));
}

TYPED_TEST(Bcp, SortNormsOrdersOneGroup)
{
    using T = TypeParam;
    PruneParam p{5, {}, 2, {2, 3}, {0, 0}};
    std::vector<int> ids = {0, 0, 1, 1, 1};
    std::vector<T> scores = {static_cast<T>(0.3), static_cast<T>(0.1), static_cast<T>(0.9), static_cast<T>(0.2),
        static_cast<T>(0.5)};
    // The result lists positions within the group by ascending score. Group 0 has 0.3 and 0.1,
    // giving {1, 0}; group 1 has 0.9, 0.2 and 0.5, giving {1, 2, 0}.
    EXPECT_EQ(VexoCommon::SortNorms(0, p, ids, scores), (std::vector<int>{1, 0}));
    EXPECT_EQ(VexoCommon::SortNorms(1, p, ids, scores), (std::vector<int>{1, 2, 0}));
    // A group index equal to groupNum yields an empty order.
    EXPECT_TRUE(VexoCommon::SortNorms(2, p, ids, scores).empty());
}

TYPED_TEST(Bcp, IdentityCopiesGroupAndWholeAxisMasks)
{
    using T = TypeParam;
    PruneParam p{7, {}, 3, {2, 2, 3}, {0, 0, 0}};
    Masks<T> src(p);
    for (size_t k = 0; k < src.storage.size(); ++k) {
        // Mask k holds 10k, 10k + 1, …, so any swapped, shifted or skipped copy is visible; there
        // are three groups and one whole-axis mask.
        std::iota(src.storage[k].begin(), src.storage[k].end(), static_cast<T>(10 * k));
    }
    Masks<T> dst(p, static_cast<T>(-1));
    ASSERT_EQ((VexoCommon::IdentityOutChannel<util::ThreadPoolDevice, T>()(p, src.pointers, dst.pointers)), 0);
    EXPECT_EQ(dst.storage, src.storage);

    std::vector<T*> none;
    Masks<T> untouched(p, static_cast<T>(-1));
    auto [status, out] = CaptureStdout([&] {
        // This time the source list is empty; the destination masks must keep their -1 fill.
        return VexoCommon::IdentityOutChannel<util::ThreadPoolDevice, T>()(p, none, untouched.pointers);
    });
    EXPECT_EQ(status, util::EMPTY_CONTAINER);
    EXPECT_NE(out.find("[ERROR][operator()]["), std::string::npos);
    // The text ends in the period, with no line feed after it.
    EXPECT_EQ(out.substr(out.size() - 1), ".");  // no line feed
    EXPECT_EQ(untouched.storage, Masks<T>(p, static_cast<T>(-1)).storage);
}

// Many threads add squares into the same few channel sums at once. Every partial sum is an
// integer below 2^24, so each lost or torn update shows as a wrong score; under the tsan
// preset the same test checks that the compare-and-swap is seen as synchronised.
TYPED_TEST(Bcp, ConcurrentSquaresAddUpExactly)
{
    using T = TypeParam;
    constexpr int kChannels = 4;
    constexpr int kPerChannel = 20000;
    const int count = kChannels * kPerChannel;
    std::vector<T> w(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Channel c adds 20000 squares of (c + 1). The largest sum, 16 · 20000 = 320000, is below
        // 2^24, so float sums stay exact.
        w[static_cast<size_t>(i)] = static_cast<T>(i % kChannels + 1);  // innerJump 1: channel i mod 4
    }
    const PruneParam p{kChannels, {}, 1, {kChannels}, {0}};
    // Reference in T: sum = kPerChannel (c+1)^2, norm = sqrt(sum) / (kPerChannel * 4),
    // min-max normalised over the one group.
    std::vector<T> norm(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        const double sum = static_cast<double>(kPerChannel) * (c + 1) * (c + 1);
        // Example for c = 3: sqrt(320000) / 80000 ≈ 0.00707.
        norm[c] = static_cast<T>(std::sqrt(sum) / (static_cast<double>(kPerChannel) * kChannels));
    }
    std::vector<T> expected(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        // Channel 0 has the smallest norm and channel 3 the largest, so the expected scores run
        // from 0 to 1.
        expected[c] = (norm[c] - norm[0]) / (norm[3] - norm[0]);
    }
    const int saved = omp_get_max_threads();
    // Eight threads force concurrent updates of the four shared sums. The five rounds give lost
    // updates more chances to appear.
    omp_set_num_threads(8);
    for (int round = 0; round < 5; ++round) {
        std::vector<T> sums(kChannels, 0);
        std::vector<T> scores(kChannels, 0);
        ASSERT_EQ(VexoCommon::ComputeSumNorm<T>(1, p, count, w.data(), sums, scores, {0, 0, 0, 0}), 0);
        EXPECT_EQ(scores, expected) << "round " << round;
    }
    // Restores the caller's thread count so later tests run as before.
    omp_set_num_threads(saved);
}

}  // namespace
