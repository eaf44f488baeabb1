// Approximate softmax on both tags and both element types: the worked groups, each tag bit
// for bit against a serial literal form of its own evaluation rule, the tags against each
// other, the record checks and each failing device step.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fast_softmax_kernel.h"
#include "omp_threads.h"
#include "functor_case.h"
#include "sim_device_test.h"
#include "vexo_cuda.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using VexoTfOp::SoftmaxParam;
template <typename T>
using CpuSoftmax = VexoTfOp::FastSoftmaxFunctor<util::ThreadPoolDevice, T>;
template <typename T>
using GpuSoftmax = VexoTfOp::FastSoftmaxFunctor<util::GpuDevice, T>;

// The literal algorithm, serial: maxima from -FLT_MAX, terms, sums in element order, one
// division per element. fused selects the GPU's evaluation of the cubic.
template <typename T>
std::vector<T> Reference(const std::vector<T>& x, const SoftmaxParam& p, bool fused)
{
    const int length = p.dims[p.axis];
    std::vector<T> groups(static_cast<size_t>(p.count / length), static_cast<T>(-FLT_MAX));
    for (int i = 0; i < p.count; ++i) {
        T& m = groups[static_cast<size_t>(i / length)];
        m = x[i] > m ? x[i] : m;
    }
    std::vector<T> out(x.size());
    for (int i = 0; i < p.count; ++i) {
        const T d = x[i] - groups[static_cast<size_t>(i / length)];
        if (d <= static_cast<T>(p.threshold)) {
            out[i] = 0;
            continue;
        }
        const double a = static_cast<double>(d + T(1));
        const double d2 = std::pow(static_cast<double>(d), 2.0);
        const double d3 = std::pow(static_cast<double>(d), 3.0);
        double s;
        if (fused) {
            s = std::fma(static_cast<double>(p.c3), d3, std::fma(static_cast<double>(p.c2), d2, a));
        } else {
            s = d2 * static_cast<double>(p.c2) + a;
            s = d3 * static_cast<double>(p.c3) + s;
        }
        out[i] = static_cast<T>(s);
    }
    std::fill(groups.begin(), groups.end(), T(0));
    for (int i = 0; i < p.count; ++i) {
        groups[static_cast<size_t>(i / length)] = out[i] + groups[static_cast<size_t>(i / length)];
    }
    for (int i = 0; i < p.count; ++i) {
        out[i] = out[i] / groups[static_cast<size_t>(i / length)];
    }
    return out;
}

template <typename C>
class FastSoftmax : public SimDeviceTest {
protected:
    using T = typename C::Type;
    // Runs the functor on host vectors through the tag's memory; out starts at `fill`.
    int Run(const std::vector<T>& x, std::vector<T>& out, SoftmaxParam& p, T fill = T(-7))
    {
        out.assign(x.size(), fill);
        if (!C::kGpu) {
            return CpuSoftmax<T>()(x.data(), out.data(), p);
        }
        Dev<T> in(x);
        Dev<T> o(out);
        const int ret = GpuSoftmax<T>()(in.p, o.p, p);
        out = o.Host();
        return ret;
    }
};

using Cases = testing::Types<FunctorCase<util::ThreadPoolDevice, float>, FunctorCase<util::ThreadPoolDevice, double>,
    FunctorCase<util::GpuDevice, float>, FunctorCase<util::GpuDevice, double>>;
TYPED_TEST_SUITE(FastSoftmax, Cases);

// Within a few ulps of T (of float when the coefficients' own rounding shows), NaN for NaN.
template <typename T>
void ExpectClose(const std::vector<T>& got, const std::vector<T>& want, double ulp = std::numeric_limits<T>::epsilon())
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], 4 * ulp * std::abs(want[i])) << "element " << i;
        }
    }
}

template <typename T>
void ExpectBits(const std::vector<T>& got, const std::vector<T>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
        } else {
            EXPECT_EQ(got[i], want[i]) << "element " << i;
        }
    }
}

TYPED_TEST(FastSoftmax, WorkedGroups)
{
    using T = typename TypeParam::Type;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    struct Row {
        float threshold;
        std::vector<T> x;
        std::vector<T> want;  // NaN: any NaN
    };
    const Row rows[] = {
        {-1e30f, {0, 0}, {0.5, 0.5}},
        {-1e30f, {1, 0}, {0.75, 0.25}},
        {-1.0f, {0, -1}, {1, 0}},
        {0.0f, {3, 1}, {nan, nan}},  // d = 0 is cut off too: 0 / 0
        {-1e30f, {nan, 1}, {nan, nan}},
        {-1e30f, {1, nan}, {nan, nan}},
    };
    for (const Row& row : rows) {
        int dims[] = {2};
        SoftmaxParam p{0.5f, 1.0f / 6.0f, row.threshold, 0, 2, 1, dims};
        std::vector<T> out;
        ASSERT_EQ(this->Run(row.x, out, p), util::SUCCESS);
        ExpectClose(out, row.want, FLT_EPSILON);  // c3 = 1/6 rounded to float
    }
    // Three in a group with the cut-off at -1: d = -1 and d = -2 give 0.
    int dims[] = {1, 3};
    SoftmaxParam p{0.5f, 1.0f / 6.0f, -1.0f, 1, 3, 2, dims};
    std::vector<T> out;
    ASSERT_EQ(this->Run({0, -1, -2}, out, p), util::SUCCESS);
    ExpectBits(out, std::vector<T>{1, 0, 0});
}

// A NaN spoils its own group only; the maximum of the others is unaffected by it.
TYPED_TEST(FastSoftmax, NanStaysInItsGroup)
{
    using T = typename TypeParam::Type;
    int dims[] = {3, 2};
    const std::vector<T> x = {0.5, std::numeric_limits<T>::quiet_NaN(), 0.25, 1, -0.5, 0};
    SoftmaxParam p{0.5f, 1.0f / 6.0f, -1e30f, 1, 6, 2, dims};
    std::vector<T> out;
    ASSERT_EQ(this->Run(x, out, p), util::SUCCESS);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    const std::vector<T> want = Reference(x, p, TypeParam::kGpu);
    ExpectBits(std::vector<T>(out.begin() + 2, out.end()), std::vector<T>(want.begin() + 2, want.end()));
}

// Values below -FLT_MAX (double only) never beat the starting maximum -FLT_MAX.
TEST(FastSoftmaxDouble, GroupBelowFloatRangeKeepsMinusFltMax)
{
    int dims[] = {2};
    const SoftmaxParam p{0.5f, 1.0f / 6.0f, -1e30f, 0, 4, 1, dims};
    std::vector<double> maxima(2, -FLT_MAX);
    const std::vector<double> x = {-1e39, -2e39, -1e39, 1.0};
    VexoTfOp::FindMaxAlongAxis(x.data(), maxima, p);
    EXPECT_EQ(maxima[0], static_cast<double>(-FLT_MAX));
    EXPECT_EQ(maxima[1], 1.0);
}

// Data spread across the cut-off, groups of several lengths, the softmax axis first, in
// the middle and last: each tag to the bit against its own rule, the CPU at 1, 3 and 8
// threads.
TYPED_TEST(FastSoftmax, MatchesItsOwnRuleBitForBit)
{
    using T = typename TypeParam::Type;
    std::mt19937 rng(19);
    std::normal_distribution<double> spread(0.0, 1.5);
    struct Shape {
        std::vector<int> dims;
        int axis;
    };
    const Shape shapes[] = {{{1, 7, 5}, 2}, {{3, 1, 4}, 1}, {{33, 2}, 0}, {{2, 1000}, 1}, {{513}, 0}};
    for (const Shape& shape : shapes) {
        std::vector<int> dims = shape.dims;
        int count = 1;
        for (int d : dims) {
            count *= d;
        }
        std::vector<T> x(static_cast<size_t>(count));
        for (T& v : x) {
            v = static_cast<T>(spread(rng));
        }
        for (float threshold : {-1e30f, -1.5f, -0.75f}) {
            SoftmaxParam p{0.5f, 0.16f, threshold, shape.axis, count, static_cast<int>(dims.size()), dims.data()};
            const std::vector<T> want = Reference(x, p, TypeParam::kGpu);
            for (int threads : {1, 3, 8}) {
                std::vector<T> out;
                ASSERT_EQ(WithThreads(threads, [&] { return this->Run(x, out, p); }), util::SUCCESS);
                ExpectBits(out, want);
                EXPECT_EQ(p.dims, dims.data());
                if (TypeParam::kGpu) {
                    break;
                }
            }
        }
    }
}

// The tags differ only in how the cubic is rounded: a few ulps of T at most. A real
// device's pow may differ from the host's in the last bit as well.
TEST(FastSoftmaxTags, AgreeWithinAFewUlps)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> spread(-1.4, 1.0);
    int dims[] = {64, 37};
    const int count = 64 * 37;
    std::vector<float> xf(count);
    std::vector<double> xd(count);
    for (int i = 0; i < count; ++i) {
        xd[i] = spread(rng);
        xf[i] = static_cast<float>(xd[i]);
    }
    SoftmaxParam p{0.5f, 1.0f / 6.0f, -1.5f, 1, count, 2, dims};
    auto both = [&](const auto& x) {
        using T = typename std::decay_t<decltype(x)>::value_type;
        std::vector<T> cpu(x.size());
        EXPECT_EQ(CpuSoftmax<T>()(x.data(), cpu.data(), p), 0);
        Dev<T> in(x);
        Dev<T> out(x.size());
        EXPECT_EQ(GpuSoftmax<T>()(in.p, out.p, p), 0);
        const std::vector<T> gpu = out.Host();
        ExpectClose(gpu, cpu);
        return std::count_if(gpu.begin(), gpu.end(), [&](const T& v) { return v != cpu[&v - gpu.data()]; });
    };
    both(xf);
    // In double the fused and the separately rounded cubic part visibly (here on about one
    // output in seven); in float the final rounding hides it on these data.
    EXPECT_GT(both(xd), 0);
}

TEST(FastSoftmaxGpu, TwoCallsGiveTheSameResult)
{
    vexo_sim::ResetControls();
    std::vector<float> x(4096);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = std::sin(static_cast<float>(i));
    }
    int dims[] = {8, 512};
    SoftmaxParam p{0.5f, 1.0f / 6.0f, -1.5f, 1, 4096, 2, dims};
    Dev<float> in(x);
    Dev<float> first(x.size());
    Dev<float> second(x.size());
    ASSERT_EQ(GpuSoftmax<float>()(in.p, first.p, p), 0);
    ASSERT_EQ(GpuSoftmax<float>()(in.p, second.p, p), 0);
    EXPECT_EQ(first.Host(), second.Host());
}

// Records that would read past dims, divide by zero or mis-size the groups are refused
// before anything is allocated or written; an empty tensor does nothing.
TYPED_TEST(FastSoftmax, RecordChecksComeFirst)
{
    using T = typename TypeParam::Type;
    int dims[] = {2, 0, -2};
    struct Row {
        int axis;
        int count;
        int dimNum;
        int* dims;
        int status;
    };
    const Row rows[] = {
        {-1, 4, 1, dims, util::BAD_PARAMETERS},
        {1, 4, 1, dims, util::BAD_PARAMETERS},
        {0, 4, 0, dims, util::BAD_PARAMETERS},
        {0, 4, 1, nullptr, util::BAD_PARAMETERS},
        {1, 4, 2, dims, util::ZERO_DIVISOR},
        {1, 0, 2, dims, util::ZERO_DIVISOR},
        {2, 4, 3, dims, util::BAD_PARAMETERS},
        {0, -2, 1, dims, util::BAD_PARAMETERS},
        {0, 3, 1, dims, util::BAD_PARAMETERS},
        {0, INT_MIN + 1, 1, dims, util::BAD_PARAMETERS},
        {0, 0, 1, dims, util::SUCCESS},
    };
    for (const Row& row : rows) {
        SoftmaxParam p{0.5f, 1.0f / 6.0f, -1e30f, row.axis, row.count, row.dimNum, row.dims};
        const unsigned long mallocs = vexo_sim::CallCount(vexo_sim::Op::Malloc) + 2;  // the test's own buffers
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        std::vector<T> out;
        EXPECT_EQ(this->Run(std::vector<T>{1, 2, 3, 4}, out, p), row.status) << row.axis << " " << row.count;
        EXPECT_EQ(out, std::vector<T>(4, T(-7)));
        if (TypeParam::kGpu) {
            EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Malloc), mallocs);
            EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
        }
    }
}

class FastSoftmaxGpuFaults : public SimDeviceTest {};

// The copy of dims and each of the call's four buffers failing in turn: 1, output as it
// was, nothing leaked.
TEST_F(FastSoftmaxGpuFaults, EachFailingStepReturnsOne)
{
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    int dims[] = {3, 2};
    SoftmaxParam p{0.5f, 1.0f / 6.0f, -1e30f, 1, 6, 2, dims};
    Dev<float> in(x);
    Dev<float> out(std::vector<float>(6, -7.0f));
    struct Fault {
        vexo_sim::Op op;
        unsigned long nth;
    };
    for (const Fault& f : {Fault{vexo_sim::Op::Malloc, 1}, Fault{vexo_sim::Op::Memcpy, 1},
             Fault{vexo_sim::Op::Malloc, 2}, Fault{vexo_sim::Op::Malloc, 3}, Fault{vexo_sim::Op::Malloc, 4}}) {
        vexo_sim::FailNth(f.op, f.nth, cudaErrorMemoryAllocation);
        EXPECT_EQ(GpuSoftmax<float>()(in.p, out.p, p), util::COPY_FAILED);
        EXPECT_FALSE(vexo_sim::FaultPending(f.op));
        EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
        EXPECT_EQ(out.Host(), std::vector<float>(6, -7.0f));
    }
    EXPECT_EQ(GpuSoftmax<float>()(in.p, out.p, p), util::SUCCESS);
    EXPECT_EQ(out.Host(), Reference(x, p, true));
}

// Each of the four launches refused in turn: 1 and the output as it was, never a result
// built on maxima or sums the refused kernel did not compute. A failure an earlier caller
// left behind is not this call's.
TEST_F(FastSoftmaxGpuFaults, EachRefusedLaunchReturnsOneWithTheOutputUntouched)
{
    const std::vector<double> x = {1, 2, 3, 4, 5, 6, -1, 0.5, 2.5};
    int dims[] = {3, 3};
    SoftmaxParam p{0.5f, 1.0f / 6.0f, -1e30f, 1, 9, 2, dims};
    Dev<double> in(x);
    Dev<double> out(std::vector<double>(9, -7.0));
    const unsigned refused = FailEachInTurn(
        vexo_sim::Op::Launch, cudaErrorLaunchOutOfResources, [&] { return GpuSoftmax<double>()(in.p, out.p, p); },
        [&](int status, const std::string&) {
            EXPECT_EQ(status, util::COPY_FAILED);
            EXPECT_EQ(out.Host(), std::vector<double>(9, -7.0));
        });
    EXPECT_EQ(refused, 4u);
    ExpectBits(out.Host(), Reference(x, p, true));

    const std::vector<double> reset(9, -7.0);
    ASSERT_EQ(cudaMemcpy(out.p, reset.data(), 9 * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    LeaveHandledFailure();
    EXPECT_EQ(GpuSoftmax<double>()(in.p, out.p, p), util::SUCCESS);
    ExpectBits(out.Host(), Reference(x, p, true));
}

}  // namespace
