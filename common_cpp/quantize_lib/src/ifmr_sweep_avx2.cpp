// IFMR's clip-error sweep compiled for AVX2: twice the lanes per instruction, the same IEEE
// operations.
#include "ifmr_sweep.h"

namespace VexoCommon {
namespace ifmr_detail {

void SweepClipErrorsAvx2(const float* data, unsigned int length, const ClipLanes<float>& lanes, float* sums)
{
    SumClipErrors(data, length, lanes, sums);
}

void SweepClipErrorsAvx2(const double* data, unsigned int length, const ClipLanes<double>& lanes, float* sums)
{
    SumClipErrors(data, length, lanes, sums);
}

}  // namespace ifmr_detail
}  // namespace VexoCommon
