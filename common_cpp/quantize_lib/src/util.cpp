#include "util.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "vexo_report.h"

namespace util {

int ProcessScale(float& scale)
{
    if (FLT_EPSILON > scale) {
        scale = 1.0f;
    }
    if (std::isinf(scale)) {
        VEXO_ERROR("Not support scale is +inf.");
        return ILLEGAL_SCALE;
    }
    // NaN slips past every comparison above and below; a calibration that produced it
    // (infinite weights over an infinite grid, say) must not pass it on as a result.
    if (std::isnan(scale)) {
        VEXO_ERROR("Not support scale is NaN.");
        return ILLEGAL_SCALE;
    }
    if (FLT_EPSILON > 1.0f / scale) {
        VEXO_ERROR("Not support scale greater than 1 / FLT_EPSILON.");
        return ILLEGAL_SCALE;
    }
    return SUCCESS;
}

int ProcessScale(double& scale)
{
    if (DBL_EPSILON > scale) {
        scale = 1.0;
    }
    if (std::fabs(scale) > DBL_MAX) {
        VEXO_ERROR("Not support scale is +inf.");
        return ILLEGAL_SCALE;
    }
    if (std::isnan(scale)) {
        VEXO_ERROR("Not support scale is NaN.");
        return ILLEGAL_SCALE;
    }
    if (DBL_EPSILON > 1.0 / scale) {
        VEXO_ERROR("Not support scale greater than 1 / DBL_EPSILON.");
        return ILLEGAL_SCALE;
    }
    return SUCCESS;
}

int GetLengthByDim(const std::vector<int>& shape, long& length)
{
    length = 1;
    if (shape.empty()) {
        length = 0;
        return SUCCESS;
    }
    for (const int dim : shape) {
        const int64_t d = dim;
        // A zero dimension cannot overflow anything; it only makes the tensor empty.
        if (d == 0) {
            length = 0;
            continue;
        }
        if (length > INT64_MAX / d) {
            VEXO_ERROR_NO_NL("Overflow is detected during calculating dataSize!");
            return BAD_PARAMETERS;
        }
        length *= d;
    }
    return SUCCESS;
}

int CheckBalanceFactor(const float* factors, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        // Written so that a NaN factor fails too: it would otherwise pass both comparisons.
        if (!(factors[i] >= FLT_EPSILON && factors[i] <= 1.0f / FLT_EPSILON)) {
            VEXO_ERROR("tensor balance factor out of range[FLT_EPSILON, 1/FLT_EPSILON]: %f.", factors[i]);
            return BALANCE_FACTOR_OUT_OF_RANGE;
        }
    }
    return SUCCESS;
}

}  // namespace util
