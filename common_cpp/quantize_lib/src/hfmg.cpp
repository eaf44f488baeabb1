#include "hfmg.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>

#include <immintrin.h>
#include <omp.h>

#include "quant_math.h"
#include "util.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

using VexoCommon::DataBin;
using VexoCommon::HfmgAlgoParam;
using VexoCommon::InputData;

// Counting goes parallel (one private count array per thread, added up after) only when
// the batch is long enough to pay for it and the arrays stay small.
constexpr unsigned int kParallelCountMinLength = 1u << 16;
constexpr int kParallelCountMaxBins = 1 << 16;

// A floored bin position as a bin index: negative and NaN positions go to the first bin,
// positions past the end to the last (n >= 1).
unsigned int ClampBin(double position, unsigned int n)
{
    if (!(position >= 0.0)) {
        return 0;
    }
    if (position >= static_cast<double>(n)) {
        return n - 1;
    }
    return static_cast<unsigned int>(position);
}

template <typename T>
unsigned int BinOf(T x, T start, T width, unsigned int n)
{
    const T q = (x - start) / width;
    return ClampBin(std::floor(static_cast<double>(q)), n);
}

// Minimum and maximum as a scan from data[0] that takes x when x < min (x > max): the
// first occurrence wins and a NaN is taken only as data[0]. Blocks skip NaN and combine in
// order, which gives the same values for any thread count.
template <typename T>
void BatchRange(const T* data, unsigned int length, T& min, T& max)
{
    T lo = data[0];
    T hi = data[0];
    if (lo != lo) {
        min = lo;
        max = hi;
        return;
    }
    if (length >= kParallelCountMinLength) {
        const int maxThreads = std::max(1, omp_get_max_threads());
        std::unique_ptr<T[]> blockMin(new (std::nothrow) T[maxThreads]);
        std::unique_ptr<T[]> blockMax(new (std::nothrow) T[maxThreads]);
        if (blockMin && blockMax) {
            int team = 1;
#pragma omp parallel num_threads(maxThreads)
            {
                const int tid = omp_get_thread_num();
#pragma omp single
                team = omp_get_num_threads();
                T bMin = data[0];
                T bMax = data[0];
#pragma omp for schedule(static)
                for (long long i = 1; i < static_cast<long long>(length); ++i) {
                    if (data[i] < bMin) {
                        bMin = data[i];
                    }
                    if (data[i] > bMax) {
                        bMax = data[i];
                    }
                }
                blockMin[tid] = bMin;
                blockMax[tid] = bMax;
            }
            // Every block starts from data[0], which is not NaN, so NaN never enters.
            for (int t = 0; t < team; ++t) {
                if (blockMin[t] < lo) {
                    lo = blockMin[t];
                }
                if (blockMax[t] > hi) {
                    hi = blockMax[t];
                }
            }
            min = lo;
            max = hi;
            return;
        }
    }
    for (size_t i = 1; i < length; ++i) {
        if (data[i] < lo) {
            lo = data[i];
        }
        if (data[i] > hi) {
            hi = data[i];
        }
    }
    min = lo;
    max = hi;
}

// Adds the bin counts of a non-degenerate batch to bins[0 .. n).
template <typename T>
void CountBatch(const InputData<T>& batch, T start, T width, DataBin<T>* bins, unsigned int n)
{
    const T* data = batch.data;
    const unsigned int length = batch.length;
    const int maxThreads = std::max(1, omp_get_max_threads());
    if (length >= kParallelCountMinLength && n <= static_cast<unsigned int>(kParallelCountMaxBins) &&
        maxThreads > 1) {
        std::unique_ptr<unsigned int[]> counts(new (std::nothrow) unsigned int[static_cast<size_t>(maxThreads) * n]());
        if (counts) {
            int team = 1;
#pragma omp parallel num_threads(maxThreads)
            {
#pragma omp single
                team = omp_get_num_threads();
                unsigned int* mine = counts.get() + static_cast<size_t>(omp_get_thread_num()) * n;
#pragma omp for schedule(static)
                for (long long i = 0; i < static_cast<long long>(length); ++i) {
                    ++mine[BinOf(data[i], start, width, n)];
                }
            }
            // Integer counts add up to the same totals in any order.
            for (int t = 0; t < team; ++t) {
                const unsigned int* c = counts.get() + static_cast<size_t>(t) * n;
                for (unsigned int j = 0; j < n; ++j) {
                    bins[j].count += c[j];
                }
            }
            return;
        }
    }
    for (size_t i = 0; i < length; ++i) {
        ++bins[BinOf(data[i], start, width, n)].count;
    }
}

// Room for nbins more bins, so that appending them cannot throw.
template <typename T>
bool ReserveBins(std::vector<DataBin<T>>& bins, int nbins)
{
    try {
        bins.reserve(bins.size() + static_cast<size_t>(nbins));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool IsEmptyBatch(const void* data, unsigned int length)
{
    return data == nullptr || length == 0;
}

// x^3 rounded once, where pow would cost most of the search. A float squares exactly in
// double, so one rounding is left.
inline double CubeOf(float x)
{
    const double d = static_cast<double>(x);
    return (d * d) * d;
}

// x^3 from error-free products: x^2 = h + l and h * x = p + e exactly, so only the final
// sum rounds (the tiny l * x term aside).
inline double CubeOf(double x)
{
    const double h = x * x;
    const double p = h * x;
    if (!std::isfinite(p)) {
        return p;
    }
    const double l = std::fma(x, x, -h);
    const double e = std::fma(h, x, -p);
    return p + std::fma(l, x, e);
}

template <typename T>
T BinWidthOf(const std::vector<DataBin<T>>& bins)
{
    return (bins.back().upper - bins.front().lower) / static_cast<T>(bins.size());
}

// count / binWidth of every bin, the same for every candidate.
template <typename T>
bool Densities(const std::vector<DataBin<T>>& bins, std::vector<T>& density)
{
    if (!util::TryFill(density, bins.size(), T(0))) {
        return false;
    }
    const T binWidth = BinWidthOf(bins);
    for (size_t i = 0; i < bins.size(); ++i) {
        density[i] = static_cast<T>(bins[i].count) / binWidth;
    }
    return true;
}

// floor(q) as a level in [0, last]; NaN gives 0. Clamping before truncating gives the
// floor's clamp without a library call.
template <typename T>
inline int LevelOf(T q, double last)
{
    const double x = static_cast<double>(q);
    const double clamped = x >= 0.0 ? (x >= last ? last : x) : 0.0;
    return static_cast<int>(clamped);
}

template <typename T>
inline T Norm(T a, T b, T density)
{
    if constexpr (std::is_same<T, float>::value) {
        return static_cast<float>((CubeOf(b) - CubeOf(a)) / 3.0) * density;
    } else {
        return ((CubeOf(b) - CubeOf(a)) / 3.0) * density;
    }
}

// Adds one candidate's loss to loss, term by term in bin order. The middle term's norm
// differs between bins only by the density, so its cube part is taken once.
template <typename T>
void CandidateLoss(const T* density, size_t size, T binWidth, unsigned int numLevels, unsigned int startBin,
    unsigned int endBin, float& loss)
{
    const T delta = static_cast<T>(endBin - startBin + 1) * binWidth / static_cast<T>(numLevels);
    if (delta < static_cast<T>(FLT_EPSILON)) {
        loss = 0.0f;
        return;
    }
    const double lastLevel = static_cast<double>(numLevels) - 1.0;
    const T halfDelta = delta / 2;
    const T fullNorm = Norm(-halfDelta, halfDelta, static_cast<T>(1));
    float sum = loss;
    for (size_t i = 0; i < size; ++i) {
        const T srcBegin = static_cast<T>(static_cast<long long>(i) - static_cast<long long>(startBin)) * binWidth;
        const T srcEnd = srcBegin + binWidth;
        const int dstBegin = LevelOf(srcBegin / delta, lastLevel);
        const int dstEnd = LevelOf(srcEnd / delta, lastLevel);
        const T centerBegin = static_cast<T>(dstBegin) * delta + halfDelta;
        if (dstBegin == dstEnd) {
            sum += static_cast<float>(Norm(srcBegin - centerBegin, srcEnd - centerBegin, density[i]));
            continue;
        }
        sum += static_cast<float>(Norm(srcBegin - centerBegin, halfDelta, density[i]));
        // The levels wholly inside the bin, as a float factor times a float norm.
        sum += static_cast<float>(dstEnd - dstBegin - 1) * static_cast<float>(fullNorm * density[i]);
        const T centerEnd = static_cast<T>(dstEnd) * delta + halfDelta;
        sum += static_cast<float>(Norm(-halfDelta, srcEnd - centerEnd, density[i]));
    }
    loss = sum;
}

// The float loss, vectorized: each bin's terms are formed side by side with the scalar
// operations in the same precision (IEEE divisions, no fusing), then added serially in bin
// order, which is what fixes the bits. A bin inside one level gives one term, a bin that
// crosses levels three; packing them branch-free keeps the add chain free of mispredictions.
struct FloatLossSetup {
    float binWidth;
    float delta;
    float halfDelta;
    float fullNorm;
    double lastLevel;
    double cubeNegHalf;
};

constexpr size_t kTermChunk = 64;

// Adds the packed terms of one chunk to sum in order.
inline float AddPacked(float sum, const float* t1, const float* t2, const float* t3, const int* cross, size_t n)
{
    float packed[3 * kTermChunk];
    size_t m = 0;
    for (size_t j = 0; j < n; ++j) {
        packed[m] = t1[j];
        packed[m + 1] = t2[j];
        packed[m + 2] = t3[j];
        m += cross[j] != 0 ? 3 : 1;
    }
    for (size_t j = 0; j < m; ++j) {
        sum += packed[j];
    }
    return sum;
}

// Vectors of W lanes for the vector loss: F floats, D the same lanes in double, I in 32-bit
// integers. Their operators are the scalar loop's IEEE operations, lane by lane.
template <size_t W>
struct LossLanes {
    typedef float F __attribute__((vector_size(4 * W)));
    typedef double D __attribute__((vector_size(8 * W)));
    typedef int I __attribute__((vector_size(4 * W)));
};

// Floats to doubles in one instruction (GCC 12 widens __builtin_convertvector by halves). The
// doubles come back through a reference: the shared code below is built for AVX2, which passes
// no zmm by value.
__attribute__((target("avx2"))) inline void Widen(LossLanes<4>::F x, LossLanes<4>::D& out)
{
    out = reinterpret_cast<LossLanes<4>::D>(_mm256_cvtps_pd(reinterpret_cast<__m128>(x)));
}

__attribute__((target("avx512f,avx2"))) inline void Widen(LossLanes<8>::F x, LossLanes<8>::D& out)
{
    out = reinterpret_cast<LossLanes<8>::D>(_mm512_cvtps_pd(reinterpret_cast<__m256>(x)));
}

// The vector code is built for AVX2, the least either width needs, and always inlined into
// the loss function built for its width, which gives the lanes their registers: floats in xmm
// and doubles in ymm for 4 lanes, ymm and zmm for 8.
#define VEXO_LOSS_LANES __attribute__((target("avx2"))) inline __attribute__((always_inline))

// LevelOf: the quotient in double clamped to [0, last], NaN to 0, truncated.
template <size_t W>
VEXO_LOSS_LANES typename LossLanes<W>::I LevelLanes(typename LossLanes<W>::F q, const typename LossLanes<W>::D& last)
{
    using D = typename LossLanes<W>::D;
    D x;
    Widen(q, x);
    const D upper = x >= last ? last : x;
    return __builtin_convertvector(x >= 0.0 ? upper : D{}, typename LossLanes<W>::I);
}

// Norm without the density: float((b^3 - a^3) / 3), the cubes in double.
template <size_t W>
VEXO_LOSS_LANES typename LossLanes<W>::F NormLanes(const typename LossLanes<W>::D& cubeA, typename LossLanes<W>::F b)
{
    typename LossLanes<W>::D x;
    Widen(b, x);
    return __builtin_convertvector(((x * x) * x - cubeA) / 3.0, typename LossLanes<W>::F);
}

template <size_t W>
VEXO_LOSS_LANES typename LossLanes<W>::F NormLanes(typename LossLanes<W>::F a, typename LossLanes<W>::F b)
{
    typename LossLanes<W>::D x;
    Widen(a, x);
    return NormLanes<W>((x * x) * x, b);
}

template <size_t W>
VEXO_LOSS_LANES void FloatLossLanes(const float* density, size_t size, unsigned int startBin,
    const FloatLossSetup& c, float& loss)
{
    using F = typename LossLanes<W>::F;
    using D = typename LossLanes<W>::D;
    using I = typename LossLanes<W>::I;
    const float binWidth = c.binWidth;
    const float delta = c.delta;
    const float fullNorm = c.fullNorm;
    F halfDelta = {};
    D lastLevel = {};
    D cubeNegHalf = {};
    I lanes = {};
    for (size_t k = 0; k < W; ++k) {
        halfDelta[k] = c.halfDelta;
        lastLevel[k] = c.lastLevel;
        cubeNegHalf[k] = c.cubeNegHalf;
        lanes[k] = static_cast<int>(k);
    }
    alignas(sizeof(F)) float t1[kTermChunk];
    alignas(sizeof(F)) float t2[kTermChunk];
    alignas(sizeof(F)) float t3[kTermChunk];
    alignas(sizeof(F)) int cross[kTermChunk];
    float tail[W];
    float sum = loss;
    for (size_t base = 0; base < size; base += kTermChunk) {
        const size_t n = std::min(kTermChunk, size - base);
        for (size_t j = 0; j < n; j += W) {
            const size_t i = base + j;
            F d;
            if (i + W <= size) {
                std::memcpy(&d, density + i, sizeof(d));
            } else {
                for (size_t k = 0; k < W; ++k) {
                    tail[k] = i + k < size ? density[i + k] : 0.0f;
                }
                std::memcpy(&d, tail, sizeof(d));
            }
            const I idx = (lanes + static_cast<int>(i)) - static_cast<int>(startBin);
            const F srcBegin = __builtin_convertvector(idx, F) * binWidth;
            const F srcEnd = srcBegin + binWidth;
            const I dstBegin = LevelLanes<W>(srcBegin / delta, lastLevel);
            const I dstEnd = LevelLanes<W>(srcEnd / delta, lastLevel);
            const I crosses = dstBegin != dstEnd;
            const F centerBegin = __builtin_convertvector(dstBegin, F) * delta + halfDelta;
            const F centerEnd = __builtin_convertvector(dstEnd, F) * delta + halfDelta;
            const F b = crosses ? halfDelta : srcEnd - centerBegin;
            const F term1 = NormLanes<W>(srcBegin - centerBegin, b) * d;
            const F term2 = __builtin_convertvector(dstEnd - dstBegin - 1, F) * (fullNorm * d);
            const F term3 = NormLanes<W>(cubeNegHalf, srcEnd - centerEnd) * d;
            std::memcpy(t1 + j, &term1, sizeof(F));
            std::memcpy(t2 + j, &term2, sizeof(F));
            std::memcpy(t3 + j, &term3, sizeof(F));
            std::memcpy(cross + j, &crosses, sizeof(I));
        }
        sum = AddPacked(sum, t1, t2, t3, cross, n);
    }
    loss = sum;
}
#undef VEXO_LOSS_LANES

__attribute__((target("avx2"))) void FloatLossAvx2(const float* density, size_t size, unsigned int startBin,
    const FloatLossSetup& c, float& loss)
{
    FloatLossLanes<4>(density, size, startBin, c, loss);
}

// GCC 12 takes the undefined pass-through of the AVX-512 widening, inlined here, for an
// uninitialized read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx2"))) void FloatLossAvx512(const float* density, size_t size,
    unsigned int startBin, const FloatLossSetup& c, float& loss)
{
    FloatLossLanes<8>(density, size, startBin, c, loss);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using FloatLossFn = void (*)(const float*, size_t, unsigned int, const FloatLossSetup&, float&);

FloatLossFn PickFloatLoss()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        return FloatLossAvx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return FloatLossAvx2;
    }
    return nullptr;
}

// Chosen once, when the library is loaded; null keeps the scalar loop.
const FloatLossFn kFloatLoss = PickFloatLoss();

template <typename T>
void CandidateLossPath(const T* density, size_t size, T binWidth, unsigned int numLevels, unsigned int startBin,
    unsigned int endBin, float& loss, FloatLossFn path)
{
    // Bin offsets are formed as 32-bit lanes.
    if constexpr (std::is_same<T, float>::value) {
        if (path != nullptr && size < (1u << 30) && startBin < (1u << 30)) {
            const float delta = static_cast<float>(endBin - startBin + 1) * binWidth / static_cast<float>(numLevels);
            if (delta < FLT_EPSILON) {
                loss = 0.0f;
                return;
            }
            const float halfDelta = delta / 2;
            const FloatLossSetup setup{binWidth, delta, halfDelta, Norm(-halfDelta, halfDelta, 1.0f),
                static_cast<double>(numLevels) - 1.0, CubeOf(-halfDelta)};
            path(density, size, startBin, setup, loss);
            return;
        }
    }
    CandidateLoss(density, size, binWidth, numLevels, startBin, endBin, loss);
}

// -half - trunc(round(q)), kept inside the int range.
int OffsetFrom(double quotient, int half)
{
    const long long code = util::SaturateToInt(util::RoundHalfAway(quotient));
    const long long o = -static_cast<long long>(half) - code;
    return static_cast<int>(std::min<long long>(std::max<long long>(o, INT_MIN), INT_MAX));
}

}  // namespace

namespace VexoCommon {

unsigned int HfmgDivid(unsigned int a, unsigned int b)
{
    const float quotient = static_cast<float>(a) / static_cast<float>(b);
    const double up = std::ceil(static_cast<double>(quotient));
    if (!(up >= 0.0)) {
        return 0;
    }
    if (up >= 4294967296.0) {
        return UINT_MAX;
    }
    return static_cast<unsigned int>(up);
}

float GetNorm(float a, float b, float density)
{
    return Norm(a, b, density);
}

double GetNorm(double a, double b, double density)
{
    return Norm(a, b, density);
}

template <typename T>
void HfmgDistributeInter(int nbins, T start, T width, std::vector<DataBin<T>>& bins, const InputData<T>& batch)
{
    if (nbins < 1 || !ReserveBins(bins, nbins)) {
        return;
    }
    const size_t base = bins.size();
    for (int j = 0; j < nbins; ++j) {
        bins.emplace_back(0u, static_cast<T>(j) * width + start, static_cast<T>(j + 1) * width + start);
    }
    if (IsEmptyBatch(batch.data, batch.length)) {
        return;
    }
    const unsigned int n = static_cast<unsigned int>(nbins);
    // Counting goes into the bins just appended, wherever the vector started.
    if (width < static_cast<T>(FLT_EPSILON)) {
        bins[base + n / 2].count += batch.length;
        return;
    }
    CountBatch(batch, start, width, bins.data() + base, n);
}

template <typename T>
int HfmgDistribute(int nbins, std::vector<DataBin<T>>& bins, const InputData<T>& batch)
{
    if (IsEmptyBatch(batch.data, batch.length)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    if (nbins < 1) {
        return util::ZERO_DIVISOR;
    }
    T min;
    T max;
    BatchRange(batch.data, batch.length, min, max);
    const T width = (max - min) / static_cast<T>(nbins);
    if (!ReserveBins(bins, nbins)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    HfmgDistributeInter(nbins, min, width, bins, batch);
    return util::SUCCESS;
}

template <typename T>
void HfmgMergeInter(std::vector<DataBin<T>>& oldBins, std::vector<DataBin<T>>& newBins, bool sameRange, T start,
    T width)
{
    const size_t m = newBins.size();
    if (m == 0) {
        return;
    }
    // Bin by bin only when the bins really line up.
    if (sameRange && oldBins.size() == m) {
        for (size_t i = 0; i < m; ++i) {
            newBins[i].count += oldBins[i].count;
        }
        return;
    }
    const unsigned int n = static_cast<unsigned int>(m);
    for (const DataBin<T>& old : oldBins) {
        const unsigned int cnt = old.count;
        const T lo = old.lower;
        const T up = old.upper;
        // Both ends are clamped: after a degenerate histogram the lower end can sit on the
        // new range's maximum, one bin past the end.
        const unsigned int jLo = BinOf(lo, start, width, n);
        const unsigned int jHi = BinOf(up, start, width, n);
        if (jLo == jHi || !(up > lo)) {
            newBins[jLo].count += cnt;
            continue;
        }
        const T frac = (newBins[jLo].upper - lo) / (up - lo);
        const float share = static_cast<float>(cnt) * static_cast<float>(frac);
        // Rounding can put the share a little outside [0, cnt]; unclamped, the unsigned
        // remainder would wrap.
        const double part = std::floor(static_cast<double>(share));
        unsigned int lower = 0;
        if (part >= static_cast<double>(cnt)) {
            lower = cnt;
        } else if (part > 0.0) {
            lower = static_cast<unsigned int>(part);
        }
        newBins[jLo].count += lower;
        newBins[jHi].count += cnt - lower;
    }
}

template <typename T>
int HfmgMerge(int nbins, std::vector<DataBin<T>>& bins, const InputData<T>& batch)
{
    if (IsEmptyBatch(batch.data, batch.length)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    if (bins.empty()) {
        return HfmgDistribute(nbins, bins, batch);
    }
    T newMin;
    T newMax;
    BatchRange(batch.data, batch.length, newMin, newMax);
    const T oldMin = bins.front().lower;
    const T oldMax = bins.back().upper;
    const T min = std::min(newMin, oldMin);
    const T max = std::max(newMax, oldMax);
    if (nbins < 1) {
        return util::ZERO_DIVISOR;
    }
    const T width = (max - min) / static_cast<T>(nbins);
    const bool sameRange = std::fabs(max - oldMax) < static_cast<T>(FLT_EPSILON) &&
        std::fabs(min - oldMin) < static_cast<T>(FLT_EPSILON);
    std::vector<DataBin<T>> merged;
    if (!ReserveBins(merged, nbins)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    HfmgDistributeInter(nbins, min, width, merged, batch);
    HfmgMergeInter(bins, merged, sameRange, min, width);
    bins.swap(merged);
    return util::SUCCESS;
}

template <typename T>
void HfmgGetSearchRange(std::vector<DataBin<T>>& bins, std::vector<std::pair<unsigned int, unsigned int>>& ranges)
{
    const unsigned int size = static_cast<unsigned int>(bins.size());
    if (size == 0) {
        return;
    }
    unsigned int start = 0;
    unsigned int end = size - 1;
    unsigned int total = 0;
    for (const DataBin<T>& bin : bins) {
        total += bin.count;
    }
    unsigned int step = HfmgDivid(total, 100000);
    if (step == 0) {
        step = 1;
    }
    const unsigned int limit = HfmgDivid(size, 4);
    bool appended = false;
    while (limit < end - start) {
        unsigned int l = start;
        unsigned int r = end;
        unsigned int leftSum = 0;
        unsigned int rightSum = 0;
        while (l < r && leftSum < step) {
            leftSum += bins[l].count;
            ++l;
        }
        while (l < r && rightSum < step) {
            rightSum += bins[r].count;
            --r;
        }
        // The side that needed more bins to gather step values is cut; on a tie, the right.
        if (end - r < l - start) {
            start = l;
        } else {
            end = r;
        }
        ranges.emplace_back(start, end);
        appended = true;
    }
    if (!appended) {
        ranges.emplace_back(0u, size - 1);
    }
}

template <typename T>
int HfmgCalculateLoss(std::vector<DataBin<T>>& bins, unsigned int numLevels, unsigned int startBin,
    unsigned int endBin, float& loss)
{
    if (bins.empty()) {
        return util::EMPTY_CONTAINER;
    }
    if (numLevels == 0) {
        return util::ZERO_DIVISOR;
    }
    std::vector<T> density;
    if (!Densities(bins, density)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    CandidateLossPath(density.data(), density.size(), BinWidthOf(bins), numLevels, startBin, endBin, loss, kFloatLoss);
    return util::SUCCESS;
}

bool HfmgCandidateLossesOnPath(std::vector<DataBin<float>>& bins, unsigned int numLevels, int path,
    std::vector<float>& losses)
{
    FloatLossFn fn = nullptr;
    __builtin_cpu_init();
    if (path == 1) {
        if (!__builtin_cpu_supports("avx2")) {
            return false;
        }
        fn = FloatLossAvx2;
    } else if (path == 2) {
        if (!__builtin_cpu_supports("avx512f")) {
            return false;
        }
        fn = FloatLossAvx512;
    }
    std::vector<std::pair<unsigned int, unsigned int>> ranges;
    std::vector<float> density;
    HfmgGetSearchRange(bins, ranges);
    if (numLevels == 0 || !Densities(bins, density)) {
        return false;
    }
    losses.assign(ranges.size(), 0.0f);
    for (size_t k = 0; k < ranges.size(); ++k) {
        CandidateLossPath(density.data(), density.size(), BinWidthOf(bins), numLevels, ranges[k].first,
            ranges[k].second, losses[k], fn);
    }
    return true;
}

template <typename T>
void CalScaleOffset(T max, T min, float& scale, int& offset, const HfmgAlgoParam& param)
{
    const int half = util::SaturateToInt(std::pow(2.0, static_cast<double>(param.numBits - 1u)));
    if (param.withOffset) {
        scale = static_cast<float>(static_cast<double>(max - min) / (std::pow(2.0, param.numBits) - 1.0));
        if (scale < static_cast<float>(DBL_EPSILON)) {
            scale = 1.0f;
        }
        double quotient;
        if constexpr (std::is_same<T, float>::value) {
            quotient = static_cast<double>(min / scale);
        } else {
            quotient = min / static_cast<double>(scale);
        }
        offset = OffsetFrom(quotient, half);
        return;
    }
    if (max > 0) {
        scale = static_cast<float>(static_cast<double>(max) /
            (static_cast<double>(static_cast<long long>(half) - 1) + DBL_EPSILON));
    } else {
        scale = static_cast<float>(-static_cast<double>(max) / (static_cast<double>(half) + DBL_EPSILON));
    }
    if (scale < static_cast<float>(DBL_EPSILON)) {
        scale = 1.0f;
    }
    offset = 0;
}

template <typename T>
int HfmgCompute(std::vector<DataBin<T>>& bins, float& scale, int& offset, const HfmgAlgoParam& param)
{
    if (bins.empty()) {
        return util::EMPTY_CONTAINER;
    }
    std::vector<std::pair<unsigned int, unsigned int>> ranges;
    std::vector<float> losses;
    try {
        HfmgGetSearchRange(bins, ranges);
        losses.assign(ranges.size(), 0.0f);
    } catch (const std::exception&) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // 2^n as a 32-bit count: 32 bits and more give 0 levels, whose loss stays 0.
    const unsigned int numLevels = param.numBits >= 32 ? 0u : (1u << param.numBits);
    std::vector<T> density;
    if (!Densities(bins, density)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const T width = BinWidthOf(bins);
    // Each range's loss is its own sequential sum, so the split over threads leaves the bits alone.
#pragma omp parallel for schedule(static)
    for (long long k = 0; k < static_cast<long long>(ranges.size()); ++k) {
        float loss = 0.0f;
        if (numLevels == 0) {
            continue;  // no level to quantize onto: every loss stays 0
        }
        CandidateLossPath(density.data(), density.size(), width, numLevels, ranges[k].first, ranges[k].second, loss,
            kFloatLoss);
        losses[k] = loss;
    }
    const size_t best = static_cast<size_t>(std::min_element(losses.begin(), losses.end()) - losses.begin());
    const T first = bins.front().lower;
    const T binWidth = (bins.back().upper - first) / static_cast<T>(bins.size());
    HfmgRangeFactors(ranges[best].first, ranges[best].second, binWidth, first, scale, offset, param);
    return util::SUCCESS;
}

template <typename T>
int ActArqCalibration(T min, T max, const util::FloatData& scale, const util::IntData& offset,
    const HfmgAlgoParam& param)
{
    if (scale.data == nullptr || offset.data == nullptr || scale.length == 0 || offset.length == 0) {
        VEXO_ERROR("scale and offset need one element each: scale.length = %u, offset.length = %u.", scale.length,
            offset.length);
        return util::BAD_PARAMETERS;
    }
    if (param.withOffset) {
        max = max > 0 ? max : 0;
        min = min < 0 ? min : 0;
    } else {
        max = std::max(std::fabs(max), std::fabs(min));
        min = 0;
    }
    float s = 0.0f;
    int o = 0;
    CalScaleOffset(max, min, s, o, param);
    const int ret = util::ProcessScale(s);
    if (ret != util::SUCCESS) {
        return ret;
    }
    scale.data[0] = s;
    offset.data[0] = o;
    return util::SUCCESS;
}

#define VEXO_INSTANTIATE_HFMG(T)                                                                                 \
    template int HfmgMerge<T>(int, std::vector<DataBin<T>>&, const InputData<T>&);                               \
    template int HfmgDistribute<T>(int, std::vector<DataBin<T>>&, const InputData<T>&);                          \
    template void HfmgDistributeInter<T>(int, T, T, std::vector<DataBin<T>>&, const InputData<T>&);              \
    template void HfmgMergeInter<T>(std::vector<DataBin<T>>&, std::vector<DataBin<T>>&, bool, T, T);             \
    template int HfmgCompute<T>(std::vector<DataBin<T>>&, float&, int&, const HfmgAlgoParam&);                   \
    template void HfmgGetSearchRange<T>(std::vector<DataBin<T>>&,                                                \
        std::vector<std::pair<unsigned int, unsigned int>>&);                                                    \
    template int HfmgCalculateLoss<T>(std::vector<DataBin<T>>&, unsigned int, unsigned int, unsigned int, float&); \
    template void CalScaleOffset<T>(T, T, float&, int&, const HfmgAlgoParam&);                                   \
    template int ActArqCalibration<T>(T, T, const util::FloatData&, const util::IntData&, const HfmgAlgoParam&);

VEXO_INSTANTIATE_HFMG(float)
VEXO_INSTANTIATE_HFMG(double)

}  // namespace VexoCommon
