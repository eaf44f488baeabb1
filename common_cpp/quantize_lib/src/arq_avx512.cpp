// ARQ's hot loops compiled for AVX-512: the divider gives the fake quantization twice the
// quotients per cycle, and the extremes scan has a hand-written loop of its own.
#include <immintrin.h>

#include "arq_kernels_body.h"

namespace VexoCommon {
namespace arq_detail {
namespace {

// The compilers keep the lane arrays of ScanRunBody in memory; here four independent
// register accumulators per extreme hide the latency of min/max. vminps(v, m) is
// v < m ? v : m, the literal comparison, NaN included. Two loads share one NaN test.
// (The full-mask forms only keep GCC 12 from warning about the headers' undefined source.)
template <typename T, typename V, typename M, unsigned int Lanes, V (*Load)(const T*), V (*Min)(V, V),
    V (*Max)(V, V), M (*Unordered)(V, V), void (*Store)(T*, V)>
Extremes<T> ScanRun512Body(const T* x, size_t n)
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
    Extremes<T> e = NoExtremes<T>();
    for (unsigned int k = 0; k < 4 * Lanes; ++k) {
        MergeExtremes(e, hi[k], lo[k]);
    }
    e.nan = bad != 0;
    for (; i < n; ++i) {
        AddValue(e, x[i]);
    }
    return e;
}

inline __m512 LoadF(const float* p) { return _mm512_loadu_ps(p); }
inline __m512 MinF(__m512 a, __m512 b) { return _mm512_mask_min_ps(a, 0xFFFF, a, b); }
inline __m512 MaxF(__m512 a, __m512 b) { return _mm512_mask_max_ps(a, 0xFFFF, a, b); }
inline __mmask16 UnorderedF(__m512 a, __m512 b)
{
    return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q);
}
inline void StoreF(float* p, __m512 v) { _mm512_storeu_ps(p, v); }
inline __m512d LoadD(const double* p) { return _mm512_loadu_pd(p); }
inline __m512d MinD(__m512d a, __m512d b) { return _mm512_mask_min_pd(a, 0xFF, a, b); }
inline __m512d MaxD(__m512d a, __m512d b) { return _mm512_mask_max_pd(a, 0xFF, a, b); }
inline __mmask8 UnorderedD(__m512d a, __m512d b)
{
    return _mm512_cmp_pd_mask(a, b, _CMP_UNORD_Q);
}
inline void StoreD(double* p, __m512d v) { _mm512_storeu_pd(p, v); }

Extremes<float> ScanRun512(const float* x, size_t n)
{
    return ScanRun512Body<float, __m512, __mmask16, 16, LoadF, MinF, MaxF, UnorderedF, StoreF>(x, n);
}
Extremes<double> ScanRun512(const double* x, size_t n)
{
    return ScanRun512Body<double, __m512d, __mmask8, 8, LoadD, MinD, MaxD, UnorderedD, StoreD>(x, n);
}

}  // namespace

const Kernels kAvx512Kernels = BodyKernels(ScanRun512, ScanRun512);

}  // namespace arq_detail
}  // namespace VexoCommon
