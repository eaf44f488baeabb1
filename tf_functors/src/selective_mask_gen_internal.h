// What the CPU and GPU modules of the selective mask share: the record check, the packed
// layout in 64-bit sizes, the kept-channel scan and the in-thread stable sort.
#ifndef VEXO_TF_SELECTIVE_MASK_GEN_INTERNAL_H
#define VEXO_TF_SELECTIVE_MASK_GEN_INTERNAL_H

#include <cstdint>

#include "quant_math.h"
#include "selective_mask_gen_kernel.h"
#include "vexo_defs.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace SelectiveMaskGenKernel {

// Sizes of one call. Counted in 64 bits: groups and packed sizes in 32-bit (or float)
// arithmetic go wrong past 2^24 or 2^32 and would skip slices or overrun the workspace.
struct Layout {
    unsigned long long inner = 1;
    unsigned long long outer = 1;
    unsigned long long channels = 0;
    unsigned long long sliceSize = 0;         // channels * inner
    unsigned long long kept = 0;              // K
    unsigned long long groupsPerSlice = 0;    // ceil(K / m)
    unsigned long long groupCount = 0;        // outer * groupsPerSlice
    unsigned long long compactSliceSize = 0;  // groupsPerSlice * m * inner
    unsigned long long compactSize = 0;       // outer * compactSliceSize
};

// The checks made before anything is read: the empty shape (8, with its message), then the
// record (0xFFFF0006). Fills the sizes that do not depend on the channel mask.
inline int CheckShape(const SelectivePruneParam& param, Layout& layout)
{
    bool empty = param.shape.empty();
    for (unsigned int d : param.shape) {
        empty = empty || d == 0;
    }
    if (empty) {
        VEXO_ERROR_AS_NO_NL("operator()", "selective_mask_gen op: input tensor shape is 0.");
        return util::ZERO_DIVISOR;
    }
    // n above m would select members of the next group; m 0 makes the group count infinite.
    if (param.axis >= param.shape.size() || param.m == 0 || param.n > param.m) {
        return util::BAD_PARAMETERS;
    }
    unsigned long long total = 1;
    for (size_t d = 0; d < param.shape.size(); ++d) {
        total *= param.shape[d];
        if (total > UINT32_MAX) {
            return util::BAD_PARAMETERS;
        }
        if (d < param.axis) {
            layout.outer *= param.shape[d];
        } else if (d > param.axis) {
            layout.inner *= param.shape[d];
        }
    }
    layout.channels = param.shape[param.axis];
    layout.sliceSize = layout.channels * layout.inner;
    return util::SUCCESS;
}

// The packed sizes for K kept channels; a packed tensor past 32 bits is refused.
inline int PackedLayout(unsigned long long kept, unsigned int m, Layout& layout)
{
    layout.kept = kept;
    layout.groupsPerSlice = (kept + m - 1) / m;
    layout.groupCount = layout.outer * layout.groupsPerSlice;
    layout.compactSliceSize = layout.groupsPerSlice * m * layout.inner;
    layout.compactSize = layout.outer * layout.compactSliceSize;
    return layout.compactSize > UINT32_MAX ? util::BAD_PARAMETERS : util::SUCCESS;
}

// Channel c survives when its mask value, truncated toward zero, is not 0 (0.7 and -0.5
// remove it, 1.0 and 2.0 keep it, NaN removes it). kept needs room for every channel.
template <typename T>
unsigned int ScanKeptChannels(const T* channelMask, unsigned int channels, unsigned int* kept)
{
    unsigned int k = 0;
    for (unsigned int c = 0; c < channels; ++c) {
        if (util::SaturateToInt(channelMask[c]) != 0) {
            kept[k++] = c;
        }
    }
    return k;
}

// The front of both devices: the checks, then keptChannels(channels, k), which lists the
// kept channels and returns a status, then the packed sizes. Nothing to do when
// layout.compactSize is 0 after a success.
template <typename KeptChannels>
int PlanMask(const SelectivePruneParam& param, Layout& layout, KeptChannels&& keptChannels)
{
    int ret = CheckShape(param, layout);
    if (ret != util::SUCCESS) {
        return ret;
    }
    unsigned int k = 0;
    ret = keptChannels(static_cast<unsigned int>(layout.channels), k);
    if (ret != util::SUCCESS) {
        return ret;
    }
    return PackedLayout(k, param.m, layout);
}

// Larger magnitude first; a NaN after every number, so the order is a strict weak one and
// a stable sort has exactly one result.
template <typename T>
VEXO_HD_INLINE bool RanksBefore(T a, T b)
{
    const T ma = a < 0 ? -a : a;
    const T mb = b < 0 ? -b : b;
    return ma > mb || (mb != mb && ma == ma);
}

constexpr unsigned int kSortRun = 32;

// Insertion sort of idx[lo, hi) by RanksBefore(key(index)): stable.
template <typename Key>
VEXO_HD_INLINE void InsertionSortByMagnitude(unsigned int* idx, unsigned int lo, unsigned int hi, Key& key)
{
    for (unsigned int i = lo + 1; i < hi; ++i) {
        const unsigned int v = idx[i];
        const auto kv = key(v);
        unsigned int k = i;
        while (k > lo && RanksBefore(kv, key(idx[k - 1]))) {
            idx[k] = idx[k - 1];
            --k;
        }
        idx[k] = v;
    }
}

// Bottom-up merging of the sorted runs of kSortRun through buffer; the result ends in idx.
template <typename Key>
VEXO_HD void MergeRunsByMagnitude(unsigned int* idx, unsigned int* buffer, unsigned int count, Key& key)
{
    unsigned int* from = idx;
    unsigned int* to = buffer;
    for (unsigned long long width = kSortRun; width < count; width *= 2) {
        for (unsigned long long lo = 0; lo < count; lo += 2 * width) {
            const unsigned long long mid = lo + width < count ? lo + width : count;
            const unsigned long long hi = lo + 2 * width < count ? lo + 2 * width : count;
            unsigned long long a = lo;
            unsigned long long b = mid;
            for (unsigned long long out = lo; out < hi; ++out) {
                // The right run's head goes first only when it ranks strictly before.
                if (a < mid && (b >= hi || !RanksBefore(key(from[b]), key(from[a])))) {
                    to[out] = from[a++];
                } else {
                    to[out] = from[b++];
                }
            }
        }
        unsigned int* swap = from;
        from = to;
        to = swap;
    }
    if (from != idx) {
        for (unsigned int i = 0; i < count; ++i) {
            idx[i] = from[i];
        }
    }
}

// Stable sort of count indices by RanksBefore(key(index)): insertion sort of runs of 32,
// then merging through buffer (count entries; unused when count <= 32).
template <typename Key>
VEXO_HD_INLINE void StableSortByMagnitude(unsigned int* idx, unsigned int* buffer, unsigned int count, Key key)
{
    if (count <= kSortRun) {
        InsertionSortByMagnitude(idx, 0, count, key);
        return;
    }
    for (unsigned int lo = 0; lo < count; lo += kSortRun) {
        InsertionSortByMagnitude(idx, lo, count - lo < kSortRun ? count : lo + kSortRun, key);
    }
    MergeRunsByMagnitude(idx, buffer, count, key);
}

// Merging is needed only past one run.
VEXO_HD_INLINE bool SortNeedsBuffer(unsigned int m) { return m > kSortRun; }

}  // namespace SelectiveMaskGenKernel

#endif  // VEXO_TF_SELECTIVE_MASK_GEN_INTERNAL_H
