// What the CPU and GPU modules of the weight calibration functors share: the checks that
// come before any read or write.
#ifndef VEXO_TF_WEIGHT_RETRAIN_CHECK_H
#define VEXO_TF_WEIGHT_RETRAIN_CHECK_H

#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoTfOp {

inline int CheckChannelCount(int channels, const char* functor)
{
    if (channels < 1) {
        VEXO_ERROR_AS(functor, "Channel count %d is below 1.", channels);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

}  // namespace VexoTfOp

#endif  // VEXO_TF_WEIGHT_RETRAIN_CHECK_H
