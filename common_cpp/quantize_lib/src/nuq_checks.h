// Argument checks shared by the CPU and GPU NUQ sources, with their messages.
#ifndef VEXO_NUQ_CHECKS_H
#define VEXO_NUQ_CHECKS_H

#include <cmath>

#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoCommon {
namespace nuq_detail {

// The 8-bit grid has no more distinct codes than this.
constexpr unsigned int kMaxSteps = 256;

// Data, its length and the channel counts, in this order; the first failure is reported.
template <typename T>
int CheckNuqQuantParams(const T* data, unsigned int length, unsigned int scaleLength, unsigned int offsetLength)
{
    if (data == nullptr) {
        VEXO_ERROR("Empty data pointer!");
        return util::BAD_PARAMETERS;
    }
    if (length == 0) {
        VEXO_ERROR("The length cannot be 0!");
        return util::BAD_PARAMETERS;
    }
    for (unsigned int i = 0; i < length; ++i) {
        if (!std::isfinite(data[i])) {
            VEXO_ERROR("The data contains invalid values!");
            return util::BAD_PARAMETERS;
        }
    }
    if (scaleLength == 0) {
        VEXO_ERROR("The scale.length should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (length % scaleLength != 0) {
        VEXO_ERROR("The length of data should be an integer multiple of scale.length!");
        return util::BAD_PARAMETERS;
    }
    if (offsetLength != scaleLength) {
        VEXO_ERROR("The offset.length should be same as scale.length!");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// numSteps 0 would leave the k-means seeding without a centre to write, and a huge one
// would size scratch by it.
inline int CheckNuqSteps(unsigned int numSteps)
{
    if (numSteps == 0 || numSteps > kMaxSteps) {
        VEXO_ERROR("The numSteps should be in [1, %u], got %u!", kMaxSteps, numSteps);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

}  // namespace nuq_detail
}  // namespace VexoCommon

#endif  // VEXO_NUQ_CHECKS_H
