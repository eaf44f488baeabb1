#include "arq.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <new>
#include <type_traits>

#include <omp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quant_math.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

// Below this many elements a parallel region costs more than the loop.
constexpr size_t kParallelMin = size_t{1} << 15;

// The hot loops are compiled once more for AVX-512 and AVX2 too, picked at load time
// (see VEXO_WIDE_CLONES): the same IEEE operations, so the same bits. The AVX-512
// divider gives the fake quantization twice the quotients per cycle.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VEXO_ARQ_AVX512 1
#define VEXO_ARQ_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VEXO_ARQ_CLONES VEXO_WIDE_CLONES
#endif

// The bodies of the hot loops, inlined into each instruction-set clone of their callers.
#define VEXO_LOOP_BODY inline __attribute__((always_inline))

// Independent running extremes per lane, so that the scan vectorizes.
constexpr unsigned int kLanes = 16;

// The static contiguous split of [0, n) that schedule(static) would give this thread.
inline void ThreadRange(size_t n, size_t& begin, size_t& end)
{
    const size_t threads = static_cast<size_t>(omp_get_num_threads());
    const size_t tid = static_cast<size_t>(omp_get_thread_num());
    const size_t base = n / threads;
    const size_t extra = n % threads;
    begin = tid * base + std::min(tid, extra);
    end = begin + base + (tid < extra ? 1 : 0);
}

// Extremes of one channel (or part of one). NaN fails every comparison, so, as in the
// literal scan, it never becomes an extreme; it is only flagged. Equal extremes can
// differ in the sign of zero alone, which no scale or offset depends on, so parts and
// lanes may be merged in any order.
template <typename T>
struct Extremes {
    T max = static_cast<T>(-FLT_MAX);
    T min = static_cast<T>(FLT_MAX);
    bool nan = false;

    void Add(T v)
    {
        min = v < min ? v : min;
        max = v > max ? v : max;
        nan = nan || v != v;
    }
    // Merges extremes found elsewhere; the starting values of an empty part change nothing.
    void Merge(T otherMax, T otherMin)
    {
        min = otherMin < min ? otherMin : min;
        max = otherMax > max ? otherMax : max;
    }
};

template <typename T>
VEXO_LOOP_BODY Extremes<T> ScanRunBody(const T* x, size_t n)
{
    T mx[kLanes];
    T mn[kLanes];
    int bad[kLanes];
    for (unsigned int k = 0; k < kLanes; ++k) {
        mx[k] = static_cast<T>(-FLT_MAX);
        mn[k] = static_cast<T>(FLT_MAX);
        bad[k] = 0;
    }
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
#pragma omp simd
        for (unsigned int k = 0; k < kLanes; ++k) {
            const T v = x[i + k];
            mn[k] = v < mn[k] ? v : mn[k];
            mx[k] = v > mx[k] ? v : mx[k];
            bad[k] |= v != v ? 1 : 0;
        }
    }
    Extremes<T> e;
    for (unsigned int k = 0; k < kLanes; ++k) {
        e.Merge(mx[k], mn[k]);
        e.nan = e.nan || bad[k] != 0;
    }
    for (; i < n; ++i) {
        e.Add(x[i]);
    }
    return e;
}

// One row of an interleaved tensor: element c of the row belongs to channel c0 + c.
template <typename T>
VEXO_LOOP_BODY void ScanRowBody(const T* x, size_t n, T* max, T* min, int& bad)
{
    int b = 0;
#pragma omp simd reduction(| : b)
    for (size_t c = 0; c < n; ++c) {
        const T v = x[c];
        min[c] = v < min[c] ? v : min[c];
        max[c] = v > max[c] ? v : max[c];
        b |= v != v ? 1 : 0;
    }
    bad |= b;
}

VEXO_ARQ_CLONES Extremes<float> ScanRunWide(const float* x, size_t n) { return ScanRunBody(x, n); }
VEXO_ARQ_CLONES Extremes<double> ScanRunWide(const double* x, size_t n) { return ScanRunBody(x, n); }

#ifdef VEXO_ARQ_AVX512
// The compilers keep the lane arrays of ScanRunBody in memory; here four independent
// register accumulators per extreme hide the latency of min/max. vminps(v, m) is
// v < m ? v : m, the literal comparison, NaN included. Two loads share one NaN test.
// (The full-mask forms only keep GCC 12 from warning about the headers' undefined source.)
template <typename T, typename V, typename M, unsigned int Lanes, V (*Load)(const T*), V (*Min)(V, V),
    V (*Max)(V, V), M (*Unordered)(V, V), void (*Store)(T*, V)>
__attribute__((target("avx512f"))) inline Extremes<T> ScanRun512Body(const T* x, size_t n)
{
    T lo[4 * Lanes];
    T hi[4 * Lanes];
    for (unsigned int k = 0; k < Lanes; ++k) {
        lo[k] = static_cast<T>(FLT_MAX);
        hi[k] = static_cast<T>(-FLT_MAX);
    }
    V mn[4];
    V mx[4];
    for (unsigned int k = 0; k < 4; ++k) {
        mn[k] = Load(lo);
        mx[k] = Load(hi);
    }
    unsigned int bad = 0;
    size_t i = 0;
    for (; i + 4 * Lanes <= n; i += 4 * Lanes) {
        const V v0 = Load(x + i);
        const V v1 = Load(x + i + Lanes);
        const V v2 = Load(x + i + 2 * Lanes);
        const V v3 = Load(x + i + 3 * Lanes);
        mn[0] = Min(v0, mn[0]);
        mx[0] = Max(v0, mx[0]);
        mn[1] = Min(v1, mn[1]);
        mx[1] = Max(v1, mx[1]);
        mn[2] = Min(v2, mn[2]);
        mx[2] = Max(v2, mx[2]);
        mn[3] = Min(v3, mn[3]);
        mx[3] = Max(v3, mx[3]);
        bad |= static_cast<unsigned int>(Unordered(v0, v1)) | static_cast<unsigned int>(Unordered(v2, v3));
    }
    for (; i + Lanes <= n; i += Lanes) {
        const V v = Load(x + i);
        mn[0] = Min(v, mn[0]);
        mx[0] = Max(v, mx[0]);
        bad |= static_cast<unsigned int>(Unordered(v, v));
    }
    for (unsigned int k = 0; k < 4; ++k) {
        Store(lo + k * Lanes, mn[k]);
        Store(hi + k * Lanes, mx[k]);
    }
    Extremes<T> e;
    for (unsigned int k = 0; k < 4 * Lanes; ++k) {
        e.Merge(hi[k], lo[k]);
    }
    e.nan = bad != 0;
    for (; i < n; ++i) {
        e.Add(x[i]);
    }
    return e;
}

__attribute__((target("avx512f"))) inline __m512 LoadF(const float* p) { return _mm512_loadu_ps(p); }
__attribute__((target("avx512f"))) inline __m512 MinF(__m512 a, __m512 b) { return _mm512_mask_min_ps(a, 0xFFFF, a, b); }
__attribute__((target("avx512f"))) inline __m512 MaxF(__m512 a, __m512 b) { return _mm512_mask_max_ps(a, 0xFFFF, a, b); }
__attribute__((target("avx512f"))) inline __mmask16 UnorderedF(__m512 a, __m512 b)
{
    return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q);
}
__attribute__((target("avx512f"))) inline void StoreF(float* p, __m512 v) { _mm512_storeu_ps(p, v); }
__attribute__((target("avx512f"))) inline __m512d LoadD(const double* p) { return _mm512_loadu_pd(p); }
__attribute__((target("avx512f"))) inline __m512d MinD(__m512d a, __m512d b) { return _mm512_mask_min_pd(a, 0xFF, a, b); }
__attribute__((target("avx512f"))) inline __m512d MaxD(__m512d a, __m512d b) { return _mm512_mask_max_pd(a, 0xFF, a, b); }
__attribute__((target("avx512f"))) inline __mmask8 UnorderedD(__m512d a, __m512d b)
{
    return _mm512_cmp_pd_mask(a, b, _CMP_UNORD_Q);
}
__attribute__((target("avx512f"))) inline void StoreD(double* p, __m512d v) { _mm512_storeu_pd(p, v); }

__attribute__((target("avx512f"))) Extremes<float> ScanRun512(const float* x, size_t n)
{
    return ScanRun512Body<float, __m512, __mmask16, 16, LoadF, MinF, MaxF, UnorderedF, StoreF>(x, n);
}
__attribute__((target("avx512f"))) Extremes<double> ScanRun512(const double* x, size_t n)
{
    return ScanRun512Body<double, __m512d, __mmask8, 8, LoadD, MinD, MaxD, UnorderedD, StoreD>(x, n);
}

const bool kHasAvx512 = __builtin_cpu_supports("avx512f");
#endif

template <typename T>
inline Extremes<T> ScanRun(const T* x, size_t n)
{
#ifdef VEXO_ARQ_AVX512
    if (kHasAvx512) {
        return ScanRun512(x, n);
    }
#endif
    return ScanRunWide(x, n);
}
VEXO_ARQ_CLONES void ScanRow(const float* x, size_t n, float* max, float* min, int& bad)
{
    ScanRowBody(x, n, max, min, bad);
}
VEXO_ARQ_CLONES void ScanRow(const double* x, size_t n, double* max, double* min, int& bad)
{
    ScanRowBody(x, n, max, min, bad);
}

// Per-channel extremes in one parallel pass; returns whether any element is NaN, or -1
// when the scratch cannot be allocated. CO_CI_KH_KW: each channel is cut into enough
// pieces to keep every thread busy (one piece each when there are many channels).
// KH_KW_CI_CO: the rows are split into blocks, each block keeping its own per-channel
// extremes, merged afterwards; with very many channels the columns are split as well.
template <typename T>
int ChannelExtremes(const T* data, size_t length, size_t channels, util::WeightFormat format, T* max, T* min)
{
    const bool parallel = length >= kParallelMin;
    const size_t threads = parallel ? static_cast<size_t>(std::max(1, omp_get_max_threads())) : 1;
    const size_t chunk = length / channels;
    int anyNan = 0;
    if (format == util::CO_CI_KH_KW) {
        // At least 64K elements per piece, and no more than 8 pieces per thread.
        const size_t wanted = (8 * threads + channels - 1) / channels;
        const size_t pieces = std::max<size_t>(1, std::min(wanted, chunk >> 16));
        const size_t units = channels * pieces;
        std::unique_ptr<Extremes<T>[]> parts;
        if (pieces > 1) {
            parts.reset(new (std::nothrow) Extremes<T>[units]);
            if (!parts) {
                return -1;
            }
        }
#pragma omp parallel for schedule(static) reduction(| : anyNan) if (parallel)
        for (size_t u = 0; u < units; ++u) {
            const size_t c = u / pieces;
            const size_t p = u % pieces;
            const size_t begin = chunk * p / pieces;
            const size_t end = chunk * (p + 1) / pieces;
            const Extremes<T> e = ScanRun(data + c * chunk + begin, end - begin);
            anyNan |= e.nan ? 1 : 0;
            if (pieces == 1) {
                max[c] = e.max;
                min[c] = e.min;
            } else {
                parts[u] = e;
            }
        }
        if (pieces > 1) {
            for (size_t c = 0; c < channels; ++c) {
                Extremes<T> e;
                for (size_t p = 0; p < pieces; ++p) {
                    e.Merge(parts[c * pieces + p].max, parts[c * pieces + p].min);
                }
                max[c] = e.max;
                min[c] = e.min;
            }
        }
        return anyNan;
    }
    const size_t rows = length / channels;
    // Row blocks cost channels elements of scratch each; keep that to a few million.
    const size_t rowBlocks = std::max<size_t>(1, std::min({rows, threads, (size_t{1} << 22) / channels}));
    const size_t colBlocks = std::max<size_t>(1, std::min(channels, (threads + rowBlocks - 1) / rowBlocks));
    std::unique_ptr<T[]> scratch;
    T* partMax = max;
    T* partMin = min;
    if (rowBlocks > 1) {
        scratch.reset(new (std::nothrow) T[2 * rowBlocks * channels]);
        if (!scratch) {
            return -1;
        }
        partMax = scratch.get();
        partMin = scratch.get() + rowBlocks * channels;
    }
#pragma omp parallel for schedule(static) reduction(| : anyNan) if (parallel)
    for (size_t u = 0; u < rowBlocks * colBlocks; ++u) {
        const size_t rb = u / colBlocks;
        const size_t cb = u % colBlocks;
        const size_t r0 = rows * rb / rowBlocks;
        const size_t r1 = rows * (rb + 1) / rowBlocks;
        const size_t c0 = channels * cb / colBlocks;
        const size_t c1 = channels * (cb + 1) / colBlocks;
        T* bmax = partMax + rb * channels + c0;
        T* bmin = partMin + rb * channels + c0;
        for (size_t c = 0; c < c1 - c0; ++c) {
            bmax[c] = static_cast<T>(-FLT_MAX);
            bmin[c] = static_cast<T>(FLT_MAX);
        }
        int bad = 0;
        for (size_t r = r0; r < r1; ++r) {
            ScanRow(data + r * channels + c0, c1 - c0, bmax, bmin, bad);
        }
        anyNan |= bad;
    }
    if (rowBlocks > 1) {
        for (size_t c = 0; c < channels; ++c) {
            Extremes<T> e;
            for (size_t rb = 0; rb < rowBlocks; ++rb) {
                e.Merge(partMax[rb * channels + c], partMin[rb * channels + c]);
            }
            max[c] = e.max;
            min[c] = e.min;
        }
    }
    return anyNan;
}

// Scale and offset of every channel from its extremes, in channel order: a failure at
// channel c leaves the earlier channels written and the later ones untouched.
template <typename T>
int ScalesFromExtremes(const T* maxima, const T* minima, const VexoCommon::ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    const float qminF = util::GridMinFloat(param.numBits);
    const float qmaxF = util::GridMaxFloat(param.numBits);
    for (unsigned int c = 0; c < scale.length; ++c) {
        T max = maxima[c];
        T min = minima[c];
        if (!param.withOffset) {
            // A tie between |max| and |min| takes min, the negative side.
            const float extreme = static_cast<float>(std::fabs(max) > std::fabs(min) ? max : min);
            scale.data[c] = extreme > 0 ? extreme / qmaxF : extreme / qminF;
            const int ret = util::ProcessScale(scale.data[c]);
            if (ret != util::SUCCESS) {
                VEXO_ERROR_AS("WtsArqCalibrationCpuKernel", "ArqQuantCPU scale is illegal.");
                return ret;
            }
            offset.data[c] = 0;
        } else {
            // The range must contain 0 so that 0 has an exact code.
            max = max > 0 ? max : static_cast<T>(0);
            min = min < 0 ? min : static_cast<T>(0);
            scale.data[c] = static_cast<float>((max - min) / static_cast<T>(qmaxF - qminF));
            const int ret = util::ProcessScale(scale.data[c]);
            if (ret != util::SUCCESS) {
                VEXO_ERROR_AS("WtsArqCalibrationCpuKernel", "ArqQuantCPU scale is illegal.");
                return ret;
            }
            const T shifted = -min / static_cast<T>(scale.data[c]);
            offset.data[c] = util::SaturateToInt(static_cast<double>(qminF) + std::round(static_cast<double>(shifted)));
        }
    }
    return util::SUCCESS;
}

// Holds the per-channel extremes of one calibration.
template <typename T>
struct ExtremesBuffer {
    explicit ExtremesBuffer(unsigned int channels) : values(new (std::nothrow) T[2 * static_cast<size_t>(channels)]),
        channels(channels) {}
    T* Max() { return values.get(); }
    T* Min() { return values.get() + channels; }
    std::unique_ptr<T[]> values;
    size_t channels;
};

// Fake quantization of one element in the lane type F (float where every code relative
// to the offset is exact in float, else double). clamp(offset + q, qmin, qmax) - offset
// equals clamp(q, qmin - offset, qmax - offset) while offset + q is exact in double, and
// beyond 2^53 both clamp alike; a NaN quotient gives code 0, that is -offset.
template <typename F>
struct Grid {
    F lo;
    F hi;
    F nan;
};

template <typename F>
inline Grid<F> GridFor(int qmin, int qmax, int offset)
{
    return {static_cast<F>(static_cast<double>(qmin) - offset), static_cast<F>(static_cast<double>(qmax) - offset),
        static_cast<F>(-static_cast<double>(offset))};
}

// True when every code minus the offset is a float integer for this offset.
inline bool FloatGrid(int qmin, int qmax, int offset)
{
    const double limit = 16777216.0;
    return std::fabs(static_cast<double>(qmin) - offset) <= limit && std::fabs(static_cast<double>(qmax) - offset) <= limit;
}

inline float RoundAway(float v) { return util::RoundHalfAwayF(v); }
inline double RoundAway(double v) { return util::RoundHalfAway(v); }

template <typename T, typename F>
inline T FakeQuantizeLane(T x, T scaleT, float scale, F lo, F hi, F nan)
{
    F q = RoundAway(static_cast<F>(x / scaleT));
    q = q < lo ? lo : q;
    q = q > hi ? hi : q;
    q = q != q ? nan : q;
    // + 0 turns -0 into +0, as the integer code - offset is.
    return static_cast<T>(static_cast<float>(q + static_cast<F>(0)) * scale);
}

template <typename T, typename F>
VEXO_LOOP_BODY void FakeQuantizeRunBody(const T* src, T* dst, size_t n, float scale, const Grid<F>& grid)
{
    const T scaleT = static_cast<T>(scale);
    const F lo = grid.lo;
    const F hi = grid.hi;
    const F nan = grid.nan;
#pragma omp simd
    for (size_t i = 0; i < n; ++i) {
        dst[i] = FakeQuantizeLane(src[i], scaleT, scale, lo, hi, nan);
    }
}

VEXO_ARQ_CLONES void FakeQuantizeRun(const float* src, float* dst, size_t n, float scale, const Grid<float>& grid)
{
    FakeQuantizeRunBody(src, dst, n, scale, grid);
}
VEXO_ARQ_CLONES void FakeQuantizeRun(const float* src, float* dst, size_t n, float scale, const Grid<double>& grid)
{
    FakeQuantizeRunBody(src, dst, n, scale, grid);
}
VEXO_ARQ_CLONES void FakeQuantizeRun(const double* src, double* dst, size_t n, float scale, const Grid<double>& grid)
{
    FakeQuantizeRunBody(src, dst, n, scale, grid);
}

template <typename T>
void FakeQuantizeChannel(const T* src, T* dst, size_t n, float scale, int offset, int qmin, int qmax)
{
    if constexpr (std::is_same<T, float>::value) {
        if (FloatGrid(qmin, qmax, offset)) {
            FakeQuantizeRun(src, dst, n, scale, GridFor<float>(qmin, qmax, offset));
            return;
        }
    }
    FakeQuantizeRun(src, dst, n, scale, GridFor<double>(qmin, qmax, offset));
}

// Contiguous channels of chunk elements each, split evenly over the team by element.
template <typename T>
void FakeQuantizeChannels(T* data, size_t length, size_t chunk, const float* scale, const int* offset, int qmin,
    int qmax)
{
#pragma omp parallel if (length >= kParallelMin)
    {
        size_t begin;
        size_t end;
        ThreadRange(length, begin, end);
        while (begin < end) {
            const size_t c = begin / chunk;
            const size_t stop = std::min(end, (c + 1) * chunk);
            FakeQuantizeChannel(data + begin, data + begin, stop - begin, scale[c], offset[c], qmin, qmax);
            begin = stop;
        }
    }
}

template <typename T, typename F>
VEXO_LOOP_BODY void FakeQuantizeRowBody(const T* src, T* dst, size_t n, const float* scale, const int* offset, int qmin,
    int qmax)
{
#pragma omp simd
    for (size_t c = 0; c < n; ++c) {
        const Grid<F> g = GridFor<F>(qmin, qmax, offset[c]);
        dst[c] = FakeQuantizeLane(src[c], static_cast<T>(scale[c]), scale[c], g.lo, g.hi, g.nan);
    }
}

// The last argument picks the lane type.
VEXO_ARQ_CLONES void FakeQuantizeRow(const float* src, float* dst, size_t n, const float* scale, const int* offset,
    int qmin, int qmax, float)
{
    FakeQuantizeRowBody<float, float>(src, dst, n, scale, offset, qmin, qmax);
}
VEXO_ARQ_CLONES void FakeQuantizeRow(const float* src, float* dst, size_t n, const float* scale, const int* offset,
    int qmin, int qmax, double)
{
    FakeQuantizeRowBody<float, double>(src, dst, n, scale, offset, qmin, qmax);
}
VEXO_ARQ_CLONES void FakeQuantizeRow(const double* src, double* dst, size_t n, const float* scale, const int* offset,
    int qmin, int qmax, double)
{
    FakeQuantizeRowBody<double, double>(src, dst, n, scale, offset, qmin, qmax);
}

// Element i of an interleaved tensor uses channel i mod channels.
template <typename T, typename F>
void FakeQuantizeInterleaved(const T* src, T* dst, size_t count, size_t channels, const float* scale,
    const int* offset, int qmin, int qmax)
{
#pragma omp parallel if (count >= kParallelMin)
    {
        size_t begin;
        size_t end;
        ThreadRange(count, begin, end);
        while (begin < end) {
            const size_t c0 = begin % channels;
            const size_t stop = std::min(end, begin - c0 + channels);
            FakeQuantizeRow(src + begin, dst + begin, stop - begin, scale + c0, offset + c0, qmin, qmax, F{});
            begin = stop;
        }
    }
}

// The low 8 bits of clamp(offset + round(x / scale), qmin, qmax), as a two's-complement byte.
template <typename T>
VEXO_LOOP_BODY void CodesRunBody(const T* x, char* out, size_t n, float scale, int offset, int qmin, int qmax)
{
    const T scaleT = static_cast<T>(scale);
    const double o = offset;
    const double lo = qmin;
    const double hi = qmax;
#pragma omp simd
    for (size_t i = 0; i < n; ++i) {
        double v = o + util::RoundHalfAway(static_cast<double>(x[i] / scaleT));
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        v = v != v ? 0.0 : v;
        out[i] = static_cast<char>(static_cast<unsigned char>(static_cast<int>(v) & 0xFF));
    }
}

VEXO_ARQ_CLONES void CodesRun(const float* x, char* out, size_t n, float scale, int offset, int qmin, int qmax)
{
    CodesRunBody(x, out, n, scale, offset, qmin, qmax);
}
VEXO_ARQ_CLONES void CodesRun(const double* x, char* out, size_t n, float scale, int offset, int qmin, int qmax)
{
    CodesRunBody(x, out, n, scale, offset, qmin, qmax);
}

// Any NaN among the elements, in one parallel pass.
template <typename T>
bool AnyNan(const T* data, size_t length)
{
    int bad = 0;
#pragma omp parallel for simd schedule(static) reduction(| : bad) if (length >= kParallelMin)
    for (size_t i = 0; i < length; ++i) {
        bad |= data[i] != data[i] ? 1 : 0;
    }
    return bad != 0;
}

template <typename T>
int CheckArqParams(const T* data, unsigned int length, const VexoCommon::ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    if (data == nullptr) {
        VEXO_ERROR("Empty pointer");
        return util::BAD_PARAMETERS;
    }
    if (length == 0) {
        VEXO_ERROR("input data length = 0.");
        return util::BAD_PARAMETERS;
    }
    if (AnyNan(data, length)) {
        VEXO_ERROR("Exist NaN in input data, cannot do ARQ quantize.");
        return util::BAD_PARAMETERS;
    }
    if (scale.length != offset.length) {
        VEXO_ERROR("scale.length = %u, offset.length = %u", scale.length, offset.length);
        return util::BAD_PARAMETERS;
    }
    if (!param.channelWise && scale.length >= 2) {
        VEXO_ERROR("arqParam.channelWise = %u, scale.length = %u",
            static_cast<unsigned int>(param.channelWise), scale.length);
        return util::BAD_PARAMETERS;
    }
    if (scale.length == 0) {
        VEXO_ERROR("scale.length = %u should not be 0.", scale.length);
        return util::BAD_PARAMETERS;
    }
    if (length % scale.length != 0) {
        VEXO_ERROR("input data length = %u, scale.length = %u", length, scale.length);
        return util::BAD_PARAMETERS;
    }
    if (param.numBits <= 2) {
        VEXO_ERROR("arqParam.numBits = %u, it should be greater than 2.", param.numBits);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// The arrays the entry points write through. A null here used to crash the caller's
// process; it is a bad parameter like any other.
int CheckArqOutputs(const util::FloatData& scale, const util::IntData& offset, bool needOut, const char* out)
{
    if (scale.data == nullptr || offset.data == nullptr || (needOut && out == nullptr)) {
        VEXO_ERROR("Empty pointer: scale.data, offset.data and the output must not be null.");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// The checks after the NaN test, silently: whether the channels are well formed.
bool ChannelsWellFormed(unsigned int length, const VexoCommon::ArqParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    return scale.length == offset.length && (param.channelWise || scale.length < 2) && scale.length != 0 &&
        length % scale.length == 0 && param.numBits > 2;
}

// Check, calibrate and fake-quantize; the entry points differ only in their messages.
// The NaN test rides on the calibration's pass over the data; when the parameters fail
// for another reason the full check runs, so the first failure is still the one reported.
template <typename T>
int ArqQuantSteps(const char* name, const char* calibrationFailed, T* data, unsigned int length,
    const VexoCommon::ArqParam& param, const util::FloatData& scale, const util::IntData& offset)
{
    if (data == nullptr || length == 0 || !ChannelsWellFormed(length, param, scale, offset)) {
        const int ret = VexoCommon::CheckArqQuantParams(data, length, param, scale, offset);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS(name, "CheckArqQuantParams failed.");
            return ret;
        }
    }
    ExtremesBuffer<T> extremes(scale.length);
    const int found = extremes.values
        ? ChannelExtremes(data, length, scale.length, util::CO_CI_KH_KW, extremes.Max(), extremes.Min()) : -1;
    if (found > 0) {
        VEXO_ERROR_AS("CheckArqParams", "Exist NaN in input data, cannot do ARQ quantize.");
        VEXO_ERROR_AS(name, "CheckArqQuantParams failed.");
        return util::BAD_PARAMETERS;
    }
    int ret = CheckArqOutputs(scale, offset, false, nullptr);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (found < 0) {
        VEXO_ERROR_AS("WtsArqCalibrationCpuKernel", "Allocating %u channel extremes failed.", scale.length);
        ret = util::NO_DATA_OR_ALLOC_FAILED;
    } else {
        ret = ScalesFromExtremes(extremes.Max(), extremes.Min(), param, scale, offset);
    }
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS(name, "%s", calibrationFailed);
        return ret;
    }
    const unsigned int chunk = length / scale.length;
    FakeQuantizeChannels(data, static_cast<size_t>(chunk) * scale.length, chunk, scale.data, offset.data,
        util::GridMinInt(param.numBits), util::GridMaxInt(param.numBits));
    return util::SUCCESS;
}

}  // namespace

namespace VexoCommon {

template <typename T>
int CheckArqQuantParams(const T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    return CheckArqParams(data, length, param, scale, offset);
}

template <typename T>
int FindMaxAndMinValueCoCiKhKw(const T* chunk, unsigned int count, T& max, T& min)
{
    for (unsigned int i = 0; i < count; ++i) {
        if (chunk[i] < min) {
            min = chunk[i];
        }
        if (chunk[i] > max) {
            max = chunk[i];
        }
    }
    return util::SUCCESS;
}

template <typename T>
int FindMaxAndMinValueKhKwCiCo(const T* data, unsigned int length, T& max, T& min,
    unsigned int channel, unsigned int channels)
{
    if (channels == 0) {
        return util::ZERO_DIVISOR;
    }
    // A strided walk visits the channel's elements in the same order as a full scan
    // filtered by i mod channels, at a channels-th of the cost.
    for (unsigned long long i = channel; i < length; i += channels) {
        if (data[i] < min) {
            min = data[i];
        }
        if (data[i] > max) {
            max = data[i];
        }
    }
    return util::SUCCESS;
}

template <typename T>
int WtsArqCalibrationCpuKernel(const T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, util::WeightFormat format)
{
    if (scale.length == 0) {
        VEXO_ERROR("scale.length = 0: no channel to calibrate.");
        return util::ZERO_DIVISOR;
    }
    ExtremesBuffer<T> extremes(scale.length);
    if (!extremes.values || ChannelExtremes(data, length, scale.length, format, extremes.Max(), extremes.Min()) < 0) {
        VEXO_ERROR("Allocating %u channel extremes failed.", scale.length);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    return ScalesFromExtremes(extremes.Max(), extremes.Min(), param, scale, offset);
}

template <typename T>
void ArqClipAndQuant(T* data, unsigned int count, int numBits, float scale, int offset)
{
    FakeQuantizeChannels(data, count, count, &scale, &offset, util::GridMinInt(static_cast<unsigned int>(numBits)),
        util::GridMaxInt(static_cast<unsigned int>(numBits)));
}

template <typename T>
void ArqClipAndQuantKhKwCiCo(const T* src, T* dst, unsigned int count, int numBits,
    const util::FloatData& scale, const util::IntData& offset)
{
    if (scale.length == 0) {
        return;  // no channel to quantize with
    }
    const int qmin = util::GridMinInt(static_cast<unsigned int>(numBits));
    const int qmax = util::GridMaxInt(static_cast<unsigned int>(numBits));
    const unsigned int used = std::min(count, scale.length);
    bool floatGrid = std::is_same<T, float>::value;
    for (unsigned int c = 0; c < used && floatGrid; ++c) {
        floatGrid = FloatGrid(qmin, qmax, offset.data[c]);
    }
    if constexpr (std::is_same<T, float>::value) {
        if (floatGrid) {
            FakeQuantizeInterleaved<T, float>(src, dst, count, scale.length, scale.data, offset.data, qmin, qmax);
            return;
        }
    }
    FakeQuantizeInterleaved<T, double>(src, dst, count, scale.length, scale.data, offset.data, qmin, qmax);
}

template <typename T>
void ArqFakeQuantize(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    if (scale.length == 0) {
        return;
    }
    const unsigned int chunk = length / scale.length;
    FakeQuantizeChannels(data, static_cast<size_t>(chunk) * scale.length, chunk, scale.data, offset.data,
        util::GridMinInt(param.numBits), util::GridMaxInt(param.numBits));
}

template <typename T>
int ArqQuantRealKernel(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, char* out)
{
    int ret = CheckArqQuantParams(data, length, param, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("CheckArqQuantParams failed.");
        return ret;
    }
    ret = CheckArqOutputs(scale, offset, true, out);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // The first channel whose scale cannot be repaired ends the codes; the channels
    // before it are still written, as a channel-by-channel loop would leave them.
    unsigned int good = 0;
    for (; good < scale.length; ++good) {
        float s = scale.data[good];
        ret = util::ProcessScale(s);
        if (ret != util::SUCCESS) {
            break;
        }
    }
    const int qmin = util::GridMinInt(param.numBits);
    const int qmax = util::GridMaxInt(param.numBits);
    const size_t chunk = length / scale.length;
    const size_t total = chunk * good;
    if (chunk != 0) {
#pragma omp parallel if (total >= kParallelMin)
        {
            size_t begin;
            size_t end;
            ThreadRange(total, begin, end);
            while (begin < end) {
                const size_t c = begin / chunk;
                const size_t stop = std::min(end, (c + 1) * chunk);
                float s = scale.data[c];
                (void)util::ProcessScale(s);  // repairs a copy; cannot fail before channel good
                CodesRun(data + begin, out + begin, stop - begin, s, offset.data[c], qmin, qmax);
                begin = stop;
            }
        }
    }
    if (ret != util::SUCCESS) {
        VEXO_ERROR("ArqQuantRealCPU scale is illegal.");
        return ret;
    }
    return util::SUCCESS;
}

template <typename T>
int ArqQuantReal(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, char* out)
{
    return ArqQuantRealKernel(data, length, param, scale, offset, out);
}

template <typename T>
int ArqQuant(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    return ArqQuantSteps("ArqQuant", "WtsArqCalibrationCpuKernel of format CO_CI_KH_KW failed.",
        data, length, param, scale, offset);
}

#define VEXO_INSTANTIATE_ARQ(T)                                                                          \
    template int CheckArqQuantParams<T>(const T*, unsigned int, const ArqParam&, const util::FloatData&, \
        const util::IntData&);                                                                           \
    template int ArqQuant<T>(T*, unsigned int, const ArqParam&, const util::FloatData&,                  \
        const util::IntData&);                                                                           \
    template int ArqQuantReal<T>(T*, unsigned int, const ArqParam&, const util::FloatData&,              \
        const util::IntData&, char*);                                                                    \
    template int ArqQuantRealKernel<T>(T*, unsigned int, const ArqParam&, const util::FloatData&,        \
        const util::IntData&, char*);                                                                    \
    template int WtsArqCalibrationCpuKernel<T>(const T*, unsigned int, const ArqParam&,                  \
        const util::FloatData&, const util::IntData&, util::WeightFormat);                               \
    template void ArqFakeQuantize<T>(T*, unsigned int, const ArqParam&, const util::FloatData&,          \
        const util::IntData&);                                                                           \
    template void ArqClipAndQuant<T>(T*, unsigned int, int, float, int);                                 \
    template void ArqClipAndQuantKhKwCiCo<T>(const T*, T*, unsigned int, int, const util::FloatData&,    \
        const util::IntData&);                                                                           \
    template int FindMaxAndMinValueCoCiKhKw<T>(const T*, unsigned int, T&, T&);                          \
    template int FindMaxAndMinValueKhKwCiCo<T>(const T*, unsigned int, T&, T&, unsigned int, unsigned int);

VEXO_INSTANTIATE_ARQ(float)
VEXO_INSTANTIATE_ARQ(double)

}  // namespace VexoCommon

int ArqQuantFloatPython(float* data, unsigned int length, VexoCommon::ArqParam param,
    util::FloatData scale, util::IntData offset)
{
    return ArqQuantSteps("ArqQuantFloatPython", "WtsArqCalibrationCpuKernel float of format CO_CI_KH_KW failed.",
        data, length, param, scale, offset);
}

int ArqQuantDoublePython(double* data, unsigned int length, VexoCommon::ArqParam param,
    util::FloatData scale, util::IntData offset)
{
    return ArqQuantSteps("ArqQuantDoublePython", "WtsArqCalibrationCpuKernel double of format CO_CI_KH_KW failed.",
        data, length, param, scale, offset);
}

int QuantRealDoublePython(double* data, unsigned int length, util::FloatData scale, util::IntData offset,
    unsigned int numBits, char* out)
{
    const VexoCommon::ArqParam param{numBits, scale.length > 1, false};
    return VexoCommon::ArqQuantRealKernel(data, length, param, scale, offset, out);
}
