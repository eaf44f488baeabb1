// Copies of a scale and offset pair between the two sides of a functor. Device modules only.
#ifndef VEXO_TF_FACTOR_COPY_H
#define VEXO_TF_FACTOR_COPY_H

#include <cstddef>

#include "vexo_cuda.h"
#include "vexo_status.h"

namespace VexoTfOp {

// count scales, then count offsets, each one blocking copy of the given kind; a failed
// scale copy leaves the offsets alone. 0 or 1 (util::COPY_FAILED).
inline int CopyFactors(float* scaleTo, int* offsetTo, const float* scaleFrom, const int* offsetFrom,
    std::size_t count, cudaMemcpyKind kind)
{
    if (cudaMemcpy(scaleTo, scaleFrom, count * sizeof(float), kind) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    if (cudaMemcpy(offsetTo, offsetFrom, count * sizeof(int), kind) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    return util::SUCCESS;
}

}  // namespace VexoTfOp

#endif  // VEXO_TF_FACTOR_COPY_H
