/*
 * Builds the portable clip-error sweeps, each a plain call of SumClipErrors, and maps a level to
 * its pair of sweeps, one per data type.
 */
#include "ifmr_sweep.h"

namespace VexoCommon {
namespace ifmr_detail {

void SweepClipErrorsScalar(const float* data, unsigned int length, const ClipLanes<float>& lanes, float* sums)
{
    SumClipErrors(data, length, lanes, sums);
}

void SweepClipErrorsScalar(const double* data, unsigned int length, const ClipLanes<double>& lanes, float* sums)
{
    SumClipErrors(data, length, lanes, sums);
}

namespace {

const SweepKernels kScalarSweep = {SweepClipErrorsScalar, SweepClipErrorsScalar};
const SweepKernels kAvx2Sweep = {SweepClipErrorsAvx2, SweepClipErrorsAvx2};

}  // namespace

const SweepKernels& SweepKernelsFor(vexo::Isa isa)
{
    // Every level other than kScalar, kAvx512 included, gets the AVX2 pair.
    return isa == vexo::Isa::kScalar ? kScalarSweep : kAvx2Sweep;
}

}  // namespace ifmr_detail
}  // namespace VexoCommon
