// Scale repair and small checks shared by every algorithm. Not installed.
#ifndef VEXO_UTIL_H
#define VEXO_UTIL_H

#include <vector>

#include "vexo_defs.h"
#include "vexo_status.h"
#include "vexo_types.h"

namespace util {

// A scale below FLT_EPSILON (zero, negative, tiny, -inf) becomes 1; +inf, NaN or a scale
// above 1 / FLT_EPSILON is rejected with ILLEGAL_SCALE and left as it was.
VEXO_EXPORT int ProcessScale(float& scale);
// The same with DBL_EPSILON and double limits.
VEXO_EXPORT int ProcessScale(double& scale);

// Element count of a shape; an empty shape counts 0. Overflow, or a negative
// dimension, is BAD_PARAMETERS with length left at the product so far.
VEXO_EXPORT int GetLengthByDim(const std::vector<int>& shape, long& length);

// 0 when every factor lies in [FLT_EPSILON, 1 / FLT_EPSILON], else 17 (NaN included).
VEXO_EXPORT int CheckBalanceFactor(const float* factors, unsigned count);

}  // namespace util

#endif  // VEXO_UTIL_H
