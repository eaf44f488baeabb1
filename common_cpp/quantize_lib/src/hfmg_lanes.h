// HFMG's hot loops (the candidate-loss lanes, the batch extremes and the bin counting) as
// inline bodies, compiled once per instruction set (vexo_isa.h) by hfmg_lanes*.cpp; every
// one gives the bits of the scalar loops.
#ifndef VEXO_HFMG_LANES_H
#define VEXO_HFMG_LANES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vexo_defs.h"
#include "vexo_isa.h"

namespace VexoCommon {
namespace hfmg_detail {

// Lanes of the vector loops: fixed-width arrays the compiler puts in vector registers.
constexpr unsigned int kLanes = 16;

// Zeros the compiler cannot see (see LevelOfLane).
inline const volatile float kOpaqueZeroF = 0.0f;
inline const volatile double kOpaqueZeroD = 0.0;

template <typename T>
VEXO_INLINE T OpaqueZero()
{
    if constexpr (std::is_same<T, float>::value) {
        return kOpaqueZeroF;
    } else {
        return kOpaqueZeroD;
    }
}

// trunc(q) clamped to [0, last], NaN to 0, for last a whole number below 2^24. Both tests
// are made unconditionally and the lower arm is a zero the compiler cannot see: with a
// literal 0 it moves the conversion into one arm, and a conversion that may trap is never
// made unconditional again, which keeps the loop scalar.
template <typename T>
VEXO_INLINE int LevelOfLane(T q, T last, T zero)
{
    const T upper = q >= last ? last : q;
    const T clamped = q >= 0 ? upper : zero;
    return static_cast<int>(clamped);
}

// First minimum and first maximum of data[begin, end) as a scan from data[0] that takes x
// when x < min (x > max), for data[0] not NaN: each lane scans every kLanes-th element and
// the lanes combine in order. A NaN never enters. Of a -0 and a +0 the lanes may keep
// another than the scan; the sign of a zero extreme never reaches the bins (it vanishes in
// the differences and in j * width + start).
template <typename T>
VEXO_INLINE void PieceRange(const T* data, size_t begin, size_t end, T& min, T& max)
{
    T lo[kLanes];
    T hi[kLanes];
    for (unsigned int k = 0; k < kLanes; ++k) {
        lo[k] = data[0];
        hi[k] = data[0];
    }
    size_t i = begin;
    for (; i + kLanes <= end; i += kLanes) {
#pragma omp simd
        for (unsigned int k = 0; k < kLanes; ++k) {
            const T x = data[i + k];
            lo[k] = x < lo[k] ? x : lo[k];
            hi[k] = x > hi[k] ? x : hi[k];
        }
    }
    for (; i < end; ++i) {
        lo[0] = data[i] < lo[0] ? data[i] : lo[0];
        hi[0] = data[i] > hi[0] ? data[i] : hi[0];
    }
    T a = lo[0];
    T b = hi[0];
    for (unsigned int k = 1; k < kLanes; ++k) {
        a = lo[k] < a ? lo[k] : a;
        b = hi[k] > b ? hi[k] : b;
    }
    min = a;
    max = b;
}

// Adds the bins of data[begin, end) to counts[0 .. n), n at most 2^24. The bin indices of a
// block are formed in lanes (the quotient in T, then BinOf's clamp, which for a whole
// last bin below 2^24 is the truncation clamped in T), then counted one by one.
template <typename T>
VEXO_INLINE void CountPiece(const T* data, size_t begin, size_t end, T start, T width, unsigned int n,
    unsigned int* counts)
{
    constexpr size_t kBlock = 256;
    const T last = static_cast<T>(n - 1);
    const T zero = OpaqueZero<T>();
    int bins[kBlock];
    for (size_t base = begin; base < end; base += kBlock) {
        const size_t m = std::min(kBlock, end - base);
        const T* x = data + base;
#pragma omp simd
        for (size_t j = 0; j < m; ++j) {
            bins[j] = LevelOfLane((x[j] - start) / width, last, zero);
        }
        for (size_t j = 0; j < m; ++j) {
            ++counts[bins[j]];
        }
    }
}

// The float loss of many candidates at once. Candidates are independent, so each lane of
// the loop below carries one candidate and adds that candidate's terms in bin order, with
// the scalar loop's operations in the same precision (IEEE divisions, no fusing): every
// lane's sum has the bits CandidateLoss gives it. A bin that crosses levels adds three
// terms, one inside a level one; both sums are formed and the lane keeps its own, so the
// lanes never branch apart. Fixed-width arrays are what lets the compiler put the lanes
// in vector registers.
constexpr unsigned int kLossLanes = 16;

// Bins before leftEnd lie left of every lane's range and bins from rightBegin on past every
// lane's last level: there both ends of a bin fall into one level (the first, or the last,
// whose centres are firstCenter and lastCenter), so only the inside term is formed, with
// the very operations the full loop would make.
struct LossLanes {
    int startBin[kLossLanes];
    float delta[kLossLanes];
    float halfDelta[kLossLanes];
    float fullNorm[kLossLanes];
    double cubeHalf[kLossLanes];
    double cubeNegHalf[kLossLanes];
    float firstCenter[kLossLanes];
    float lastCenter[kLossLanes];
    float sum[kLossLanes];
    size_t leftEnd;
    size_t rightBegin;
};

// mask ? a : b for a mask of all ones or all zeros. The compiler sinks an operation used in
// one arm of a select into that arm, and a float operation in a branch stays there (it
// may trap), which keeps the loop scalar; a select of bits has no arms.
VEXO_INLINE float PickBits(uint32_t mask, float a, float b)
{
    const uint32_t bits = (__builtin_bit_cast(uint32_t, a) & mask) | (__builtin_bit_cast(uint32_t, b) & ~mask);
    return __builtin_bit_cast(float, bits);
}

VEXO_INLINE double PickBits(uint64_t mask, double a, double b)
{
    const uint64_t bits = (__builtin_bit_cast(uint64_t, a) & mask) | (__builtin_bit_cast(uint64_t, b) & ~mask);
    return __builtin_bit_cast(double, bits);
}

// float(x / 3) with the division (Exact), or from the product x * RN(1/3), which lies
// within two units in the last place of the quotient and so rounds to the same float unless
// it is that close to a point halfway between two floats, or falls among the float
// subnormals, whose halfway points lie elsewhere. Such a lane raises unsure, and its group
// is swept again with the division.
template <bool Exact>
VEXO_INLINE float ThirdAsFloat(double x, uint32_t& unsure)
{
    if constexpr (Exact) {
        return static_cast<float>(x / 3.0);
    } else {
        const double y = x * (1.0 / 3.0);
        const uint64_t bits = __builtin_bit_cast(uint64_t, y);
        const uint32_t low = static_cast<uint32_t>(bits) & 0x1FFFFFFFu;
        const uint32_t high = static_cast<uint32_t>(bits >> 32) & 0x7FFFFFFFu;
        const uint32_t nearHalfway = static_cast<uint32_t>((low - 0x0FFFFFFCu) <= 8u);
        // Exponent field below 1023 - 126, zero aside (a zero product is exact).
        const uint32_t small = static_cast<uint32_t>(high < (897u << 20));
        const uint32_t nonzero = static_cast<uint32_t>((high | static_cast<uint32_t>(bits)) != 0);
        unsure |= nearHalfway | (small & nonzero);
        return static_cast<float>(y);
    }
}

// Bins [begin, end) whose two ends lie in the level of centre center[k] in every lane: the
// full loop's inside term (a bin that crosses no level boundary).
template <bool Exact>
VEXO_INLINE void SweepEdgeLanes(const float* density, size_t begin, size_t end, float binWidth,
    const LossLanes& lanes, const float* center, float* sum, uint32_t* unsure)
{
    for (size_t i = begin; i < end; ++i) {
        const float d = density[i];
        const int bin = static_cast<int>(i);
#pragma omp simd
        for (unsigned int k = 0; k < kLossLanes; ++k) {
            const float srcBegin = static_cast<float>(bin - lanes.startBin[k]) * binWidth;
            const float srcEnd = srcBegin + binWidth;
            const double a = static_cast<double>(srcBegin - center[k]);
            const double b = static_cast<double>(srcEnd - center[k]);
            sum[k] = sum[k] + ThirdAsFloat<Exact>((b * b) * b - (a * a) * a, unsure[k]) * d;
        }
    }
}

// Bin positions are formed as int lanes, so size and start bins stay below 2^30. False
// when a product was too close to call (not Exact); the sums are then not written.
template <bool Exact>
VEXO_INLINE bool SweepLossLanes(const float* density, size_t size, float binWidth, unsigned int numLevels,
    LossLanes& lanes)
{
    const float lastLevel = static_cast<float>(numLevels - 1);
    const float zero = OpaqueZero<float>();
    float sum[kLossLanes];
    uint32_t unsure[kLossLanes] = {};
    for (unsigned int k = 0; k < kLossLanes; ++k) {
        sum[k] = lanes.sum[k];
    }
    const size_t leftEnd = std::min(lanes.leftEnd, size);
    const size_t rightBegin = std::max(leftEnd, std::min(lanes.rightBegin, size));
    SweepEdgeLanes<Exact>(density, 0, leftEnd, binWidth, lanes, lanes.firstCenter, sum, unsure);
    for (size_t i = leftEnd; i < rightBegin; ++i) {
        const float d = density[i];
        const int bin = static_cast<int>(i);
#pragma omp simd
        for (unsigned int k = 0; k < kLossLanes; ++k) {
            const float delta = lanes.delta[k];
            const float halfDelta = lanes.halfDelta[k];
            const float srcBegin = static_cast<float>(bin - lanes.startBin[k]) * binWidth;
            const float srcEnd = srcBegin + binWidth;
            const int dstBegin = LevelOfLane(srcBegin / delta, lastLevel, zero);
            const int dstEnd = LevelOfLane(srcEnd / delta, lastLevel, zero);
            const float centerBegin = static_cast<float>(dstBegin) * delta + halfDelta;
            const float centerEnd = static_cast<float>(dstEnd) * delta + halfDelta;
            const uint32_t crosses = 0u - static_cast<uint32_t>(dstBegin != dstEnd);
            const uint64_t crossesWide = 0u - static_cast<uint64_t>(dstBegin != dstEnd);
            const double a = static_cast<double>(srcBegin - centerBegin);
            const double e = static_cast<double>(srcEnd - centerEnd);
            const double cubeA = (a * a) * a;
            const double cubeE = (e * e) * e;
            // The inside term's upper end is halfDelta for a bin that crosses, else srcEnd -
            // centerBegin, which is e, as both centres are then the same level's.
            const double cubeB = PickBits(crossesWide, lanes.cubeHalf[k], cubeE);
            const float term1 = ThirdAsFloat<Exact>(cubeB - cubeA, unsure[k]) * d;
            const float term2 = static_cast<float>(dstEnd - dstBegin - 1) * (lanes.fullNorm[k] * d);
            const float term3 = ThirdAsFloat<Exact>(cubeE - lanes.cubeNegHalf[k], unsure[k]) * d;
            const float one = sum[k] + term1;
            const float three = (one + term2) + term3;
            sum[k] = PickBits(crosses, three, one);
        }
    }
    SweepEdgeLanes<Exact>(density, rightBegin, size, binWidth, lanes, lanes.lastCenter, sum, unsure);
    uint32_t anyUnsure = 0;
    for (unsigned int k = 0; k < kLossLanes; ++k) {
        anyUnsure |= unsure[k];
    }
    if (anyUnsure != 0) {
        return false;
    }
    for (unsigned int k = 0; k < kLossLanes; ++k) {
        lanes.sum[k] = sum[k];
    }
    return true;
}

VEXO_INLINE bool SweepLossLanesOf(const float* density, size_t size, float binWidth, unsigned int numLevels,
    LossLanes& lanes, bool exact)
{
    return exact ? SweepLossLanes<true>(density, size, binWidth, numLevels, lanes)
                 : SweepLossLanes<false>(density, size, binWidth, numLevels, lanes);
}

struct HfmgKernels {
    // SweepLossLanes<exact>.
    bool (*sweep)(const float* density, size_t size, float binWidth, unsigned int numLevels, LossLanes& lanes,
        bool exact);
    void (*rangeF)(const float* data, size_t begin, size_t end, float& min, float& max);
    void (*rangeD)(const double* data, size_t begin, size_t end, double& min, double& max);
    void (*countF)(const float* data, size_t begin, size_t end, float start, float width, unsigned int n,
        unsigned int* counts);
    void (*countD)(const double* data, size_t begin, size_t end, double start, double width, unsigned int n,
        unsigned int* counts);
};

// The kernels of each level: hfmg_lanes.cpp, hfmg_lanes_avx2.cpp, hfmg_lanes_avx512.cpp.
extern const HfmgKernels kHfmgScalarKernels;
extern const HfmgKernels kHfmgAvx2Kernels;
extern const HfmgKernels kHfmgAvx512Kernels;

const HfmgKernels& HfmgKernelsFor(vexo::Isa isa);

VEXO_INLINE auto PickRange(const HfmgKernels& k, const float*) { return k.rangeF; }
VEXO_INLINE auto PickRange(const HfmgKernels& k, const double*) { return k.rangeD; }
VEXO_INLINE auto PickCount(const HfmgKernels& k, const float*) { return k.countF; }
VEXO_INLINE auto PickCount(const HfmgKernels& k, const double*) { return k.countD; }

}  // namespace hfmg_detail
}  // namespace VexoCommon

#endif  // VEXO_HFMG_LANES_H
