// The refusal the activation ULQ forward step shares with the operator-side functor that
// feeds it, made before anything is read or written. Not installed.
#ifndef VEXO_ULQ_CHECKS_H
#define VEXO_ULQ_CHECKS_H

#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoCommon {

// The grid has 2^numBits - 1 levels: 0 bits divide the clip range by 0 and every output is
// NaN or inf. The widest grid accepted is 40 bits.
constexpr int kMaxForwardBits = 40;

// 0, or 0xFFFF0006 after a report under the caller's name.
inline int CheckForwardBits(int numBits, const char* caller)
{
    if (numBits < 1 || numBits > kMaxForwardBits) {
        VEXO_ERROR_AS(caller, "numBits = %d should be in [1, %d].", numBits, kMaxForwardBits);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

}  // namespace VexoCommon

#endif  // VEXO_ULQ_CHECKS_H
