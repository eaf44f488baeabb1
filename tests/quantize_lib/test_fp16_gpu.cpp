// Float16 casts on the (simulated) GPU give the CPU's bits for every input, the saturation
// of the narrowing included.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "cast.h"
#include "sim_device_test.h"
#include "vexo_sim.h"

namespace {

// Adds no members of its own, so each test runs with whatever SimDeviceTest sets up around it.
class Fp16Gpu : public SimDeviceTest {};

// Comparing bit patterns instead of float values lets NaN match NaN and keeps -0.0f apart from
// +0.0f; memcpy copies the bytes without breaking strict aliasing.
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

std::vector<float> WidenOnDevice(const std::vector<unsigned short>& halves)
{
    Dev<unsigned short> in(halves);
    Dev<float> out(halves.size());
    // The functor takes an int count, so the size is narrowed here; the vectors in these tests
    // stay well under INT_MAX.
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
    const std::vector<unsigned short> got = NarrowOnDevice(floats);
    for (size_t i = 0; i < floats.size(); ++i) {
        // ASSERT stops at the first mismatch, so one wrong rounding rule does not flood the log
        // with thousands of failures.
        ASSERT_EQ(got[i], util::Fp32ToFp16(floats[i])) << what << ": float bits " << std::hex << Bits(floats[i]);
    }
}

TEST_F(Fp16Gpu, EveryHalfWidensToTheCpuBitsAndNarrowsBackAsTheCpuDoes)
{
    // All 65536 patterns: both zeros, subnormals, normals, both infinities and every NaN payload.
    std::vector<unsigned short> halves(65536);
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        halves[h] = static_cast<unsigned short>(h);
    }
    const std::vector<float> widened = WidenOnDevice(halves);
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        // Bitwise comparison, since EXPECT_EQ on floats would fail for every NaN even when device
        // and CPU agree.
        ASSERT_EQ(Bits(widened[h]), Bits(util::Fp16ToFp32(static_cast<unsigned short>(h)))) << std::hex << h;
    }
    // This is not an identity round trip: widened infinities and NaNs saturate on the way back, so
    // the test only requires agreement with the CPU.
    ExpectNarrowsLikeTheCpu(widened, "every widened half");
}

TEST_F(Fp16Gpu, NarrowingMatchesTheCpuAcrossEveryExponentAndNaNPayload)
{
    // Every float exponent, both signs, fractions at both ends, the middle and the bits the
    // truncation drops.
    std::vector<float> sweep;
    // A float has 23 fraction bits and a half has 10, so 0x001fff is exactly the 13 bits the
    // narrowing drops and 0x002000 is the lowest bit it keeps.
    const uint32_t fractions[] = {0x000000u, 0x000001u, 0x001fffu, 0x002000u, 0x400000u, 0x7fe000u, 0x7fffffu};
    for (uint32_t sign : {0u, 0x80000000u}) {
        // Exponent 0 gives zeros and subnormals, 255 gives infinity (fraction 0) or NaN; 2 signs ×
        // 256 × 7 = 3584 inputs.
        for (uint32_t e = 0; e < 256; ++e) {
            for (uint32_t f : fractions) {
                sweep.push_back(FromBits(sign | (e << 23) | f));
            }
        }
    }
    ExpectNarrowsLikeTheCpu(sweep, "exponent sweep");

    // Quiet and signalling NaN with assorted payloads: each saturates with its sign.
    std::vector<float> nans;
    for (uint32_t sign : {0u, 0x80000000u}) {
        for (uint32_t payload : {0x400000u, 0x000001u, 0x7fffffu, 0x002000u, 0x1ff000u, 0x3fffffu, 0x600001u}) {
            nans.push_back(FromBits(sign | 0x7f800000u | payload));
        }
    }
    const std::vector<unsigned short> got = NarrowOnDevice(nans);
    for (size_t i = 0; i < nans.size(); ++i) {
        // Shifts the sign from bit 31 down to bit 15 and ORs in the largest finite half; for
        // example sign 0x80000000 gives 0x8000 | 0x7bff = 0xfbff.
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
    // 2^-14 is the smallest normal half (0x0400); 6.0e-5 lies below it and is expected to become
    // +0.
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

    // Widening keeps what narrowing saturates: 0x7c00 becomes float infinity and 0x7e00 becomes
    // the quiet NaN 0x7fc00000, while 0x0001 and 0x03ff are the smallest and largest subnormals.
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
    // Both zero and negative counts must be treated as empty.
    for (const int n : {0, -1}) {
        // Taking the snapshot inside the loop means the comparison covers only the two calls made
        // for this n.
        const unsigned long launches = vexo_sim::CallCount(vexo_sim::Op::Launch);
        util::DataCastToFloat32Functor<util::GpuDevice, unsigned short>()(h.p, f.p, n);
        util::DataCastToFloat16Functor<util::GpuDevice, float>()(f.p, h.p, n);
        EXPECT_EQ(vexo_sim::CallCount(vexo_sim::Op::Launch), launches) << n;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << n;
    }
    // The fill values -1.0f and 0xabcd survive only if neither call wrote into the buffers.
    EXPECT_EQ(f.Host(), std::vector<float>(3, -1.0f));
    EXPECT_EQ(h.Host(), std::vector<unsigned short>(3, 0xabcd));
}

}  // namespace
