// Accelerator arithmetic functors on both device tags: the worked cases, the tags against
// each other bit for bit, the channel rules, the refused records and the one overflow where
// the tags part ways.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumera_anti_quant_kernel.h"
#include "lumera_dequant_kernel.h"
#include "lumera_quant_kernel.h"
#include "lumera_weight_quant_kernel.h"
#include "sim_device_test.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

using util::GpuDevice;
using util::ThreadPoolDevice;

class LumeraFunctors : public SimDeviceTest {};

// Outputs are pre-filled with this value, so any element still equal to it was not written.
constexpr float kSentinel = -7.0f;

// Host data, or a device copy of it for the GPU tag.
template <typename T>
struct Placed {
    // Holds both a host vector and a device copy; get picks one by tag. The Dev member keeps the
    // device copy alive for as long as the Placed object lives, which covers the functor call in
    // each helper below.
    Placed(bool onGpu, const std::vector<T>& h) : gpu(onGpu), host(h), dev(h) {}
    const T* get() const { return gpu ? dev.p : host.data(); }
    bool gpu;
    std::vector<T> host;
    Dev<T> dev;
};

struct Out {
    int status;
    // Values are always returned as a host vector, copied back from the device for the GPU tag, so
    // both tags compare the same way.
    std::vector<float> values;
};

// Runs call(out) with an output of n sentinels on the chosen device.
template <typename Call>
Out WithOutput(bool gpu, size_t n, Call&& call)
{
    std::vector<float> host(n, kSentinel);
    Dev<float> dev(host);
    // The call receives the device buffer on the GPU tag and the host buffer on the CPU tag.
    const int status = call(gpu ? dev.p : host.data());
    return {status, gpu ? dev.Host() : host};
}

// p is taken by value and its input pointer is filled in here, so callers pass nullptr for it.
Out Quant(bool gpu, VexoTfOp::QuantInputParam<float> p, const std::vector<float>& x)
{
    Placed<float> in(gpu, x);
    p.input = in.get();
    return WithOutput(gpu, x.size(), [&](float* out) {
        return gpu ? VexoTfOp::LumeraQuantFunctor<GpuDevice, float>()(p, out)
                   : VexoTfOp::LumeraQuantFunctor<ThreadPoolDevice, float>()(p, out);
    });
}

Out AntiQuant(bool gpu, VexoTfOp::AntiQuantInputParam<float> p, const std::vector<float>& x)
{
    Placed<float> in(gpu, x);
    p.input = in.get();
    return WithOutput(gpu, x.size(), [&](float* out) {
        return gpu ? VexoTfOp::LumeraAntiQuantFunctor<GpuDevice, float>()(p, out)
                   : VexoTfOp::LumeraAntiQuantFunctor<ThreadPoolDevice, float>()(p, out);
    });
}

Out Dequant(bool gpu, VexoTfOp::DequantInputParam<float> p, const std::vector<float>& x,
    const std::vector<uint64_t>& words)
{
    Placed<float> in(gpu, x);
    Placed<uint64_t> w(gpu, words);
    p.input = in.get();
    p.deqScale = w.get();
    return WithOutput(gpu, x.size(), [&](float* out) {
        return gpu ? VexoTfOp::LumeraDequantFunctor<GpuDevice, float>()(p, out)
                   : VexoTfOp::LumeraDequantFunctor<ThreadPoolDevice, float>()(p, out);
    });
}

Out WeightQuant(bool gpu, VexoTfOp::WeightQuantInputParam<float> p, const std::vector<int8_t>& weights,
    const std::vector<int8_t>& offsets)
{
    Placed<int8_t> w(gpu, weights);
    Placed<int8_t> o(gpu, offsets);
    p.weights = w.get();
    p.offsets = o.get();
    return WithOutput(gpu, weights.size(), [&](float* out) {
        return gpu ? VexoTfOp::LumeraWeightQuantFunctor<GpuDevice, float>()(p, out)
                   : VexoTfOp::LumeraWeightQuantFunctor<ThreadPoolDevice, float>()(p, out);
    });
}

// Bits 40-63 are junk the functors must ignore.
uint64_t Word(float d, unsigned shift)
{
    uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // The low 32 bits hold the float bits of d and bits 32 to 39 hold the shift masked to 8 bits.
    // For example, Word(0.5f, 4) carries 0x3F000000 in its low half and 4 in bits 32 to 39.
    return bits | (static_cast<uint64_t>(shift & 0xFFu) << 32) | (0xA5A5A5ull << 40);
}

// Every field is set; input and deqScale stay null until Dequant places the data.
VexoTfOp::DequantInputParam<float> DequantRecord(int k, int count, int channels, int hwSize, bool channelWise,
    bool channelMajor)
{
    VexoTfOp::DequantInputParam<float> p;
    p.scaleFactor = k;
    p.count = count;
    p.input = nullptr;
    p.deqScale = nullptr;
    p.channels = channels;
    p.hwSize = hwSize;
    p.channelWise = channelWise;
    p.channelMajor = channelMajor;
    return p;
}

// Comparing bit patterns makes NaNs and signed zeros match exactly, which float equality would
// not.
std::vector<uint32_t> Bits(const std::vector<float>& v)
{
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

const char* Tag(bool gpu) { return gpu ? "GPU" : "CPU"; }

TEST_F(LumeraFunctors, WorkedCasesOnBothTags)
{
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(Tag(gpu));
        // 2.5 rounds away from zero; 203 and -197 saturate to 127 and -128 before the offset comes off.
        Out q = Quant(gpu, {3, nullptr, 10.0f, 3.0f, 8}, {0.25f, 20.0f, -20.0f});
        EXPECT_EQ(q.status, 0);
        // Worked case: 0.25 * 10 + 3 = 5.5, which rounds to 6, and taking the offset off gives 3.
        // Likewise 20 * 10 + 3 = 203 saturates to 127, giving 124.
        EXPECT_EQ(q.values, (std::vector<float>{3.0f, 124.0f, -131.0f}));
        // With scale 2 and no offset, the ties -0.5 and 0.5 round away from zero to -1 and 1.
        q = Quant(gpu, {2, nullptr, 2.0f, 0.0f, 8}, {-0.25f, 0.25f});
        EXPECT_EQ(q.values, (std::vector<float>{-1.0f, 1.0f}));
        // A 1-bit code spans -1 to 0, so 5 saturates to 0, -5 to -1, and 0.4 rounds to 0.
        q = Quant(gpu, {3, nullptr, 1.0f, 0.0f, 1}, {5.0f, -5.0f, 0.4f});  // one bit: codes -1 and 0
        EXPECT_EQ(q.values, (std::vector<float>{0.0f, -1.0f, 0.0f}));

        const Out a = AntiQuant(gpu, {2, nullptr, 0.125f}, {-8.0f, 3.0f});
        EXPECT_EQ(a.status, 0);
        // Each value is multiplied by the scale: -8 * 0.125 = -1 and 3 * 0.125 = 0.375.
        EXPECT_EQ(a.values, (std::vector<float>{-1.0f, 0.375f}));

        // N = 0: no floor and no saturation; N = 4: floor toward minus infinity, then the 16-bit bound.
        Out d = Dequant(gpu, DequantRecord(1000, 2, 1, 1, false, false), {12345.5f, -7.25f}, {Word(0.5f, 0)});
        EXPECT_EQ(d.status, 0);
        // With N=0 the result is x times d whatever K is: 12345.5 * 0.5 = 6172.75.
        EXPECT_EQ(d.values, (std::vector<float>{6172.75f, -3.625f}));
        d = Dequant(gpu, DequantRecord(1, 4, 1, 1, false, false), {1e6f, -17.0f, -1e6f, 33.0f}, {Word(0.5f, 4)});
        // Worked cases with N=4: -17/16 floors to -2 and 33/16 floors to 2, while ±1e6/16 clamp to
        // 32767 and -32768; each result is then multiplied by 16 * d.
        EXPECT_EQ(d.values, (std::vector<float>{0.5f * 16 * 32767, 0.5f * 16 * -2, 0.5f * 16 * -32768, 0.5f * 16 * 2}));

        const Out w = WeightQuant(gpu, {3, nullptr, nullptr, 1, 1, false, false, false, false}, {-128, 127, 0},
            {127});
        EXPECT_EQ(w.status, 0);
        // With a single per-tensor offset of 127: -128 - 127 = -255, 127 - 127 = 0 and 0 - 127 =
        // -127.
        EXPECT_EQ(w.values, (std::vector<float>{-255.0f, 0.0f, -127.0f}));
    }
}

TEST_F(LumeraFunctors, QuantizeTagsAgreeBitForBit)
{
    // A fixed seed keeps the random inputs, and so any mismatch, reproducible.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-300.0f, 300.0f);
    std::vector<float> x(5000);
    // Multiplying these values by the scale 4 gives exact half steps such as -497.5, so both tags
    // must break the same ties the same way.
    for (size_t i = 0; i < x.size(); ++i) {
        // Every fourth value sits on a half step of the scale 4.
        x[i] = i % 4 == 0 ? (static_cast<float>(static_cast<int>(i % 997)) - 498.0f + 0.5f) / 4.0f : dist(rng);
    }
    // Infinities at indices 1 and 2 replace random values to check that both tags saturate them
    // identically.
    x[1] = std::numeric_limits<float>::infinity();
    x[2] = -std::numeric_limits<float>::infinity();
    for (int bits : {1, 4, 8, 16, 31}) {
        for (float offset : {0.0f, 3.0f, -100.0f}) {
            const VexoTfOp::QuantInputParam<float> p{static_cast<int>(x.size()), nullptr, 4.0f, offset, bits};
            const Out cpu = Quant(false, p, x);
            const Out gpu = Quant(true, p, x);
            EXPECT_EQ(Bits(cpu.values), Bits(gpu.values)) << bits << " bits, offset " << offset;
        }
    }
}

// Channel of element i under the record's rule, written out.
long long ChannelOf(long long i, bool channelWise, bool channelMajor, long long channels, long long inner)
{
    // Example with channels 3 and inner 4, at i = 13: channel-major gives (13 % 12) / 4 = 0, while
    // channel-innermost gives 13 % 3 = 1.
    if (!channelWise) {
        return 0;
    }
    return channelMajor ? (i % (channels * inner)) / inner : i % channels;
}

struct ChannelRule {
    const char* name;
    bool channelWise;
    bool channelMajor;
};
const ChannelRule kRules[] = {{"per tensor", false, false}, {"channel innermost", true, false},
    {"channel major", true, true}};

TEST_F(LumeraFunctors, DequantizeTagsAgreeBitForBitOverShiftsFactorsAndChannelRules)
{
    const int channels = 3;
    const int hwSize = 5;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> acc(-3e6f, 3e6f);
    std::uniform_real_distribution<float> scale(1e-4f, 2.0f);
    // The size is 2 * 3 * 5 * 7 + 3 = 213, not a multiple of the 15-element period, so a final
    // partial period is covered too.
    std::vector<float> x(2 * channels * hwSize * 7 + 3);
    for (size_t i = 0; i < x.size(); ++i) {
        // Every third value is a whole number; the rest are fractions from dividing by 1024.
        x[i] = i % 3 == 0 ? std::round(acc(rng)) : acc(rng) / 1024.0f;
    }
    for (const ChannelRule& rule : kRules) {
        // Every shift from 0 to 31 is tried, each with freshly drawn per-channel scales.
        for (unsigned shift = 0; shift <= 31; ++shift) {
            std::vector<uint64_t> words;
            for (int c = 0; c < channels; ++c) {
                words.push_back(Word(scale(rng), shift));
            }
            for (int k : {1, 3, 1000}) {
                const auto p = DequantRecord(k, static_cast<int>(x.size()), channels, hwSize, rule.channelWise,
                    rule.channelMajor);
                const Out cpu = Dequant(false, p, x, words);
                const Out gpu = Dequant(true, p, x, words);
                ASSERT_EQ(cpu.status, 0);
                ASSERT_EQ(gpu.status, 0);
                EXPECT_EQ(Bits(cpu.values), Bits(gpu.values)) << rule.name << " N=" << shift << " K=" << k;
            }
        }
    }
}

TEST_F(LumeraFunctors, EachElementTakesItsChannelsWordAndOffset)
{
    const int channels = 3;
    const int inner = 4;
    // n = 2 * 12 + 5 = 29, ending partway through a period.
    const size_t n = 2 * channels * inner + 5;
    // Channel c gets scale 2^c and offset -2^c, so both outputs equal 1 << c and identify the
    // channel directly.
    const std::vector<uint64_t> words{Word(1.0f, 0), Word(2.0f, 0), Word(4.0f, 0)};
    const std::vector<int8_t> offsets{-1, -2, -4};
    for (bool gpu : {false, true}) {
        for (const ChannelRule& rule : kRules) {
            SCOPED_TRACE(std::string(Tag(gpu)) + " " + rule.name);
            // x = 1 with N = 0 and K = 1 gives d itself; weight 0 gives minus the offset.
            const Out d = Dequant(gpu,
                DequantRecord(1, static_cast<int>(n), channels, inner, rule.channelWise, rule.channelMajor),
                std::vector<float>(n, 1.0f), words);
            const Out w = WeightQuant(gpu,
                {static_cast<int>(n), nullptr, nullptr, inner, channels, rule.channelWise, rule.channelMajor, true,
                    true},
                std::vector<int8_t>(n, 0), offsets);
            ASSERT_EQ(d.status, 0);
            ASSERT_EQ(w.status, 0);
            for (size_t i = 0; i < n; ++i) {
                const long long c = ChannelOf(static_cast<long long>(i), rule.channelWise, rule.channelMajor, channels,
                    inner);
                EXPECT_EQ(d.values[i], static_cast<float>(1 << c)) << i;
                EXPECT_EQ(w.values[i], static_cast<float>(1 << c)) << i;
            }
        }
    }
}

TEST_F(LumeraFunctors, WeightQuantizeTagsAgreeBitForBit)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::vector<int8_t> w(1000);
    std::vector<int8_t> offsets(7);
    for (int8_t& v : w) {
        v = static_cast<int8_t>(byte(rng));
    }
    for (int8_t& v : offsets) {
        v = static_cast<int8_t>(byte(rng));
    }
    for (const ChannelRule& rule : kRules) {
        const VexoTfOp::WeightQuantInputParam<float> p{1000, nullptr, nullptr, 9, 7, rule.channelWise,
            rule.channelMajor, false, false};
        EXPECT_EQ(Bits(WeightQuant(false, p, w, offsets).values), Bits(WeightQuant(true, p, w, offsets).values))
            << rule.name;
    }
}

// Without channelWise only word 0 exists: the CPU used to decode `channels` words from it.
TEST_F(LumeraFunctors, PerTensorDequantizeReadsOnlyWordZero)
{
    const std::vector<float> x{3.0f, -5.0f, 40.0f};
    for (bool gpu : {false, true}) {
        // Per tensor, the channel fields are ignored: 4096 channels with a zero plane are
        // accepted, and only one word is supplied.
        const Out d = Dequant(gpu, DequantRecord(2, 3, 4096, 0, false, true), x, {Word(0.25f, 1)});
        EXPECT_EQ(d.status, 0) << Tag(gpu);
        EXPECT_EQ(d.values, (std::vector<float>{0.75f, -1.25f, 10.0f})) << Tag(gpu);
    }
}

TEST_F(LumeraFunctors, RecordsThatWouldDivideByZeroAreRefusedWithNothingWritten)
{
    struct Case {
        const char* name;
        int k;
        int channels;
        int inner;
        bool channelWise;
        bool channelMajor;
        bool dequantRefused;
        bool weightRefused;
    };
    // K matters only to dequantize, so scaleFactor 0 refuses only that functor. Channels below 1
    // are refused when channelWise is set; a plane below 1 is refused only in channel-major
    // layout, where it is a divisor. Fields the layout does not use are not checked.
    const Case cases[] = {
        {"scaleFactor 0", 0, 2, 2, true, true, true, false},
        {"no channels, innermost", 1, 0, 2, true, false, true, true},
        {"negative channels, major", 1, -3, 2, true, true, true, true},
        {"zero plane, major", 1, 2, 0, true, true, true, true},
        {"negative plane, major", 1, 2, -1, true, true, true, true},
        {"zero plane unused, innermost", 1, 2, 0, true, false, false, false},
        {"zero channels unused, per tensor", 1, 0, 0, false, true, false, false},
    };
    const std::vector<float> x(6, 1.0f);
    const std::vector<int8_t> w(6, 1);
    for (bool gpu : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Tag(gpu)) + " " + c.name);
            const Out d = Dequant(gpu, DequantRecord(c.k, 6, c.channels, c.inner, c.channelWise, c.channelMajor), x,
                {Word(1.0f, 0), Word(1.0f, 0)});
            const Out q = WeightQuant(gpu, {6, nullptr, nullptr, c.inner, c.channels, c.channelWise, c.channelMajor,
                false, false}, w, {0, 0});
            EXPECT_EQ(d.status, c.dequantRefused ? util::BAD_PARAMETERS : 0);
            EXPECT_EQ(q.status, c.weightRefused ? util::BAD_PARAMETERS : 0);
            // Accepted records give 1 from both functors: dequantize computes 1 * 1 with N=0, and
            // weight quantize computes 1 - 0.
            EXPECT_EQ(d.values, std::vector<float>(6, c.dequantRefused ? kSentinel : 1.0f));
            EXPECT_EQ(q.values, std::vector<float>(6, c.weightRefused ? kSentinel : 1.0f));
        }
    }
}

// channels * hwSize = 2^32 wraps to 0 in int.
TEST_F(LumeraFunctors, ChannelPeriodIsTakenIn64Bits)
{
    for (bool gpu : {false, true}) {
        // With the period taken in 64 bits, elements 0 to 2 divided by 65536 all fall in channel
        // 0, so each uses word 0: 0.5 * x. Weight quantize likewise gives w - 1 = 0, 1, 2.
        const Out d = Dequant(gpu, DequantRecord(1, 3, 65536, 65536, true, true), {1.0f, 2.0f, 3.0f},
            {Word(0.5f, 0)});
        EXPECT_EQ(d.status, 0) << Tag(gpu);
        EXPECT_EQ(d.values, (std::vector<float>{0.5f, 1.0f, 1.5f})) << Tag(gpu);
        const Out w = WeightQuant(gpu, {3, nullptr, nullptr, 65536, 65536, true, true, false, false}, {1, 2, 3}, {1});
        EXPECT_EQ(w.values, (std::vector<float>{0.0f, 1.0f, 2.0f})) << Tag(gpu);
    }
}

// The device scales back through double; the CPU's 2^N * d overflows float first.
TEST_F(LumeraFunctors, DequantizeOverflowDiffersBetweenTags)
{
    const auto p = DequantRecord(4, 1, 1, 1, false, false);
    EXPECT_EQ(Dequant(false, p, {0.5f}, {Word(2e38f, 1)}).values[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(Dequant(true, p, {0.5f}, {Word(2e38f, 1)}).values[0], 1e38f);
}

TEST_F(LumeraFunctors, NoElementsLaunchNothingAndWriteNothing)
{
    const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
    for (bool gpu : {false, true}) {
        // Zero and negative counts both count as no elements: status 0 and the sentinel left in
        // place.
        for (int count : {0, -1, -5000}) {
            SCOPED_TRACE(std::string(Tag(gpu)) + " count " + std::to_string(count));
            std::vector<Out> outs;
            outs.push_back(Quant(gpu, {count, nullptr, 1.0f, 0.0f, 8}, {1.0f}));
            outs.push_back(AntiQuant(gpu, {count, nullptr, 1.0f}, {1.0f}));
            outs.push_back(Dequant(gpu, DequantRecord(1, count, 1, 1, true, true), {1.0f}, {Word(1.0f, 0)}));
            outs.push_back(WeightQuant(gpu, {count, nullptr, nullptr, 1, 1, true, true, false, false}, {1}, {0}));
            for (const Out& o : outs) {
                EXPECT_EQ(o.status, 0);
                EXPECT_EQ(o.values, std::vector<float>{kSentinel});
            }
        }
    }
    // The launch count is checked once, after both tags and every count have run, so no call at
    // any count may launch.
    EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches);
}

}  // namespace
