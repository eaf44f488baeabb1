#include "ifmr.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "ifmr_core.h"
#include "ifmr_error.h"
#include "ifmr_sweep.h"
#include "piece_team.h"
#include "quant_math.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

using VexoCommon::IfmrParam;
using VexoCommon::MaxMinValue;
using VexoCommon::ifmr_detail::ClipLanes;
using VexoCommon::ifmr_detail::kLanes;

// Numbers as unsigned keys in the order wanted: the sign bit flipped for positives, every
// bit for negatives. NaN is kept apart.
template <typename T>
struct RadixKey;

template <>
struct RadixKey<float> {
    using U = uint32_t;
    static constexpr int kDigits[] = {11, 11, 10};
};

template <>
struct RadixKey<double> {
    using U = uint64_t;
    static constexpr int kDigits[] = {16, 16, 16, 16};
};

template <typename T>
typename RadixKey<T>::U AscendingKey(T x)
{
    using U = typename RadixKey<T>::U;
    constexpr U sign = U(1) << (sizeof(U) * 8 - 1);
    U u;
    std::memcpy(&u, &x, sizeof u);
    return (u & sign) != 0 ? ~u : (u | sign);
}

template <typename T, bool Descending>
typename RadixKey<T>::U OrderKey(T x)
{
    using U = typename RadixKey<T>::U;
    if (x != x) {
        return ~U(0);
    }
    return Descending ? ~AscendingKey(x) : AscendingKey(x);
}

template <typename T, bool Descending>
T FromOrderKey(typename RadixKey<T>::U key)
{
    using U = typename RadixKey<T>::U;
    constexpr U sign = U(1) << (sizeof(U) * 8 - 1);
    if (key == ~U(0)) {
        return std::numeric_limits<T>::quiet_NaN();
    }
    const U asc = Descending ? ~key : key;
    const U u = (asc & sign) != 0 ? (asc & ~sign) : ~asc;
    T x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// A batch is cut into pieces that the team takes as its threads come free (piece_team.h);
// what the pieces give combines as integer counts or as a set of values, which no split
// changes.
constexpr unsigned int kPieceLength = 1u << 16;

// The k-th (1-based) of data in ascending (or descending) order, NaN last, by counting
// passes that fix the k-th key digit by digit, each counting into private arrays whose
// integer sums do not depend on the split. The fallback for a batch whose values crowd
// into one top bucket; see PercentilePair.
template <typename T, bool Descending>
int SelectKth(const T* data, unsigned int length, unsigned int k, T& out)
{
    using U = typename RadixKey<T>::U;
    constexpr int kKeyBits = static_cast<int>(sizeof(U) * 8);
    int widest = 0;
    for (int w : RadixKey<T>::kDigits) {
        widest = std::max(widest, w);
    }
    const size_t buckets = size_t(1) << widest;
    const size_t pieces = (static_cast<size_t>(length) + kPieceLength - 1) / kPieceLength;
    const int team = vexo_team::TeamFor(pieces);
    std::unique_ptr<unsigned int[]> counts(new (std::nothrow) unsigned int[buckets * team]);
    if (!counts) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    U prefix = 0;
    int shift = kKeyBits;
    unsigned int rank = k;
    for (int width : RadixKey<T>::kDigits) {
        const int above = shift;  // key bits at and above this position are fixed already
        shift -= width;
        const U fixedMask = above >= kKeyBits ? U(0) : ~U(0) << above;
        const size_t digits = size_t(1) << width;
        std::fill(counts.get(), counts.get() + buckets * team, 0u);
        vexo_team::ForEachPiece(pieces, team, [&](size_t p, int slot) {
            unsigned int* mine = counts.get() + static_cast<size_t>(slot) * buckets;
            const size_t end = std::min<size_t>(length, (p + 1) * kPieceLength);
            for (size_t i = p * kPieceLength; i < end; ++i) {
                const U key = OrderKey<T, Descending>(data[i]);
                if ((key & fixedMask) == prefix) {
                    ++mine[static_cast<size_t>((key >> shift) & static_cast<U>(digits - 1))];
                }
            }
        });
        size_t digit = 0;
        for (; digit < digits; ++digit) {
            unsigned int inDigit = 0;
            for (int t = 0; t < team; ++t) {
                inDigit += counts[static_cast<size_t>(t) * buckets + digit];
            }
            if (rank <= inDigit) {
                break;
            }
            rank -= inDigit;
        }
        prefix |= static_cast<U>(digit) << shift;
    }
    out = FromOrderKey<T, Descending>(prefix);
    return util::SUCCESS;
}

// The two percentile values from one counting pass. Every number becomes its ascending key
// (RadixKey), and one histogram of the keys' top 16 bits serves both ends: the kMax-th
// largest number is the (numbers - kMax + 1)-th smallest. A second pass gathers the keys of
// the one or two buckets holding those ranks, and a selection among them finishes. NaN
// ranks after every number in both orders, so it is chosen only when fewer than k numbers
// exist. The values are the ones a partial sort would put at k - 1 (-0 and +0 may trade
// places, which the clamp to 0 that follows hides).
constexpr unsigned int kTopBits = 16;
constexpr size_t kTopBuckets = size_t(1) << kTopBits;
constexpr size_t kNanBucket = kTopBuckets;  // one more slot counts the NaNs

// Up to this many keys the gathered buckets are selected among in memory; beyond (a batch of
// few distinct values), the counting passes of SelectKth finish each side.
constexpr size_t kGatherLimit = size_t(1) << 22;

template <typename T>
constexpr unsigned int KeyBits()
{
    return static_cast<unsigned int>(sizeof(typename RadixKey<T>::U) * 8);
}

// Ascending key and bucket of x, NaN to the NaN bucket; integer operations only, so that
// the lanes of a block stay in vector registers.
template <typename T>
inline unsigned int BucketOf(T x)
{
    using U = typename RadixKey<T>::U;
    constexpr U sign = U(1) << (KeyBits<T>() - 1);
    constexpr U exponentAll = std::is_same<T, float>::value ? U(0x7F800000u) : U(0x7FF0000000000000ull);
    const U u = __builtin_bit_cast(U, x);
    const bool nan = (u & ~sign) > exponentAll;
    const U flip = static_cast<U>(static_cast<typename std::make_signed<U>::type>(u) >> (KeyBits<T>() - 1)) | sign;
    const unsigned int top = static_cast<unsigned int>((u ^ flip) >> (KeyBits<T>() - kTopBits));
    return nan ? static_cast<unsigned int>(kNanBucket) : top;
}

// Hands visit(x, bucket) every element x of [begin, end) with its bucket. The
// buckets are worked out a block at a time first, in a loop that vectorizes; what visit
// does with them (scattered increments, rare gathers) would keep the whole loop scalar.
template <typename T, typename Visit>
void ForEachBucket(const T* data, size_t begin, size_t end, Visit&& visit)
{
    constexpr size_t kBlock = 256;
    unsigned int buckets[kBlock];
    for (size_t base = begin; base < end; base += kBlock) {
        const size_t m = std::min(kBlock, end - base);
        const T* x = data + base;
#pragma omp simd
        for (size_t j = 0; j < m; ++j) {
            buckets[j] = BucketOf(x[j]);
        }
        for (size_t j = 0; j < m; ++j) {
            visit(x[j], buckets[j]);
        }
    }
}

template <typename T>
void CountPiece(const T* data, size_t begin, size_t end, unsigned int* counts)
{
    ForEachBucket(data, begin, end, [counts](T, unsigned int b) { ++counts[b]; });
}

// One side's target: the bucket holding the rank-th smallest number and the rank inside it.
struct Target {
    bool nan = false;  // fewer numbers than the rank: the value is NaN
    unsigned int bucket = 0;
    unsigned int rank = 0;  // 1-based inside the bucket
};

Target Locate(const unsigned int* counts, unsigned int numbers, unsigned int rankFromSmallest)
{
    Target t;
    if (rankFromSmallest == 0 || rankFromSmallest > numbers) {
        t.nan = true;
        return t;
    }
    unsigned int rank = rankFromSmallest;
    size_t b = 0;
    while (rank > counts[b]) {
        rank -= counts[b];
        ++b;
    }
    t.bucket = static_cast<unsigned int>(b);
    t.rank = rank;
    return t;
}

// A bucket to gather: the keys of its numbers go to keys[0 .. count of the bucket).
template <typename T>
struct Gather {
    unsigned int bucket;
    typename RadixKey<T>::U* keys;
};

template <typename T>
struct Hits {
    static constexpr size_t kSize = 256;
    typename RadixKey<T>::U keys[kSize];
    size_t n = 0;

    void Flush(const Gather<T>& g, std::atomic<size_t>& filled)
    {
        std::copy(keys, keys + n, g.keys + filled.fetch_add(n, std::memory_order_relaxed));
        n = 0;
    }
};

// Gathers the ascending keys of every number in one or two buckets (one pass over the
// data). Threads reserve room a block of hits at a time; the order of the keys varies
// with the team, a selection among them does not.
template <typename T>
void GatherBuckets(const T* data, unsigned int length, const Gather<T>* gathers, int count)
{
    const size_t pieces = (static_cast<size_t>(length) + kPieceLength - 1) / kPieceLength;
    std::atomic<size_t> filled[2];
    filled[0].store(0);
    filled[1].store(0);
    const unsigned int first = gathers[0].bucket;
    const unsigned int second = count > 1 ? gathers[1].bucket : first;
    vexo_team::ForEachPiece(pieces, vexo_team::TeamFor(pieces), [&](size_t p, int) {
        Hits<T> hits[2];
        const size_t begin = static_cast<size_t>(p) * kPieceLength;
        const size_t end = std::min<size_t>(length, begin + kPieceLength);
        ForEachBucket(data, begin, end, [&](T x, unsigned int b) {
            if (b != first && b != second) {
                return;
            }
            const int g = b == first ? 0 : 1;
            hits[g].keys[hits[g].n++] = AscendingKey(x);
            if (hits[g].n == Hits<T>::kSize) {
                hits[g].Flush(gathers[g], filled[g]);
            }
        });
        for (int g = 0; g < count; ++g) {
            if (hits[g].n != 0) {
                hits[g].Flush(gathers[g], filled[g]);
            }
        }
    });
}

template <typename T>
T FromAscendingKey(typename RadixKey<T>::U key)
{
    return FromOrderKey<T, false>(key);
}

template <typename T>
T RankAmong(typename RadixKey<T>::U* keys, size_t size, unsigned int rank)
{
    std::nth_element(keys, keys + (rank - 1), keys + size);
    return FromAscendingKey<T>(keys[rank - 1]);
}

template <typename T>
int PercentilePair(const T* data, unsigned int length, unsigned int kMax, unsigned int kMin, T& kthLargest,
    T& kthSmallest)
{
    using U = typename RadixKey<T>::U;
    const size_t pieces = (static_cast<size_t>(length) + kPieceLength - 1) / kPieceLength;
    const int team = vexo_team::TeamFor(pieces);
    constexpr size_t kSlots = kTopBuckets + 1;
    std::unique_ptr<unsigned int[]> counts(new (std::nothrow) unsigned int[kSlots * static_cast<size_t>(team)]());
    if (!counts) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    vexo_team::ForEachPiece(pieces, team, [&](size_t p, int slot) {
        const size_t begin = p * kPieceLength;
        CountPiece(data, begin, std::min<size_t>(length, begin + kPieceLength),
            counts.get() + kSlots * static_cast<size_t>(slot));
    });
    // Integer counts add up to the same totals in any order.
    unsigned int* total = counts.get();
    for (int t = 1; t < team; ++t) {
        const unsigned int* c = counts.get() + kSlots * static_cast<size_t>(t);
        for (size_t b = 0; b < kSlots; ++b) {
            total[b] += c[b];
        }
    }
    const unsigned int numbers = length - total[kNanBucket];
    const Target high = Locate(total, numbers, kMax > numbers ? 0 : numbers - kMax + 1);
    const Target low = Locate(total, numbers, kMin > numbers ? 0 : kMin);
    const bool highGathers = !high.nan && total[high.bucket] <= kGatherLimit;
    const bool lowGathers = !low.nan && total[low.bucket] <= kGatherLimit;
    const bool shared = highGathers && lowGathers && high.bucket == low.bucket;
    std::unique_ptr<U[]> highKeys(highGathers ? new (std::nothrow) U[total[high.bucket]] : nullptr);
    std::unique_ptr<U[]> lowKeys(lowGathers && !shared ? new (std::nothrow) U[total[low.bucket]] : nullptr);
    if ((highGathers && !highKeys) || (lowGathers && !shared && !lowKeys)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    Gather<T> gathers[2];
    int count = 0;
    if (highGathers) {
        gathers[count++] = Gather<T>{high.bucket, highKeys.get()};
    }
    if (lowGathers && !shared) {
        gathers[count++] = Gather<T>{low.bucket, lowKeys.get()};
    }
    if (count > 0) {
        GatherBuckets(data, length, gathers, count);
    }
    int ret = util::SUCCESS;
    if (high.nan) {
        kthLargest = std::numeric_limits<T>::quiet_NaN();
    } else if (highGathers) {
        kthLargest = RankAmong<T>(highKeys.get(), total[high.bucket], high.rank);
    } else {
        ret = SelectKth<T, true>(data, length, kMax, kthLargest);
    }
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (low.nan) {
        kthSmallest = std::numeric_limits<T>::quiet_NaN();
    } else if (lowGathers) {
        kthSmallest = RankAmong<T>(shared ? highKeys.get() : lowKeys.get(), total[low.bucket], low.rank);
    } else {
        ret = SelectKth<T, false>(data, length, kMin, kthSmallest);
    }
    return ret;
}

// The dominant extreme of the percentile pair. Double data round it to float, as every later
// step of the symmetric search works from that float.
template <typename T>
float DominantExtremeAsFloat(const MaxMinValue<T>& ext)
{
    return static_cast<float>(VexoCommon::DominantExtreme(ext.max, ext.min));
}

// The CPU keeps the best by BestCandidate's FirstScoredLeads rule (ifmr_core.h), in an
// order-free form for the team. What one thread has seen of the candidates it evaluated, in
// whatever order it got them: the first (smallest) evaluated index with whether its error is
// NaN, and the first of the smallest non-NaN errors. A sequential scan that takes a later
// error only when it is smaller keeps the first evaluated one if its error is NaN and
// otherwise the first smallest non-NaN one; the threads' records combine to that same index.
struct BlockBest {
    bool any = false;
    unsigned int firstIndex = 0;
    bool firstIsNan = false;
    bool anyNumber = false;
    unsigned int bestIndex = 0;
    float bestError = 0.0f;

    void Take(unsigned int index, float error)
    {
        const bool isNan = error != error;
        if (!any || index < firstIndex) {
            any = true;
            firstIndex = index;
            firstIsNan = isNan;
        }
        if (!isNan && (!anyNumber || error < bestError || (error == bestError && index < bestIndex))) {
            anyNumber = true;
            bestIndex = index;
            bestError = error;
        }
    }
};

unsigned int CombineBlocks(const BlockBest* blocks, int count)
{
    BlockBest all;
    for (int t = 0; t < count; ++t) {
        const BlockBest& b = blocks[t];
        if (b.any) {
            all.Take(b.firstIndex, b.firstIsNan ? NAN : 0.0f);
        }
    }
    if (!all.any) {
        return 0;  // nothing evaluated: the start ratio
    }
    if (all.firstIsNan) {
        return all.firstIndex;
    }
    const BlockBest* best = nullptr;
    for (int t = 0; t < count; ++t) {
        const BlockBest& b = blocks[t];
        if (b.anyNumber && (best == nullptr || b.bestError < best->bestError ||
                               (b.bestError == best->bestError && b.bestIndex < best->bestIndex))) {
            best = &b;
        }
    }
    return best == nullptr ? all.firstIndex : best->bestIndex;
}

// Prepares one candidate of a search; false skips it.
template <typename T>
using Prepare = bool (*)(const IfmrParam&, const MaxMinValue<T>&, int, unsigned int, T&, T&, T&);

// Runs the candidates [0, count) in groups of kLanes, one sweep over the data per group.
// Each candidate's error is its own sum in element order, so only whole groups can be
// shared out; the team takes them as its threads come free (piece_team.h), and the
// per-candidate errors do not depend on who swept them.
template <typename T>
int SearchBest(const T* data, unsigned int length, const IfmrParam& param, const MaxMinValue<T>& ext,
    int maxLimit, Prepare<T> prepare, int& best)
{
    const unsigned int count = VexoCommon::IfmrCandidateCount(param);
    best = 0;
    if (count == 0) {
        return util::SUCCESS;
    }
    const size_t groups = (static_cast<size_t>(count) + kLanes - 1) / kLanes;
    const int team = vexo_team::TeamFor(groups);
    std::unique_ptr<BlockBest[]> blocks(new (std::nothrow) BlockBest[team]);
    if (!blocks) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // The sweep of the instruction set chosen for this call (vexo_isa.h).
    const auto sweep = VexoCommon::ifmr_detail::PickSweep(
        VexoCommon::ifmr_detail::SweepKernelsFor(vexo::ActiveIsa()), data);
    vexo_team::ForEachPiece(groups, team, [&](size_t g, int slot) {
        BlockBest& mine = blocks[slot];
        const unsigned int group = static_cast<unsigned int>(g) * kLanes;
        const unsigned int width = std::min(kLanes, count - group);
        ClipLanes<T> lanes;
        bool used[kLanes] = {};
        unsigned int usedCount = 0;
        for (unsigned int k = 0; k < width; ++k) {
            used[k] = prepare(param, ext, maxLimit, group + k, lanes.lo[k], lanes.hi[k], lanes.scale[k]);
            usedCount += used[k] ? 1 : 0;
        }
        if (usedCount == 0) {
            return;
        }
        // Idle lanes repeat a used one; their sums are ignored.
        const unsigned int fill = static_cast<unsigned int>(std::find(used, used + kLanes, true) - used);
        for (unsigned int k = 0; k < kLanes; ++k) {
            if (!used[k]) {
                lanes.lo[k] = lanes.lo[fill];
                lanes.hi[k] = lanes.hi[fill];
                lanes.scale[k] = lanes.scale[fill];
            }
        }
        float sums[kLanes];
        sweep(data, length, lanes, sums);
        for (unsigned int k = 0; k < width; ++k) {
            if (used[k]) {
                mine.Take(group + k, sums[k]);
            }
        }
    });
    best = static_cast<int>(CombineBlocks(blocks.get(), team));
    return util::SUCCESS;
}

// Candidates are scaled in T and repaired by util::ProcessScale; a refused scale skips
// the candidate, as does a negative one on the grid with offset (a clip below min).
template <typename T>
bool PrepareWithOffset(const IfmrParam& param, const MaxMinValue<T>& ext, int maxLimit, unsigned int i,
    T& lo, T& hi, T& scale)
{
    // Float data: ratio * max and the scale in float; double data: both in double.
    const T clipMax = VexoCommon::IfmrCandidateClip(param, i, ext.max);
    T s = util::RangeOverLevels(clipMax, ext.min, static_cast<T>(maxLimit));
    if (s < 0) {
        return false;
    }
    if (util::RejectIllegalScale::Apply(s) != util::SUCCESS) {
        return false;
    }
    lo = ext.min;
    hi = clipMax;
    scale = s;
    return true;
}

template <typename T>
bool PrepareWithoutOffset(const IfmrParam& param, const MaxMinValue<T>& ext, int maxLimit, unsigned int i,
    T& lo, T& hi, T& scale)
{
    const float clip = VexoCommon::IfmrCandidateClip(param, i, std::fabs(DominantExtremeAsFloat(ext)));
    // Float data divide in float; double data divide the float clip in double.
    T s = static_cast<T>(clip) / static_cast<T>(maxLimit);
    if (util::RejectIllegalScale::Apply(s) != util::SUCCESS) {
        VEXO_ERROR_AS("IfmrQuantWithoutOffset", "[%s]scale is illegal.", "IfmrQuantWithoutOffset");
        return false;
    }
    lo = -static_cast<T>(clip);
    hi = static_cast<T>(clip);
    scale = s;
    return true;
}

template <typename T>
int IfmrQuantWithOffset(const T* data, unsigned int length, const IfmrParam& param, const MaxMinValue<T>& ext,
    int& best)
{
    const int maxLimit = VexoCommon::IfmrCpuMaxLimitWithOffset(param.numBits);
    if (maxLimit == 0) {
        VEXO_ERROR("[%s]maxLimit should not be zero.", __func__);
        return util::ZERO_CLIP_RANGE;
    }
    return SearchBest<T>(data, length, param, ext, maxLimit, PrepareWithOffset<T>, best);
}

// maxLimit of the symmetric search: 2^(n-1) - 1 levels on the positive side, 2^(n-1) on
// the negative side.
int SymmetricLimit(unsigned int numBits, float v)
{
    return v > 0 ? util::HalfLevelsMinusOne(numBits) : util::HalfLevels(numBits);
}

template <typename T>
int IfmrQuantWithoutOffset(const T* data, unsigned int length, const IfmrParam& param, const MaxMinValue<T>& ext,
    int& best)
{
    const int maxLimit = SymmetricLimit(param.numBits, DominantExtremeAsFloat(ext));
    if (maxLimit == 0) {
        VEXO_ERROR("[%s]maxLimit should not be zero.", __func__);
        return util::ZERO_CLIP_RANGE;
    }
    return SearchBest<T>(data, length, param, ext, maxLimit, PrepareWithoutOffset<T>, best);
}

// The final factors (ifmr_core.h, which the functors' refusals share).
template <typename T>
int CalScaleWithOffset(const MaxMinValue<T>& ext, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset, int best)
{
    const int ret = VexoCommon::IfmrCpuFactors(param, best, ext.max, ext.min, scale.data[0], offset.data[0]);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("[%s]scale failed.", __func__);
        return ret;
    }
    return util::SUCCESS;
}

template <typename T>
int CalScaleWithoutOffset(const MaxMinValue<T>& ext, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset, int best)
{
    const int half = util::HalfLevels(param.numBits);
    const int halfM1 = util::HalfLevelsMinusOne(param.numBits);
    if (half == 0 || halfM1 == 0) {
        VEXO_ERROR("[%s]min or max should not be zero.", __func__);
        return util::ILLEGAL_SCALE;
    }
    const int ret = VexoCommon::IfmrCpuFactors(param, best, ext.max, ext.min, scale.data[0], offset.data[0]);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("[%s]scale failed.", __func__);
        return ret;
    }
    return util::SUCCESS;
}

template <typename T>
int IfmrQuantCalibration(T* data, unsigned int length, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    const int counted = VexoCommon::CheckIfmrCandidateCount(param);
    if (counted != util::SUCCESS) {
        return counted;
    }
    MaxMinValue<T> ext{0, 0};
    int ret = VexoCommon::FindMaxAndMinValueWithPercentile(data, length, ext, param.maxPercentile,
        param.minPercentile);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("FindMaxAndMinValueWithPercentile failed.");
        return ret;
    }
    int best = 0;
    if (param.withOffset) {
        ret = IfmrQuantWithOffset(data, length, param, ext, best);
        if (ret != util::SUCCESS) {
            VEXO_ERROR("IfmrQuantWithOffset failed.");
            return ret;
        }
        ret = CalScaleWithOffset(ext, param, scale, offset, best);
        if (ret != util::SUCCESS) {
            VEXO_ERROR("CalScaleWithOffset failed.");
            return ret;
        }
    } else {
        ret = IfmrQuantWithoutOffset(data, length, param, ext, best);
        if (ret != util::SUCCESS) {
            VEXO_ERROR("IfmrQuantWithoutOffset failed.");
            return ret;
        }
        ret = CalScaleWithoutOffset(ext, param, scale, offset, best);
        if (ret != util::SUCCESS) {
            VEXO_ERROR("CalScaleWithoutOffset failed.");
            return ret;
        }
    }
    return util::SUCCESS;
}

template <typename T>
int IfmrQuantInference(T* data, unsigned int length, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    const int ret = VexoCommon::ClipAndQuant(data, length, static_cast<int>(param.numBits), scale.data[0],
        offset.data[0]);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("ClipAndQuant failed.");
        return ret;
    }
    return util::SUCCESS;
}

template <typename T>
int CheckIfmrQuantParams(const T* data, const util::FloatData& scale, const util::IntData& offset)
{
    if (data == nullptr) {
        VEXO_ERROR("Empty pointer, all input tensor is empty");
        return util::BAD_PARAMETERS;
    }
    if (scale.length != 1 || offset.length != 1) {
        VEXO_ERROR("scale.length = %u and offset.length = %u should be 1.", scale.length, offset.length);
        return util::BAD_PARAMETERS;
    }
    // Both modes go through element 0 of each; a null array would crash the caller.
    if (scale.data == nullptr || offset.data == nullptr) {
        VEXO_ERROR("Empty pointer, scale.data and offset.data should not be null.");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

template <typename T>
int IfmrQuantInternel(T* data, unsigned int length, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    const int ret = CheckIfmrQuantParams(data, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_NO_NL("CheckIfmrQuantParams failed.");
        return ret;
    }
    if (param.calibration == 0) {
        return IfmrQuantCalibration(data, length, param, scale, offset);
    }
    if (param.calibration == 1) {
        return IfmrQuantInference(data, length, param, scale, offset);
    }
    VEXO_ERROR("ifmrParam.calibration = %u.", param.calibration);
    return util::BAD_PARAMETERS;
}

}  // namespace

namespace VexoCommon {

int IfmrQuant(float* data, unsigned int length, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    return IfmrQuantInternel(data, length, param, scale, offset);
}

int IfmrQuant(double* data, unsigned int length, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    return IfmrQuantInternel(data, length, param, scale, offset);
}

template <typename T>
int FindMaxAndMinValueWithPercentile(T* data, unsigned int length, MaxMinValue<T>& out, float maxPercentile,
    float minPercentile)
{
    const unsigned int kMax = IfmrPercentileK(length, maxPercentile);
    const unsigned int kMin = IfmrPercentileK(length, minPercentile);
    if (kMax == 0 || kMin == 0) {
        VEXO_ERROR("maxSize > length may rise array bound error!");
        return util::ILLEGAL_SCALE;
    }
    T kthLargest = 0;
    T kthSmallest = 0;
    const int ret = PercentilePair(data, length, kMax, kMin, kthLargest, kthSmallest);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("Failed to allocate the percentile counts.");
        return ret;
    }
    RangeHoldingZero(kthLargest, kthSmallest);
    out.max = kthLargest;
    out.min = kthSmallest;
    return util::SUCCESS;
}

template <typename T>
int ClipAndQuant(T* data, unsigned int length, int numBits, float scale, int offset)
{
    // Grid of numBits - 1 taken as signed: no bits (or fewer) give the one-code grid {0}.
    const unsigned int bits = numBits > 0 ? static_cast<unsigned int>(numBits) : 0u;
    const int qmin = util::GridMinInt(bits);
    const int qmax = util::GridMaxInt(bits);
    if (scale < static_cast<float>(DBL_EPSILON)) {
        VEXO_ERROR("scale value should not be less than zero!");
        return util::ILLEGAL_SCALE;
    }
    const size_t pieces = (static_cast<size_t>(length) + kPieceLength - 1) / kPieceLength;
    vexo_team::ForEachPiece(pieces, vexo_team::TeamFor(pieces), [&](size_t p, int) {
        const size_t end = std::min<size_t>(length, (p + 1) * kPieceLength);
        for (size_t i = p * kPieceLength; i < end; ++i) {
            data[i] = util::FakeQuantize(data[i], scale, offset, qmin, qmax);
        }
    });
    return util::SUCCESS;
}

#define VEXO_INSTANTIATE_IFMR(T)                                                                      \
    template int FindMaxAndMinValueWithPercentile<T>(T*, unsigned int, MaxMinValue<T>&, float, float); \
    template int ClipAndQuant<T>(T*, unsigned int, int, float, int);

VEXO_INSTANTIATE_IFMR(float)
VEXO_INSTANTIATE_IFMR(double)

}  // namespace VexoCommon
