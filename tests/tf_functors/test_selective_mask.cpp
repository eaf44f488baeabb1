// Selective N-out-of-M masks on both tags and both element types: the worked groups, the
// functors against a literal serial form (pack, select into a mask vector group by group,
// scatter) built from the exported steps, the record checks, and each failing device step.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "functor_case.h"
#include "omp_threads.h"
#include "selective_mask_gen_kernel.h"
#include "sim_device_test.h"
#include "stdout_capture.h"
#include "vexo_cuda.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

namespace smg = SelectiveMaskGenKernel;
using smg::SelectivePruneParam;

template <typename T>
using CpuMask = smg::ComputeMask<util::ThreadPoolDevice, T>;
template <typename T>
using GpuMask = smg::ComputeMask<util::GpuDevice, T>;

constexpr double kSentinel = -3.0;

// The literal algorithm, serial: workspace and output (output starts as the caller's).
template <typename T>
void Reference(const std::vector<T>& w, const std::vector<T>& channelMask, const SelectivePruneParam& p,
    std::vector<T>& workspace, std::vector<T>& output)
{
    const unsigned int inner = smg::ComputeProduct(p.shape, p.axis + 1, static_cast<unsigned int>(p.shape.size()));
    const unsigned int outer = smg::ComputeProduct(p.shape, 0, p.axis);
    const unsigned int channels = p.shape[p.axis];
    std::vector<unsigned int> kept;
    for (unsigned int c = 0; c < channels; ++c) {
        if (channelMask[c] >= 1 || channelMask[c] <= -1) {
            kept.push_back(c);
        }
    }
    const unsigned int k = static_cast<unsigned int>(kept.size());
    const unsigned int groups = (k + p.m - 1) / p.m;
    const unsigned int packed = groups * p.m;
    const unsigned int size = outer * packed * inner;
    workspace.assign(size, T(0));
    auto weightIndex = [&](unsigned int i, unsigned int& index) {
        const unsigned int s = (i % (packed * inner)) / inner;
        index = s < k ? kept[s] * inner + (i / (packed * inner)) * channels * inner + i % inner : 0;
        return s < k;
    };
    for (unsigned int i = 0; i < size; ++i) {
        unsigned int index;
        if (weightIndex(i, index)) {
            workspace[i] = w[index];
        }
    }
    std::vector<T> mask(size, T(0));
    for (unsigned int g = 0; g < outer * groups; ++g) {
        for (unsigned int j = 0; j < inner; ++j) {
            smg::ProcessSingleGroup(p, g * p.m * inner + j, inner, workspace.data(), mask);
        }
    }
    for (unsigned int i = 0; i < size; ++i) {
        unsigned int index;
        if (weightIndex(i, index)) {
            output[index] = mask[i];
        }
    }
}

template <typename C>
class SelectiveMask : public SimDeviceTest {
protected:
    using T = typename C::Type;
    // Runs the functor through the tag's memory; workspace and output start at the sentinel
    // (the workspace with room for `room` elements).
    int Run(const std::vector<T>& w, const std::vector<T>& channelMask, const SelectivePruneParam& p,
        std::vector<T>& workspace, std::vector<T>& output, size_t room)
    {
        workspace.assign(room, T(kSentinel));
        output.assign(w.size(), T(kSentinel));
        if (!C::kGpu) {
            return CpuMask<T>()(w.data(), channelMask.data(), workspace.data(), p, output.data());
        }
        Dev<T> wd(w);
        Dev<T> md(channelMask);
        Dev<T> ws(workspace);
        Dev<T> out(output);
        const int ret = GpuMask<T>()(wd.p, md.p, ws.p, p, out.p);
        workspace = ws.Host();
        output = out.Host();
        return ret;
    }
    // What this tag leaves in the output where the literal form wrote `want`: the GPU
    // writes only the 1s.
    static std::vector<T> Seen(std::vector<T> want)
    {
        if (C::kGpu) {
            std::replace(want.begin(), want.end(), T(0), T(kSentinel));
        }
        return want;
    }
};

using Cases = testing::Types<FunctorCase<util::ThreadPoolDevice, float>, FunctorCase<util::ThreadPoolDevice, double>,
    FunctorCase<util::GpuDevice, float>, FunctorCase<util::GpuDevice, double>>;
TYPED_TEST_SUITE(SelectiveMask, Cases);

TYPED_TEST(SelectiveMask, WorkedGroups)
{
    using T = typename TypeParam::Type;
    const T s = T(kSentinel);
    std::vector<T> ws;
    std::vector<T> out;
    // Equal magnitudes: the lower position first.
    ASSERT_EQ(this->Run({1, -5, 3, 5, 2, -2, 2, 2}, std::vector<T>(8, T(1)), {1, 4, 2, {1, 8}}, ws, out, 8), 0);
    EXPECT_EQ(out, this->Seen({0, 1, 0, 1, 1, 1, 0, 0}));
    EXPECT_EQ(ws, (std::vector<T>{1, -5, 3, 5, 2, -2, 2, 2}));
    // Channel 1 removed: groups (0, 2) and (3, 4); channel 1 is never written.
    ASSERT_EQ(this->Run({4, 9, 6, 1, 2}, {1, 0, 1, 1, 1}, {1, 2, 1, {1, 5}}, ws, out, 4), 0);
    EXPECT_EQ(out, this->Seen({0, s, 1, 0, 1}));
    EXPECT_EQ(ws, (std::vector<T>{4, 6, 1, 2}));
    // Three kept of M = 2: a zero filler completes the last group and is picked, writing
    // nothing, only when it ranks among the first N.
    ASSERT_EQ(this->Run({0, 0, -2, 0, 3, 1}, {1, 1, 1}, {1, 2, 1, {2, 3}}, ws, out, 8), 0);
    EXPECT_EQ(out, this->Seen({1, 0, 1, 0, 1, 1}));
    EXPECT_EQ(ws, (std::vector<T>{0, 0, -2, 0, 0, 3, 1, 0}));
    // Mask values truncated toward zero: 0.7, -0.5 and NaN remove, 1.0, 2.0 and -1.0 keep.
    const T nan = std::numeric_limits<T>::quiet_NaN();
    ASSERT_EQ(this->Run({9, 9, 1, -2, 9, 3}, {0.7, -0.5, 1.0, 2.0, nan, -1.0}, {1, 2, 1, {1, 6}}, ws, out, 4), 0);
    EXPECT_EQ(out, this->Seen({s, s, 0, 1, s, 1}));
    EXPECT_EQ(ws, (std::vector<T>{1, -2, 3, 0}));
    // No channel kept: nothing is written.
    ASSERT_EQ(this->Run({1, 2, 3, 4}, {0, 0.5, -0.5, 0}, {0, 2, 1, {4, 1}}, ws, out, 4), 0);
    EXPECT_EQ(out, std::vector<T>(4, s));
    EXPECT_EQ(ws, std::vector<T>(4, s));
}

// NaN ranks after every number, ahead of nothing.
TYPED_TEST(SelectiveMask, NanWeightsRankLast)
{
    using T = typename TypeParam::Type;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    std::vector<T> ws;
    std::vector<T> out;
    ASSERT_EQ(this->Run({nan, 1, nan, 0, -4, nan, 0, 0}, std::vector<T>(8, T(1)), {1, 4, 2, {1, 8}}, ws, out, 8), 0);
    EXPECT_EQ(out, this->Seen({0, 1, 0, 1, 1, 0, 1, 0}));
    ASSERT_EQ(this->Run({nan, 1, nan, 0}, std::vector<T>(4, T(1)), {1, 4, 3, {1, 4}}, ws, out, 4), 0);
    EXPECT_EQ(out, this->Seen({1, 1, 0, 1}));
}

// Random weights with ties and NaNs, channel masks with every kind of value, the axis first,
// in the middle and last, groups that need merging (M > 32), groups with fillers, and rows
// long enough for whole and partial tiles of the CPU's ranking: the literal form's
// workspace and mask, the CPU at 1, 3 and 8 threads.
TYPED_TEST(SelectiveMask, MatchesTheLiteralForm)
{
    using T = typename TypeParam::Type;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T maskValues[] = {0.7, -0.5, 1.0, 2.0, nan, -1.0, 0};
    std::mt19937 rng(111);
    struct Row {
        std::vector<unsigned int> shape;
        unsigned int axis, m, n;
        int distinct;  // weight magnitudes drawn from this many values: ties
    };
    const Row rows[] = {
        {{6, 40, 5}, 1, 4, 2, 3},
        {{6, 40, 5}, 0, 4, 2, 1000},
        {{6, 40, 5}, 2, 3, 1, 2},
        {{50, 7}, 0, 32, 9, 4},
        {{3, 100, 2}, 1, 40, 17, 5},
        {{3, 100, 2}, 1, 70, 70, 1000},
        {{2, 3, 67}, 2, 16, 8, 6},
        {{3, 20, 300}, 1, 8, 3, 5},
        {{2, 33, 260}, 1, 16, 8, 1000},
    };
    for (const Row& row : rows) {
        size_t total = 1;
        for (unsigned int d : row.shape) {
            total *= d;
        }
        std::vector<T> w(total);
        for (T& v : w) {
            const int r = static_cast<int>(rng() % static_cast<unsigned>(row.distinct)) - row.distinct / 2;
            v = rng() % 97 == 0 ? nan : static_cast<T>(r) * T(0.25);
        }
        std::vector<T> channelMask(row.shape[row.axis]);
        for (T& v : channelMask) {
            v = maskValues[rng() % 7];
        }
        const SelectivePruneParam p{row.axis, row.m, row.n, row.shape};
        std::vector<T> wantWs;
        std::vector<T> want(total, T(kSentinel));
        Reference(w, channelMask, p, wantWs, want);
        for (int threads : {1, 3, 8}) {
            std::vector<T> ws;
            std::vector<T> out;
            ASSERT_EQ(WithThreads(threads, [&] { return this->Run(w, channelMask, p, ws, out, wantWs.size() + 3); }), 0);
            EXPECT_EQ(out, this->Seen(want)) << "axis " << row.axis << " m " << row.m;
            ASSERT_EQ(ws.size(), wantWs.size() + 3);
            for (size_t i = 0; i < wantWs.size(); ++i) {
                EXPECT_TRUE(ws[i] == wantWs[i] || (std::isnan(ws[i]) && std::isnan(wantWs[i]))) << i;
            }
            EXPECT_EQ(std::vector<T>(ws.end() - 3, ws.end()), std::vector<T>(3, T(kSentinel)));
            if (TypeParam::kGpu) {
                break;
            }
        }
    }
}

// The checks come before anything is read or written: an empty shape or a zero dimension
// (8, with its message), then records that would select from the next group, divide by a
// zero group size, read past the shape, or count past 32 bits.
TYPED_TEST(SelectiveMask, RecordChecksComeFirst)
{
    using T = typename TypeParam::Type;
    struct Row {
        SelectivePruneParam p;
        int status;
    };
    const Row rows[] = {
        {{0, 2, 1, {}}, util::ZERO_DIVISOR},
        {{1, 2, 1, {4, 0}}, util::ZERO_DIVISOR},
        {{5, 2, 1, {0, 4}}, util::ZERO_DIVISOR},
        {{0, 2, 3, {4, 1}}, util::BAD_PARAMETERS},
        {{0, 0, 0, {4, 1}}, util::BAD_PARAMETERS},
        {{2, 2, 1, {4, 1}}, util::BAD_PARAMETERS},
        {{0, 2, 1, {4, 65536, 16384}}, util::BAD_PARAMETERS},
        {{0, 2, 1, {4, 4294967295u}}, util::BAD_PARAMETERS},
        // Three kept channels of a group of 2^31: the packed tensor is 2^61 elements.
        {{0, 2147483648u, 1, {3, 1073741824u}}, util::BAD_PARAMETERS},
    };
    for (const Row& row : rows) {
        const std::vector<T> w(4, T(1));
        const std::vector<T> channelMask(4, T(1));
        std::vector<T> ws;
        std::vector<T> out;
        const auto [ret, text] = CaptureStdout([&] { return this->Run(w, channelMask, row.p, ws, out, 4); });
        EXPECT_EQ(ret, row.status);
        EXPECT_EQ(out, std::vector<T>(4, T(kSentinel)));
        EXPECT_EQ(ws, std::vector<T>(4, T(kSentinel)));
        if (row.status == util::ZERO_DIVISOR) {
            EXPECT_EQ(text.rfind("[ERROR][operator()][", 0), 0u) << text;
            const std::string tail = "] selective_mask_gen op: input tensor shape is 0.";
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TYPED_TEST(SelectiveMask, IdentityMaskCopiesCount)
{
    using T = typename TypeParam::Type;
    const std::vector<T> from = {1, 0, 1, 1, 0};
    const std::vector<T> want = {1, 0, 1, 9, 9};
    if (!TypeParam::kGpu) {
        std::vector<T> to(5, T(9));
        EXPECT_EQ((smg::IdentityMask<util::ThreadPoolDevice, T>()(3, from.data(), to.data())), 0);
        EXPECT_EQ(to, want);
        return;
    }
    Dev<T> src(from);
    Dev<T> dst(std::vector<T>(5, T(9)));
    EXPECT_EQ((smg::IdentityMask<util::GpuDevice, T>()(3, src.p, dst.p)), 0);
    EXPECT_EQ(dst.Host(), want);
    EXPECT_EQ((smg::IdentityMask<util::GpuDevice, T>()(0, src.p, dst.p)), 0);
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue);
    EXPECT_EQ((smg::IdentityMask<util::GpuDevice, T>()(5, src.p, dst.p)), util::COPY_FAILED);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(dst.Host(), want);
}

TEST(SelectiveMaskSteps, SelectionNeverGrowsPastTheGroup)
{
    const std::vector<float> data = {0.5f, -3.0f, 2.0f};
    std::vector<unsigned int> indices = {2, 0, 1};
    smg::GetNOutOfM(5, indices, data.data());
    EXPECT_EQ(indices, (std::vector<unsigned int>{1, 2, 0}));
    EXPECT_EQ(smg::ComputeProduct({3, 4, 5}, 1, 1), 1u);
    EXPECT_EQ(smg::ComputeProduct({3, 4, 5}, 0, 3), 60u);
}

class SelectiveMaskGpuFaults : public SimDeviceTest {};

// Each device step failing in turn: 1, workspace and output untouched, nothing leaked.
TEST_F(SelectiveMaskGpuFaults, EachFailingStepReturnsOne)
{
    const unsigned int m = 40;  // past one sorted run: the merge buffer is allocated too
    std::vector<float> w(2 * 80);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = static_cast<float>((i * 7) % 13);
    }
    const SelectivePruneParam p{1, m, 20, {2, 80}};
    Dev<float> wd(w);
    Dev<float> md(std::vector<float>(80, 1.0f));
    Dev<float> ws(std::vector<float>(160, -3.0f));
    Dev<float> out(std::vector<float>(160, -3.0f));
    struct Fault {
        vexo_sim::Op op;
        unsigned long nth;
    };
    for (const Fault& f : {Fault{vexo_sim::Op::Memcpy, 1}, Fault{vexo_sim::Op::Malloc, 1},
             Fault{vexo_sim::Op::Memcpy, 2}, Fault{vexo_sim::Op::Malloc, 2}, Fault{vexo_sim::Op::Malloc, 3}}) {
        vexo_sim::FailNth(f.op, f.nth, cudaErrorMemoryAllocation);
        EXPECT_EQ(GpuMask<float>()(wd.p, md.p, ws.p, p, out.p), util::COPY_FAILED);
        EXPECT_FALSE(vexo_sim::FaultPending(f.op));
        EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
        EXPECT_EQ(ws.Host(), std::vector<float>(160, -3.0f));
        EXPECT_EQ(out.Host(), std::vector<float>(160, -3.0f));
    }
    // Statuses 1 and 13 are the GPU's: the CPU tag never touches the device.
    std::vector<float> cpuWs(160);
    std::vector<float> cpuOut(160);
    vexo_sim::FailNth(vexo_sim::Op::Malloc, 1, cudaErrorMemoryAllocation);
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(CpuMask<float>()(w.data(), std::vector<float>(80, 1.0f).data(), cpuWs.data(), p, cpuOut.data()), 0);
    EXPECT_TRUE(vexo_sim::FaultPending(vexo_sim::Op::Malloc) && vexo_sim::FaultPending(vexo_sim::Op::Memcpy));
}

// Each launch refused in turn: 1 with the output untouched (a refused packing must not be
// followed by a selection over the stale workspace). A failure an earlier caller left
// behind is not this call's.
TEST_F(SelectiveMaskGpuFaults, EachRefusedLaunchReturnsOneWithTheOutputUntouched)
{
    std::vector<float> w(2 * 8);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = static_cast<float>((i * 5) % 7) - 3.0f;
    }
    const SelectivePruneParam p{1, 4, 2, {2, 8}};
    std::vector<float> wantWs;
    std::vector<float> want(w.size(), kSentinel);
    Reference(w, std::vector<float>(8, 1.0f), p, wantWs, want);
    std::replace(want.begin(), want.end(), 0.0f, static_cast<float>(kSentinel));
    Dev<float> wd(w);
    Dev<float> md(std::vector<float>(8, 1.0f));
    Dev<float> ws(std::vector<float>(16, 9.0f));
    Dev<float> out(std::vector<float>(16, kSentinel));
    const unsigned refused = FailEachInTurn(
        vexo_sim::Op::Launch, cudaErrorLaunchOutOfResources,
        [&] { return GpuMask<float>()(wd.p, md.p, ws.p, p, out.p); },
        [&](int status, const std::string&) {
            EXPECT_EQ(status, util::COPY_FAILED);
            EXPECT_EQ(out.Host(), std::vector<float>(16, kSentinel));
        });
    EXPECT_EQ(refused, 2u);
    EXPECT_EQ(out.Host(), want) << "the run without failures selects";

    std::vector<float> reset(16, kSentinel);
    ASSERT_EQ(cudaMemcpy(out.p, reset.data(), reset.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    LeaveHandledFailure();
    EXPECT_EQ(GpuMask<float>()(wd.p, md.p, ws.p, p, out.p), 0);
    EXPECT_EQ(out.Host(), want);
}

// The sort's merge buffer is allocated before the launch, never from the device heap: a
// heap too small for one group's buffer changes nothing.
TEST_F(SelectiveMaskGpuFaults, SmallDeviceHeapChangesNothing)
{
    size_t heap = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&heap, cudaLimitMallocHeapSize), cudaSuccess);
    std::mt19937 rng(5);
    std::vector<double> w(3 * 256);
    for (double& v : w) {
        v = static_cast<double>(rng() % 9) - 4.0;
    }
    const SelectivePruneParam p{1, 128, 50, {3, 256}};
    std::vector<double> wantWs;
    std::vector<double> want(w.size(), kSentinel);
    Reference(w, std::vector<double>(256, 1.0), p, wantWs, want);
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, 64), cudaSuccess);
    Dev<double> wd(w);
    Dev<double> md(std::vector<double>(256, 1.0));
    Dev<double> ws(w.size());
    Dev<double> out(std::vector<double>(w.size(), kSentinel));
    const int ret = GpuMask<double>()(wd.p, md.p, ws.p, p, out.p);
    EXPECT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, heap), cudaSuccess);
    EXPECT_EQ(ret, 0);
    std::replace(want.begin(), want.end(), 0.0, kSentinel);
    EXPECT_EQ(out.Host(), want);
    EXPECT_EQ(ws.Host(), wantWs);
}

}  // namespace
