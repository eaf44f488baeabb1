// SearchN: the power-of-two shift n (1 to 16) per channel that brings integer data into
// the signed 16-bit range with the least squared loss.
#ifndef VEXO_SEARCH_N_H
#define VEXO_SEARCH_N_H

#include <vector>

#include "vexo_defs.h"

namespace VexoCommon {

// The 17 factors 2^0 .. 2^16. Entry 0 exists but no search evaluates it.
VEXO_EXPORT std::vector<int> GetShiftFactor();

// One n per channel appended to shiftBits, in channel order, after what it already
// holds. Channels may differ in length; an empty channel gets n = 1.
VEXO_EXPORT void SearchShiftBits(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits);
VEXO_EXPORT void SearchShiftBitsInternal(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits);

// error[i] = (f * clamp(q, -32768, 32767) - x)^2 with q = x / f. For int data q is
// truncated toward zero, for float data floored: x = -3, f = 4 gives 9 and 1.
// An int factor of 0 (a division by zero) is reported and writes nothing.
template <typename T>
VEXO_EXPORT void EvaluateShiftNErrorCpu(int count, const T* data, double* error, int factor);

// value below min becomes min, else above max becomes max; NaN passes.
template <typename T>
VEXO_EXPORT void Clip(T& value, int min, int max);

}  // namespace VexoCommon

#endif  // VEXO_SEARCH_N_H
