// BCP on the (simulated) GPU against the CPU specialisation: the same masks for several
// layouts, groups and block orders, column sums bit for bit with the row-by-row form,
// equal scores in position order, the same refusals with the same texts, and the statuses
// of failing device steps.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bcp.h"
#include "bcp_cuda.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using VexoCommon::PruneParam;

struct Tensor {
    std::vector<double> values;
    int innerJump;
};

template <typename T>
using Cpu = VexoCommon::ComputeRemainOut<util::ThreadPoolDevice, T>;
template <typename T>
using Gpu = VexoCommon::ComputeRemainOut<util::GpuDevice, T>;

// Host masks (group masks, then the whole-axis one when there are several groups) filled
// with a sentinel.
template <typename T>
std::vector<std::vector<T>> HostMasks(const PruneParam& p, T fill = static_cast<T>(7))
{
    std::vector<std::vector<T>> masks;
    for (int g = 0; g < p.groupNum; ++g) {
        masks.emplace_back(static_cast<size_t>(p.groupChannels[g]), fill);
    }
    if (p.groupNum > 1) {
        masks.emplace_back(static_cast<size_t>(p.numChannels), fill);
    }
    return masks;
}

// Runs the functor of either device on copies of the tensors and returns its status; the
// masks come back in masks.
template <typename T, typename Functor>
int Run(const std::vector<Tensor>& tensors, const PruneParam& p, std::vector<std::vector<T>>& masks, bool device,
    bool noMasks = false)
{
    std::vector<std::vector<T>> host;
    std::vector<std::unique_ptr<Dev<T>>> dev;
    std::vector<const T*> weights;
    std::vector<int> counts;
    std::vector<int> jumps;
    for (const Tensor& t : tensors) {
        host.emplace_back(t.values.begin(), t.values.end());
        counts.push_back(static_cast<int>(t.values.size()));
        jumps.push_back(t.innerJump);
    }
    for (const auto& h : host) {
        if (device) {
            dev.push_back(std::make_unique<Dev<T>>(h));
            weights.push_back(dev.back()->p);
        } else {
            weights.push_back(h.data());
        }
    }
    std::vector<std::unique_ptr<Dev<T>>> devMasks;
    std::vector<T*> pointers;
    for (auto& m : masks) {
        if (device) {
            devMasks.push_back(std::make_unique<Dev<T>>(m));
            pointers.push_back(devMasks.back()->p);
        } else {
            pointers.push_back(m.data());
        }
    }
    if (noMasks) {
        pointers.clear();
    }
    const int status = Functor()(weights, counts, jumps, p, pointers);
    for (size_t k = 0; k < devMasks.size(); ++k) {
        masks[k] = devMasks[k]->Host();
    }
    return status;
}

template <typename T>
int RunGpu(const std::vector<Tensor>& t, const PruneParam& p, std::vector<std::vector<T>>& m, bool noMasks = false)
{
    return Run<T, Gpu<T>>(t, p, m, true, noMasks);
}

template <typename T>
int RunCpu(const std::vector<Tensor>& t, const PruneParam& p, std::vector<std::vector<T>>& m, bool noMasks = false)
{
    return Run<T, Cpu<T>>(t, p, m, false, noMasks);
}

// Every channel scaled by its own factor, the same in all tensors, so scores lie well apart
// and both devices must order them alike. Tensor A: channel i mod C with innerJump 1 (an
// outer extent of 6); B: runs of 3, the axis twice (outer extent 2); C: runs of 4, the axis
// once (no outer extent).
std::vector<Tensor> Tensors(int channels, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<int> perm(static_cast<size_t>(channels));
    std::iota(perm.begin(), perm.end(), 1);
    std::shuffle(perm.begin(), perm.end(), rng);
    const size_t c = static_cast<size_t>(channels);
    Tensor a{std::vector<double>(c * 6), 1};
    for (size_t i = 0; i < a.values.size(); ++i) {
        a.values[i] = (1.0 + 0.01 * dist(rng)) * perm[i % c] * (i % 2 ? -1 : 1);
    }
    Tensor b{std::vector<double>(c * 6), 3};
    for (size_t i = 0; i < b.values.size(); ++i) {
        b.values[i] = (1.0 + 0.01 * dist(rng)) * perm[(i / 3) % c] * 0.37;
    }
    Tensor d{std::vector<double>(c * 4), 4};
    for (size_t i = 0; i < d.values.size(); ++i) {
        d.values[i] = (1.0 + 0.01 * dist(rng)) * perm[i / 4] * 2.5;
    }
    return {a, b, d};
}

template <typename T>
class BcpGpu : public SimDeviceTest {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BcpGpu, ElementTypes);

TYPED_TEST(BcpGpu, MasksMatchTheCpu)
{
    using T = TypeParam;
    struct Case {
        const char* name;
        std::vector<int> groups;
        std::vector<int> prune;
        std::vector<int> tensors;  // which of Tensors() to use
    };
    const Case cases[] = {
        {"two groups, all tensors", {3, 4}, {1, 2}, {0, 1, 2}},
        {"one group, inner stride 1 with an outer extent", {7}, {3}, {0}},
        {"outer extent of 2 alone", {4, 3}, {2, 1}, {1}},
        {"prune none and the whole group", {2, 5}, {0, 5}, {2, 1}},
        {"three groups", {2, 2, 3}, {1, 0, 2}, {0, 2}},
    };
    const vexo_sim::BlockOrder orders[] = {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse,
        vexo_sim::BlockOrder::Shuffled};
    const std::vector<Tensor> all = Tensors(7, 17u);
    for (const Case& c : cases) {
        const PruneParam p{7, {42}, static_cast<int>(c.groups.size()), c.groups, c.prune};
        std::vector<Tensor> tensors;
        for (const int k : c.tensors) {
            tensors.push_back(all[static_cast<size_t>(k)]);
        }
        auto cpu = HostMasks<T>(p);
        ASSERT_EQ(RunCpu(tensors, p, cpu), 0);
        // The outer extent, where squares of one channel come from several blocks, runs in
        // every block order; the rest in the default one.
        const size_t runs = c.tensors == std::vector<int>{1} ? 3 : 1;
        for (const auto order : std::vector<vexo_sim::BlockOrder>(orders, orders + runs)) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(static_cast<int>(order)));
            vexo_sim::SetBlockOrder(runs == 1 ? vexo_sim::GetBlockOrder() : order, 3);
            auto gpu = HostMasks<T>(p);
            ASSERT_EQ(RunGpu(tensors, p, gpu), 0);
            EXPECT_EQ(gpu, cpu);
        }
    }
}

TYPED_TEST(BcpGpu, LargeAxisWithManyRowsMatchesTheCpu)
{
    using T = TypeParam;
    // 600 channels (more than a block) of 3x3 kernels and 5 input channels: innerJump 9 with
    // an outer extent of 5, and innerJump 45 without one.
    const int channels = 600;
    std::mt19937 rng(23);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> factor(channels);
    for (int c = 0; c < channels; ++c) {
        factor[static_cast<size_t>(c)] = 1.0 + c * 0.05;
    }
    std::shuffle(factor.begin(), factor.end(), rng);
    Tensor a{std::vector<double>(static_cast<size_t>(channels) * 45), 9};
    Tensor b{std::vector<double>(static_cast<size_t>(channels) * 45), 45};
    for (size_t i = 0; i < a.values.size(); ++i) {
        a.values[i] = factor[(i / 9) % channels] * (1.0 + 0.001 * dist(rng));
        b.values[i] = factor[i / 45] * (1.0 + 0.001 * dist(rng));
    }
    const PruneParam p{channels, {}, 2, {256, 344}, {100, 300}};
    auto cpu = HostMasks<T>(p);
    auto gpu = HostMasks<T>(p);
    ASSERT_EQ(RunCpu({a, b}, p, cpu), 0);
    ASSERT_EQ(RunGpu({a, b}, p, gpu), 0);
    EXPECT_EQ(gpu, cpu);
}

TYPED_TEST(BcpGpu, ColumnSumsAreTheBitsOfTheRowByRowSum)
{
    using T = TypeParam;
    // count is whole periods of innerJump x channels plus a tail: a partial period of a few
    // channels, or one shorter than an inner run.
    struct Case {
        int innerJump;
        int channels;
        int count;
    };
    const Case cases[] = {
        {1, 600, 600 * 7},             // outer extent 7; 600 columns end in a partial block
        {9, 513, 9 * 513 * 5},         // 3x3 kernels of 5 input channels
        {4608, 7, 4608 * 7},           // long columns, no outer extent
        {9, 513, 9 * 513 * 2 + 9 * 3},  // the last period holds 3 channels
        {4, 5, 4 * 5 * 2 + 2},         // the last period ends inside channel 0's run
    };
    const vexo_sim::BlockOrder orders[] = {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse,
        vexo_sim::BlockOrder::Shuffled};
    std::mt19937 rng(41);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::uniform_int_distribution<int> octave(-20, 20);
    for (const Case& c : cases) {
        // Magnitudes over 40 octaves: nearly every addition rounds, so any other order of
        // the additions shows in the last bits.
        std::vector<T> host(static_cast<size_t>(c.count));
        for (T& w : host) {
            w = static_cast<T>(std::ldexp(dist(rng), octave(rng)));
        }
        const long long period = static_cast<long long>(c.innerJump) * c.channels;
        const int rows = static_cast<int>((c.count / period) * c.innerJump + std::min<long long>(c.innerJump,
            c.count % period));
        const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(c.channels);
        const std::string shape = "innerJump " + std::to_string(c.innerJump) + ", " + std::to_string(c.channels) +
            " channels, count " + std::to_string(c.count);
        Dev<T> weights(host);
        Dev<T> squares(std::vector<T>(cells, static_cast<T>(0)));
        VEXO_LAUNCH(VexoCommon::SquareAndReshapeKernel<T>, util::VEXO_GET_BLOCKS(c.count), 512, 0, c.innerJump,
            c.channels, c.count, weights.p, squares.p);

        // The literal form: every row added to the norms in turn, one transform per row. On
        // the host: the same additions in T, without an OpenMP region per row.
        const std::vector<T> cell = squares.Host();
        const size_t width = static_cast<size_t>(c.channels);
        std::vector<T> want(width, static_cast<T>(0));
        for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
            std::transform(want.begin(), want.end(), cell.begin() + static_cast<std::ptrdiff_t>(r * width),
                want.begin(), std::plus<T>());
        }

        // The fixture can tell orders apart: summing each channel backwards changes bits.
        size_t differ = 0;
        for (size_t ch = 0; ch < width; ++ch) {
            T backwards = 0;
            for (size_t r = static_cast<size_t>(rows); r-- > 0;) {
                backwards += cell[r * width + ch];
            }
            differ += backwards != want[ch] ? 1 : 0;
        }
        EXPECT_GT(differ, 0u) << shape;

        for (const vexo_sim::BlockOrder order : orders) {
            SCOPED_TRACE(shape + ", order " + std::to_string(static_cast<int>(order)));
            vexo_sim::SetBlockOrder(order, 3);
            Dev<T> reshaped(std::vector<T>(cells, static_cast<T>(0)));
            VEXO_LAUNCH(VexoCommon::SquareAndReshapeKernel<T>, util::VEXO_GET_BLOCKS(c.count), 512, 0, c.innerJump,
                c.channels, c.count, weights.p, reshaped.p);
            // Stale values from an earlier tensor are replaced, not added to.
            Dev<T> summed(std::vector<T>(static_cast<size_t>(c.channels), static_cast<T>(-1)));
            VEXO_LAUNCH(VexoCommon::SumColumnsCudaKernel<T>, util::VEXO_GET_BLOCKS(c.channels), 512, 0, rows,
                c.channels, reshaped.p, summed.p);
            EXPECT_EQ(summed.Host(), want);
        }
    }
}

TYPED_TEST(BcpGpu, EqualScoresKeepTheirPositionsAndNanSortsLast)
{
    using T = TypeParam;
    // One element per channel. Three channels share the lowest score: the two at the lower
    // positions are pruned.
    const PruneParam p{6, {}, 1, {6}, {2}};
    auto gpu = HostMasks<T>(p);
    ASSERT_EQ(RunGpu<T>({{{2.0, 1.0, 2.0, 1.0, 1.0, 3.0}, 1}}, p, gpu), 0);
    EXPECT_EQ(gpu[0], (std::vector<T>{1, 0, 1, 0, 1, 1}));
    // Channel 0's NaN norm sorts last; channel 1 holds the smallest finite norm.
    const PruneParam q{3, {}, 1, {3}, {1}};
    auto nan = HostMasks<T>(q);
    ASSERT_EQ(RunGpu<T>({{{std::nan(""), 1.0, 5.0, 0.0, 1.0, 5.0}, 1}}, q, nan), 0);
    EXPECT_EQ(nan[0], (std::vector<T>{1, 0, 1}));
}

TYPED_TEST(BcpGpu, RefusesWhatTheCpuRefusesWithTheSameTextsBeforeAnyDeviceWork)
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
    };
    const std::vector<Case> cases = {
        {"empty masks", good, tensors, true, util::EMPTY_CONTAINER},
        {"innerJump 0", good, {{std::vector<double>(8, 1.0), 0}}, false, util::ZERO_DIVISOR},
        {"innerJump 0 in the second tensor", good, {tensors[0], {std::vector<double>(8, 1.0), 0}}, false,
            util::ZERO_DIVISOR},
        {"numChannels 0", PruneParam{0, {}, 0, {}, {}}, tensors, false, util::ZERO_DIVISOR},
        {"fewer elements than channels", good, {tensors[0], {std::vector<double>(3, 1.0), 1}}, false,
            util::ZERO_DIVISOR},
        {"no elements", good, {{{}, 1}}, false, util::ZERO_DIVISOR},
        {"groups do not add up", PruneParam{4, {}, 2, {2, 3}, {1, 1}}, tensors, false, util::BAD_PARAMETERS},
        {"groupNum beyond the vectors", PruneParam{4, {}, 3, {2, 2}, {1, 1}}, tensors, false, util::BAD_PARAMETERS},
        {"negative inner jump", good, {{std::vector<double>(8, 1.0), -1}}, false, util::BAD_PARAMETERS},
        {"negative prune count", PruneParam{4, {}, 2, {2, 2}, {-1, 1}}, tensors, false, util::BAD_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cpuMasks = HostMasks<T>(good);
        auto gpuMasks = HostMasks<T>(good);
        auto [cpuStatus, cpuOut] = CaptureStdout([&] { return RunCpu(c.tensors, c.param, cpuMasks, c.noMasks); });
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        const unsigned long mallocs = vexo_sim::CallCount(vexo_sim::Op::Malloc);
        // Run allocates the weights and masks itself: count them out.
        const unsigned long own = c.tensors.size() + gpuMasks.size();
        auto [gpuStatus, gpuOut] = CaptureStdout([&] { return RunGpu(c.tensors, c.param, gpuMasks, c.noMasks); });
        EXPECT_EQ(gpuStatus, c.status);
        EXPECT_EQ(cpuStatus, c.status);
        EXPECT_EQ(WithoutLineNumbers(gpuOut), WithoutLineNumbers(cpuOut));
        EXPECT_EQ(gpuMasks, HostMasks<T>(good));
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Malloc), mallocs + own);
    }
    const std::string empty = "[ERROR][operator()][N] out channel container is empty.";
    const std::string zero = "[ERROR][ComputeSumNorm][N] bcp algorithm: innerJump or pruneParam.numChannels is 0.";
    const std::string failed = "[ERROR][operator()][N] bcp algorithm: ComputeRemainOut failed.";
    auto masks = HostMasks<T>(good);
    EXPECT_EQ(WithoutLineNumbers(CaptureStdout([&] { return RunGpu(tensors, good, masks, true); }).second), empty);
    EXPECT_EQ(WithoutLineNumbers(CaptureStdout([&] {
        return RunGpu<T>({{std::vector<double>(8, 1.0), 0}}, good, masks);
    }).second), zero + failed);
}

TYPED_TEST(BcpGpu, IdentityCopiesEveryMaskAndReportsAFailedCopy)
{
    using T = TypeParam;
    PruneParam p{7, {}, 3, {2, 2, 3}, {0, 0, 0}};
    auto src = HostMasks<T>(p);
    for (size_t k = 0; k < src.size(); ++k) {
        std::iota(src[k].begin(), src[k].end(), static_cast<T>(10 * k));
    }
    std::vector<std::unique_ptr<Dev<T>>> s;
    std::vector<std::unique_ptr<Dev<T>>> d;
    std::vector<T*> sp;
    std::vector<T*> dp;
    const auto fresh = HostMasks<T>(p, static_cast<T>(-1));
    for (size_t k = 0; k < src.size(); ++k) {
        s.push_back(std::make_unique<Dev<T>>(src[k]));
        d.push_back(std::make_unique<Dev<T>>(fresh[k]));
        sp.push_back(s.back()->p);
        dp.push_back(d.back()->p);
    }
    VexoCommon::IdentityOutChannel<util::GpuDevice, T> identity;
    ASSERT_EQ(identity(p, sp, dp), 0);
    for (size_t k = 0; k < src.size(); ++k) {
        EXPECT_EQ(d[k]->Host(), src[k]) << k;
    }

    std::vector<T*> none;
    auto [status, out] = CaptureStdout([&] { return identity(p, none, dp); });
    EXPECT_EQ(status, util::EMPTY_CONTAINER);
    EXPECT_EQ(WithoutLineNumbers(out), "[ERROR][operator()][N] out channel container is empty.");
    std::vector<T*> nullWhole = dp;
    nullWhole.back() = nullptr;
    EXPECT_EQ(CaptureStdout([&] { return identity(p, sp, nullWhole); }).first, util::BAD_PARAMETERS);

    // Each copy failing in turn: 1, reported on standard error.
    for (unsigned long nth = 1; nth <= 4; ++nth) {
        vexo_sim::FailNth(vexo_sim::Op::Memcpy, nth, cudaErrorInvalidValue);
        testing::internal::CaptureStderr();
        EXPECT_EQ(identity(p, sp, dp), util::COPY_FAILED) << nth;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("CUDA CALL FAILED:common_cpp/quantize_lib/src/bcp( "), std::string::npos) << err;
        EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Memcpy));
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
    }
}

TYPED_TEST(BcpGpu, FailingDeviceStepsReturnTheirStatusWithoutLeaks)
{
    using T = TypeParam;
    const PruneParam p{7, {}, 2, {3, 4}, {1, 2}};
    const std::vector<Tensor> tensors = Tensors(7, 5u);
    // Launches of a good run: per tensor squares, column sums, norms, scores; per group a
    // mask; per group a whole-axis copy.
    const unsigned long before = vexo_sim::CallCount(vexo_sim::Op::Launch);
    auto good = HostMasks<T>(p);
    ASSERT_EQ(RunGpu(tensors, p, good), 0);
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch) - before;
    EXPECT_EQ(launches, 3u * 4u + 2u + 2u);
    for (unsigned long nth = 1; nth <= launches; ++nth) {
        SCOPED_TRACE("launch " + std::to_string(nth));
        auto masks = HostMasks<T>(p);
        vexo_sim::FailNth(vexo_sim::Op::Launch, nth, cudaErrorInvalidConfiguration);
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunGpu(tensors, p, masks), util::CUDA_FAILED);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("CUDA CALL FAILED:common_cpp/quantize_lib/src/bcp( "), std::string::npos) << err;
        EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Launch));
        if (nth <= 3u * 4u) {
            EXPECT_EQ(masks, HostMasks<T>(p));  // no mask is written before the scores are complete
        }
    }
    // A device-vector allocation failing inside the functor propagates as Thrust's exception;
    // everything allocated so far is freed (the fixture checks).
    const size_t own = tensors.size() + good.size();
    for (const unsigned long nth : {1ul, 3ul, 6ul}) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        auto masks = HostMasks<T>(p);
        vexo_sim::FailNth(vexo_sim::Op::Malloc, own + nth, cudaErrorMemoryAllocation);
        EXPECT_THROW(RunGpu(tensors, p, masks), std::bad_alloc);
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
    }
}

// The masks are built in scratch and copied out last: whichever launch is refused, and
// whichever device allocation throws, the caller's masks are as they were.
TYPED_TEST(BcpGpu, NoFailingStepLeavesAMaskHalfWritten)
{
    using T = TypeParam;
    const PruneParam p{12, {}, 3, {4, 4, 4}, {1, 2, 3}};
    std::vector<Tensor> tensors = Tensors(12, 9u);
    tensors.resize(1);
    auto good = HostMasks<T>(p);
    ASSERT_EQ(RunGpu(tensors, p, good), 0);
    const unsigned refused = FailEachInTurn(
        vexo_sim::Op::Launch, cudaErrorInvalidConfiguration,
        [&] {
            auto masks = HostMasks<T>(p);
            const int status = RunGpu(tensors, p, masks);
            return std::make_pair(status, masks);
        },
        [&](const std::pair<int, std::vector<std::vector<T>>>& run, const std::string& err) {
            EXPECT_EQ(run.first, util::CUDA_FAILED);
            EXPECT_EQ(run.second, HostMasks<T>(p));
            EXPECT_NE(err.find("CUDA CALL FAILED:common_cpp/quantize_lib/src/bcp( "), std::string::npos) << err;
        });
    // Squares, column sums, norms and scores; a mask per group; a whole-axis copy per group.
    EXPECT_EQ(refused, 4u + 3u + 3u);
    // Thrust throws when a device allocation fails; the masks are read back all the same.
    const std::vector<T> weights(tensors[0].values.begin(), tensors[0].values.end());
    Dev<T> w(weights);
    std::vector<std::unique_ptr<Dev<T>>> devMasks;
    std::vector<T*> pointers;
    for (const auto& m : HostMasks<T>(p)) {
        devMasks.push_back(std::make_unique<Dev<T>>(m));
        pointers.push_back(devMasks.back()->p);
    }
    for (unsigned long nth = 1;; ++nth) {
        SCOPED_TRACE("device allocation " + std::to_string(nth));
        const auto fresh = HostMasks<T>(p);
        for (size_t k = 0; k < fresh.size(); ++k) {
            ASSERT_EQ(cudaMemcpy(pointers[k], fresh[k].data(), fresh[k].size() * sizeof(T), cudaMemcpyHostToDevice),
                cudaSuccess);
        }
        vexo_sim::FailNth(vexo_sim::Op::Malloc, nth, cudaErrorMemoryAllocation);
        bool threw = false;
        try {
            EXPECT_EQ(Gpu<T>()({w.p}, {static_cast<int>(weights.size())}, {tensors[0].innerJump}, p, pointers), 0);
        } catch (const std::exception&) {
            threw = true;
        }
        const bool failed = !vexo_sim::FaultPending(vexo_sim::Op::Malloc);
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
        std::vector<std::vector<T>> masks;
        for (const auto& d : devMasks) {
            masks.push_back(d->Host());
        }
        if (!failed) {
            EXPECT_FALSE(threw);
            EXPECT_EQ(masks, good);
            break;
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(masks, HostMasks<T>(p));
    }
}

}  // namespace
