// SearchN v2 accumulation on the (simulated) GPU against SearchNV2AccumulateError: the
// same bits where one block holds the batch, close sums on larger batches, the shape checks
// and their texts, refused inputs and launches that leave the table alone. The per-channel
// entries take one pass per shift; the launch per channel and shift they replace is kept
// here as the oracle of their bits.
#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/reduce.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "search_n_v2.h"
#include "search_n_v2_cuda.h"
#include "search_n_v2_kernels.h"
#include "sim_device_test.h"
#include "vexo_grid.h"
#include "stdout_capture.h"
#include "vexo_sim.h"
#include "vexo_status.h"
#include "normal_values.h"

namespace {

using VexoCommon::NchwShapeInfo;
using VexoCommon::NhwcShapeInfo;
using VexoCommon::SearchnV2AlgoParam;
using VexoCommon::SearchnV2InputParam;

template <typename T>
using Table = std::vector<std::vector<T>>;

enum class Mode { Nchw, Nhwc, PerTensor };

// One batch on the device with its scales and block sums.
template <typename T>
struct Batch {
    Batch(const std::vector<T>& host, const std::vector<float>& scales)
        : data(host), scale(scales), partials(static_cast<size_t>(util::VEXO_GET_BLOCKS(static_cast<int>(host.size()))))
    {
    }
    // Adds the batch to table through the entry of mode. hw is the NCHW plane size.
    int Add(Table<T>& table, Mode mode, bool broadcast, int channels, int hw = 1)
    {
        SearchnV2InputParam<T> input{table, static_cast<int>(data.n), data.p};
        SearchnV2AlgoParam<T> algo{broadcast, partials.p, 0, scale.p, 0, channels};
        int ret;
        if (mode == Mode::Nchw) {
            NchwShapeInfo shape{static_cast<int>(data.n) / channels, 1, hw, channels};
            ret = VexoCommon::AccumulateErrorPerChannelNchwCuda(input, algo, shape);
        } else if (mode == Mode::Nhwc) {
            NhwcShapeInfo shape{static_cast<int>(data.n) / channels, channels};
            ret = VexoCommon::AccumulateErrorPerChannelNhwcCuda(input, algo, shape);
        } else {
            ret = VexoCommon::AccumulateErrorPerTensorCuda(input, algo);
        }
        table = input.errors;
        return ret;
    }
    Dev<T> data;
    Dev<float> scale;
    Dev<T> partials;
};

// The CPU's rows: channel c's elements in flat order.
template <typename T>
Table<T> Rows(const std::vector<T>& flat, int channels, int hw, Mode mode)
{
    Table<T> rows(static_cast<size_t>(channels));
    for (size_t i = 0; i < flat.size(); ++i) {
        const size_t c = mode == Mode::Nhwc ? i % channels : (i / hw) % channels;
        rows[c].push_back(flat[i]);
    }
    return rows;
}

template <typename T>
Table<T> Filled(size_t rows, T value = 0)
{
    return Table<T>(rows, std::vector<T>(16, value));
}

// Bit patterns, so that equal tables mean equal bits.
template <typename T>
std::vector<std::vector<unsigned long long>> Bits(const Table<T>& table)
{
    std::vector<std::vector<unsigned long long>> bits;
    for (const auto& row : table) {
        bits.emplace_back();
        for (const T x : row) {
            unsigned long long b = 0;
            std::memcpy(&b, &x, sizeof(T));
            bits.back().push_back(b);
        }
    }
    return bits;
}

// A batch laid out as mode says: NCHW planes of hw, or NHWC (hw unused); channels is the
// shape's cFactor, which may differ from the table's row count.
struct Layout {
    Mode mode;
    int channels;
    int hw;
    NchwShapeInfo Nchw(int count) const { return {count / channels, 1, hw, channels}; }
    NhwcShapeInfo Nhwc(int count) const { return {count / channels, channels}; }
};

// The entry's accumulation of one batch into table.
template <typename T>
int Accumulate(Table<T>& table, const Dev<T>& data, const Dev<float>& scale, Dev<T>& partials, const Layout& layout,
    bool broadcast)
{
    const int count = static_cast<int>(data.n);
    SearchnV2InputParam<T> input{table, count, data.p};
    SearchnV2AlgoParam<T> algo{broadcast, partials.p, 0, scale.p, 0, layout.channels};
    NchwShapeInfo nchw = layout.Nchw(count);
    NhwcShapeInfo nhwc = layout.Nhwc(count);
    const int ret = layout.mode == Mode::Nchw ? VexoCommon::AccumulateErrorPerChannelNchwCuda(input, algo, nchw)
        : layout.mode == Mode::Nhwc           ? VexoCommon::AccumulateErrorPerChannelNhwcCuda(input, algo, nhwc)
                                              : VexoCommon::AccumulateErrorPerTensorCuda(input, algo);
    table = input.errors;
    return ret;
}

// The accumulation as first written: for every shift, one launch over the whole batch per
// table row (one pooled launch with broadcast or per tensor) and a reduction of its block sums.
template <typename T>
void LiteralAccumulate(Table<T>& table, const Dev<T>& data, const Dev<float>& scale, Dev<T>& partials,
    const Layout& layout, bool broadcast)
{
    const int count = static_cast<int>(data.n);
    const int blocks = util::VEXO_GET_BLOCKS(count);
    const NchwShapeInfo nchw = layout.Nchw(count);
    const NhwcShapeInfo nhwc = layout.Nhwc(count);
    const thrust::device_ptr<T> sums = thrust::device_pointer_cast(partials.p);
    const bool pooled = broadcast || layout.mode == Mode::PerTensor;
    for (int n = 1; n <= 16; ++n) {
        const int f = 1 << n;
        for (size_t k = 0; k < (pooled ? 1 : table.size()); ++k) {
            const int c = static_cast<int>(k);
            if (layout.mode == Mode::PerTensor) {
                VEXO_LAUNCH(VexoCommon::EvaluateErrorKernelPerTensor<T>, blocks, 512, 0, count, data.p, scale.p,
                    partials.p, f, 32768);
            } else if (layout.mode == Mode::Nchw && broadcast) {
                VEXO_LAUNCH(VexoCommon::EvaluateErrorNchwBroadcastKernel<T>, blocks, 512, 0, count, data.p,
                    partials.p, scale.p, f, 32768, nchw);
            } else if (layout.mode == Mode::Nchw) {
                VEXO_LAUNCH(VexoCommon::EvaluateErrorNchwKernel<T>, blocks, 512, 0, count, data.p, partials.p,
                    scale.p, c, f, 32768, nchw);
            } else if (broadcast) {
                VEXO_LAUNCH(VexoCommon::EvaluateErrorNhwcBroadcastKernel<T>, blocks, 512, 0, count, data.p,
                    partials.p, scale.p, f, 32768, nhwc);
            } else {
                VEXO_LAUNCH(VexoCommon::EvaluateErrorNhwcKernel<T>, blocks, 512, 0, count, data.p, partials.p,
                    scale.p, c, f, 32768, nhwc);
            }
            const T s = thrust::reduce(thrust::device, sums, sums + blocks, static_cast<T>(0));
            const size_t rows = broadcast ? table.size() : 1;
            for (size_t r = 0; r < rows; ++r) {
                table[broadcast ? r : k][static_cast<size_t>(n - 1)] += s;
            }
        }
    }
}

template <typename T>
class SearchNV2Gpu : public SimDeviceTest {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SearchNV2Gpu, ElementTypes);

TYPED_TEST(SearchNV2Gpu, OneBlockGivesTheCpuBits)
{
    using T = TypeParam;
    // 3 channels, planes of 40, one image: flat order is the CPU's row order, so the pooled
    // sum adds in the same order too. The table starts non-zero, as after earlier batches.
    const std::vector<T> flat = NormalValues<T>(480, 5u, 900.0);
    const std::vector<float> scales = {0.5f, 3.0f, 0.07f};
    // NHWC interleaves the channels, so its pooled sum adds in another order than the CPU's.
    const std::pair<Mode, bool> cases[] = {{Mode::Nchw, false}, {Mode::Nchw, true}, {Mode::Nhwc, false}};
    for (const auto& [mode, broadcast] : cases) {
        {
            SCOPED_TRACE(std::string(mode == Mode::Nchw ? "NCHW" : "NHWC") + (broadcast ? " broadcast" : ""));
            Batch<T> batch(flat, scales);
            Table<T> gpu = Filled<T>(3, static_cast<T>(0.25));
            ASSERT_EQ(batch.Add(gpu, mode, broadcast, 3, 160), 0);
            Table<T> rows = Rows(flat, 3, 160, mode);
            Table<T> cpu = Filled<T>(3, static_cast<T>(0.25));
            std::vector<float> s = scales;
            ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(rows, cpu, util::FloatData{3, s.data()}, broadcast), 0);
            for (size_t r = 0; r < 3; ++r) {
                // With broadcast every row gets the pooled sum; the CPU writes row 0 only.
                EXPECT_EQ(gpu[r], cpu[broadcast ? 0 : r]) << "row " << r;
            }
        }
    }
    // Per tensor: scale entry 0 for every element, row 0 only.
    Batch<T> batch(flat, {0.5f, 99.0f});
    Table<T> gpu = Filled<T>(2, static_cast<T>(1));
    ASSERT_EQ(batch.Add(gpu, Mode::PerTensor, false, 1), 0);
    Table<T> one = {flat};
    Table<T> cpu = Filled<T>(1, static_cast<T>(1));
    float half = 0.5f;
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(one, cpu, util::FloatData{1, &half}, false), 0);
    EXPECT_EQ(gpu[0], cpu[0]);
    EXPECT_EQ(gpu[1], std::vector<T>(16, static_cast<T>(1)));
}

TYPED_TEST(SearchNV2Gpu, HandWorkedRoundingAndSaturation)
{
    using T = TypeParam;
    // Scale 0.5: 1.25 becomes 2.5, rounds to 3; n = 1 keeps q = 1: error 1. 100000 at scale
    // 0.5 is r = 200000: q saturates at 32767, error (65534 - 200000)^2.
    Batch<T> batch({static_cast<T>(1.25), static_cast<T>(100000)}, {0.5f});
    Table<T> table = Filled<T>(1);
    ASSERT_EQ(batch.Add(table, Mode::PerTensor, false, 1), 0);
    EXPECT_EQ(table[0][0], static_cast<T>(1) + static_cast<T>(134466.0 * 134466.0));
}

// Small integers at scale 1 keep every error and every sum exact (float only from 0 up, where
// no quotient floors to -1 and the errors stay below 10), so any
// order of adding gives the same bits: the test of blocks that end part-way, of more than
// one block, and of block and thread orders.
TYPED_TEST(SearchNV2Gpu, ManyBlocksInAnyOrderMatchTheCpuWhenSumsAreExact)
{
    using T = TypeParam;
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> value(std::is_same_v<T, float> ? 0 : -3, 3);
    std::vector<T> flat(2 * 1300 + 7);  // 5 blocks, the last one partial; 2 channels in NHWC
    for (T& x : flat) {
        x = static_cast<T>(value(rng));
    }
    const std::vector<float> scales = {1.0f, 1.0f};
    Table<T> rows = Rows(flat, 2, 1, Mode::Nhwc);
    rows[0].pop_back();  // the CPU needs equal rows: drop the odd element from both sides
    flat.pop_back();
    Table<T> cpu = Filled<T>(2);
    std::vector<float> s = scales;
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(rows, cpu, util::FloatData{2, s.data()}, false), 0);
    const vexo_sim::BlockOrder orders[] = {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse,
        vexo_sim::BlockOrder::Shuffled};
    for (const auto order : orders) {
        SCOPED_TRACE(static_cast<int>(order));
        vexo_sim::SetBlockOrder(order, 7);
        Batch<T> batch(flat, scales);
        Table<T> gpu = Filled<T>(2);
        ASSERT_EQ(batch.Add(gpu, Mode::Nhwc, false, 2), 0);
        EXPECT_EQ(gpu, cpu);
        Table<T> pooled = Filled<T>(2);
        ASSERT_EQ(batch.Add(pooled, Mode::Nhwc, true, 2), 0);
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(pooled[0][k], cpu[0][k] + cpu[1][k]) << k;
            EXPECT_EQ(pooled[1][k], pooled[0][k]) << k;
        }
    }
}

TYPED_TEST(SearchNV2Gpu, LargeBatchesAreCloseAndRowsAddUpToThePooledSum)
{
    using T = TypeParam;
    // NCHW: 2 images of 3 channels of 20000.
    const std::vector<T> flat = NormalValues<T>(120000, 8u, 2000.0);
    const std::vector<float> scales = {0.5f, 2.0f, 0.125f};
    Batch<T> batch(flat, scales);
    Table<T> gpu = Filled<T>(3);
    Table<T> pooled = Filled<T>(3);
    ASSERT_EQ(batch.Add(gpu, Mode::Nchw, false, 3, 20000), 0);
    ASSERT_EQ(batch.Add(pooled, Mode::Nchw, true, 3, 20000), 0);
    // The reference adds in double: a serial float sum over 40000 values drifts by far more
    // than the block sums do.
    const Table<T> rows = Rows(flat, 3, 20000, Mode::Nchw);
    Table<double> wide(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        wide[r].assign(rows[r].begin(), rows[r].end());
    }
    Table<double> cpu = Filled<double>(3);
    std::vector<float> s = scales;
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(wide, cpu, util::FloatData{3, s.data()}, false), 0);
    const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    for (int k = 0; k < 16; ++k) {
        for (size_t r = 0; r < 3; ++r) {
            EXPECT_NEAR(gpu[r][k], cpu[r][k], tolerance * cpu[r][k]) << r << " " << k;
        }
        const double rowSum = static_cast<double>(gpu[0][k]) + gpu[1][k] + gpu[2][k];
        EXPECT_NEAR(pooled[2][k], rowSum, tolerance * rowSum) << k;
    }
}

TYPED_TEST(SearchNV2Gpu, OnePassGivesTheBitsOfALaunchPerChannel)
{
    using T = TypeParam;
    struct Case {
        const char* what;
        Layout layout;
        int count;
        size_t rows;
        bool broadcast;
    };
    const Case cases[] = {
        {"NCHW, planes across blocks, last block partial", {Mode::Nchw, 3, 150}, 7 * 3 * 150, 3, false},
        {"NCHW, every channel many times in a block", {Mode::Nchw, 7, 5}, 40 * 7 * 5, 7, false},
        {"NCHW, planes longer than a block", {Mode::Nchw, 2, 1300}, 2 * 1300, 2, false},
        {"NCHW, one channel", {Mode::Nchw, 1, 1000}, 3000, 1, false},
        {"NCHW broadcast", {Mode::Nchw, 3, 150}, 7 * 3 * 150, 3, true},
        {"NHWC, channels not dividing a block", {Mode::Nhwc, 3, 1}, 3003, 3, false},
        {"NHWC, one channel", {Mode::Nhwc, 1, 1}, 1500, 1, false},
        {"NHWC, more channels than threads", {Mode::Nhwc, 600, 1}, 3000, 600, false},
        {"NHWC, more rows than channels", {Mode::Nhwc, 3, 1}, 3003, 4, false},
        {"NHWC broadcast", {Mode::Nhwc, 3, 1}, 3003, 3, true},
        {"per tensor", {Mode::PerTensor, 1, 1}, 3150, 1, false},
    };
    // Shuffled block orders: ManyBlocksInAnyOrderMatchTheCpuWhenSumsAreExact.
    const vexo_sim::BlockOrder orders[] = {vexo_sim::BlockOrder::Forward, vexo_sim::BlockOrder::Reverse};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Scales that differ per channel and spread errors over many magnitudes, so that a sum
        // taken in another order loses other bits. The device holds a scale per row only
        // where the rows are fewer than the channels: the entries must not read past them.
        const size_t scales = c.rows < static_cast<size_t>(c.layout.channels) ? c.rows : c.layout.channels;
        std::vector<float> scale(scales);
        for (size_t k = 0; k < scales; ++k) {
            scale[k] = 0.03f * static_cast<float>(k % 5 + 1);
        }
        Dev<T> data(NormalValues<T>(static_cast<size_t>(c.count), 11u, 700.0));
        Dev<float> scaleDev(scale);
        Dev<T> partials(static_cast<size_t>(util::VEXO_GET_BLOCKS(c.count)));
        // The literal form launches once per row and shift: with hundreds of channels its
        // first rows are the oracle.
        const size_t oracleRows = std::min<size_t>(c.rows, 8);
        Table<T> literal = Filled<T>(oracleRows, static_cast<T>(0.25));
        LiteralAccumulate(literal, data, scaleDev, partials, c.layout, c.broadcast);
        for (const auto order : orders) {
            SCOPED_TRACE(static_cast<int>(order));
            vexo_sim::SetBlockOrder(order, 3);
            Table<T> fast = Filled<T>(c.rows, static_cast<T>(0.25));
            ASSERT_EQ(Accumulate(fast, data, scaleDev, partials, c.layout, c.broadcast), 0);
            fast.resize(oracleRows);
            EXPECT_EQ(Bits(fast), Bits(literal));
        }
        vexo_sim::SetBlockOrder(vexo_sim::BlockOrder::Forward);
    }
}

class SearchNV2GpuScratch : public SimDeviceTest {};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXO_TEST_TSAN 1
#endif
#endif

// Not built under the race detector: minutes there, for a path whose threading the other
// cases cover.
#if !defined(VEXO_TEST_TSAN) && !defined(__SANITIZE_THREAD__)
// More channels x blocks than one pass holds: the channels go in several runs over the data.
// Small integers at scale 1 keep every sum exact, so the CPU gives the bits.
TEST_F(SearchNV2GpuScratch, ChannelsBeyondOnePassAddUpLikeTheCpu)
{
    using T = double;
    const int channels = 1024;
    const int perChannel = 4200;  // 8400 blocks: 1024 x 8400 doubles exceed the scratch of one pass
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> value(0, 3);
    std::vector<T> flat(static_cast<size_t>(channels) * perChannel);
    for (T& x : flat) {
        x = static_cast<T>(value(rng));
    }
    Dev<T> data(flat);
    std::vector<float> ones(static_cast<size_t>(channels), 1.0f);
    Dev<float> scale(ones);
    Dev<T> partials(static_cast<size_t>(util::VEXO_GET_BLOCKS(static_cast<int>(flat.size()))));
    Table<T> gpu = Filled<T>(channels);
    ASSERT_EQ(Accumulate(gpu, data, scale, partials, {Mode::Nhwc, channels, 1}, false), 0);
    Table<T> rows = Rows(flat, channels, 1, Mode::Nhwc);
    Table<T> cpu = Filled<T>(channels);
    ASSERT_EQ(VexoCommon::SearchNV2AccumulateError(rows, cpu, util::FloatData{channels, ones.data()}, false), 0);
    EXPECT_EQ(gpu, cpu);
}
#endif

TEST(SearchNV2GpuChecks, ShapeMessagesInTheirOrder)
{
    struct NchwCase {
        NchwShapeInfo shape;
        const char* field;
    };
    const NchwCase nchw[] = {
        {{1, 0, 1, 0}, "cFactor"},  // both zero: the first check speaks
        {{1, 0, 1, 1}, "nFactor"},
        {{1, 1, 0, 1}, "hwFactor"},
        {{0, 1, 1, 1}, "channelSize"},
        // A negative extent would put elements in negative channels.
        {{1, 1, 1, -2}, "cFactor"},
        {{1, -1, 1, 1}, "nFactor"},
        {{1, 1, -56, 1}, "hwFactor"},
        {{-1, 1, 1, 1}, "channelSize"},
    };
    for (const NchwCase& c : nchw) {
        NchwShapeInfo shape = c.shape;
        auto [status, out] = CaptureStdout([&] { return VexoCommon::CheckNchwShapeInfo(shape); });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        const std::string want = std::string("The NchwShapeInfo.") + c.field + " should not be 0!\n";
        EXPECT_EQ(out.rfind("[ERROR][CheckNchwShapeInfo][", 0), 0u) << out;
        EXPECT_EQ(out.substr(out.find("] ", 20) + 2), want) << out;
    }
    const struct {
        NhwcShapeInfo shape;
        const char* field;
    } nhwc[] = {{{0, 0}, "cFactor"}, {{0, 4}, "channelSize"}, {{4, -1}, "cFactor"}, {{-4, 1}, "channelSize"}};
    for (const auto& c : nhwc) {
        NhwcShapeInfo shape = c.shape;
        auto [status, out] = CaptureStdout([&] { return VexoCommon::CheckNhwcShapeInfo(shape); });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_EQ(out.rfind("[ERROR][CheckNhwcShapeInfo][", 0), 0u) << out;
        EXPECT_EQ(out.substr(out.find("] ", 20) + 2), std::string("The NhwcShapeInfo.") + c.field + " should not be 0!\n");
    }
    NchwShapeInfo good{1, 1, 1, 1};
    NhwcShapeInfo goodNhwc{1, 1};
    EXPECT_EQ(VexoCommon::CheckNchwShapeInfo(good), 0);
    EXPECT_EQ(VexoCommon::CheckNhwcShapeInfo(goodNhwc), 0);
}

TYPED_TEST(SearchNV2Gpu, RefusedInputsLaunchNothingAndLeaveTheTable)
{
    using T = TypeParam;
    Batch<T> batch(NormalValues<T>(600, 2u, 50.0), {1.0f, 1.0f});
    const Table<T> start = Filled<T>(2, static_cast<T>(3));
    struct Case {
        const char* what;
        Mode mode;
        Table<T> table;
        int length;
        bool nullData, nullPartials, nullScale;
        int cFactor;
    };
    Table<T> shortRow = start;
    shortRow[1].resize(15);
    const Case cases[] = {
        {"zero channels", Mode::Nchw, start, 600, false, false, false, 0},
        {"zero channels (NHWC)", Mode::Nhwc, start, 600, false, false, false, 0},
        {"row under 16 columns", Mode::Nchw, shortRow, 600, false, false, false, 2},
        {"row under 16 columns (NHWC)", Mode::Nhwc, shortRow, 600, false, false, false, 2},
        {"per tensor without a row", Mode::PerTensor, {}, 600, false, false, false, 1},
        {"negative length", Mode::Nhwc, start, -1, false, false, false, 2},
        {"null data", Mode::Nchw, start, 600, true, false, false, 2},
        {"null partials", Mode::Nhwc, start, 600, false, true, false, 2},
        {"null scale", Mode::PerTensor, start, 600, false, false, true, 1},
        // Without broadcast channels 2 and 3 would have no row to add to.
        {"fewer rows than channels", Mode::Nchw, start, 600, false, false, false, 4},
        {"fewer rows than channels (NHWC)", Mode::Nhwc, Filled<T>(1, static_cast<T>(3)), 600, false, false, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchnV2InputParam<T> input{c.table, c.length, c.nullData ? nullptr : batch.data.p};
        SearchnV2AlgoParam<T> algo{false, c.nullPartials ? nullptr : batch.partials.p, 0,
            c.nullScale ? nullptr : batch.scale.p, 0, 2};
        NchwShapeInfo nchw{300, 1, 1, c.cFactor};
        NhwcShapeInfo nhwc{300, c.cFactor};
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        auto [status, out] = CaptureStdout([&] {
            return c.mode == Mode::Nchw ? VexoCommon::AccumulateErrorPerChannelNchwCuda(input, algo, nchw)
                : c.mode == Mode::Nhwc  ? VexoCommon::AccumulateErrorPerChannelNhwcCuda(input, algo, nhwc)
                                        : VexoCommon::AccumulateErrorPerTensorCuda(input, algo);
        });
        EXPECT_EQ(status, util::BAD_PARAMETERS);
        EXPECT_NE(out.find("[ERROR]["), std::string::npos);
        EXPECT_EQ(input.errors, c.table);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
    }
    // An empty batch adds nothing and launches nothing.
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    SearchnV2InputParam<T> empty{start, 0, nullptr};
    SearchnV2AlgoParam<T> algo{true, nullptr, 0, nullptr, 0, 2};
    NhwcShapeInfo nhwc{1, 2};
    EXPECT_EQ(VexoCommon::AccumulateErrorPerChannelNhwcCuda(empty, algo, nhwc), 0);
    EXPECT_EQ(VexoCommon::AccumulateErrorPerTensorCuda(empty, algo), 0);
    EXPECT_EQ(empty.errors, start);
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
}

TYPED_TEST(SearchNV2Gpu, ARefusedLaunchAddsNothingFromTheBatch)
{
    using T = TypeParam;
    Batch<T> batch(NormalValues<T>(1500, 3u, 50.0), {1.0f, 2.0f});
    struct Case {
        Mode mode;
        bool broadcast;
        unsigned long launches;  // per batch
    };
    const Case cases[] = {{Mode::Nchw, false, 16}, {Mode::Nhwc, false, 16}, {Mode::Nhwc, true, 16},
        {Mode::PerTensor, false, 16}};
    for (const Case& c : cases) {
        for (const unsigned long nth : {1ul, c.launches / 2, c.launches}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " launch " + std::to_string(nth));
            Table<T> table = Filled<T>(2, static_cast<T>(5));
            vexo_sim::FailNth(vexo_sim::Op::Launch, nth, cudaErrorInvalidConfiguration);
            testing::internal::CaptureStderr();
            EXPECT_EQ(batch.Add(table, c.mode, c.broadcast, 2), util::CUDA_FAILED);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(vexo_sim::FaultPending(vexo_sim::Op::Launch));
            EXPECT_NE(err.find("CUDA CALL FAILED:common_cpp/quantize_lib/src/search_n_v2( "), std::string::npos)
                << err;
            EXPECT_EQ(table, Filled<T>(2, static_cast<T>(5)));
        }
    }
}

// The per-channel block sums take device scratch, zeroed before the first shift.
TYPED_TEST(SearchNV2Gpu, AFailedScratchAllocationOrClearAddsNothing)
{
    using T = TypeParam;
    Batch<T> batch(NormalValues<T>(1500, 3u, 50.0), {1.0f, 2.0f});
    for (const Mode mode : {Mode::Nchw, Mode::Nhwc}) {
        for (const vexo_sim::Op op : {vexo_sim::Op::Malloc, vexo_sim::Op::Memset}) {
            Table<T> table = Filled<T>(2, static_cast<T>(5));
            const unsigned failed = FailEachInTurn(op, cudaErrorMemoryAllocation,
                [&] { return batch.Add(table, mode, false, 2); },
                [&](int status, const std::string& err) {
                    EXPECT_EQ(status, util::CUDA_FAILED);
                    EXPECT_NE(err.find("CUDA CALL FAILED:common_cpp/quantize_lib/src/search_n_v2( "),
                        std::string::npos) << err;
                    EXPECT_EQ(table, Filled<T>(2, static_cast<T>(5)));
                });
            EXPECT_EQ(failed, 1u);
        }
    }
}

}  // namespace
