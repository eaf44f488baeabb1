// IFMR's clip-error sweep (SumClipErrors of ifmr_error.h) on each instruction set
// (vexo_isa.h); every one gives the bits of the literal loop.
#ifndef VEXO_IFMR_SWEEP_H
#define VEXO_IFMR_SWEEP_H

#include "ifmr_error.h"
#include "vexo_isa.h"

namespace VexoCommon {
namespace ifmr_detail {

template <typename T>
using SweepFn = void (*)(const T* data, unsigned int length, const ClipLanes<T>& lanes, float* sums);

struct SweepKernels {
    SweepFn<float> sweepF;
    SweepFn<double> sweepD;
};

// Portable (ifmr_sweep.cpp) and AVX2 (ifmr_sweep_avx2.cpp) entry points.
void SweepClipErrorsScalar(const float* data, unsigned int length, const ClipLanes<float>& lanes, float* sums);
void SweepClipErrorsScalar(const double* data, unsigned int length, const ClipLanes<double>& lanes, float* sums);
void SweepClipErrorsAvx2(const float* data, unsigned int length, const ClipLanes<float>& lanes, float* sums);
void SweepClipErrorsAvx2(const double* data, unsigned int length, const ClipLanes<double>& lanes, float* sums);

// The sweep of the level. AVX-512 runs the AVX2 one: the kLanes candidates of a float
// sweep fill one 256-bit register.
const SweepKernels& SweepKernelsFor(vexo::Isa isa);

VEXO_INLINE SweepFn<float> PickSweep(const SweepKernels& k, const float*) { return k.sweepF; }
VEXO_INLINE SweepFn<double> PickSweep(const SweepKernels& k, const double*) { return k.sweepD; }

}  // namespace ifmr_detail
}  // namespace VexoCommon

#endif  // VEXO_IFMR_SWEEP_H
