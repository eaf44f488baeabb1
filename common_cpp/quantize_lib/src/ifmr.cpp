#include "ifmr.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include <omp.h>

#include "ifmr_error.h"
#include "ifmr_sweep.h"
#include "quant_math.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

using VexoCommon::IfmrParam;
using VexoCommon::MaxMinValue;
using VexoCommon::ifmr_detail::ClipLanes;
using VexoCommon::ifmr_detail::kLanes;

// k of the percentile: 1 for exactly 1, else length - floor(length * p) with the product
// in float. Returns 0 for a k outside 1..length (negative, above 1 or NaN percentiles,
// length 0); the subtraction is done wide so that it cannot wrap into range.
unsigned int PercentileK(unsigned int length, float percentile)
{
    if (std::fabs(percentile - 1.0f) < static_cast<float>(DBL_EPSILON)) {
        return length >= 1 ? 1 : 0;
    }
    const float product = static_cast<float>(length) * percentile;
    const double k = static_cast<double>(length) - std::floor(static_cast<double>(product));
    if (!(k >= 1.0 && k <= static_cast<double>(length))) {
        return 0;
    }
    return static_cast<unsigned int>(k);
}

// The k-th value without a copy of the data: a small k keeps the k best in a heap during
// one sweep; a larger one is selected by radix: the values become unsigned keys in the
// order wanted, and a few counting passes fix the k-th key digit by digit, each pass
// counting in parallel into private arrays whose integer sums do not depend on the team.
// NaN ranks after every number in both orders, and a NaN is chosen only when fewer than k
// numbers exist. The value is the one a partial sort would put at k - 1 (-0 and +0 may
// trade places, which the clamp to 0 that follows hides).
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

// Counting goes parallel from this many values on.
constexpr unsigned int kParallelSelectLength = 1u << 16;

// The k-th (1-based) of data in ascending (or descending) order, NaN last.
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
    const int maxThreads = length >= kParallelSelectLength ? std::max(1, omp_get_max_threads()) : 1;
    std::unique_ptr<unsigned int[]> counts(new (std::nothrow) unsigned int[buckets * maxThreads]);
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
        int team = 1;
#pragma omp parallel num_threads(maxThreads)
        {
#pragma omp single
            team = omp_get_num_threads();
            unsigned int* mine = counts.get() + static_cast<size_t>(omp_get_thread_num()) * buckets;
            std::fill(mine, mine + digits, 0u);
#pragma omp for schedule(static)
            for (long long i = 0; i < static_cast<long long>(length); ++i) {
                const U key = OrderKey<T, Descending>(data[i]);
                if ((key & fixedMask) == prefix) {
                    ++mine[static_cast<size_t>((key >> shift) & static_cast<U>(digits - 1))];
                }
            }
        }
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

// Up to this k one sweep with a heap of the k best so far beats the counting passes.
constexpr unsigned int kHeapSelectLimit = 4096;

template <typename T, typename Before>
int KthByHeap(const T* data, unsigned int length, unsigned int k, Before first, T& out)
{
    std::unique_ptr<T[]> heap(new (std::nothrow) T[k]);
    if (!heap) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    std::copy(data, data + k, heap.get());
    // With 'first' as the heap order the top is the element that ranks last among those kept.
    std::make_heap(heap.get(), heap.get() + k, first);
    for (size_t i = k; i < length; ++i) {
        if (first(data[i], heap[0])) {
            std::pop_heap(heap.get(), heap.get() + k, first);
            heap[k - 1] = data[i];
            std::push_heap(heap.get(), heap.get() + k, first);
        }
    }
    out = heap[0];
    return util::SUCCESS;
}

template <typename T, bool Descending>
int KthValue(const T* data, unsigned int length, unsigned int k, T& out)
{
    if (k <= kHeapSelectLimit) {
        if (Descending) {
            return KthByHeap(data, length, k, VexoCommon::LargerFirst<T>(), out);
        }
        return KthByHeap(data, length, k, VexoCommon::SmallerFirst<T>(), out);
    }
    return SelectKth<T, Descending>(data, length, k, out);
}

// maxLimit of the search with offset: trunc(2^n - 1).
int LevelsWithOffset(unsigned int numBits)
{
    return util::SaturateToInt(std::pow(2.0, static_cast<double>(numBits)) - 1.0);
}

// trunc(2^(n-1)) and trunc(2^(n-1) - 1). A 0-bit grid has no level at all.
int HalfLevels(unsigned int numBits)
{
    return numBits == 0 ? 0 : util::SaturateToInt(util::GridHalfRange(numBits));
}
int HalfLevelsMinusOne(unsigned int numBits)
{
    return numBits == 0 ? 0 : util::SaturateToInt(util::GridHalfRange(numBits) - 1.0);
}

// The precision the search works in: float data search in float, double data in double.
template <typename T>
struct Search {
    // The extreme of larger magnitude, equal magnitudes taking min. Double data round it to
    // float, as every later step of the symmetric search works from that float.
    static float DominantExtreme(const MaxMinValue<T>& ext)
    {
        const T v = std::fabs(ext.max) > std::fabs(ext.min) ? ext.max : ext.min;
        return static_cast<float>(v);
    }
};

// Best candidate so far in one block of candidate indices, in index order: the first
// evaluated one, and the first of the smallest non-NaN errors. A sequential scan that
// takes a later error only when it is smaller keeps the first evaluated one if its error
// is NaN and otherwise the first smallest non-NaN one; blocks combine to that same index.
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
        if (!any) {
            any = true;
            firstIndex = index;
            firstIsNan = isNan;
        }
        if (!isNan && (!anyNumber || error < bestError)) {
            anyNumber = true;
            bestIndex = index;
            bestError = error;
        }
    }
};

unsigned int CombineBlocks(const BlockBest* blocks, int count)
{
    const BlockBest* first = nullptr;
    const BlockBest* best = nullptr;
    for (int t = 0; t < count; ++t) {
        const BlockBest& b = blocks[t];
        if (b.any && first == nullptr) {
            first = &b;
        }
        if (b.anyNumber && (best == nullptr || b.bestError < best->bestError)) {
            best = &b;
        }
    }
    if (first == nullptr) {
        return 0;  // nothing evaluated: the start ratio
    }
    if (first->firstIsNan || best == nullptr) {
        return first->firstIndex;
    }
    return best->bestIndex;
}

// Prepares one candidate of a search; false skips it.
template <typename T>
using Prepare = bool (*)(const IfmrParam&, const MaxMinValue<T>&, int, unsigned int, T&, T&, T&);

// Runs the candidates [0, count) over the threads of one region, each thread taking a
// contiguous block (the first count mod T threads one more) and sweeping the data once
// per kLanes of its candidates. The per-candidate errors do not depend on the split.
template <typename T>
int SearchBest(const T* data, unsigned int length, const IfmrParam& param, const MaxMinValue<T>& ext,
    int maxLimit, Prepare<T> prepare, int& best)
{
    const unsigned int count = VexoCommon::IfmrCandidateCount(param);
    best = 0;
    if (count == 0) {
        return util::SUCCESS;
    }
    const int maxThreads = std::max(1, omp_get_max_threads());
    std::unique_ptr<BlockBest[]> blocks(new (std::nothrow) BlockBest[maxThreads]);
    if (!blocks) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // The sweep of the instruction set chosen for this call (vexo_isa.h).
    const auto sweep = VexoCommon::ifmr_detail::PickSweep(
        VexoCommon::ifmr_detail::SweepKernelsFor(vexo::ActiveIsa()), data);
    int teamSize = 1;
#pragma omp parallel num_threads(maxThreads)
    {
        const unsigned int threads = static_cast<unsigned int>(omp_get_num_threads());
        const unsigned int tid = static_cast<unsigned int>(omp_get_thread_num());
#pragma omp single
        teamSize = static_cast<int>(threads);
        const unsigned int base = count / threads;
        const unsigned int extra = count % threads;
        const unsigned int begin = tid * base + std::min(tid, extra);
        const unsigned int end = begin + base + (tid < extra ? 1u : 0u);
        BlockBest mine;
        for (unsigned int group = begin; group < end; group += std::min(kLanes, end - group)) {
            const unsigned int width = std::min(kLanes, end - group);
            ClipLanes<T> lanes;
            bool used[kLanes] = {};
            unsigned int usedCount = 0;
            for (unsigned int k = 0; k < width; ++k) {
                used[k] = prepare(param, ext, maxLimit, group + k, lanes.lo[k], lanes.hi[k], lanes.scale[k]);
                usedCount += used[k] ? 1 : 0;
            }
            if (usedCount == 0) {
                continue;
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
        }
        blocks[tid] = mine;
    }
    best = static_cast<int>(CombineBlocks(blocks.get(), teamSize));
    return util::SUCCESS;
}

template <typename T>
bool PrepareWithOffset(const IfmrParam& param, const MaxMinValue<T>& ext, int maxLimit, unsigned int i,
    T& lo, T& hi, T& scale)
{
    const float ratio = VexoCommon::IfmrCandidateRatio(param, i);
    // Float data: ratio * max and the scale in float; double data: both in double.
    const T clipMax = static_cast<T>(ratio) * ext.max;
    T s = (clipMax - ext.min) / static_cast<T>(maxLimit);
    if (s < 0) {
        return false;
    }
    if (util::ProcessScale(s) != util::SUCCESS) {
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
    const float a = std::fabs(Search<T>::DominantExtreme(ext));
    const float clip = VexoCommon::IfmrCandidateRatio(param, i) * a;
    // Float data divide in float; double data divide the float clip in double.
    T s = static_cast<T>(clip) / static_cast<T>(maxLimit);
    if (util::ProcessScale(s) != util::SUCCESS) {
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
    const int maxLimit = LevelsWithOffset(param.numBits);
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
    return v > 0 ? HalfLevelsMinusOne(numBits) : HalfLevels(numBits);
}

template <typename T>
int IfmrQuantWithoutOffset(const T* data, unsigned int length, const IfmrParam& param, const MaxMinValue<T>& ext,
    int& best)
{
    const float v = Search<T>::DominantExtreme(ext);
    const int maxLimit = SymmetricLimit(param.numBits, v);
    if (maxLimit == 0) {
        VEXO_ERROR("[%s]maxLimit should not be zero.", __func__);
        return util::ZERO_CLIP_RANGE;
    }
    return SearchBest<T>(data, length, param, ext, maxLimit, PrepareWithoutOffset<T>, best);
}

// -trunc(round(q)) - half, kept inside the int range.
int OffsetFromQuotient(double q, int half)
{
    const long long code = util::SaturateToInt(util::RoundHalfAway(q));
    const long long o = -code - static_cast<long long>(half);
    return static_cast<int>(std::min<long long>(std::max<long long>(o, INT_MIN), INT_MAX));
}

template <typename T>
int CalScaleWithOffset(const MaxMinValue<T>& ext, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset, int best)
{
    const float ratio = VexoCommon::IfmrCandidateRatio(param, static_cast<unsigned int>(best));
    const int maxLimit = LevelsWithOffset(param.numBits);
    double quotient = 0.0;
    if constexpr (std::is_same<T, float>::value) {
        const float clipMax = ratio * ext.max;
        scale.data[0] = (clipMax - ext.min) / static_cast<float>(maxLimit);
    } else {
        const float clipMax = static_cast<float>(static_cast<double>(ratio) * ext.max);
        scale.data[0] = static_cast<float>((static_cast<double>(clipMax) - ext.min) / maxLimit);
    }
    const int ret = util::ProcessScale(scale.data[0]);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("[%s]scale failed.", __func__);
        return ret;
    }
    if constexpr (std::is_same<T, float>::value) {
        quotient = static_cast<double>(ext.min / scale.data[0]);
    } else {
        quotient = ext.min / static_cast<double>(scale.data[0]);
    }
    offset.data[0] = OffsetFromQuotient(quotient, HalfLevels(param.numBits));
    return util::SUCCESS;
}

template <typename T>
int CalScaleWithoutOffset(const MaxMinValue<T>& ext, const IfmrParam& param, const util::FloatData& scale,
    const util::IntData& offset, int best)
{
    const int half = HalfLevels(param.numBits);
    const int halfM1 = HalfLevelsMinusOne(param.numBits);
    if (half == 0 || halfM1 == 0) {
        VEXO_ERROR("[%s]min or max should not be zero.", __func__);
        return util::ILLEGAL_SCALE;
    }
    const float v = Search<T>::DominantExtreme(ext);
    const float clip = std::fabs(v) * VexoCommon::IfmrCandidateRatio(param, static_cast<unsigned int>(best));
    scale.data[0] = v > 0 ? clip / static_cast<float>(halfM1) : clip / static_cast<float>(half);
    const int ret = util::ProcessScale(scale.data[0]);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("[%s]scale failed.", __func__);
        return ret;
    }
    offset.data[0] = 0;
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
    const unsigned int kMax = PercentileK(length, maxPercentile);
    const unsigned int kMin = PercentileK(length, minPercentile);
    if (kMax == 0 || kMin == 0) {
        VEXO_ERROR("maxSize > length may rise array bound error!");
        return util::ILLEGAL_SCALE;
    }
    T kthLargest = 0;
    T kthSmallest = 0;
    int ret = KthValue<T, true>(data, length, kMax, kthLargest);
    if (ret == util::SUCCESS) {
        ret = KthValue<T, false>(data, length, kMin, kthSmallest);
    }
    if (ret != util::SUCCESS) {
        VEXO_ERROR("Failed to allocate the percentile counts.");
        return ret;
    }
    out.max = kthLargest > 0 ? kthLargest : 0;
    out.min = kthSmallest < 0 ? kthSmallest : 0;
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
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < static_cast<long long>(length); ++i) {
        data[i] = util::FakeQuantize(data[i], scale, offset, qmin, qmax);
    }
    return util::SUCCESS;
}

#define VEXO_INSTANTIATE_IFMR(T)                                                                      \
    template int FindMaxAndMinValueWithPercentile<T>(T*, unsigned int, MaxMinValue<T>&, float, float); \
    template int ClipAndQuant<T>(T*, unsigned int, int, float, int);

VEXO_INSTANTIATE_IFMR(float)
VEXO_INSTANTIATE_IFMR(double)

}  // namespace VexoCommon
