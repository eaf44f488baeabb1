// HFMG's hot loops compiled for AVX-512: wider lanes, the same IEEE operations.
#include "hfmg_lanes.h"

namespace VexoCommon {
namespace hfmg_detail {

const HfmgKernels kHfmgAvx512Kernels = {
    SweepLossLanesOf, PieceRange<float>, PieceRange<double>, CountPiece<float>, CountPiece<double>};

}  // namespace hfmg_detail
}  // namespace VexoCommon
