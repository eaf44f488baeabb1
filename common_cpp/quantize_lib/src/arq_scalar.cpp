// ARQ's hot loops for every x86-64 processor (the baseline instruction set).
#include "arq_kernels_body.h"

namespace VexoCommon {
namespace arq_detail {

const Kernels kScalarKernels = BodyKernels(ScanRunBody<float>, ScanRunBody<double>);

const Kernels& KernelsFor(vexo::Isa isa)
{
    switch (isa) {
        case vexo::Isa::kAvx512:
            return kAvx512Kernels;
        case vexo::Isa::kAvx2:
            return kAvx2Kernels;
        default:
            return kScalarKernels;
    }
}

}  // namespace arq_detail
}  // namespace VexoCommon
