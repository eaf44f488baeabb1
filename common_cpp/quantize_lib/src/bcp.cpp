/*
 * Builds channel-pruning masks from weight tensors, and copies masks from one set of buffers to
 * another. ComputeRemainOut first runs the bcp_detail checks on every input. Then, for each
 * tensor, ComputeSumNorm sums the squared weights of each channel, turns each sum into a norm,
 * min-max normalises the norms within each group and adds them to a running score. Afterwards
 * SortNorms ranks each group's scores, the pruneNums[g] lowest get mask 0 and the rest 1, and with
 * more than one group the group masks are joined into the last mask. CalPruneNum derives a prune
 * count from a ratio, and IdentityOutChannel copies masks group by group.
 */
#include "bcp.h"
#include "bcp_checks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "quant_math.h"
#include "team.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

// Loops shorter than this stay on the calling thread: the fork and join would cost more than
// the work, and the results are the same either way.
constexpr int kParallelMin = 1 << 14;

// norms[c] += square as one atomic read-modify-write: the sum is formed in double and
// rounded to T, so float weights add in float and double weights in double. The generic
// builtin compares bit patterns, so a NaN sum cannot make the loop spin forever.
template <typename T>
void AtomicAddSquare(T* slot, double square)
{
    T expected;
    __atomic_load(slot, &expected, __ATOMIC_RELAXED);
    T desired;
    // A weak exchange may fail spuriously; on any failure expected is reloaded with the slot's
    // current value, so the retry adds the square to what another thread has just stored.
    do {
        desired = static_cast<T>(static_cast<double>(expected) + square);
    } while (!__atomic_compare_exchange(slot, &expected, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

// A strict weak order even with NaN scores (they go last); a plain < would hand std::sort
// an invalid comparison, which is undefined behaviour.
template <typename T>
bool ScoreLess(T a, T b)
{
    // Non-NaN scores compare normally, any non-NaN is less than a NaN, and two NaNs are
    // equivalent; e.g. ScoreLess(1, NaN) is true and ScoreLess(NaN, 1) is false.
    return a < b || (!std::isnan(a) && std::isnan(b));
}

// Groups must tile the axis exactly: the group ids, the sort ranges and the whole-axis mask
// are all indexed through them.
int CheckPruneGroups(const VexoCommon::PruneParam& param)
{
    // The signs are checked before groupNum is cast to size_t, where a negative value would wrap
    // to a huge group count.
    if (param.numChannels < 0 || param.groupNum < 0) {
        VEXO_ERROR("bcp algorithm: numChannels = %d and groupNum = %d must not be negative.", param.numChannels,
            param.groupNum);
        return util::BAD_PARAMETERS;
    }
    const size_t groups = static_cast<size_t>(param.groupNum);
    if (param.groupChannels.size() < groups || param.pruneNums.size() < groups) {
        VEXO_ERROR("bcp algorithm: groupNum = %d, groupChannels holds %zu and pruneNums %zu entries.", param.groupNum,
            param.groupChannels.size(), param.pruneNums.size());
        return util::BAD_PARAMETERS;
    }
    // Summed in 64 bits so many large group sizes cannot overflow before the comparison; e.g.
    // groupChannels {3, 5} passes only with numChannels 8.
    int64_t sum = 0;
    for (size_t g = 0; g < groups; ++g) {
        if (param.groupChannels[g] < 0) {
            VEXO_ERROR("bcp algorithm: groupChannels[%zu] = %d is negative.", g, param.groupChannels[g]);
            return util::BAD_PARAMETERS;
        }
        sum += param.groupChannels[g];
    }
    if (sum != param.numChannels) {
        VEXO_ERROR("bcp algorithm: groupChannels add up to %lld, numChannels = %d.", static_cast<long long>(sum),
            param.numChannels);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

template <typename T>
int CheckMasks(const VexoCommon::PruneParam& param, const std::vector<T*>& masks)
{
    const size_t groups = static_cast<size_t>(param.groupNum);
    // The whole-axis mask exists only with two or more groups, so groupNum 3 needs at least 4
    // masks and groupNum 1 needs just 1.
    const bool wholeAxis = param.groupNum > 1;
    if (masks.size() < groups + (wholeAxis ? 1 : 0)) {
        VEXO_ERROR("bcp algorithm: %zu masks for %d groups.", masks.size(), param.groupNum);
        return util::BAD_PARAMETERS;
    }
    for (size_t g = 0; g < groups; ++g) {
        // A null mask is accepted for an empty group, since nothing is ever written through it.
        if (masks[g] == nullptr && param.groupChannels[g] > 0) {
            VEXO_ERROR("bcp algorithm: mask %zu is null.", g);
            return util::BAD_PARAMETERS;
        }
    }
    // The whole-axis mask is masks.back(), which ComputeRemainOut also uses, so any extra entries
    // between the group masks and the last one are ignored.
    if (wholeAxis && masks.back() == nullptr && param.numChannels > 0) {
        VEXO_ERROR("bcp algorithm: the whole-axis mask is null.");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

}  // namespace

namespace VexoCommon {

namespace bcp_detail {

std::vector<int> GroupIdsOfChannels(const PruneParam& param)
{
    // Channels run group by group in order; e.g. groupChannels {2, 3} gives {0, 0, 1, 1, 1}. This
    // needs the tiling that CheckPruneGroups enforces, or c runs past the end.
    std::vector<int> groupIds(static_cast<size_t>(param.numChannels), 0);
    size_t c = 0;
    for (int g = 0; g < param.groupNum; ++g) {
        for (int j = 0; j < param.groupChannels[static_cast<size_t>(g)]; ++j) {
            groupIds[c++] = g;
        }
    }
    return groupIds;
}

namespace {

// The checks ComputeSumNorm makes of one tensor, under its name.
int CheckTensor(int innerJump, int channels, int count, const void* weights)
{
    // A zero is reported before a negative value, so innerJump 0 with negative channels yields
    // ZERO_DIVISOR.
    if (innerJump == 0 || channels == 0) {
        VEXO_ERROR_AS_NO_NL("ComputeSumNorm", "bcp algorithm: innerJump or pruneParam.numChannels is 0.");
        return util::ZERO_DIVISOR;
    }
    if (innerJump < 0 || channels < 0) {
        VEXO_ERROR_AS("ComputeSumNorm", "bcp algorithm: innerJump = %d and numChannels = %d must not be negative.",
            innerJump, channels);
        return util::BAD_PARAMETERS;
    }
    // Each channel must own at least one element, or its norm divides by zero and the NaN
    // breaks the ordering of the sort.
    if (count < channels) {
        VEXO_ERROR_AS_NO_NL("ComputeSumNorm", "bcp algorithm: count %d is less than pruneParam.numChannels %d.",
            count, channels);
        return util::ZERO_DIVISOR;
    }
    if (weights == nullptr) {
        VEXO_ERROR_AS("ComputeSumNorm", "bcp algorithm: weights are null.");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

}  // namespace

template <typename T>
int CheckRemainOutInputs(const std::vector<const T*>& weights, const std::vector<int>& counts,
    const std::vector<int>& innerJumps, const PruneParam& param, const std::vector<T*>& masks)
{
    // Checked first, so an empty mask vector yields EMPTY_CONTAINER whatever the other inputs are.
    if (masks.empty()) {
        VEXO_ERROR_AS_NO_NL("operator()", "out channel container is empty.");
        return util::EMPTY_CONTAINER;
    }
    int ret = CheckPruneGroups(param);
    if (ret == util::SUCCESS) {
        ret = CheckMasks(param, masks);
    }
    if (ret != util::SUCCESS) {
        return ret;
    }
    // A negative count has no meaning: the CPU's unsigned comparison would prune the whole
    // group and the GPU's signed one none of it.
    for (size_t g = 0; g < static_cast<size_t>(param.groupNum); ++g) {
        if (param.pruneNums[g] < 0) {
            VEXO_ERROR_AS("operator()", "bcp algorithm: pruneNums[%zu] = %d is negative.", g, param.pruneNums[g]);
            return util::BAD_PARAMETERS;
        }
    }
    // Only counts.size() tensors are processed; weights and innerJumps may be longer, and their
    // extra entries are never read.
    if (weights.size() < counts.size() || innerJumps.size() < counts.size()) {
        VEXO_ERROR_AS("operator()", "bcp algorithm: %zu counts, %zu weights, %zu inner jumps.", counts.size(),
            weights.size(), innerJumps.size());
        return util::BAD_PARAMETERS;
    }
    // Every tensor is checked before any work, so a failure costs nothing and writes nothing.
    for (size_t k = 0; k < counts.size(); ++k) {
        ret = CheckTensor(innerJumps[k], param.numChannels, counts[k], weights[k]);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS_NO_NL("operator()", "bcp algorithm: ComputeRemainOut failed.");
            return ret;
        }
    }
    return util::SUCCESS;
}

template <typename T>
int CheckIdentityInputs(const PruneParam& param, const std::vector<T*>& source, const std::vector<T*>& destination)
{
    if (source.empty() || destination.empty()) {
        VEXO_ERROR_AS_NO_NL("operator()", "out channel container is empty.");
        return util::EMPTY_CONTAINER;
    }
    int ret = CheckPruneGroups(param);
    if (ret == util::SUCCESS) {
        ret = CheckMasks(param, source);
    }
    if (ret == util::SUCCESS) {
        ret = CheckMasks(param, destination);
    }
    return ret;
}

// Explicit instantiations for float and double, since the template definitions exist only in this
// file.
template int CheckRemainOutInputs<float>(const std::vector<const float*>&, const std::vector<int>&,
    const std::vector<int>&, const PruneParam&, const std::vector<float*>&);
template int CheckRemainOutInputs<double>(const std::vector<const double*>&, const std::vector<int>&,
    const std::vector<int>&, const PruneParam&, const std::vector<double*>&);
template int CheckIdentityInputs<float>(const PruneParam&, const std::vector<float*>&, const std::vector<float*>&);
template int CheckIdentityInputs<double>(const PruneParam&, const std::vector<double*>&,
    const std::vector<double*>&);

}  // namespace bcp_detail

int CalPruneNum(int channelCount, int groupSize, float ratio, bool alignTo16)
{
    const float n = static_cast<float>(channelCount);
    const float pruned = util::RoundHalfAwayF(n * ratio);
    float kept = n - pruned;
    if (alignTo16) {
        // Alignment moves kept to 16 times CeilInT(kept / 16), capped at n so it never keeps more
        // channels than exist.
        kept = std::min(n, 16.0f * util::CeilInT(kept / 16.0f));
        // If alignment leaves nothing kept, 16 channels are kept, or all n when there are fewer;
        // e.g. n = 10 keeps 10.
        if (util::SaturateToInt(kept) == 0) {
            kept = std::min(16.0f, n);
        }
    }
    if (groupSize > 1) {
        const float g = static_cast<float>(groupSize);
        // Then kept drops to a multiple of groupSize given by FloorInT, again capped at n.
        kept = std::min(n, g * util::FloorInT(kept / g));
    }
    if (util::SaturateToInt(kept) == 0) {
        kept = static_cast<float>(groupSize);
    }
    // In 64 bits: a ratio far outside [0, 1] must not overflow the subtraction.
    const long long result = static_cast<long long>(channelCount) - util::SaturateToInt(kept);
    return util::SaturateToInt(result);
}

template <typename T>
int ComputeSumNorm(int innerJump, PruneParam pruneParam, int count, const T* weights, std::vector<T>& norms,
    std::vector<T>& scores, std::vector<int> groupIds)
{
    // These checks repeat CheckTensor's and add size and group-id checks, so the function refuses
    // bad input even without ComputeRemainOut's checks.
    if (innerJump == 0 || pruneParam.numChannels == 0) {
        VEXO_ERROR_NO_NL("bcp algorithm: innerJump or pruneParam.numChannels is 0.");
        return util::ZERO_DIVISOR;
    }
    const int channels = pruneParam.numChannels;
    // Clamped at zero, so a negative channel count does not wrap when cast to size_t; that case is
    // then refused in the check below.
    const size_t needed = static_cast<size_t>(std::max(channels, 0));
    if (innerJump < 0 || channels < 0 || norms.size() < needed || scores.size() < needed ||
        groupIds.size() < needed || pruneParam.groupNum <= 0 ||
        pruneParam.groupChannels.size() < static_cast<size_t>(pruneParam.groupNum)) {
        VEXO_ERROR("bcp algorithm: innerJump = %d, numChannels = %d, groupNum = %d do not fit the norms, scores "
                   "and group ids.", innerJump, channels, pruneParam.groupNum);
        return util::BAD_PARAMETERS;
    }
    for (size_t c = 0; c < needed; ++c) {
        if (groupIds[c] < 0 || groupIds[c] >= pruneParam.groupNum) {
            VEXO_ERROR("bcp algorithm: channel %zu has group id %d of %d groups.", c, groupIds[c], pruneParam.groupNum);
            return util::BAD_PARAMETERS;
        }
    }
    // Each channel must own at least one element, or its norm divides by zero and the NaN
    // breaks the ordering of the sort.
    if (count < channels) {
        VEXO_ERROR_NO_NL("bcp algorithm: count %d is less than pruneParam.numChannels %d.", count, channels);
        return util::ZERO_DIVISOR;
    }
    if (weights == nullptr) {
        VEXO_ERROR("bcp algorithm: weights are null.");
        return util::BAD_PARAMETERS;
    }

    T* sums = norms.data();
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (count >= kParallelMin)
    // Elements come in runs of innerJump per channel, cycling through the channels; e.g. innerJump
    // 4 and 3 channels map i 0-3 to 0, 4-7 to 1, 8-11 to 2 and 12 back to 0. Threads can hit the
    // same channel, hence the atomic add. norms must be all zero on entry, because the squares are
    // added to it.
    for (int i = 0; i < count; ++i) {
        const int c = (i / innerJump) % channels;
        const double w = static_cast<double>(weights[i]);
        AtomicAddSquare(&sums[c], w * w);
    }

    // Integer division; since count >= channels, perChannel is at least 1. E.g. count 24 and 3
    // channels give 8, and a channel in a 2-channel group divides its root by 16.
    const int perChannel = count / channels;
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (channels >= kParallelMin)
    for (int c = 0; c < channels; ++c) {
        const int share = perChannel * pruneParam.groupChannels[static_cast<size_t>(groupIds[c])];
        norms[c] = static_cast<T>(std::sqrt(static_cast<double>(norms[c])) / static_cast<double>(share));
    }

    const size_t groups = static_cast<size_t>(pruneParam.groupNum);
    // The nothrow arrays report failure as null; both are freed together, which is harmless for
    // the one that is null.
    T* max = new (std::nothrow) T[groups];
    T* min = new (std::nothrow) T[groups];
    if (max == nullptr || min == nullptr) {
        delete[] max;
        delete[] min;
        VEXO_ERROR("bcp algorithm: no memory for %zu group extremes.", groups);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    std::fill(max, max + groups, -std::numeric_limits<T>::infinity());
    std::fill(min, min + groups, std::numeric_limits<T>::infinity());
    for (int c = 0; c < channels; ++c) {
        const int g = groupIds[c];
        // The negated tests replace the start value whenever the norm is not strictly beyond it,
        // so the first channel of a group always overwrites the infinities, NaN included.
        if (!(norms[c] < max[g])) {
            max[g] = norms[c];
        }
        if (!(norms[c] > min[g])) {
            min[g] = norms[c];
        }
    }
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (channels >= kParallelMin)
    for (int c = 0; c < channels; ++c) {
        const int g = groupIds[c];
        // Equal extremes, as in a one-channel group or all-equal norms, give 0 rather than 0/0.
        // E.g. norms 2, 4, 6 become 0, 0.5, 1. scores keeps the sum over all tensors.
        norms[c] = max[g] == min[g] ? static_cast<T>(0) : (norms[c] - min[g]) / (max[g] - min[g]);
        scores[c] += norms[c];
    }
    delete[] max;
    delete[] min;
    return util::SUCCESS;
}

template <typename T>
std::vector<int> SortNorms(int group, PruneParam& pruneParam, std::vector<int>& groupIds, std::vector<T>& scores)
{
    // An empty result makes ComputeRemainOut write nothing for that group.
    if (group < 0 || static_cast<size_t>(group) >= pruneParam.groupChannels.size()) {
        return {};
    }
    const int n = pruneParam.groupChannels[static_cast<size_t>(group)];
    // The group's channels start at the first channel with its id; this relies on groups being
    // contiguous. The returned indices are relative to that start, matching the per-group mask.
    const auto first = std::find(groupIds.begin(), groupIds.end(), group);
    if (n <= 0 || first == groupIds.end()) {
        return {};
    }
    const size_t start = static_cast<size_t>(first - groupIds.begin());
    // Guards the slice so a group cannot reach past the end of scores.
    if (start + static_cast<size_t>(n) > scores.size()) {
        return {};
    }
    const std::vector<T> score(scores.begin() + static_cast<std::ptrdiff_t>(start),
        scores.begin() + static_cast<std::ptrdiff_t>(start + static_cast<size_t>(n)));
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        order[static_cast<size_t>(i)] = i;
    }
    // std::sort is not stable, so channels with equal scores may come out in any order.
    std::sort(order.begin(), order.end(),
        [&score](int a, int b) { return ScoreLess(score[static_cast<size_t>(a)], score[static_cast<size_t>(b)]); });
    return order;
}

template <typename T>
int ComputeRemainOut<util::ThreadPoolDevice, T>::operator()(std::vector<const T*> weights, std::vector<int> counts,
    std::vector<int> innerJumps, PruneParam pruneParam, std::vector<T*> masks) const
{
    int ret = bcp_detail::CheckRemainOutInputs(weights, counts, innerJumps, pruneParam, masks);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // Scratch vectors are the only allocations that can throw; none of it leaves here.
    try {
        const size_t channels = static_cast<size_t>(pruneParam.numChannels);
        std::vector<T> scores(channels, static_cast<T>(0));
        std::vector<T> norms(channels, static_cast<T>(0));
        // scores and norms start at zero, which ComputeSumNorm requires of norms.
        std::vector<int> groupIds = bcp_detail::GroupIdsOfChannels(pruneParam);
        for (size_t k = 0; k < counts.size(); ++k) {
            ret = ComputeSumNorm(innerJumps[k], pruneParam, counts[k], weights[k], norms, scores, groupIds);
            if (ret != util::SUCCESS) {
                VEXO_ERROR_NO_NL("bcp algorithm: ComputeRemainOut failed.");
                return ret;
            }
            // norms is reset before the next tensor because ComputeSumNorm adds into it, while
            // scores keeps accumulating.
            std::fill(norms.begin(), norms.end(), static_cast<T>(0));
        }
        for (int g = 0; g < pruneParam.groupNum; ++g) {
            const std::vector<int> order = SortNorms(g, pruneParam, groupIds, scores);
            const int n = static_cast<int>(order.size());
            // Unsigned, as the callers' counts are (a negative one is refused above).
            const unsigned int prune = static_cast<unsigned int>(pruneParam.pruneNums[static_cast<size_t>(g)]);
            T* mask = masks[static_cast<size_t>(g)];
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (n >= kParallelMin)
            for (int i = 0; i < n; ++i) {
                // order[i] is the channel with the i-th lowest score, and the first prune ranks
                // get 0. E.g. prune 2 and scores {0.5, 0.1, 0.9} give order {1, 0, 2} and mask {0,
                // 0, 1}. A prune count at or above n zeroes the whole group.
                mask[order[static_cast<size_t>(i)]] = static_cast<unsigned int>(i) >= prune ? 1 : 0;
            }
        }
        if (pruneParam.groupNum > 1) {
            T* whole = masks.back();
            size_t offset = 0;
            // Group masks are copied back to back, so group g starts at the sum of the earlier
            // group sizes, the same order GroupIdsOfChannels uses.
            for (int g = 0; g < pruneParam.groupNum; ++g) {
                const int n = pruneParam.groupChannels[static_cast<size_t>(g)];
                const T* mask = masks[static_cast<size_t>(g)];
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (n >= kParallelMin)
                for (int i = 0; i < n; ++i) {
                    whole[offset + static_cast<size_t>(i)] = mask[i];
                }
                offset += static_cast<size_t>(n);
            }
        }
    } catch (const std::bad_alloc&) {
        VEXO_ERROR("bcp algorithm: no memory for the scores of %d channels.", pruneParam.numChannels);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int IdentityOutChannel<util::ThreadPoolDevice, T>::operator()(PruneParam& pruneParam, std::vector<T*>& source,
    std::vector<T*>& destination) const
{
    const int ret = bcp_detail::CheckIdentityInputs(pruneParam, source, destination);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // Each group mask copies groupChannels[g] entries. With more than one group, the whole-axis
    // mask then copies numChannels entries.
    for (int g = 0; g < pruneParam.groupNum; ++g) {
        const size_t n = static_cast<size_t>(pruneParam.groupChannels[static_cast<size_t>(g)]);
        std::copy(source[static_cast<size_t>(g)], source[static_cast<size_t>(g)] + n,
            destination[static_cast<size_t>(g)]);
    }
    if (pruneParam.groupNum > 1) {
        std::copy(source.back(), source.back() + pruneParam.numChannels, destination.back());
    }
    return util::SUCCESS;
}

// clang does not carry the visibility of a partial specialisation over to its explicit
// instantiations, so it is repeated here.
#define VEXO_INSTANTIATE_BCP(T)                                                                               \
    template struct VEXO_EXPORT ComputeRemainOut<util::ThreadPoolDevice, T>;                                 \
    template struct VEXO_EXPORT IdentityOutChannel<util::ThreadPoolDevice, T>;                               \
    template int ComputeSumNorm<T>(int, PruneParam, int, const T*, std::vector<T>&, std::vector<T>&,         \
        std::vector<int>);                                                                                    \
    template std::vector<int> SortNorms<T>(int, PruneParam&, std::vector<int>&, std::vector<T>&);

// The functors and both helpers are instantiated for float and double only.
VEXO_INSTANTIATE_BCP(float)
VEXO_INSTANTIATE_BCP(double)

}  // namespace VexoCommon
