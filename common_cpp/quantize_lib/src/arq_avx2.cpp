// ARQ's hot loops compiled for AVX2: twice the lanes per instruction, the same IEEE operations.
#include "arq_kernels_body.h"

namespace VexoCommon {
namespace arq_detail {

const Kernels kAvx2Kernels = BodyKernels(ScanRunBody<float>, ScanRunBody<double>);

}  // namespace arq_detail
}  // namespace VexoCommon
