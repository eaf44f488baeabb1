// The bodies of ARQ's hot loops, compiled once by each unit that includes this file
// (arq_scalar.cpp, arq_avx2.cpp, arq_avx512.cpp) with that unit's instruction set. All of it
// is private to the including unit (anonymous namespace, vexo_isa.h).
#ifndef VEXO_ARQ_KERNELS_BODY_H
#define VEXO_ARQ_KERNELS_BODY_H

#include <cstddef>

#include "arq_kernels.h"
#include "quant_math.h"

namespace VexoCommon {
namespace arq_detail {
namespace {

// Independent running extremes per lane, so that the scan vectorizes.
constexpr unsigned int kScanLanes = 16;

template <typename T>
Extremes<T> ScanRunBody(const T* x, size_t n)
{
    T mx[kScanLanes];
    T mn[kScanLanes];
    int bad[kScanLanes];
    for (unsigned int k = 0; k < kScanLanes; ++k) {
        mx[k] = static_cast<T>(-FLT_MAX);
        mn[k] = static_cast<T>(FLT_MAX);
        bad[k] = 0;
    }
    size_t i = 0;
    for (; i + kScanLanes <= n; i += kScanLanes) {
#pragma omp simd
        for (unsigned int k = 0; k < kScanLanes; ++k) {
            const T v = x[i + k];
            mn[k] = v < mn[k] ? v : mn[k];
            mx[k] = v > mx[k] ? v : mx[k];
            bad[k] |= v != v ? 1 : 0;
        }
    }
    Extremes<T> e = NoExtremes<T>();
    for (unsigned int k = 0; k < kScanLanes; ++k) {
        MergeExtremes(e, mx[k], mn[k]);
        e.nan = e.nan || bad[k] != 0;
    }
    for (; i < n; ++i) {
        AddValue(e, x[i]);
    }
    return e;
}

template <typename T>
void ScanRowBody(const T* x, size_t n, T* max, T* min, int& bad)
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

template <typename T, typename F>
inline T FakeQuantizeLane(T x, T scaleT, float scale, F lo, F hi, F nan)
{
    const F q = util::ClampSelect(util::RoundHalfAwayInT(static_cast<F>(x / scaleT)), lo, hi, nan);
    // + 0 turns -0 into +0, as the integer code - offset is.
    return static_cast<T>(static_cast<float>(q + static_cast<F>(0)) * scale);
}

template <typename T, typename F>
void FakeQuantizeRunBody(const T* src, T* dst, size_t n, float scale, const LaneGrid<F>& grid)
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

template <typename T, typename F>
void FakeQuantizeRowBody(const T* src, T* dst, size_t n, const float* scale, const int* offset, int qmin, int qmax)
{
#pragma omp simd
    for (size_t c = 0; c < n; ++c) {
        const LaneGrid<F> g = LaneGridFor<F>(qmin, qmax, offset[c]);
        dst[c] = FakeQuantizeLane(src[c], static_cast<T>(scale[c]), scale[c], g.lo, g.hi, g.nan);
    }
}

template <typename T>
void CodesRunBody(const T* x, char* out, size_t n, float scale, int offset, int qmin, int qmax)
{
    const T scaleT = static_cast<T>(scale);
    const double o = offset;
    const double lo = qmin;
    const double hi = qmax;
#pragma omp simd
    for (size_t i = 0; i < n; ++i) {
        const double v = util::ClampSelect(o + util::RoundHalfAway(static_cast<double>(x[i] / scaleT)), lo, hi, 0.0);
        out[i] = static_cast<char>(static_cast<unsigned char>(static_cast<int>(v) & 0xFF));
    }
}

// The table of the including unit; the extremes scans may be its own.
constexpr Kernels BodyKernels(ScanRunFn<float> scanRunF, ScanRunFn<double> scanRunD)
{
    return {scanRunF, scanRunD, ScanRowBody<float>, ScanRowBody<double>, FakeQuantizeRunBody<float, float>,
        FakeQuantizeRunBody<float, double>, FakeQuantizeRunBody<double, double>, FakeQuantizeRowBody<float, float>,
        FakeQuantizeRowBody<float, double>, FakeQuantizeRowBody<double, double>, CodesRunBody<float>,
        CodesRunBody<double>};
}

}  // namespace
}  // namespace arq_detail
}  // namespace VexoCommon

#endif  // VEXO_ARQ_KERNELS_BODY_H
