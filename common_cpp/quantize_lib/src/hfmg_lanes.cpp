// HFMG's hot loops for the baseline instruction set, and the choice among the levels.
#include "hfmg_lanes.h"

namespace VexoCommon {
namespace hfmg_detail {

const HfmgKernels kHfmgScalarKernels = {
    SweepLossLanesOf, PieceRange<float>, PieceRange<double>, CountPiece<float>, CountPiece<double>};

const HfmgKernels& HfmgKernelsFor(vexo::Isa isa)
{
    switch (isa) {
        case vexo::Isa::kAvx512:
            return kHfmgAvx512Kernels;
        case vexo::Isa::kAvx2:
            return kHfmgAvx2Kernels;
        default:
            return kHfmgScalarKernels;
    }
}

}  // namespace hfmg_detail
}  // namespace VexoCommon
