// Channel-mask functors for both tags and element types: the mask mapping, the generated
// 0/1 values (NaN counts as nonzero), the refused extents and the failed device copies.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mask_kernel.h"
#include "sim_device_test.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using util::GpuDevice;
using util::ThreadPoolDevice;

template <typename T>
class MaskFunctors : public SimDeviceTest {};
using ElementTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(MaskFunctors, ElementTypes);

// Written into output buffers before each call so an untouched element stays visible; generated
// masks hold only 0 or 1, and products of two values from Random lie within (-4, 4], so no tested
// result can equal it.
constexpr double kSentinel = -7.0;

const char* Tag(bool gpu) { return gpu ? "GPU" : "CPU"; }

// A buffer of the functor's device (host memory for the CPU tag) starting from h.
template <typename T>
struct Buffer {
    // Both copies start from h whatever the tag; get hands the functor the device pointer for the
    // GPU tag and the host vector's data otherwise, so one test body drives either tag.
    Buffer(bool onGpu, const std::vector<T>& h) : gpu(onGpu), host(h), dev(h) {}
    T* get() { return gpu ? dev.p : host.data(); }
    // For the GPU tag the device copy is read back; for the CPU tag the functor wrote straight
    // into host, so that vector is the result.
    std::vector<T> Values() const { return gpu ? dev.Host() : host; }
    bool gpu;
    std::vector<T> host;
    Dev<T> dev;
};

template <typename T>
struct MaskOutRun {
    int status;
    std::vector<T> out;
};

// Runs MaskOut once on the chosen tag; the output starts as outSize sentinels, so elements past
// p.count and every element of a refused call show up as kSentinel.
template <typename T>
MaskOutRun<T> RunMaskOut(bool gpu, VexoTfOp::MaskParam p, const std::vector<T>& mask, const std::vector<T>& in,
    size_t outSize)
{
    Buffer<T> m(gpu, mask);
    Buffer<T> x(gpu, in);
    Buffer<T> y(gpu, std::vector<T>(outSize, static_cast<T>(kSentinel)));
    // Both branches instantiate the same functor template and differ only in the device tag.
    const int status = gpu ? VexoTfOp::MaskOut<GpuDevice, T>()(p, m.get(), x.get(), y.get())
                           : VexoTfOp::MaskOut<ThreadPoolDevice, T>()(p, m.get(), x.get(), y.get());
    return {status, y.Values()};
}

// Mask buffers start at sentinels; both are read back after the call.
template <typename T>
struct GenRun {
    int status;
    std::vector<T> dev;
    std::vector<T> host;
};

// Runs GenerateMask with a device mask and a separate host mask, both at sentinels, and returns
// both read back so a test can check each side.
template <typename T>
GenRun<T> RunGenerate(bool gpu, const std::vector<T>& rows, const std::vector<T>& cols, int innerSize, int count,
    size_t maskSize)
{
    Buffer<T> r(gpu, rows);
    Buffer<T> c(gpu, cols);
    Buffer<T> dev(gpu, std::vector<T>(maskSize, static_cast<T>(kSentinel)));
    // The host mask is plain host memory for both tags; only the device mask follows the tag.
    std::vector<T> host(maskSize, static_cast<T>(kSentinel));
    const VexoTfOp::MaskGenParam<T> p{99, innerSize, count, dev.get(), host.data()};
    const int status = gpu ? VexoTfOp::GenerateMask<GpuDevice, T>()(r.get(), c.get(), p)
                           : VexoTfOp::GenerateMask<ThreadPoolDevice, T>()(r.get(), c.get(), p);
    return {status, dev.Values(), host};
}

template <typename T>
GenRun<T> RunIdentity(bool gpu, const std::vector<T>& hostMask, int count)
{
    // The device side starts at sentinels and the host side holds the mask, so after a successful
    // call dev equals hostMask only if the functor copied it across.
    Buffer<T> dev(gpu, std::vector<T>(hostMask.size(), static_cast<T>(kSentinel)));
    std::vector<T> host = hostMask;
    const VexoTfOp::MaskGenParam<T> p{0, 0, count, dev.get(), host.data()};
    const int status = gpu ? VexoTfOp::IdentityMask<GpuDevice, T>()(p) : VexoTfOp::IdentityMask<ThreadPoolDevice, T>()(p);
    return {status, dev.Values(), host};
}

template <typename T>
std::vector<T> Random(size_t n, unsigned seed)
{
    // A fixed seed gives every run the same data, so a failing index reproduces; values fall in
    // [-2, 2).
    std::mt19937 rng(seed);
    std::uniform_real_distribution<T> dist(-2, 2);
    std::vector<T> v(n);
    for (T& x : v) {
        x = dist(rng);
    }
    return v;
}

TYPED_TEST(MaskFunctors, MaskOutMultipliesEachElementByItsMaskEntry)
{
    using T = TypeParam;
    struct Case {
        const char* name;
        VexoTfOp::MaskParam p;
    };
    // A [3, 4, 6] tensor: the mask over the last two dimensions, over the first two, one entry for all.
    const Case cases[] = {{"last two", {72, 6, 1, 4, 6}}, {"first two", {72, 24, 6, 3, 4}}, {"scalar", {72, 1, 1, 1, 1}},
        {"partial", {50, 6, 1, 4, 6}}};
    const std::vector<T> in = Random<T>(72, 1);
    for (const Case& c : cases) {
        // One mask entry per (row, column) pair; seed 2 keeps the mask apart from the input drawn
        // with seed 1.
        const std::vector<T> mask = Random<T>(static_cast<size_t>(c.p.rowSize * c.p.colSize), 2);
        for (bool gpu : {false, true}) {
            SCOPED_TRACE(std::string(Tag(gpu)) + " " + c.name);
            const MaskOutRun<T> r = RunMaskOut(gpu, c.p, mask, in, 72);
            ASSERT_EQ(r.status, 0);
            for (int i = 0; i < 72; ++i) {
                // Worked example for "first two" (rowStride 24, colStride 6, rowSize 3, colSize
                // 4): i = 29 gives (29 / 24) % 3 = 1 and (29 / 6) % 4 = 0, so m = 1 * 4 + 0 = 4;
                // for "last two" i = 13 gives (13 / 6) % 4 = 2 and 13 % 6 = 1, so m = 13.
                const int m = ((i / c.p.rowStride) % c.p.rowSize) * c.p.colSize + (i / c.p.colStride) % c.p.colSize;
                // Exact equality holds because each expected value is the same single product;
                // positions at or past count keep the sentinel, as 50 through 71 do in "partial".
                EXPECT_EQ(r.out[i], i < c.p.count ? in[i] * mask[m] : static_cast<T>(kSentinel)) << i;
            }
        }
    }
}

TYPED_TEST(MaskFunctors, GeneratedMaskIsExactlyOneWhereBothFactorsAreNonzeroNanIncluded)
{
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const std::vector<T> rows{1, 0, nan, static_cast<T>(-2.5)};
    const std::vector<T> cols{static_cast<T>(0.5), 0, nan};
    // Trace with innerSize 3 (row i / 3, column i % 3): entry 6 pairs NaN with 0.5 and gives 1,
    // entry 7 pairs NaN with 0 and gives 0, so a zero in either factor wins and NaN alone counts
    // as nonzero.
    const std::vector<T> expected{1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 1};
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(Tag(gpu));
        const GenRun<T> r = RunGenerate(gpu, rows, cols, 3, 12, 12);
        ASSERT_EQ(r.status, 0);
        // Bit for bit: +1.0 and +0.0, never -0.0 or a NaN carried through.
        EXPECT_EQ(std::memcmp(r.dev.data(), expected.data(), 12 * sizeof(T)), 0);
        EXPECT_EQ(std::memcmp(r.host.data(), expected.data(), 12 * sizeof(T)), 0);
    }
}

TYPED_TEST(MaskFunctors, IdentityMaskCopiesTheHostMaskToTheDeviceSide)
{
    using T = TypeParam;
    // Only the device side is checked: the host side starts as this mask and is the copy's source.
    const std::vector<T> mask{1, 0, 0, 1, 1};
    for (bool gpu : {false, true}) {
        const GenRun<T> r = RunIdentity(gpu, mask, 5);
        EXPECT_EQ(r.status, 0) << Tag(gpu);
        EXPECT_EQ(r.dev, mask) << Tag(gpu);
    }
}

TYPED_TEST(MaskFunctors, NoExtentOrABadMappingGivesEightWithEverythingUntouched)
{
    using T = TypeParam;
    const std::vector<T> sentinels(12, static_cast<T>(kSentinel));
    // Each mapping has one stride or size at zero or below, or a count of -1; every functor must
    // return ZERO_DIVISOR and leave its buffers at their sentinels.
    const VexoTfOp::MaskParam bad[] = {{12, 0, 1, 4, 3}, {12, 3, 0, 4, 3}, {12, 3, 1, 0, 3}, {12, 3, 1, 4, 0},
        {12, -3, 1, 4, 3}, {12, 3, 1, -4, 3}, {-1, 3, 1, 4, 3}};
    // Compared at the end of the test: a refused call must return before any kernel launch, on
    // either tag.
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(Tag(gpu));
        for (const VexoTfOp::MaskParam& p : bad) {
            const MaskOutRun<T> r = RunMaskOut(gpu, p, std::vector<T>(12, 1), std::vector<T>(12, 1), 12);
            EXPECT_EQ(r.status, util::ZERO_DIVISOR) << p.count << " " << p.rowStride << " " << p.colStride << " "
                                                    << p.rowSize << " " << p.colSize;
            EXPECT_EQ(r.out, sentinels);
        }
        const std::vector<T> ones(4, 1);
        // GenerateMask refuses an inner size of 0 or below and a negative count.
        for (const auto& [inner, count] : {std::pair{0, 12}, std::pair{-3, 12}, std::pair{3, -1}}) {
            const GenRun<T> g = RunGenerate(gpu, ones, ones, inner, count, 12);
            EXPECT_EQ(g.status, util::ZERO_DIVISOR) << inner << " " << count;
            EXPECT_EQ(g.dev, sentinels);
            EXPECT_EQ(g.host, sentinels);
        }
        const GenRun<T> id = RunIdentity(gpu, std::vector<T>(12, 1), -1);
        EXPECT_EQ(id.status, util::ZERO_DIVISOR);
        EXPECT_EQ(id.dev, sentinels);
    }
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
}

// Count 0 is accepted, unlike count -1 above: status 0, nothing written and no launch.
TYPED_TEST(MaskFunctors, ZeroElementsWriteNothingAndSucceed)
{
    using T = TypeParam;
    const std::vector<T> sentinels(4, static_cast<T>(kSentinel));
    const std::vector<T> ones(4, 1);
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(Tag(gpu));
        const MaskOutRun<T> r = RunMaskOut(gpu, {0, 1, 1, 1, 1}, ones, ones, 4);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, sentinels);
        const GenRun<T> g = RunGenerate(gpu, ones, ones, 2, 0, 4);
        EXPECT_EQ(g.status, 0);
        EXPECT_EQ(g.dev, sentinels);
        EXPECT_EQ(g.host, sentinels);
        const GenRun<T> id = RunIdentity(gpu, ones, 0);
        EXPECT_EQ(id.status, 0);
        EXPECT_EQ(id.dev, sentinels);
    }
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
}

TYPED_TEST(MaskFunctors, FailedDeviceCopiesGiveOne)
{
    using T = TypeParam;
    const std::vector<T> ones(4, 1);
    {
        Buffer<T> rows(true, ones);
        Buffer<T> cols(true, ones);
        Buffer<T> dev(true, std::vector<T>(4, 0));
        std::vector<T> host(4, static_cast<T>(kSentinel));
        // Armed once the buffers hold their data, so the copy that fails is made inside the
        // functor; the call must report COPY_FAILED.
        vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue);
        EXPECT_EQ((VexoTfOp::GenerateMask<GpuDevice, T>()(rows.get(), cols.get(), {0, 2, 4, dev.get(), host.data()})),
            util::COPY_FAILED);
        EXPECT_EQ(host, std::vector<T>(4, static_cast<T>(kSentinel)));
        (void)cudaGetLastError();
    }
    Buffer<T> dev(true, std::vector<T>(4, 0));
    std::vector<T> host = ones;
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue);
    EXPECT_EQ((VexoTfOp::IdentityMask<GpuDevice, T>()({0, 0, 4, dev.get(), host.data()})), util::COPY_FAILED);
    // The device mask keeps the zeros it started with: the failed copy wrote none of the host
    // mask.
    EXPECT_EQ(dev.Values(), std::vector<T>(4, 0));
    (void)cudaGetLastError();  // the refused copies leave their error behind, as on a GPU
}

// A refused launch leaves the device mask stale; it must not reach the host as a result.
// A failure an earlier caller left behind is not this call's.
TYPED_TEST(MaskFunctors, RefusedGenerateLaunchGivesOneWithBothMasksUntouched)
{
    using T = TypeParam;
    const std::vector<T> rows = {1, 0};
    const std::vector<T> cols = {1, 1, 0};
    const std::vector<T> sentinels(6, static_cast<T>(kSentinel));
    // The first kernel launch is refused with an out-of-resources error.
    vexo_sim::FailNth(vexo_sim::Op::Launch, 1, cudaErrorLaunchOutOfResources);
    GenRun<T> g = RunGenerate(true, rows, cols, 3, 6, 6);
    // No pending fault means the functor did attempt the launch and used up the armed failure.
    EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Launch));
    // The refused launch is reported as COPY_FAILED and neither mask is written, so no stale
    // device mask reaches the host.
    EXPECT_EQ(g.status, util::COPY_FAILED);
    EXPECT_EQ(g.dev, sentinels);
    EXPECT_EQ(g.host, sentinels);
    // The functor clears the launch error it caused, so later CUDA calls do not inherit it.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    LeaveHandledFailure();
    g = RunGenerate(true, rows, cols, 3, 6, 6);
    EXPECT_EQ(g.status, 0);
    // Trace: rows {1, 0} and cols {1, 1, 0} with innerSize 3 give row 0 as 1, 1, 0 and row 1 as
    // all zeros.
    EXPECT_EQ(g.host, (std::vector<T>{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(g.dev, g.host);
}

}  // namespace
