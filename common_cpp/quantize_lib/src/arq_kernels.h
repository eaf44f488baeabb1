// The hot loops of ARQ on the CPU, one table per instruction set (vexo_isa.h). Single
// threaded; arq.cpp splits the work and calls them. Every table gives the same bits.
#ifndef VEXO_ARQ_KERNELS_H
#define VEXO_ARQ_KERNELS_H

#include <cfloat>
#include <cstddef>

#include "vexo_defs.h"
#include "vexo_isa.h"

namespace VexoCommon {
namespace arq_detail {

// Extremes of one channel (or part of one). NaN fails every comparison, so, as in the
// literal scan, it never becomes an extreme; it is only flagged. Equal extremes can differ
// in the sign of zero alone, which no scale or offset depends on, so parts and lanes may be
// merged in any order. A plain aggregate: the vector units must not define member functions.
template <typename T>
struct Extremes {
    T max;
    T min;
    bool nan;
};

// The starting values of an empty part; merging them changes nothing.
template <typename T>
VEXO_INLINE Extremes<T> NoExtremes()
{
    return {static_cast<T>(-FLT_MAX), static_cast<T>(FLT_MAX), false};
}

template <typename T>
VEXO_INLINE void AddValue(Extremes<T>& e, T v)
{
    e.min = v < e.min ? v : e.min;
    e.max = v > e.max ? v : e.max;
    e.nan = e.nan || v != v;
}

template <typename T>
VEXO_INLINE void MergeExtremes(Extremes<T>& e, T otherMax, T otherMin)
{
    e.min = otherMin < e.min ? otherMin : e.min;
    e.max = otherMax > e.max ? otherMax : e.max;
}

// The fake quantization of one channel in the lane type F (float where every code relative
// to the offset is exact in float, else double). clamp(offset + q, qmin, qmax) - offset
// equals clamp(q, qmin - offset, qmax - offset) while offset + q is exact in double, and
// beyond 2^53 both clamp alike; a NaN quotient gives code 0, that is -offset.
template <typename F>
struct LaneGrid {
    F lo;
    F hi;
    F nan;
};

template <typename F>
VEXO_INLINE LaneGrid<F> LaneGridFor(int qmin, int qmax, int offset)
{
    return {static_cast<F>(static_cast<double>(qmin) - offset), static_cast<F>(static_cast<double>(qmax) - offset),
        static_cast<F>(-static_cast<double>(offset))};
}

template <typename T>
using ScanRunFn = Extremes<T> (*)(const T* x, size_t n);
// One row of an interleaved tensor: element c of the row updates max[c] and min[c].
template <typename T>
using ScanRowFn = void (*)(const T* x, size_t n, T* max, T* min, int& bad);
template <typename T, typename F>
using FakeQuantizeRunFn = void (*)(const T* src, T* dst, size_t n, float scale, const LaneGrid<F>& grid);
// Element c of a row uses scale[c] and offset[c].
template <typename T, typename F>
using FakeQuantizeRowFn = void (*)(const T* src, T* dst, size_t n, const float* scale, const int* offset, int qmin,
    int qmax);
// The low 8 bits of clamp(offset + round(x / scale), qmin, qmax), as two's-complement bytes.
template <typename T>
using CodesRunFn = void (*)(const T* x, char* out, size_t n, float scale, int offset, int qmin, int qmax);

struct Kernels {
    ScanRunFn<float> scanRunF;
    ScanRunFn<double> scanRunD;
    ScanRowFn<float> scanRowF;
    ScanRowFn<double> scanRowD;
    FakeQuantizeRunFn<float, float> fakeQuantizeRunFF;
    FakeQuantizeRunFn<float, double> fakeQuantizeRunFD;
    FakeQuantizeRunFn<double, double> fakeQuantizeRunDD;
    FakeQuantizeRowFn<float, float> fakeQuantizeRowFF;
    FakeQuantizeRowFn<float, double> fakeQuantizeRowFD;
    FakeQuantizeRowFn<double, double> fakeQuantizeRowDD;
    CodesRunFn<float> codesRunF;
    CodesRunFn<double> codesRunD;
};

extern const Kernels kScalarKernels;
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;

// The table of the level; the caller makes sure the processor runs it.
const Kernels& KernelsFor(vexo::Isa isa);

}  // namespace arq_detail
}  // namespace VexoCommon

#endif  // VEXO_ARQ_KERNELS_H
