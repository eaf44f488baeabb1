// The input checks of the BCP functors, shared by the CPU and GPU specialisations so that
// both devices refuse the same inputs with the same statuses and messages, before any work.
#ifndef VEXO_BCP_CHECKS_H
#define VEXO_BCP_CHECKS_H

#include <vector>

#include "bcp.h"

namespace VexoCommon {
namespace bcp_detail {

// Everything ComputeRemainOut refuses, in its order: 15 for no masks, 0xFFFF0006 for groups,
// masks or tensor vectors that do not fit together or a negative prune count, then per tensor 8 (innerJump or
// numChannels 0, fewer elements than channels) or 0xFFFF0006 (negative innerJump, null
// weights), each tensor failure followed by "bcp algorithm: ComputeRemainOut failed.".
template <typename T>
int CheckRemainOutInputs(const std::vector<const T*>& weights, const std::vector<int>& counts,
    const std::vector<int>& innerJumps, const PruneParam& param, const std::vector<T*>& masks);

// Everything IdentityOutChannel refuses: 15 when either vector is empty, 0xFFFF0006 when
// the groups or either mask vector do not fit together.
template <typename T>
int CheckIdentityInputs(const PruneParam& param, const std::vector<T*>& source, const std::vector<T*>& destination);

// Group id of every channel; the groups have been checked to tile the axis.
std::vector<int> GroupIdsOfChannels(const PruneParam& param);

}  // namespace bcp_detail
}  // namespace VexoCommon

#endif  // VEXO_BCP_CHECKS_H
