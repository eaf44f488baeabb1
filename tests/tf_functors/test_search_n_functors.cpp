// Shift-search functors on both device tags: the batch protocol, the search against literal
// host versions, the channel rules, the refused records (nothing added, counter moved on),
// the injected failures and the differences between the tags.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search_n_kernel.h"
#include "sim_device_test.h"
#include "vexo_grid.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using util::GpuDevice;
using util::ThreadPoolDevice;
using Table = std::vector<std::vector<float>>;

class SearchNFunctors : public SimDeviceTest {};

// Marks results never written; a chosen shift n always lies in 1..16.
constexpr int kUnset = -9;
// Each test loops over the CPU tag first, then the GPU tag.
const bool kTags[] = {false, true};

const char* Tag(bool gpu) { return gpu ? "GPU" : "CPU"; }

// Seeded, so every call with the same arguments returns the same integer-valued floats in
// [-magnitude, magnitude].
std::vector<float> Steps(size_t n, unsigned seed, int magnitude)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-magnitude, magnitude);
    std::vector<float> v(n);
    for (float& x : v) {
        x = static_cast<float>(dist(rng));
    }
    return v;
}

// One SearchN calibration: the caller's rows, counters, scratch and result arrays.
struct SearchNRun {
    // One scale per row, with shape {1, C, 1, 1} NCHW channel-wise. The scratch and result
    // pointers go to device buffers on the GPU tag and to host vectors on the CPU tag. bestHost
    // takes the search's result, while bestDev or bestCpu takes the functor-side copy. capacity
    // sizes the quantized-step and error scratch.
    SearchNRun(bool onGpu, std::vector<float> rowScales, bool broadcast, size_t capacity, int num)
        : gpu(onGpu), scales(std::move(rowScales)), batchNum(num), quantDev(capacity), errorDev(capacity),
          scaleDev(scales.size()), bestDev(std::vector<int>(scales.size(), kUnset)), quantHost(capacity),
          errorHost(capacity), bestHost(scales.size(), kUnset), bestCpu(scales.size(), kUnset)
    {
        param.shape = {1, static_cast<int>(scales.size()), 1, 1};
        param.channelWise = true;
        param.dataFormat = "NCHW";
        input.perChannel.resize(scales.size());
        q.broadcast = broadcast;
        q.bestNHost = bestHost.data();
        q.quantData = gpu ? quantDev.p : quantHost.data();
        q.errorData = gpu ? errorDev.p : errorHost.data();
        q.scaleDev = scaleDev.p;
        q.scaleHost = scales.data();
        q.bestNDev = gpu ? bestDev.p : bestCpu.data();
    }
    int Call(const std::vector<float>& batch) { return Call(batch, static_cast<int>(batch.size())); }
    // The batch is uploaded before beforeCall runs, so a fault armed there counts only the
    // functor's own copies and launches. batchCount is passed as an lvalue, and the tests read
    // back how the functor advanced it.
    int Call(const std::vector<float>& batch, int count)
    {
        // The device copy lives until the functor returns.
        Dev<float> dev(batch);
        input.count = count;
        input.data = gpu ? dev.p : batch.data();
        if (beforeCall) {
            beforeCall();
        }
        return gpu ? VexoTfOp::SearchNFunctor<GpuDevice, float>()(param, batchCount, batchNum, input, q)
                   : VexoTfOp::SearchNFunctor<ThreadPoolDevice, float>()(param, batchCount, batchNum, input, q);
    }
    // Reads the functor-side result back from whichever side the tag uses.
    std::vector<int> DevResult() const { return gpu ? bestDev.Host() : bestCpu; }
    // Total number of values gathered across all per-channel rows.
    size_t Held() const
    {
        size_t n = 0;
        for (const std::vector<float>& r : input.perChannel) {
            n += r.size();
        }
        return n;
    }

    bool gpu;
    std::function<void()> beforeCall;  // runs once the batch is on the device
    std::vector<float> scales;
    VexoTfOp::Param param;
    int batchCount = 0;
    int batchNum;
    VexoTfOp::SearchnInputParam<float> input{};
    VexoTfOp::SearchnQuantParam<float> q{};
    Dev<float> quantDev;
    Dev<double> errorDev;
    Dev<float> scaleDev;
    Dev<int> bestDev;
    std::vector<float> quantHost;
    std::vector<double> errorHost;
    std::vector<int> bestHost;
    std::vector<int> bestCpu;
};

// One SearchN v2 calibration.
struct V2Run {
    // Like SearchNRun, but the result pointer sits in param and the error table lives in
    // input.errors. partials is sized by VEXO_GET_BLOCKS of the largest batch the run will pass.
    // q.channels and q.scaleLength both equal the number of scales.
    V2Run(bool onGpu, std::vector<float> channelScales, bool broadcast, int maxBatch, int num)
        : gpu(onGpu), scales(std::move(channelScales)), batchNum(num),
          partials(static_cast<size_t>(util::VEXO_GET_BLOCKS(maxBatch))), scaleDev(scales.size()),
          bestDev(std::vector<int>(scales.size(), kUnset)), bestHost(scales.size(), kUnset),
          bestCpu(scales.size(), kUnset)
    {
        const int c = static_cast<int>(scales.size());
        param.shape = {1, c, 1, 1};
        param.channelWise = true;
        param.dataFormat = "NCHW";
        param.bestN = gpu ? bestDev.p : bestCpu.data();
        q.broadcast = broadcast;
        q.bestNHost = bestHost.data();
        q.partials = partials.p;
        q.partialsLength = static_cast<int>(partials.n);
        q.scaleDev = scaleDev.p;
        q.scaleHost = scales.data();
        q.scaleLength = c;
        q.channels = c;
    }
    int Call(const std::vector<float>& batch) { return Call(batch, static_cast<int>(batch.size())); }
    int Call(const std::vector<float>& batch, int length)
    {
        Dev<float> dev(batch);
        input.length = length;
        input.data = gpu ? dev.p : batch.data();
        if (beforeCall) {
            beforeCall();
        }
        return gpu ? VexoTfOp::SearchNV2Functor<GpuDevice, float>()(param, batchCount, batchNum, input, q)
                   : VexoTfOp::SearchNV2Functor<ThreadPoolDevice, float>()(param, batchCount, batchNum, input, q);
    }
    std::vector<int> DevResult() const { return gpu ? bestDev.Host() : bestCpu; }

    bool gpu;
    std::function<void()> beforeCall;  // runs once the batch is on the device
    std::vector<float> scales;
    VexoTfOp::DataParam param{};
    int batchCount = 0;
    int batchNum;
    VexoCommon::SearchnV2InputParam<float> input{};
    VexoTfOp::SearchnV2QuantParam<float> q{};
    Dev<float> partials;
    Dev<float> scaleDev;
    Dev<int> bestDev;
    std::vector<int> bestHost;
    std::vector<int> bestCpu;
};

// The search written out: rows read to row 0's length, the division in float and the rounding
// in double, the floored shift error, and per error row 16 sums (CPU: a float running sum;
// GPU: double). Returns the best n per error row.
std::vector<int> LiteralSearch(const Table& rows, const std::vector<float>& scales, bool broadcast, bool floatSum)
{
    // Every row is read to row 0's length; a shorter row would index past its end.
    const size_t length = rows[0].size();
    std::vector<float> steps;
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t j = 0; j < length; ++j) {
            steps.push_back(static_cast<float>(std::round(static_cast<double>(rows[r][j] / scales[r]))));
        }
    }
    // With broadcast there is one error row spanning all steps; otherwise each row is scored on
    // its own segment.
    const size_t errorRows = broadcast ? 1 : rows.size();
    const size_t segment = broadcast ? steps.size() : length;
    std::vector<int> best;
    for (size_t k = 0; k < errorRows; ++k) {
        std::vector<double> sums;
        for (int n = 1; n <= 16; ++n) {
            const float f = static_cast<float>(1 << n);
            float fs = 0.0f;
            double ds = 0.0;
            for (size_t i = k * segment; i < (k + 1) * segment; ++i) {
                // Floor and clamp to the int16 range. Example: a step of 65536 at n = 1 gives
                // floor(32768) = 32768, clamped to 32767, so d = 65534 - 65536 = -2 and e = 4.
                float q = static_cast<float>(std::floor(static_cast<double>(steps[i] / f)));
                q = std::min(std::max(q, -32768.0f), 32767.0f);
                const float d = f * q - steps[i];
                const double e = std::pow(static_cast<double>(d), 2.0);
                // Each error is added in double and then rounded to float, mirroring the CPU's
                // float running sum; ds keeps the double sum used for the GPU.
                fs = static_cast<float>(fs + e);
                ds += e;
            }
            sums.push_back(floatSum ? fs : ds);
        }
        // min_element returns the first minimum, so ties go to the smaller n.
        best.push_back(1 + static_cast<int>(std::min_element(sums.begin(), sums.end()) - sums.begin()));
    }
    return best;
}

TEST_F(SearchNFunctors, SearchNBatchesAccumulateUntilTheLastWhichSearches)
{
    // Three rows of 40, since the run has three scales.
    const std::vector<float> batch = Steps(3 * 40, 1, 3000);
    for (bool gpu : kTags) {
        SCOPED_TRACE(Tag(gpu));
        // batchNum 3: calls 1 and 2 only gather, call 3 gathers and searches, and call 4 finds the
        // counter past the last batch.
        SearchNRun run(gpu, {1.0f, 0.5f, 2.0f}, false, 3 * 120, 3);
        for (int call = 1; call <= 4; ++call) {
            ASSERT_EQ(run.Call(batch), 0) << call;
            EXPECT_EQ(run.batchCount, call);
            // Holdings stop growing after call 3, so the fourth batch is not gathered.
            EXPECT_EQ(run.Held(), batch.size() * static_cast<size_t>(std::min(call, 3))) << call;
            EXPECT_EQ(run.bestHost[0] != kUnset, call >= 3) << call;
        }
        // The expected n is computed from the rows the functor actually gathered, with a float sum
        // only on the CPU tag.
        EXPECT_EQ(run.bestHost, LiteralSearch(run.input.perChannel, run.scales, false, !gpu));
        EXPECT_EQ(run.DevResult(), run.bestHost);
    }
}

TEST_F(SearchNFunctors, SearchMatchesTheLiteralSearchPerChannelAndBroadcast)
{
    // 0.011 makes the second batch's steps reach about 8 million, far past the 16-bit range, so
    // large shifts can win.
    const std::vector<float> scales{1.0f, 0.37f, 3.0f, 0.011f};
    for (bool gpu : kTags) {
        for (bool broadcast : {false, true}) {
            SCOPED_TRACE(std::string(Tag(gpu)) + (broadcast ? " broadcast" : " per channel"));
            SearchNRun run(gpu, scales, broadcast, 4 * 400, 2);
            // Magnitudes from a few steps to past the 16-bit range, so that different n win.
            ASSERT_EQ(run.Call(Steps(4 * 200, 2, 40)), 0);
            ASSERT_EQ(run.Call(Steps(4 * 200, 3, 90000)), 0);
            const std::vector<int> expected = LiteralSearch(run.input.perChannel, scales, broadcast, !gpu);
            // With broadcast the expectation has one entry, so only that many host entries are
            // compared.
            EXPECT_EQ(std::vector<int>(run.bestHost.begin(), run.bestHost.begin() + expected.size()), expected);
            // Every functor-side entry gets its row's n; with broadcast all get the one n.
            EXPECT_EQ(run.DevResult(), broadcast ? std::vector<int>(4, expected[0]) : expected);
        }
    }
}

TEST_F(SearchNFunctors, FlatErrorsGiveOneAndTiesTheSmallerShift)
{
    for (bool gpu : kTags) {
        SCOPED_TRACE(Tag(gpu));
        // Zeros: every shift is exact. 65536 steps: n = 1 saturates (error 4), n = 2..16 are exact.
        SearchNRun run(gpu, {1.0f, 1.0f}, false, 8, 1);
        // With plane 1 and two channels the elements alternate, so channel 0 gets {0, 0} and
        // channel 1 gets {65536, 65536}. Channel 1 errors are 8 at n = 1 and 0 from n = 2, so the
        // tie goes to 2.
        ASSERT_EQ(run.Call({0.0f, 65536.0f, 0.0f, 65536.0f}), 0);
        EXPECT_EQ(run.bestHost, (std::vector<int>{1, 2}));
    }
    for (bool gpu : kTags) {
        V2Run v2(gpu, {1.0f, 1.0f}, false, 4, 1);
        ASSERT_EQ(v2.Call({0.0f, 65536.0f, 0.0f, 65536.0f}), 0);
        EXPECT_EQ(v2.bestHost, (std::vector<int>{1, 2})) << Tag(gpu);
    }
}

TEST_F(SearchNFunctors, ChannelRulesOfTheLayouts)
{
    struct Case {
        const char* format;
        std::vector<int> shape;
        int rows;
        int (*channel)(int i);
    };
    // In the expected channel rules, channel-first layouts step every product of the last two
    // extents (20 for NCDHW {…,4,5}, 4 for NCHW {…,2,2}), and channel-last layouts take i modulo
    // the channel count.
    const Case cases[] = {
        {"NCDHW", {1, 2, 3, 4, 5}, 2, [](int i) { return (i / 20) % 2; }},
        {"NCHW", {2, 3, 2, 2}, 3, [](int i) { return (i / 4) % 3; }},
        {"NHWC", {2, 2, 2, 3}, 3, [](int i) { return i % 3; }},
        {"NDHWC", {1, 2, 2, 2, 4}, 4, [](int i) { return i % 4; }},
        {"NHWC", {6, 4}, 4, [](int i) { return i % 4; }},  // below rank 4 the channel is shape[1]
    };
    for (bool gpu : kTags) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Tag(gpu)) + " " + c.format);
            int n = 1;
            for (int d : c.shape) {
                n *= d;
            }
            std::vector<float> batch(static_cast<size_t>(n));
            Table expected(static_cast<size_t>(c.rows));
            for (int i = 0; i < n; ++i) {
                batch[i] = static_cast<float>(i);
                expected[c.channel(i)].push_back(static_cast<float>(i));
            }
            // batchNum 2 makes this a gathering-only call, so perChannel can be compared without a
            // search running.
            SearchNRun run(gpu, std::vector<float>(static_cast<size_t>(c.rows), 1.0f), false, batch.size(), 2);
            run.param.shape = c.shape;
            run.param.dataFormat = c.format;
            ASSERT_EQ(run.Call(batch), 0);
            EXPECT_EQ(run.input.perChannel, expected);
        }
    }
}

TEST_F(SearchNFunctors, UnknownLayoutAddsNothingAndSucceeds)
{
    for (bool gpu : kTags) {
        SCOPED_TRACE(Tag(gpu));
        SearchNRun run(gpu, {1.0f, 1.0f}, false, 8, 2);
        // The layout names are matched exactly, so lowercase is unknown.
        run.param.dataFormat = "nchw";
        EXPECT_EQ(run.Call({1, 2, 3, 4}), 0);
        EXPECT_EQ(run.Held(), 0u);
    }
    for (bool gpu : kTags) {
        V2Run v2(gpu, {1.0f, 1.0f}, false, 4, 2);
        v2.param.dataFormat = "nchw";
        EXPECT_EQ(v2.Call({1, 2, 3, 4}), 0) << Tag(gpu);
        // The v2 table is sized to 2 rows of 16 zeros but receives nothing.
        EXPECT_EQ(v2.input.errors, Table(2, std::vector<float>(16, 0.0f))) << Tag(gpu);
    }
}

}  // namespace

namespace {

struct RefusedSearchN {
    const char* what;
    std::vector<int> shape;
    const char* format;
    bool channelWise;
    int rows;
    int count;
};

// Each record would read past a row vector, divide by zero or size from a negative count.
const RefusedSearchN kRefusedSearchN[] = {
    {"rank 1", {8}, "NCHW", true, 2, 8},
    {"zero channels", {1, 0, 2, 4}, "NCHW", true, 2, 8},
    {"zero plane", {1, 2, 0, 4}, "NCHW", true, 2, 8},
    {"negative width", {1, 2, 4, -4}, "NCDHW", true, 2, 8},
    {"zero batch extent", {0, 2, 2, 2}, "NCHW", true, 2, 8},
    {"zero channels last", {1, 2, 2, 0}, "NHWC", true, 2, 8},
    {"fewer rows than channels", {1, 4, 1, 2}, "NCHW", true, 2, 8},
    {"no row per tensor", {1, 2, 2, 2}, "NCHW", false, 0, 8},
    {"negative count", {1, 2, 2, 2}, "NCHW", true, 2, -8},
};

// batchNum 1 would make each call the searching one. A refused record must still advance the
// counter, gather nothing and write neither result.
TEST_F(SearchNFunctors, SearchNRefusesRecordsItCannotGatherAndAddsNothing)
{
    const std::vector<float> batch(8, 3.0f);
    for (bool gpu : kTags) {
        for (const RefusedSearchN& c : kRefusedSearchN) {
            SCOPED_TRACE(std::string(Tag(gpu)) + " " + c.what);
            SearchNRun run(gpu, {1.0f, 1.0f}, false, 8, 1);
            // The row count is set per record, for example 2 rows against 4 channels, or no rows
            // at all for per-tensor.
            run.input.perChannel.resize(static_cast<size_t>(c.rows));
            run.param.shape = c.shape;
            run.param.dataFormat = c.format;
            run.param.channelWise = c.channelWise;
            EXPECT_EQ(run.Call(batch, c.count), util::BAD_PARAMETERS);
            EXPECT_EQ(run.batchCount, 1);
            EXPECT_EQ(run.Held(), 0u);
            EXPECT_EQ(run.bestHost, std::vector<int>(2, kUnset));
            EXPECT_EQ(run.DevResult(), std::vector<int>(2, kUnset));
        }
    }
}

TEST_F(SearchNFunctors, SearchRefusesRowsShorterThanRowZeroAndWritesNothing)
{
    for (bool gpu : kTags) {
        SearchNRun run(gpu, {1.0f, 1.0f}, false, 8, 1);
        // Row 1 is shorter than row 0. An empty batch with count 0 lets the last-batch search run
        // on these preset rows.
        run.input.perChannel = {{1, 2, 3}, {1, 2}};
        EXPECT_EQ(run.Call({}, 0), util::BAD_PARAMETERS) << Tag(gpu);
        EXPECT_EQ(run.bestHost, std::vector<int>(2, kUnset)) << Tag(gpu);
        // Longer rows are read to row 0's length.
        run.batchCount = 0;
        // The trailing 1 of row 1 lies beyond row 0's length of 2 and is not read.
        run.input.perChannel = {{0, 0}, {65536, 65536, 1}};
        EXPECT_EQ(run.Call({}, 0), 0) << Tag(gpu);
        EXPECT_EQ(run.bestHost, (std::vector<int>{1, 2})) << Tag(gpu);
    }
}

// Division by a scale of 0: the CPU keeps the infinities and NaN of the quotient, the device
// stores it through a saturating int.
TEST_F(SearchNFunctors, ScaleZeroStepsDifferBetweenTags)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (bool gpu : kTags) {
        SearchNRun run(gpu, {0.0f}, false, 3, 1);
        // Per-tensor with a single scale of 0, so every element divides by zero.
        run.param.channelWise = false;
        ASSERT_EQ(run.Call({5.0f, -5.0f, 0.0f}), 0) << Tag(gpu);
        const std::vector<float> steps = gpu ? run.quantDev.Host() : run.quantHost;
        // On the GPU, ±infinity comes back as ±2147483648 (INT_MAX rounds up to 2^31 in float),
        // and 0/0 comes back as 0.
        EXPECT_EQ(steps[0], gpu ? 2147483648.0f : inf) << Tag(gpu);
        EXPECT_EQ(steps[1], gpu ? -2147483648.0f : -inf) << Tag(gpu);
        EXPECT_TRUE(gpu ? steps[2] == 0.0f : std::isnan(steps[2])) << Tag(gpu);
    }
}

TEST_F(SearchNFunctors, GpuSearchNFailuresReturnTheirStatusAndAddOrWriteNothing)
{
    // Call 1 copies its batch (copy 1). Call 2 copies its batch (1), then the rows (2, 3),
    // the scales (4), reads back 16 x 2 row sums (5 ..) and last copies the result (37).
    struct Case {
        const char* what;
        int call;
        vexo_sim::Op op;
        unsigned long nth;
        int status;
        size_t held;
    };
    const Case cases[] = {
        {"first batch copy", 1, vexo_sim::Op::Memcpy, 1, util::COPY_FAILED, 8},
        {"last batch copy", 2, vexo_sim::Op::Memcpy, 1, util::COPY_FAILED, 8},
        {"row copy", 2, vexo_sim::Op::Memcpy, 3, util::COPY_FAILED, 16},
        {"scale copy", 2, vexo_sim::Op::Memcpy, 4, util::COPY_FAILED, 16},
        {"sum read-back", 2, vexo_sim::Op::Memcpy, 5, util::CUDA_FAILED, 16},
        {"result copy", 2, vexo_sim::Op::Memcpy, 37, util::COPY_FAILED, 16},
        {"quantize launch", 2, vexo_sim::Op::Launch, 1, util::CUDA_FAILED, 16},
        {"error launch", 2, vexo_sim::Op::Launch, 2, util::CUDA_FAILED, 16},
        {"reduction launch", 2, vexo_sim::Op::Launch, 3, util::CUDA_FAILED, 16},
    };
    const std::vector<float> batch = Steps(8, 4, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two batches of 8 against two scales with batchNum 2, so call 2 runs the search.
        SearchNRun run(true, {1.0f, 2.0f}, false, 16, 2);
        for (int call = 1; call <= 2; ++call) {
            // Arms the fault only on the chosen call; both calls run, so a failure in call 1 is
            // followed by a successful last call.
            run.beforeCall = [&] {
                if (call == c.call) {
                    vexo_sim::FailNth(c.op, c.nth, cudaErrorInvalidValue);
                }
            };
            const int ret = run.Call(batch);
            if (call == c.call) {
                // The fault was consumed, confirming the functor reached the nth operation. It is
                // then cleared so it cannot leak into the next case.
                EXPECT_FALSE(vexo_sim::FaultPending(c.op));
                vexo_sim::ClearFaults();
                EXPECT_EQ(ret, c.status);
            }
        }
        (void)cudaGetLastError();
        // A failed first batch copy leaves only call 2's 8 values. A failure in call 2's own batch
        // copy leaves only call 1's 8. Later failures leave both batches, 16 values.
        EXPECT_EQ(run.Held(), c.held);
        // A lost first batch leaves the second to search; the host result is written only by
        // a search that finished, the functor-side one only by a copy that did.
        const bool searched = c.call == 1 || c.nth == 37;
        EXPECT_EQ(run.bestHost[0] != kUnset, searched);
        EXPECT_EQ(run.DevResult()[0] != kUnset, c.call == 1);
    }
}

TEST_F(SearchNFunctors, FetchScaleCopiesToTheHost)
{
    const std::vector<float> scales{0.5f, 2.0f, 3.0f};
    for (bool gpu : kTags) {
        Dev<float> dev(scales);
        std::vector<float> host(3, -1.0f);
        const float* src = gpu ? dev.p : scales.data();
        const int ret = gpu ? VexoTfOp::FetchScaleFunctor<GpuDevice, float>()(host.data(), src, 3)
                            : VexoTfOp::FetchScaleFunctor<ThreadPoolDevice, float>()(host.data(), src, 3);
        EXPECT_EQ(ret, 0) << Tag(gpu);
        EXPECT_EQ(host, scales) << Tag(gpu);
        // A negative count is refused on both tags.
        const int negative = gpu ? VexoTfOp::FetchScaleFunctor<GpuDevice, float>()(host.data(), src, -1)
                                 : VexoTfOp::FetchScaleFunctor<ThreadPoolDevice, float>()(host.data(), src, -1);
        EXPECT_EQ(negative, util::BAD_PARAMETERS) << Tag(gpu);
    }
    Dev<float> dev(scales);
    std::vector<float> host(3, -1.0f);
    // The first memcpy on the GPU tag is the scale copy.
    vexo_sim::FailNth(vexo_sim::Op::Memcpy, 1, cudaErrorInvalidValue);
    EXPECT_EQ((VexoTfOp::FetchScaleFunctor<GpuDevice, float>()(host.data(), dev.p, 3)), util::COPY_FAILED);
    (void)cudaGetLastError();
}

}  // namespace

namespace {

// The v2 step written out for a batch of one 512-thread block: elements rounded to steps
// (division in float, rounding in double), the floored shift error in float, and per channel
// a float sum in element order. With broadcast the CPU pools the channel rows one after the
// other into row 0; the device pools in element order into every row.
Table LiteralV2Table(Table table, const std::vector<float>& batch, int channels, int (*channel)(int, int),
    const std::vector<float>& scales, bool broadcast, bool gpu)
{
    // For each n the errors are kept per channel, plus two totals that differ only in addition
    // order. inOrder follows element order, which the device uses for broadcast. byRows goes
    // channel by channel, which the CPU uses.
    for (int n = 1; n <= 16; ++n) {
        const float f = static_cast<float>(1 << n);
        Table errors(static_cast<size_t>(channels));
        float inOrder = 0.0f;
        for (int i = 0; i < static_cast<int>(batch.size()); ++i) {
            const int c = channel(i, channels);
            const float x = static_cast<float>(std::round(static_cast<double>(batch[i] / scales[c])));
            float q = static_cast<float>(std::floor(static_cast<double>(x / f)));
            q = std::min(std::max(q, -32768.0f), 32767.0f);
            const float d = f * q - x;
            // Each error is rounded to float before any addition, unlike LiteralSearch.
            const float e = static_cast<float>(std::pow(static_cast<double>(d), 2.0));
            errors[c].push_back(e);
            inOrder += e;
        }
        float byRows = 0.0f;
        for (int c = 0; c < channels; ++c) {
            float s = 0.0f;
            for (float e : errors[c]) {
                s += e;
                byRows += e;
            }
            if (!broadcast) {
                table[c][n - 1] += s;
            }
        }
        for (int c = 0; broadcast && c < (gpu ? channels : 1); ++c) {
            table[c][n - 1] += gpu ? inOrder : byRows;
        }
    }
    return table;
}

// Plane of 3: elements 0–2 go to channel 0, 3–5 to channel 1, 6–8 to channel 2, and 9 wraps back
// to 0.
int PlaneChannel(int i, int channels) { return (i / 3) % channels; }

TEST_F(SearchNFunctors, V2BatchesAddToTheTableUntilTheLastWhichSelects)
{
    const std::vector<float> scales{1.0f, 0.25f, 7.0f};
    // Three batches of 18 elements matching shape {2, 3, 1, 3}, with magnitudes from 200000 down
    // to 40.
    const std::vector<float> batches[] = {Steps(2 * 9, 5, 200000), Steps(2 * 9, 6, 3000), Steps(2 * 9, 7, 40)};
    for (bool gpu : kTags) {
        for (bool broadcast : {false, true}) {
            SCOPED_TRACE(std::string(Tag(gpu)) + (broadcast ? " broadcast" : " per channel"));
            // batchNum 2: calls 1 and 2 add to the table and call 2 selects; call 3 must change
            // neither the table nor the result.
            V2Run run(gpu, scales, broadcast, 18, 2);
            run.param.shape = {2, 3, 1, 3};  // plane 3, three channels
            Table expected(3, std::vector<float>(16, 0.0f));
            for (int call = 1; call <= 3; ++call) {
                ASSERT_EQ(run.Call(batches[call - 1]), 0) << call;
                if (call <= 2) {
                    expected = LiteralV2Table(expected, batches[call - 1], 3, PlaneChannel, scales, broadcast, gpu);
                }
                EXPECT_EQ(run.input.errors, expected) << call;
                EXPECT_EQ(run.bestHost[0] != kUnset, call >= 2) << call;
            }
            std::vector<int> best;
            for (int c = 0; c < 3; ++c) {
                // With broadcast every channel is selected from row 0.
                const std::vector<float>& row = expected[broadcast ? 0 : c];
                best.push_back(1 + static_cast<int>(std::min_element(row.begin(), row.end()) - row.begin()));
            }
            EXPECT_EQ(run.bestHost, best);
            EXPECT_EQ(run.DevResult(), best);
        }
    }
}

// Steps in [0, 100] keep every error and sum an integer below 2^24, exact in float, so the
// order of the additions cannot show.
TEST_F(SearchNFunctors, TwoV2BatchesGiveTheTableOfTheirConcatenation)
{
    std::vector<float> first = Steps(2 * 150, 8, 100);
    std::vector<float> second = Steps(2 * 150, 9, 100);
    // Absolute values keep steps in [0, 100]. With 2^n ≥ 2, each |d| is at most 100 and each error
    // at most 10000. 600 of them sum to at most 6,000,000, below 2^24 = 16,777,216.
    for (float& x : first) {
        x = std::fabs(x);
    }
    for (float& x : second) {
        x = std::fabs(x);
    }
    std::vector<float> both = first;
    both.insert(both.end(), second.begin(), second.end());
    for (bool gpu : kTags) {
        for (bool broadcast : {false, true}) {
            SCOPED_TRACE(std::string(Tag(gpu)) + (broadcast ? " broadcast" : " per channel"));
            // Two batches with batchNum 2 against one concatenated batch with batchNum 1, both
            // using NHWC rows of two channels.
            V2Run two(gpu, {1.0f, 1.0f}, broadcast, static_cast<int>(both.size()), 2);
            two.param.dataFormat = "NHWC";
            two.param.shape = {150, 2};
            ASSERT_EQ(two.Call(first), 0);
            ASSERT_EQ(two.Call(second), 0);
            V2Run one(gpu, {1.0f, 1.0f}, broadcast, static_cast<int>(both.size()), 1);
            one.param.dataFormat = "NHWC";
            one.param.shape = {300, 2};
            ASSERT_EQ(one.Call(both), 0);
            EXPECT_EQ(two.input.errors, one.input.errors);
            EXPECT_EQ(two.bestHost, one.bestHost);
        }
    }
}

TEST_F(SearchNFunctors, V2FirstBatchSizesTheTableAndKeepsWhatItHolds)
{
    for (bool gpu : kTags) {
        V2Run run(gpu, {1.0f, 1.0f}, false, 4, 2);
        // A table preset with 3 rows, the second short and the third long. The first batch must
        // cut it to 2 rows, pad the short row with zeros to 16 and keep the existing values. The
        // all-zero batch adds only zero errors.
        run.input.errors = {std::vector<float>(16, 5.0f), std::vector<float>(3, 2.0f), std::vector<float>(20, 1.0f)};
        ASSERT_EQ(run.Call({0.0f, 0.0f, 0.0f, 0.0f}), 0) << Tag(gpu);
        std::vector<float> second(16, 0.0f);
        std::fill(second.begin(), second.begin() + 3, 2.0f);
        EXPECT_EQ(run.input.errors, (Table{std::vector<float>(16, 5.0f), second})) << Tag(gpu);
    }
}

struct RefusedV2 {
    const char* what;
    std::vector<int> shape;
    const char* format;
    bool channelWise;
    bool broadcast;
    int channels;
    int length;
};

// Each would index past the table or the scales, divide by zero or hand the accumulation
// rows of different lengths.
const RefusedV2 kRefusedV2[] = {
    {"rank 1", {12}, "NCHW", true, false, 2, 12},
    {"zero plane", {1, 2, 0, 3}, "NCHW", true, false, 2, 12},
    {"zero batch extent", {0, 2, 2, 3}, "NCHW", true, false, 2, 12},
    {"layout has more channels", {1, 3, 2, 2}, "NCHW", true, false, 2, 12},
    {"layout has fewer channels", {1, 3, 2, 2}, "NHWC", true, false, 4, 12},
    {"rows of unequal length", {1, 2, 2, 2}, "NCHW", true, false, 2, 12},
    {"unequal rows, broadcast", {3, 5}, "NHWC", true, true, 5, 12},
    {"negative length", {1, 2, 2, 3}, "NCHW", true, false, 2, -12},
    {"per tensor over two rows", {1, 2, 2, 3}, "NCHW", false, false, 2, 12},
};

TEST_F(SearchNFunctors, V2RefusesRecordsItCannotAccumulateAndAddsNothing)
{
    const std::vector<float> batch = Steps(12, 10, 500);
    for (bool gpu : kTags) {
        for (const RefusedV2& c : kRefusedV2) {
            SCOPED_TRACE(std::string(Tag(gpu)) + " " + c.what);
            V2Run run(gpu, std::vector<float>(static_cast<size_t>(c.channels), 1.0f), c.broadcast, 12, 1);
            run.param.shape = c.shape;
            run.param.dataFormat = c.format;
            run.param.channelWise = c.channelWise;
            EXPECT_EQ(run.Call(batch, c.length), util::BAD_PARAMETERS);
            EXPECT_EQ(run.batchCount, 1);
            // Even a refused batch leaves the table sized to one zero row of 16 per channel.
            EXPECT_EQ(run.input.errors, Table(static_cast<size_t>(c.channels), std::vector<float>(16, 0.0f)));
            EXPECT_EQ(run.bestHost, std::vector<int>(static_cast<size_t>(c.channels), kUnset));
        }
        // A channel count below 1 cannot size the table.
        for (int channels : {0, -3}) {
            V2Run run(gpu, {1.0f}, false, 4, 1);
            // The channel count is overridden after construction; the table must stay empty.
            run.q.channels = channels;
            EXPECT_EQ(run.Call({1, 2, 3, 4}), util::BAD_PARAMETERS) << channels;
            EXPECT_TRUE(run.input.errors.empty());
        }
        // The table changed size between batches.
        V2Run run(gpu, {1.0f, 1.0f}, false, 4, 2);
        ASSERT_EQ(run.Call({1, 2, 3, 4}), 0);
        // After a good first batch one row is dropped, so the second batch meets 1 row against 2
        // channels.
        run.input.errors.pop_back();
        EXPECT_EQ(run.Call({1, 2, 3, 4}), util::BAD_PARAMETERS);
    }
}

}  // namespace

namespace {

// The device pools the broadcast errors into every row, the CPU into row 0; the selection
// reads row 0 on both, so every channel gets the same n.
TEST_F(SearchNFunctors, V2BroadcastFillsEveryRowOnTheDeviceAndRowZeroOnTheCpu)
{
    const std::vector<float> batch = Steps(3 * 100, 11, 5000);
    for (bool gpu : kTags) {
        SCOPED_TRACE(Tag(gpu));
        // Broadcast with three channels of 100 elements each, in one batch.
        V2Run run(gpu, {1.0f, 1.0f, 1.0f}, true, 300, 1);
        run.param.dataFormat = "NHWC";
        run.param.shape = {100, 3};
        ASSERT_EQ(run.Call(batch), 0);
        const Table& t = run.input.errors;
        EXPECT_NE(t[0], std::vector<float>(16, 0.0f));
        EXPECT_EQ(t[1], gpu ? t[0] : std::vector<float>(16, 0.0f));
        EXPECT_EQ(t[2], gpu ? t[0] : std::vector<float>(16, 0.0f));
        // Every channel receives row 0's n.
        EXPECT_EQ(run.bestHost, std::vector<int>(3, run.bestHost[0]));
        EXPECT_EQ(run.DevResult(), run.bestHost);
    }
}

// Per channel the tables of the two tags agree to the bit: within one block the device adds
// each channel's errors in element order, as the CPU does; over several blocks the integer
// errors of small steps keep every sum exact.
TEST_F(SearchNFunctors, V2TablesOfBothTagsAgreePerChannel)
{
    // 800 small non-negative steps give integer errors whose sums stay exact in float, even across
    // blocks. 800 exceeds one 512-thread block.
    const std::vector<float> wide = [] {
        std::vector<float> v = Steps(2 * 400, 12, 100);
        for (float& x : v) {
            x = std::fabs(x);
        }
        return v;
    }();
    // 200 elements fit one block, and steps up to 2.4 million make the sums inexact, so agreement
    // depends on matching addition order. Both scales are powers of two, so the divisions are
    // exact.
    const std::vector<float> narrow = Steps(2 * 100, 13, 300000);
    for (const std::vector<float>* batch : {&narrow, &wide}) {
        Table tables[2];
        for (bool gpu : kTags) {
            V2Run run(gpu, {0.5f, 0.125f}, false, static_cast<int>(batch->size()), 1);
            run.param.dataFormat = "NHWC";
            run.param.shape = {static_cast<int>(batch->size() / 2), 2};
            ASSERT_EQ(run.Call(*batch), 0) << Tag(gpu);
            // The bool indexes the array: 0 is CPU, 1 is GPU.
            tables[gpu] = run.input.errors;
        }
        EXPECT_EQ(tables[0], tables[1]) << batch->size();
    }
}

TEST_F(SearchNFunctors, GpuV2FailuresReturnTheirStatusAndAddNothing)
{
    // Each call first copies its scales; a failed launch comes back as the accumulation's
    // status.
    struct Case {
        const char* what;
        vexo_sim::Op op;
        unsigned long nth;
        int status;
    };
    const Case cases[] = {
        {"scale copy", vexo_sim::Op::Memcpy, 1, util::COPY_FAILED},
        {"first launch", vexo_sim::Op::Launch, 1, util::CUDA_FAILED},
        {"a later launch", vexo_sim::Op::Launch, 10, util::CUDA_FAILED},
    };
    const std::vector<float> batch = Steps(2 * 300, 14, 4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V2Run run(true, {1.0f, 2.0f}, false, 600, 2);
        // The first batch succeeds, so the second call, the last with batchNum 2, has a table to
        // keep intact on failure.
        ASSERT_EQ(run.Call(batch), 0);
        const Table before = run.input.errors;
        run.beforeCall = [&] { vexo_sim::FailNth(c.op, c.nth, cudaErrorInvalidValue); };
        EXPECT_EQ(run.Call(batch), c.status);
        EXPECT_FALSE(vexo_sim::FaultPending(c.op));
        vexo_sim::ClearFaults();
        (void)cudaGetLastError();
        EXPECT_EQ(run.input.errors, before);
        // The counter still advances on a failed call, but no result is written.
        EXPECT_EQ(run.batchCount, 2);
        EXPECT_EQ(run.bestHost, std::vector<int>(2, kUnset));
    }
    // The result copy is the functor's last: the host result stays, the device side does not.
    unsigned long copies = 0;
    // A clean run measures how many copies one call makes, so the last copy can be failed by its
    // index.
    V2Run probe(true, {1.0f, 2.0f}, false, 600, 1);
    probe.beforeCall = [&] { copies = vexo_sim::CallCount(vexo_sim::Op::Memcpy); };
    ASSERT_EQ(probe.Call(batch), 0);
    copies = vexo_sim::CallCount(vexo_sim::Op::Memcpy) - copies;
    V2Run run(true, {1.0f, 2.0f}, false, 600, 1);
    run.beforeCall = [&] { vexo_sim::FailNth(vexo_sim::Op::Memcpy, copies, cudaErrorInvalidValue); };
    EXPECT_EQ(run.Call(batch), util::COPY_FAILED);
    EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Memcpy));
    vexo_sim::ClearFaults();
    (void)cudaGetLastError();
    EXPECT_EQ(run.bestHost, probe.bestHost);
    // The host result was already written before the failing copy; the device side stays unset.
    EXPECT_EQ(run.DevResult(), std::vector<int>(2, kUnset));
}

}  // namespace

namespace {

TEST_F(SearchNFunctors, EmptyBatchesAddNothingAndLaunchNothing)
{
    for (bool gpu : kTags) {
        SCOPED_TRACE(Tag(gpu));
        // Launches are counted across both functors; an empty batch must add none.
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        SearchNRun run(gpu, {1.0f, 1.0f}, false, 4, 2);
        // batchNum 2 makes this a gathering-only call, so no search follows.
        EXPECT_EQ(run.Call({}, 0), 0);
        V2Run v2(gpu, {1.0f, 1.0f}, false, 4, 2);
        EXPECT_EQ(v2.Call({}, 0), 0);
        // The empty v2 batch still sizes the table to 2 rows of 16 zeros.
        EXPECT_EQ(v2.input.errors, Table(2, std::vector<float>(16, 0.0f)));
        EXPECT_EQ(run.Held(), 0u);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    }
}

}  // namespace
