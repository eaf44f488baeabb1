// DMQ balance on the CPU: one factor per channel, actMax^a / wtsMax^(1 - a), that moves
// quantization difficulty between activations and weights.
#ifndef VEXO_DMQ_BALANCE_H
#define VEXO_DMQ_BALANCE_H

#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

// Ordered check; the first failure prints its message and returns BAD_PARAMETERS.
// migrationStrength must lie in [0.2f, 0.8f] (compared in float; NaN fails).
VEXO_EXPORT int CheckDMQBParam(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
    unsigned int channelNum, const float* balanceFactor);

// Channels whose activations or weights are all (nearly) zero get factors derived from
// the largest balanced maxima of the ordinary channels.
VEXO_EXPORT void ProcessZeroChannel(std::vector<float>& actMax, std::vector<float>& wtsMax, float* balanceFactor);

// Writes channelNum factors; each channel is one contiguous run of act and of wts.
VEXO_EXPORT int DMQBalance(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
    unsigned int channelNum, float* balanceFactor);

}  // namespace VexoCommon

#endif  // VEXO_DMQ_BALANCE_H
