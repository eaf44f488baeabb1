// DMQ balancer on both tags against its callee, its checks and copies, the transparent
// copy, and the factors' road to the record file.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dmq_balance.h"
#include "dmq_balance_cuda.h"
#include "dmq_balancer_kernel.h"
#include "functor_case.h"
#include "record_readback.h"
#include "record_writer.h"
#include "sim_device_test.h"
#include "tagged_buffer.h"
#include "transparent.h"
#include "vexo_status.h"

namespace {

// Starting value for the device output and the host factor array, so a test can tell an element
// the call never wrote from one it did.
constexpr float kSentinel = -7.0f;

// Deterministic inputs: the same n and seed always give the same values, uniform in [-2, 2), so
// the functor and the reference balance see identical data.
std::vector<float> Values(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

template <typename Case>
class DmqBalancer : public SimDeviceTest {};

using Cases = testing::Types<FunctorCase<util::GpuDevice, float>, FunctorCase<util::ThreadPoolDevice, float>>;
TYPED_TEST_SUITE(DmqBalancer, Cases);

// One balancer call's outcome: its status, the device output read back, the host factor array and
// everything the call printed to stdout.
struct Run {
    int status;
    std::vector<float> out;
    std::vector<float> host;
    std::string text;
};

// Runs the functor on tagged copies of act and wts with both outputs at kSentinel; the param
// passes alpha, the channel count, both element counts and the host array, which nullHost replaces
// by nullptr.
template <typename Case>
Run Balance(const std::vector<float>& act, const std::vector<float>& wts, unsigned channels, float alpha,
    bool nullHost = false)
{
    TagBuf<float> a(Case::kGpu, act);
    TagBuf<float> w(Case::kGpu, wts);
    TagBuf<float> out(Case::kGpu, std::vector<float>(channels, kSentinel));
    std::vector<float> host(channels, kSentinel);
    DMQBalancerKernel::DMQBalancerParam param{alpha, channels, static_cast<unsigned>(act.size()),
        static_cast<unsigned>(wts.size()), nullHost ? nullptr : host.data()};
    // Flushing before the capture keeps earlier buffered output out of text; flushing again before
    // reading it makes sure the functor's own prints are in it.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const int status = DMQBalancerKernel::DMQBalancer<typename Case::Device, float>()(a.p(), w.p(), param, out.p());
    std::fflush(stdout);
    return {status, out.Get(), host, testing::internal::GetCapturedStdout()};
}

// With 8 channels, 400 activations and 72 weights, the functor's factors must equal exactly those
// of the balance for its tag, both in the device output and in the host copy.
TYPED_TEST(DmqBalancer, FactorsAreTheCalleesInBothArrays)
{
    using Case = TypeParam;
    const unsigned channels = 8;
    const std::vector<float> act = Values(channels * 50, 1);
    const std::vector<float> wts = Values(channels * 9, 2);
    const Run run = Balance<Case>(act, wts, channels, 0.5f);
    ASSERT_EQ(run.status, 0) << run.text;

    // Fresh buffers, so the reference balance cannot read anything the functor's run left behind.
    TagBuf<float> a(Case::kGpu, act);
    TagBuf<float> w(Case::kGpu, wts);
    TagBuf<float> ref(Case::kGpu, std::vector<float>(channels));
    const util::FloatData ad{static_cast<unsigned>(act.size()), a.p()};
    const util::FloatData wd{static_cast<unsigned>(wts.size()), w.p()};
    ASSERT_EQ(Case::kGpu ? VexoCommon::DMQBalanceGpu(ad, wd, 0.5f, channels, ref.p())
                         : VexoCommon::DMQBalance(ad, wd, 0.5f, channels, ref.p()),
        0);
    EXPECT_EQ(run.out, ref.Get());
    EXPECT_EQ(run.host, ref.Get());
}

TYPED_TEST(DmqBalancer, ChecksAndStatuses)
{
    using Case = TypeParam;
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> sentinels(2, kSentinel);
    {
        SCOPED_TRACE("null balanceFactor: refused before anything is computed");
        // A null host array gives BAD_PARAMETERS, leaves the device output at the sentinel and
        // names balanceFactor in the message.
        const Run run = Balance<Case>(Values(8, 3), Values(8, 4), 2, 0.5f, true);
        EXPECT_EQ(run.status, util::BAD_PARAMETERS);
        EXPECT_EQ(run.out, sentinels);
        EXPECT_NE(run.text.find("balanceFactor"), std::string::npos) << run.text;
    }
    {
        SCOPED_TRACE("migration strength 0.1: the balance's check, nothing copied");
        // Strength 0.1 is refused by the balance itself; the host array still holding sentinels
        // shows that no factor was copied after the refusal.
        const Run run = Balance<Case>(Values(8, 3), Values(8, 4), 2, 0.1f);
        EXPECT_EQ(run.status, util::BAD_PARAMETERS);
        EXPECT_EQ(run.host, sentinels);
    }
    {
        SCOPED_TRACE("all-zero activations: every factor 1");
        const Run run = Balance<Case>(std::vector<float>(8, 0.0f), Values(8, 4), 2, 0.5f);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.host, std::vector<float>(2, 1.0f));
    }
    {
        SCOPED_TRACE("a factor out of range: 17, both arrays written");
        // A 1e30 activation in channel 0 at strength 0.8 yields a factor outside the accepted
        // range. The status reports it, yet the factors are still computed and copied, so host
        // equals out and is not the sentinel.
        const Run run = Balance<Case>({1e30f, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, 2, 0.8f);
        EXPECT_EQ(run.status, util::BALANCE_FACTOR_OUT_OF_RANGE);
        EXPECT_EQ(run.host, run.out);
        EXPECT_NE(run.host[0], kSentinel);
    }
    {
        // The CPU balance refuses an infinite maximum; the GPU one computes it and the
        // range check refuses the factor.
        SCOPED_TRACE("an infinite activation");
        const Run run = Balance<Case>({inf, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, 2, 0.5f);
        EXPECT_EQ(run.status, Case::kGpu ? util::BALANCE_FACTOR_OUT_OF_RANGE : util::BAD_PARAMETERS);
    }
}

class DmqBalancerGpu : public SimDeviceTest {};

TEST_F(DmqBalancerGpu, FailedFactorCopyIsOne)
{
    const std::vector<float> act = Values(16, 5);
    const std::vector<float> wts = Values(16, 6);
    Dev<float> a(act);
    Dev<float> w(wts);
    Dev<float> out(std::vector<float>(4));
    std::vector<float> host(4, kSentinel);
    DMQBalancerKernel::DMQBalancerParam param{0.5f, 4, 16, 16, host.data()};
    // The plain balance's memcpy count tells how many copies the balance makes. Arming the fault
    // one past that count targets the first copy the functor makes after its balance.
    const unsigned long before = vexo_sim::CallCount(vexo_sim::Op::Memcpy);
    ASSERT_EQ(VexoCommon::DMQBalanceGpu({16, a.p}, {16, w.p}, 0.5f, 4, out.p), 0);
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, vexo_sim::CallCount(vexo_sim::Op::Memcpy) - before + 1,
        cudaErrorInvalidValue);
    EXPECT_EQ((DMQBalancerKernel::DMQBalancer<util::GpuDevice, float>()(a.p, w.p, param, out.p)), util::COPY_FAILED);
    // The armed fault must have been consumed, so the failing copy really was one the functor
    // attempted.
    EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Memcpy));
    EXPECT_EQ(host, std::vector<float>(4, kSentinel));
    // Clearing the faults and the CUDA last error keeps this test's failure from showing up in
    // later tests.
    vexo_sim::ClearFaults();
    (void)cudaGetLastError();
}

TEST_F(DmqBalancerGpu, TransparentCopiesBytesAndLaunchesNothingForNone)
{
    // Sizes on both sides of 512 plus a larger one. The byte pattern i*37+11 wraps modulo 256, so
    // neighbouring bytes differ.
    for (int n : {1, 511, 513, 5000}) {
        std::vector<unsigned char> bytes(n);
        for (int i = 0; i < n; ++i) {
            bytes[i] = static_cast<unsigned char>(i * 37 + 11);
        }
        Dev<unsigned char> in(bytes);
        Dev<unsigned char> out(std::vector<unsigned char>(n, 0));
        VexoTfOp::TransparentFunctor<util::GpuDevice, unsigned char> copy;
        EXPECT_EQ(copy(in.p, out.p, n), 0);
        EXPECT_EQ(out.Host(), bytes) << n;
    }
    Dev<unsigned char> none(std::vector<unsigned char>(1, 9));
    // A zero count and a negative count must both return 0 without any kernel launch, which the
    // unchanged launch count shows.
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    VexoTfOp::TransparentFunctor<util::GpuDevice, unsigned char> copy;
    EXPECT_EQ(copy(none.p, none.p, 0), 0);
    EXPECT_EQ(VexoTfOp::TransparentInternelGpu<unsigned char>(none.p, none.p, -3), 0);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
}

TYPED_TEST(DmqBalancer, FactorsReachTheRecordFile)
{
    using Case = TypeParam;
    // A separate scratch file name per tag.
    ScratchRecordFile file(Case::kGpu ? "vexo_dmq_gpu" : "vexo_dmq_cpu");
    const Run run = Balance<Case>(Values(4 * 30, 7), Values(4 * 6, 8), 4, 0.6f);
    ASSERT_EQ(run.status, 0);
    // The host factors written under the layer name must read back unchanged as its
    // tensor_balance_factor list.
    ASSERT_EQ(VexoTfOp::WriteTensorBalanceFactorToRecordFile(run.host.data(), 4, "block/fc1", file.path), 0);
    vexo_tf::ValueData* layer = file.Layer("block/fc1");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(ScratchRecordFile::List<float>(layer, "tensor_balance_factor"), run.host);
}

}  // namespace
