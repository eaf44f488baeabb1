// The record check both softmax modules make before anything is allocated or written.
#ifndef VEXO_TF_FAST_SOFTMAX_CHECK_H
#define VEXO_TF_FAST_SOFTMAX_CHECK_H

#include "fast_softmax_kernel.h"
#include "vexo_status.h"

namespace VexoTfOp {

// The group length L = dims[axis] of an acceptable record. An axis outside dims would be
// read past its end, L = 0 divides by zero, and a count that is not a whole number of
// groups sizes and indexes the group values wrongly.
inline int SoftmaxGroupLength(const SoftmaxParam& param, int& length)
{
    if (param.dims == nullptr || param.axis < 0 || param.axis >= param.dimNum) {
        return util::BAD_PARAMETERS;
    }
    length = param.dims[param.axis];
    if (length == 0) {
        return util::ZERO_DIVISOR;
    }
    if (length < 0 || param.count < 0 || param.count % length != 0) {
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

}  // namespace VexoTfOp

#endif  // VEXO_TF_FAST_SOFTMAX_CHECK_H
