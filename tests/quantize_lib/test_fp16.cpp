/*
 * Tests the scalar float/half conversions in util. Narrowing truncates the fraction, flushes
 * magnitudes below 2^-14 to a signed zero, and saturates overflow, infinity and NaN to the largest
 * finite half, 0x7bff, keeping the sign. Widening is exact for every pattern, subnormals and NaN
 * payloads included. Reference functions rebuild both directions from values with ldexp and frexp,
 * not from bit fields. The array functors at several team sizes, each CPU path the processor can
 * run, and the device casts are then checked element by element against the scalar bits, along
 * with empty and negative counts.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cast.h"
#include "omp_threads.h"
#include "sim_device_test.h"
#include "vexo_sim.h"

namespace {

// memcpy reads the float's bit pattern without breaking the aliasing rules; FromBits does the
// reverse.
uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
}

float FromBits(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, sizeof(f));
    return f;
}

TEST(Fp16, NarrowingTable)
{
    struct Case {
        float x;
        unsigned short half;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 65535 truncates down to 65504 (0x7bff), while 65536 and up saturate to the same pattern. The
    // smallest float subnormal flushes to +0 and -1e-30 to -0.
    const Case cases[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {0.1f, 0x2e66},  // 0.0999755859375: truncated, not rounded to 0x2e67
        {std::ldexp(1.0f, -14), 0x0400},
        {6.0e-5f, 0x0000},  // below 2^-14: no half subnormals
        {-0.0f, 0x8000},
        {65504.0f, 0x7bff},
        {65535.0f, 0x7bff},
        {65536.0f, 0x7bff},
        {100000.0f, 0x7bff},
        {inf, 0x7bff},
        {FromBits(0x7fc00000u), 0x7bff},
        {-inf, 0xfbff},
        {FromBits(0xffc00000u), 0xfbff},
        {-1e-30f, 0x8000},
        {FromBits(0x00000001u), 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::Fp32ToFp16(c.x), c.half) << std::hex << Bits(c.x);
    }
}

TEST(Fp16, WideningTable)
{
    struct Case {
        unsigned short half;
        uint32_t floatBits;
    };
    // 0x0001 and 0x03ff are half subnormals that widen to exact normal floats; 0x7c00 is infinity
    // and 0x7e00 a quiet NaN.
    const Case cases[] = {
        {0x0001, Bits(std::ldexp(1.0f, -24))},
        {0x03ff, Bits(1023.0f * std::ldexp(1.0f, -24))},  // 6.097555e-5
        {0x8001, Bits(-std::ldexp(1.0f, -24))},
        {0x7c00, 0x7f800000u},
        {0x7e00, 0x7fc00000u},
        {0xfc01, 0xff802000u},  // the NaN payload moves to the top of the fraction
        {0x8000, 0x80000000u},
        {0x3c00, Bits(1.0f)},
        {0x7bff, Bits(65504.0f)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bits(util::Fp16ToFp32(c.half)), c.floatBits) << std::hex << c.half;
    }
}

// The value of a half pattern worked out from its fields with ldexp, independently of the
// bit manipulation in the library.
float ReferenceHalf(unsigned short h)
{
    // Splits the pattern into sign, 5-bit exponent and 10-bit fraction. For 0x3c00: e = 15 and m =
    // 0, so 1024 * 2^(15-25) = 1. When e is 0 the value is m * 2^-24, and e = 31 builds infinity
    // or NaN with the fraction shifted up 13 bits.
    const int sign = h >> 15;
    const int e = (h >> 10) & 0x1f;
    const int m = h & 0x3ff;
    if (e == 31) {
        return FromBits((static_cast<uint32_t>(sign) << 31) | 0x7f800000u | (static_cast<uint32_t>(m) << 13));
    }
    const float magnitude = e == 0 ? std::ldexp(static_cast<float>(m), -24)
                                   : std::ldexp(static_cast<float>(1024 + m), e - 25);
    return sign ? -magnitude : magnitude;
}

TEST(Fp16, EveryHalfPatternWidensExactlyAndComesBack)
{
    // A 32-bit counter lets the loop reach 0xffff and stop; an unsigned short would wrap and never
    // end.
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const unsigned short half = static_cast<unsigned short>(h);
        const float f = util::Fp16ToFp32(half);
        ASSERT_EQ(Bits(f), Bits(ReferenceHalf(half))) << std::hex << h;
        const unsigned int sign = h & 0x8000u;
        const unsigned int e = (h >> 10) & 0x1fu;
        unsigned short back = half;
        if (e == 0) {
            back = static_cast<unsigned short>(sign);  // subnormals flush to a signed zero
        } else if (e == 31) {
            back = static_cast<unsigned short>(sign | 0x7bffu);  // NaN and infinity saturate
        }
        // Every finite normal half must come back exactly after widening and narrowing.
        ASSERT_EQ(util::Fp32ToFp16(f), back) << std::hex << h;
    }
}

// Truncating narrowing from the value: sign, then exponent and top fraction bits found with
// frexp, without looking at the float's bit fields.
unsigned short ReferenceNarrow(float x)
{
    // Worked: 0.1 gives frac 0.8 and e = -3, so the exponent is 11 (0x2c00) and the mantissa
    // floor(0.6 * 1024) = 614 (0x266), giving 0x2e66. Values from 65504 to just under 65536 have
    // exponent 30 and mantissa 1023, so they also reach 0x7bff.
    const unsigned short sign = std::signbit(x) ? 0x8000 : 0;
    const float a = std::fabs(x);
    if (std::isnan(a) || a >= 65536.0f) {
        return sign | 0x7bff;
    }
    if (a < std::ldexp(1.0f, -14)) {
        return sign;
    }
    int e;
    const float frac = std::frexp(a, &e);  // a = frac * 2^e, frac in [0.5, 1)
    const int exponent = e - 1 + 15;
    const int mantissa = static_cast<int>(std::floor((frac * 2.0f - 1.0f) * 1024.0f));
    return static_cast<unsigned short>(sign | (exponent << 10) | mantissa);
}

TEST(Fp16, RandomFloatsNarrowLikeTheReference)
{
    std::mt19937 rng(21);
    std::uniform_int_distribution<uint32_t> any;
    // Exponents 100..160 cover the flush, the normal range and the saturation.
    std::uniform_int_distribution<uint32_t> exponent(100, 160);
    for (int i = 0; i < 200000; ++i) {
        uint32_t b = any(rng);
        // Even draws keep their sign and fraction but get an exponent near the half range. Odd
        // draws stay arbitrary, including NaN, infinity and float subnormals.
        if (i % 2 == 0) {
            b = (b & 0x807fffffu) | (exponent(rng) << 23);
        }
        const float x = FromBits(b);
        ASSERT_EQ(util::Fp32ToFp16(x), ReferenceNarrow(x)) << std::hex << b;
    }
}

TEST(Fp16, FunctorsConvertArraysAndIgnoreEmptyCounts)
{
    // Large enough for the parallel path.
    const int n = 1 << 17;
    std::vector<unsigned short> halves(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        halves[static_cast<size_t>(i)] = static_cast<unsigned short>(i * 7919);
    }
    std::vector<float> widened(static_cast<size_t>(n), -1.0f);
    util::DataCastToFloat32Functor<util::ThreadPoolDevice, unsigned short>()(halves.data(), widened.data(), n);
    std::vector<unsigned short> narrowed(static_cast<size_t>(n), 0xabcd);
    util::DataCastToFloat16Functor<util::ThreadPoolDevice, float>()(widened.data(), narrowed.data(), n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(Bits(widened[static_cast<size_t>(i)]), Bits(util::Fp16ToFp32(halves[static_cast<size_t>(i)])));
        ASSERT_EQ(narrowed[static_cast<size_t>(i)], util::Fp32ToFp16(widened[static_cast<size_t>(i)]));
    }

    // Zero and negative counts must leave both buffers untouched.
    for (const int count : {0, -5}) {
        std::vector<float> f(3, -1.0f);
        std::vector<unsigned short> h(3, 0xabcd);
        util::DataCastToFloat32Functor<util::ThreadPoolDevice, unsigned short>()(h.data(), f.data(), count);
        util::DataCastToFloat16Functor<util::ThreadPoolDevice, float>()(f.data(), h.data(), count);
        EXPECT_EQ(f, std::vector<float>(3, -1.0f));
        EXPECT_EQ(h, std::vector<unsigned short>(3, 0xabcd));
    }
}

// Every float exponent, both signs, fractions at both ends, the middle and the bits the
// truncation drops, then NaN with assorted payloads.
std::vector<float> ExponentSweep()
{
    // Per sign: 256 exponents times 7 fractions, plus 7 NaNs, 1799 values. The fractions 0x1fff
    // and 0x2000 are just below and at the lowest fraction bit a half keeps. Exponent 255 gives
    // infinity with fraction 0 and NaN otherwise.
    std::vector<float> sweep;
    const uint32_t fractions[] = {0x000000u, 0x000001u, 0x001fffu, 0x002000u, 0x400000u, 0x7fe000u, 0x7fffffu};
    for (uint32_t sign : {0u, 0x80000000u}) {
        for (uint32_t e = 0; e < 256; ++e) {
            for (uint32_t f : fractions) {
                sweep.push_back(FromBits(sign | (e << 23) | f));
            }
        }
        for (uint32_t payload : {0x400000u, 0x000001u, 0x7fffffu, 0x002000u, 0x1ff000u, 0x3fffffu, 0x600001u}) {
            sweep.push_back(FromBits(sign | 0x7f800000u | payload));
        }
    }
    return sweep;
}

// The array casts take the vector instructions where the processor has them; element by
// element they must give the scalar conversions' bits: every half widened, every widened
// half and the exponent sweep narrowed, at any team size, from unaligned starts and with
// counts that leave a tail.
TEST(Fp16, FunctorsGiveTheScalarBitsForEveryHalfAndExponent)
{
    // Slot 0 stays unused, so every buffer is read and written from element 1.
    std::vector<unsigned short> halves(65536 + 1);
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        halves[h + 1] = static_cast<unsigned short>(h);
    }
    std::vector<float> floats(halves.size());
    for (size_t i = 1; i < halves.size(); ++i) {
        floats[i] = util::Fp16ToFp32(halves[i]);
    }
    const std::vector<float> sweep = ExponentSweep();
    floats.insert(floats.end(), sweep.begin(), sweep.end());
    const util::DataCastToFloat32Functor<util::ThreadPoolDevice, unsigned short> widen;
    const util::DataCastToFloat16Functor<util::ThreadPoolDevice, float> narrow;
    // Team sizes of 1, 3 and 8 change how the array is split between threads.
    for (const int threads : {1, 3, 8}) {
        // Starting at element 1 puts every vector load off its natural alignment.
        std::vector<float> wide(halves.size(), -1.0f);
        WithThreads(threads, [&] { widen(halves.data() + 1, wide.data() + 1, 65536); });
        for (uint32_t h = 0; h <= 0xffff; ++h) {
            ASSERT_EQ(Bits(wide[h + 1]), Bits(util::Fp16ToFp32(static_cast<unsigned short>(h))))
                << std::hex << h << " at " << std::dec << threads << " threads";
        }
        EXPECT_EQ(wide[0], -1.0f);
        std::vector<unsigned short> back(floats.size() + 1, 0xabcd);
        // n leaves out slot 0. back has one more slot than floats, so an overrun at either end
        // shows as a changed 0xabcd.
        const int n = static_cast<int>(floats.size()) - 1;
        WithThreads(threads, [&] { narrow(floats.data() + 1, back.data() + 1, n); });
        for (size_t i = 1; i < floats.size(); ++i) {
            ASSERT_EQ(back[i], util::Fp32ToFp16(floats[i]))
                << "float bits " << std::hex << Bits(floats[i]) << " at " << std::dec << threads << " threads";
        }
        EXPECT_EQ(back[0], 0xabcd);
        EXPECT_EQ(back.back(), 0xabcd);
    }
    // Counts below one vector and between vectors.
    for (const int n : {1, 7, 9, 15}) {
        std::vector<unsigned short> h(16, 0xabcd);
        // The narrowing count starts 3 values into the sweep. halves[0x7c01] holds 0x7c00, so the
        // widening count starts at infinity and runs into NaN patterns.
        narrow(sweep.data() + 3, h.data(), n);
        std::vector<float> f(16, -1.0f);
        widen(halves.data() + 0x7c01, f.data(), n);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(h[i], i < n ? util::Fp32ToFp16(sweep[3 + i]) : 0xabcd) << n << " " << i;
            EXPECT_EQ(Bits(f[i]), i < n ? Bits(util::Fp16ToFp32(halves[0x7c01 + i])) : Bits(-1.0f)) << n << " " << i;
        }
    }
}

// The functors use only the fastest conversion; the others still run on processors without
// it, so each one this processor can run must give the scalar bits too: every half widened,
// every widened half and the exponent sweep narrowed, from an unaligned start, and counts that
// end inside and between the vector steps.
TEST(Fp16, EveryCpuPathGivesTheScalarBits)
{
    // CpuCastPaths points paths at its table and returns how many entries there are. The last must
    // be "portable", and on x86-64 with AVX-512 F, BW and VL the first must be "avx512".
    const util::CpuCastPath* paths = nullptr;
    const int count = util::CpuCastPaths(&paths);
    ASSERT_GE(count, 1);
    EXPECT_STREQ(paths[count - 1].name, "portable");
#if defined(__x86_64__)
    // Fills in the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
        EXPECT_STREQ(paths[0].name, "avx512");
    }
#endif

    std::vector<unsigned short> halves(65536 + 1);
    std::vector<float> floats(halves.size());
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        halves[h + 1] = static_cast<unsigned short>(h);
        floats[h + 1] = util::Fp16ToFp32(static_cast<unsigned short>(h));
    }
    const std::vector<float> sweep = ExponentSweep();
    floats.insert(floats.end(), sweep.begin(), sweep.end());
    for (int p = 0; p < count; ++p) {
        SCOPED_TRACE(paths[p].name);
        std::vector<float> wide(halves.size(), -1.0f);
        paths[p].widen(halves.data() + 1, wide.data() + 1, 65536);
        for (uint32_t h = 0; h <= 0xffff; ++h) {
            ASSERT_EQ(Bits(wide[h + 1]), Bits(util::Fp16ToFp32(static_cast<unsigned short>(h)))) << std::hex << h;
        }
        EXPECT_EQ(wide[0], -1.0f);
        std::vector<unsigned short> back(floats.size() + 1, 0xabcd);
        paths[p].narrow(floats.data() + 1, back.data() + 1, static_cast<int>(floats.size()) - 1);
        for (size_t i = 1; i < floats.size(); ++i) {
            ASSERT_EQ(back[i], util::Fp32ToFp16(floats[i])) << "float bits " << std::hex << Bits(floats[i]);
        }
        EXPECT_EQ(back[0], 0xabcd);
        EXPECT_EQ(back.back(), 0xabcd);
        // Counts on both sides of 16, 32, 48 and 64 end inside and between the steps.
        // halves[0x7bf0] holds 0x7bef, so the widened run crosses from the largest finite halves
        // into infinity and NaN.
        for (const int n : {1, 8, 15, 16, 17, 31, 33, 47, 63, 64, 65}) {
            std::vector<unsigned short> h(80, 0xabcd);
            paths[p].narrow(sweep.data() + 3, h.data(), n);
            std::vector<float> f(80, -1.0f);
            paths[p].widen(halves.data() + 0x7bf0, f.data(), n);
            for (int i = 0; i < 80; ++i) {
                ASSERT_EQ(h[i], i < n ? util::Fp32ToFp16(sweep[3 + i]) : 0xabcd) << n << " " << i;
                ASSERT_EQ(Bits(f[i]), i < n ? Bits(util::Fp16ToFp32(halves[0x7bf0 + i])) : Bits(-1.0f))
                    << n << " " << i;
            }
        }
    }
}

// The device casts give the CPU's bits for every input, the saturation of the narrowing
// included.
class Fp16Gpu : public SimDeviceTest {};

// Copies the halves to the device, widens them there and reads the floats back.
std::vector<float> WidenOnDevice(const std::vector<unsigned short>& halves)
{
    Dev<unsigned short> in(halves);
    Dev<float> out(halves.size());
    util::DataCastToFloat32Functor<util::GpuDevice, unsigned short>()(in.p, out.p, static_cast<int>(halves.size()));
    return out.Host();
}

std::vector<unsigned short> NarrowOnDevice(const std::vector<float>& floats)
{
    Dev<float> in(floats);
    Dev<unsigned short> out(floats.size());
    util::DataCastToFloat16Functor<util::GpuDevice, float>()(in.p, out.p, static_cast<int>(floats.size()));
    return out.Host();
}

// Narrows on the device and compares every element with the CPU's cast.
void ExpectNarrowsLikeTheCpu(const std::vector<float>& floats, const char* what)
{
    // ASSERT_EQ inside this void helper stops only the helper, at the first element that differs.
    const std::vector<unsigned short> got = NarrowOnDevice(floats);
    for (size_t i = 0; i < floats.size(); ++i) {
        ASSERT_EQ(got[i], util::Fp32ToFp16(floats[i])) << what << ": float bits " << std::hex << Bits(floats[i]);
    }
}

TEST_F(Fp16Gpu, EveryHalfWidensToTheCpuBitsAndNarrowsBackAsTheCpuDoes)
{
    std::vector<unsigned short> halves(65536);
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        halves[h] = static_cast<unsigned short>(h);
    }
    const std::vector<float> widened = WidenOnDevice(halves);
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        ASSERT_EQ(Bits(widened[h]), Bits(util::Fp16ToFp32(static_cast<unsigned short>(h)))) << std::hex << h;
    }
    ExpectNarrowsLikeTheCpu(widened, "every widened half");
}

TEST_F(Fp16Gpu, NarrowingMatchesTheCpuAcrossEveryExponentAndNaNPayload)
{
    ExpectNarrowsLikeTheCpu(ExponentSweep(), "exponent sweep");

    // Quiet and signalling NaN with assorted payloads: each saturates with its sign.
    std::vector<float> nans;
    for (uint32_t sign : {0u, 0x80000000u}) {
        for (uint32_t payload : {0x400000u, 0x000001u, 0x7fffffu, 0x002000u, 0x1ff000u, 0x3fffffu, 0x600001u}) {
            nans.push_back(FromBits(sign | 0x7f800000u | payload));
        }
    }
    const std::vector<unsigned short> got = NarrowOnDevice(nans);
    for (size_t i = 0; i < nans.size(); ++i) {
        // The float's sign bit moves down to bit 15, and every NaN saturates to 0x7bff with that
        // sign.
        EXPECT_EQ(got[i], (Bits(nans[i]) >> 16 & 0x8000u) | 0x7bffu) << std::hex << Bits(nans[i]);
    }
    ExpectNarrowsLikeTheCpu(nans, "NaN payloads");
}

TEST_F(Fp16Gpu, WorkedValuesAndWhatAnUnsaturatedCastWouldCorrupt)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x;
        unsigned short half;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {0.1f, 0x2e66},
        {std::ldexp(1.0f, -14), 0x0400},
        {6.0e-5f, 0x0000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7bff},
        {65535.0f, 0x7bff},
        // A plain rebias of the exponent gives 0x7c00, 0x7e1a, 0x8000, 0x3c00, 0xbc00, 0x3e00.
        {65536.0f, 0x7bff},
        {100000.0f, 0x7bff},
        {131072.0f, 0x7bff},
        {inf, 0x7bff},
        {-inf, 0xfbff},
        {FromBits(0x7fc00000u), 0x7bff},
    };
    std::vector<float> in;
    for (const Case& c : cases) {
        in.push_back(c.x);
    }
    const std::vector<unsigned short> got = NarrowOnDevice(in);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(got[i], cases[i].half) << in[i];
    }

    const struct {
        unsigned short half;
        uint32_t bits;
    } widen[] = {{0x0001, Bits(std::ldexp(1.0f, -24))}, {0x03ff, Bits(1023.0f * std::ldexp(1.0f, -24))},
        {0x8001, Bits(-std::ldexp(1.0f, -24))}, {0x7c00, 0x7f800000u}, {0x7e00, 0x7fc00000u}};
    std::vector<unsigned short> halves;
    for (const auto& w : widen) {
        halves.push_back(w.half);
    }
    const std::vector<float> widened = WidenOnDevice(halves);
    for (size_t i = 0; i < halves.size(); ++i) {
        EXPECT_EQ(Bits(widened[i]), widen[i].bits) << std::hex << halves[i];
    }
}

TEST_F(Fp16Gpu, EmptyCountsLaunchNothingAndLeaveNoError)
{
    Dev<float> f(std::vector<float>(3, -1.0f));
    Dev<unsigned short> h(std::vector<unsigned short>(3, 0xabcd));
    // A count of 0 or -1 must launch no kernel and leave no pending CUDA error for a later check
    // to pick up.
    for (const int n : {0, -1}) {
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        util::DataCastToFloat32Functor<util::GpuDevice, unsigned short>()(h.p, f.p, n);
        util::DataCastToFloat16Functor<util::GpuDevice, float>()(f.p, h.p, n);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches) << n;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << n;
    }
    // Neither buffer may change.
    EXPECT_EQ(f.Host(), std::vector<float>(3, -1.0f));
    EXPECT_EQ(h.Host(), std::vector<unsigned short>(3, 0xabcd));
}

}  // namespace
