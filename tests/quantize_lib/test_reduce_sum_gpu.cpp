// The shared device tree sum: totals against a host model of the same passes, bit for bit, in
// every block order; failures; the strided passes that follow a caller's own first pass.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "reduce_sum_cuda.h"
#include "same_bits.h"
#include "sim_device_test.h"
#include "tree_sum_oracle.h"
#include "vexo_cuda.h"
#include "vexo_sim.h"

namespace {

template <typename T>
std::vector<T> Values(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-3.0, 5.0);
    std::vector<T> v(n);
    for (T& x : v) {
        x = static_cast<T>(dist(rng));
    }
    return v;
}

template <typename T>
class ReduceSumGpu : public SimDeviceTest {};
using Types = testing::Types<float, double>;
TYPED_TEST_SUITE(ReduceSumGpu, Types);

TYPED_TEST(ReduceSumGpu, TotalsAreTheTreeInEveryBlockOrder)
{
    using T = TypeParam;
    for (const size_t n : {size_t{1}, size_t{512}, size_t{513}, size_t{262145}}) {
        const std::vector<T> v = Values<T>(n, static_cast<unsigned>(n));
        const T want = HostPasses(v, true);
        for (const auto order :
             {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse, vexo_sim::BlockOrder::Shuffled}) {
            vexo_sim::SetBlockOrder(order, 11);
            Dev<T> d(v);
            T total = T(-1);
            ASSERT_EQ(VexoCommon::MultiPassSum(static_cast<int>(n), d.p, &total), cudaSuccess);
            EXPECT_TRUE(SameBits(total, want)) << "n " << n << " order " << static_cast<int>(order) << ": " << total
                                               << " vs " << want;
        }
    }
    // Small integers are summed exactly whatever the order: the tree is also the plain sum.
    std::vector<T> ints(262145);
    long long exact = 0;
    for (size_t i = 0; i < ints.size(); ++i) {
        ints[i] = static_cast<T>(static_cast<int>(i % 7) - 3);
        exact += static_cast<int>(i % 7) - 3;
    }
    Dev<T> d(ints);
    T total = T(0);
    ASSERT_EQ(VexoCommon::MultiPassSum(static_cast<int>(ints.size()), d.p, &total), cudaSuccess);
    EXPECT_EQ(total, static_cast<T>(exact));
}

TYPED_TEST(ReduceSumGpu, PassesAfterTheCallersOwnFirstPass)
{
    using T = TypeParam;
    // 513 contiguous partial sums (as a masked first pass leaves them) need one multi-block
    // pass, then the single-block one.
    for (const size_t count : {size_t{1}, size_t{300}, size_t{513}, size_t{1100}}) {
        const std::vector<T> partial = Values<T>(count, 3);
        Dev<T> d(partial);
        ASSERT_EQ(VexoCommon::ReduceSumPasses(static_cast<int>(count), d.p, 1), cudaSuccess);
        EXPECT_TRUE(SameBits(d.Host()[0], HostPasses(partial, false))) << count;
    }
}

TYPED_TEST(ReduceSumGpu, EmptyInputLaunchesNothing)
{
    using T = TypeParam;
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    T total = T(7);
    EXPECT_EQ(VexoCommon::MultiPassSum<T>(0, nullptr, &total), cudaSuccess);
    EXPECT_EQ(total, T(0));
    EXPECT_EQ(VexoCommon::MultiPassSum<T>(-5, nullptr, &total), cudaSuccess);
    EXPECT_EQ(VexoCommon::ReduceSumPasses<T>(0, nullptr, 1), cudaSuccess);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
}

TYPED_TEST(ReduceSumGpu, EachFailureIsReportedAndLeavesTheTotal)
{
    using T = TypeParam;
    // 262145 values: pass 1, a pass over 513 sums, a single-block pass, the read-back.
    const std::vector<T> v = Values<T>(262145, 5);
    for (unsigned long nth = 1; nth <= 3; ++nth) {
        Dev<T> d(v);
        vexo_sim::FailNth(vexo_sim::Op::Launch, nth, cudaErrorLaunchOutOfResources);
        T total = T(42);
        EXPECT_EQ(VexoCommon::MultiPassSum(static_cast<int>(v.size()), d.p, &total), cudaErrorLaunchOutOfResources)
            << nth;
        EXPECT_EQ(total, T(42));
        vexo_sim::ClearFaults();
    }
    Dev<T> d(v);
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue);
    T total = T(42);
    EXPECT_EQ(VexoCommon::MultiPassSum(static_cast<int>(v.size()), d.p, &total), cudaErrorInvalidValue);
    EXPECT_EQ(total, T(42));
    // An earlier, already handled failure is not reported against the sum.
    vexo_sim::ClearFaults();
    void* p = nullptr;
    vexo_sim::FailNth(vexo_sim::Op::Malloc, 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(VexoCommon::MultiPassSum(static_cast<int>(v.size()), d.p, &total), cudaSuccess);
}

}  // namespace
