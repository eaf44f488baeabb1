#include "hfmg.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>

#include "hfmg_lanes.h"
#include "piece_team.h"
#include "quant_math.h"
#include "scale_offset.h"
#include "util.h"
#include "vexo_isa.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

using VexoCommon::DataBin;
using VexoCommon::HfmgAlgoParam;
using VexoCommon::InputData;
using VexoCommon::hfmg_detail::HfmgKernels;
using VexoCommon::hfmg_detail::HfmgKernelsFor;
using VexoCommon::hfmg_detail::kLossLanes;
using VexoCommon::hfmg_detail::LossLanes;

// A batch is cut into pieces that the team takes as its threads come free (piece_team.h);
// the pieces' results combine in piece order or as integer sums, which no split changes.
constexpr unsigned int kPieceLength = 1u << 16;

// Counting goes to the team only while its private count arrays stay this small.
constexpr int kParallelCountMaxBins = 1 << 16;

// A floored bin position as a bin index: negative and NaN positions go to the first bin,
// positions past the end to the last (n >= 1).
unsigned int ClampBin(double position, unsigned int n)
{
    if (!(position >= 0.0)) {
        return 0;
    }
    if (position >= static_cast<double>(n)) {
        return n - 1;
    }
    return static_cast<unsigned int>(position);
}

template <typename T>
unsigned int BinOf(T x, T start, T width, unsigned int n)
{
    const T q = (x - start) / width;
    return ClampBin(std::floor(static_cast<double>(q)), n);
}

// Minimum and maximum as a scan from data[0] that takes x when x < min (x > max): the
// first occurrence wins and a NaN is taken only as data[0].
template <typename T>
void BatchRange(const T* data, unsigned int length, T& min, T& max)
{
    if (data[0] != data[0]) {
        min = data[0];
        max = data[0];
        return;
    }
    const size_t pieces = (static_cast<size_t>(length) + kPieceLength - 1) / kPieceLength;
    std::unique_ptr<T[]> pieceMin(pieces > 1 ? new (std::nothrow) T[pieces] : nullptr);
    std::unique_ptr<T[]> pieceMax(pieces > 1 ? new (std::nothrow) T[pieces] : nullptr);
    const auto pieceRange = VexoCommon::hfmg_detail::PickRange(HfmgKernelsFor(vexo::ActiveIsa()), data);
    if (!pieceMin || !pieceMax) {
        pieceRange(data, 1, length, min, max);
        return;
    }
    vexo_team::ForEachPiece(pieces, vexo_team::TeamFor(pieces), [&](size_t p, int) {
        const size_t begin = p * kPieceLength;
        pieceRange(data, begin, std::min<size_t>(length, begin + kPieceLength), pieceMin[p], pieceMax[p]);
    });
    T lo = data[0];
    T hi = data[0];
    for (size_t p = 0; p < pieces; ++p) {
        lo = pieceMin[p] < lo ? pieceMin[p] : lo;
        hi = pieceMax[p] > hi ? pieceMax[p] : hi;
    }
    min = lo;
    max = hi;
}

// Adds the bin counts of a non-degenerate batch to bins[0 .. n).
template <typename T>
void CountBatch(const InputData<T>& batch, T start, T width, DataBin<T>* bins, unsigned int n)
{
    const T* data = batch.data;
    const unsigned int length = batch.length;
    if (n > (1u << 24)) {
        for (size_t i = 0; i < length; ++i) {
            ++bins[BinOf(data[i], start, width, n)].count;
        }
        return;
    }
    const size_t pieces = (static_cast<size_t>(length) + kPieceLength - 1) / kPieceLength;
    const int team = n <= static_cast<unsigned int>(kParallelCountMaxBins) ? vexo_team::TeamFor(pieces) : 1;
    std::unique_ptr<unsigned int[]> counts(new (std::nothrow) unsigned int[static_cast<size_t>(team) * n]());
    if (!counts) {
        for (size_t i = 0; i < length; ++i) {
            ++bins[BinOf(data[i], start, width, n)].count;
        }
        return;
    }
    const auto countPiece = VexoCommon::hfmg_detail::PickCount(HfmgKernelsFor(vexo::ActiveIsa()), data);
    vexo_team::ForEachPiece(pieces, team, [&](size_t p, int slot) {
        const size_t begin = p * kPieceLength;
        countPiece(data, begin, std::min<size_t>(length, begin + kPieceLength), start, width, n,
            counts.get() + static_cast<size_t>(slot) * n);
    });
    // Integer counts add up to the same totals in any order.
    for (int t = 0; t < team; ++t) {
        const unsigned int* c = counts.get() + static_cast<size_t>(t) * n;
        for (unsigned int j = 0; j < n; ++j) {
            bins[j].count += c[j];
        }
    }
}

// Room for nbins more bins, so that appending them cannot throw.
template <typename T>
bool ReserveBins(std::vector<DataBin<T>>& bins, int nbins)
{
    try {
        bins.reserve(bins.size() + static_cast<size_t>(nbins));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool IsEmptyBatch(const void* data, unsigned int length)
{
    return data == nullptr || length == 0;
}

// x^3 rounded once, where pow would cost most of the search. A float squares exactly in
// double, so one rounding is left.
inline double CubeOf(float x)
{
    const double d = static_cast<double>(x);
    return (d * d) * d;
}

// x^3 from error-free products: x^2 = h + l and h * x = p + e exactly, so only the final
// sum rounds (the tiny l * x term aside).
inline double CubeOf(double x)
{
    const double h = x * x;
    const double p = h * x;
    if (!std::isfinite(p)) {
        return p;
    }
    const double l = std::fma(x, x, -h);
    const double e = std::fma(h, x, -p);
    return p + std::fma(l, x, e);
}

template <typename T>
T BinWidthOf(const std::vector<DataBin<T>>& bins)
{
    return (bins.back().upper - bins.front().lower) / static_cast<T>(bins.size());
}

// count / binWidth of every bin, the same for every candidate.
template <typename T>
bool Densities(const std::vector<DataBin<T>>& bins, std::vector<T>& density)
{
    if (!util::TryFill(density, bins.size(), T(0))) {
        return false;
    }
    const T binWidth = BinWidthOf(bins);
    for (size_t i = 0; i < bins.size(); ++i) {
        density[i] = static_cast<T>(bins[i].count) / binWidth;
    }
    return true;
}

// floor(q) as a level in [0, last]; NaN gives 0. Clamping before truncating gives the
// floor's clamp without a library call.
template <typename T>
inline int LevelOf(T q, double last)
{
    const double x = static_cast<double>(q);
    const double clamped = x >= 0.0 ? (x >= last ? last : x) : 0.0;
    return static_cast<int>(clamped);
}

template <typename T>
inline T Norm(T a, T b, T density)
{
    if constexpr (std::is_same<T, float>::value) {
        return static_cast<float>((CubeOf(b) - CubeOf(a)) / 3.0) * density;
    } else {
        return ((CubeOf(b) - CubeOf(a)) / 3.0) * density;
    }
}

// Adds one candidate's loss to loss, term by term in bin order. The middle term's norm
// differs between bins only by the density, so its cube part is taken once.
template <typename T>
void CandidateLoss(const T* density, size_t size, T binWidth, unsigned int numLevels, unsigned int startBin,
    unsigned int endBin, float& loss)
{
    const T delta = static_cast<T>(endBin - startBin + 1) * binWidth / static_cast<T>(numLevels);
    if (delta < static_cast<T>(FLT_EPSILON)) {
        loss = 0.0f;
        return;
    }
    const double lastLevel = static_cast<double>(numLevels) - 1.0;
    const T halfDelta = delta / 2;
    const T fullNorm = Norm(-halfDelta, halfDelta, static_cast<T>(1));
    float sum = loss;
    for (size_t i = 0; i < size; ++i) {
        const T srcBegin = static_cast<T>(static_cast<long long>(i) - static_cast<long long>(startBin)) * binWidth;
        const T srcEnd = srcBegin + binWidth;
        const int dstBegin = LevelOf(srcBegin / delta, lastLevel);
        const int dstEnd = LevelOf(srcEnd / delta, lastLevel);
        const T centerBegin = static_cast<T>(dstBegin) * delta + halfDelta;
        if (dstBegin == dstEnd) {
            sum += static_cast<float>(Norm(srcBegin - centerBegin, srcEnd - centerBegin, density[i]));
            continue;
        }
        sum += static_cast<float>(Norm(srcBegin - centerBegin, halfDelta, density[i]));
        // The levels wholly inside the bin, as a float factor times a float norm.
        sum += static_cast<float>(dstEnd - dstBegin - 1) * static_cast<float>(fullNorm * density[i]);
        const T centerEnd = static_cast<T>(dstEnd) * delta + halfDelta;
        sum += static_cast<float>(Norm(-halfDelta, srcEnd - centerEnd, density[i]));
    }
    loss = sum;
}

// The first bin from which on both ends of every bin fall into the last level, in the
// lanes' own arithmetic (size when none). The level of a bin's start never falls as the bin
// index grows, and a bin's end lies at or past its start; a delta that is not finite can
// make the quotients NaN, which are not ordered, and then no bin is taken.
size_t LastLevelFrom(size_t size, float binWidth, float lastLevel, int startBin, float delta)
{
    if (!std::isfinite(delta)) {
        return size;
    }
    size_t lo = 0;
    size_t hi = size;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const float srcBegin = static_cast<float>(static_cast<int>(mid) - startBin) * binWidth;
        if (srcBegin / delta >= lastLevel) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// Sets lane k up for the candidate [startBin, endBin] with the running sum loss; false when
// its level spacing is below the float epsilon, whose loss is 0 without a sweep. lastFrom
// receives the lane's LastLevelFrom.
bool SetLossLane(LossLanes& lanes, unsigned int k, size_t size, float binWidth, unsigned int numLevels,
    unsigned int startBin, unsigned int endBin, float loss, size_t& lastFrom)
{
    const float delta = static_cast<float>(endBin - startBin + 1) * binWidth / static_cast<float>(numLevels);
    if (delta < FLT_EPSILON) {
        return false;
    }
    const float halfDelta = delta / 2;
    const float lastLevel = static_cast<float>(numLevels - 1);
    lanes.startBin[k] = static_cast<int>(startBin);
    lanes.delta[k] = delta;
    lanes.halfDelta[k] = halfDelta;
    lanes.fullNorm[k] = Norm(-halfDelta, halfDelta, 1.0f);
    lanes.cubeHalf[k] = CubeOf(halfDelta);
    lanes.cubeNegHalf[k] = CubeOf(-halfDelta);
    // The centres as the loop forms them from the level (0 * delta is not 0 for every delta).
    lanes.firstCenter[k] = 0.0f * delta + halfDelta;
    lanes.lastCenter[k] = lastLevel * delta + halfDelta;
    lanes.sum[k] = loss;
    lastFrom = LastLevelFrom(size, binWidth, lastLevel, static_cast<int>(startBin), delta);
    return true;
}

void CopyLossLane(LossLanes& lanes, unsigned int to, unsigned int from)
{
    lanes.startBin[to] = lanes.startBin[from];
    lanes.delta[to] = lanes.delta[from];
    lanes.halfDelta[to] = lanes.halfDelta[from];
    lanes.fullNorm[to] = lanes.fullNorm[from];
    lanes.cubeHalf[to] = lanes.cubeHalf[from];
    lanes.cubeNegHalf[to] = lanes.cubeNegHalf[from];
    lanes.firstCenter[to] = lanes.firstCenter[from];
    lanes.lastCenter[to] = lanes.lastCenter[from];
    lanes.sum[to] = lanes.sum[from];
}

// Losses of the candidates [first, first + count) (count at most kLossLanes), each added
// to its entry of losses.
void LaneGroupLosses(const HfmgKernels& kernels, const float* density, size_t size, float binWidth,
    unsigned int numLevels, const std::pair<unsigned int, unsigned int>* ranges, unsigned int count, float* losses)
{
    LossLanes lanes;
    bool used[kLossLanes] = {};
    unsigned int fill = kLossLanes;
    // Bins left of every used lane's start, and past every used lane's last level.
    lanes.leftEnd = size;
    lanes.rightBegin = 0;
    for (unsigned int k = 0; k < count; ++k) {
        size_t lastFrom = size;
        used[k] = SetLossLane(lanes, k, size, binWidth, numLevels, ranges[k].first, ranges[k].second, losses[k],
            lastFrom);
        if (!used[k]) {
            losses[k] = 0.0f;
            continue;
        }
        if (fill == kLossLanes) {
            fill = k;
        }
        lanes.leftEnd = std::min<size_t>(lanes.leftEnd, ranges[k].first);
        lanes.rightBegin = std::max(lanes.rightBegin, lastFrom);
    }
    if (fill == kLossLanes) {
        return;
    }
    // Idle lanes repeat a used one; their sums are dropped.
    for (unsigned int k = 0; k < kLossLanes; ++k) {
        if (!used[k]) {
            CopyLossLane(lanes, k, fill);
        }
    }
    if (!kernels.sweep(density, size, binWidth, numLevels, lanes, false)) {
        kernels.sweep(density, size, binWidth, numLevels, lanes, true);
    }
    for (unsigned int k = 0; k < count; ++k) {
        if (used[k]) {
            losses[k] = lanes.sum[k];
        }
    }
}

bool LanesFit(size_t size, unsigned int numLevels, const std::pair<unsigned int, unsigned int>* ranges, size_t count)
{
    if (size >= (1u << 30) || numLevels > (1u << 24)) {
        return false;
    }
    for (size_t k = 0; k < count; ++k) {
        if (ranges[k].first >= (1u << 30)) {
            return false;
        }
    }
    return true;
}

// Every candidate's loss added to its entry of losses (numLevels above 0). Float
// histograms go through the lanes, lane groups handed out to the team as threads come
// free; double ones candidate by candidate. Either way each loss is its own sequential
// sum, so neither the lanes nor the team touch the bits.
template <typename T>
void CandidateLosses(const T* density, size_t size, T binWidth, unsigned int numLevels,
    const std::pair<unsigned int, unsigned int>* ranges, size_t rangeCount, float* losses, bool lanes)
{
    const long long count = static_cast<long long>(rangeCount);
    if constexpr (std::is_same<T, float>::value) {
        if (lanes && LanesFit(size, numLevels, ranges, rangeCount)) {
            const size_t groups = static_cast<size_t>((count + kLossLanes - 1) / kLossLanes);
            const HfmgKernels& kernels = HfmgKernelsFor(vexo::ActiveIsa());
            vexo_team::ForEachPiece(groups, vexo_team::TeamFor(groups), [&](size_t g, int) {
                const long long first = static_cast<long long>(g) * kLossLanes;
                const unsigned int n = static_cast<unsigned int>(std::min<long long>(kLossLanes, count - first));
                LaneGroupLosses(kernels, density, size, binWidth, numLevels, ranges + first, n, losses + first);
            });
            return;
        }
    }
    vexo_team::ForEachPiece(rangeCount, vexo_team::TeamFor(rangeCount), [&](size_t k, int) {
        CandidateLoss(density, size, binWidth, numLevels, ranges[k].first, ranges[k].second, losses[k]);
    });
}
}  // namespace

namespace VexoCommon {

unsigned int HfmgDivid(unsigned int a, unsigned int b)
{
    const float quotient = static_cast<float>(a) / static_cast<float>(b);
    const double up = std::ceil(static_cast<double>(quotient));
    if (!(up >= 0.0)) {
        return 0;
    }
    if (up >= 4294967296.0) {
        return UINT_MAX;
    }
    return static_cast<unsigned int>(up);
}

float GetNorm(float a, float b, float density)
{
    return Norm(a, b, density);
}

double GetNorm(double a, double b, double density)
{
    return Norm(a, b, density);
}

template <typename T>
void HfmgDistributeInter(int nbins, T start, T width, std::vector<DataBin<T>>& bins, const InputData<T>& batch)
{
    if (nbins < 1 || !ReserveBins(bins, nbins)) {
        return;
    }
    const size_t base = bins.size();
    for (int j = 0; j < nbins; ++j) {
        bins.emplace_back(0u, static_cast<T>(j) * width + start, static_cast<T>(j + 1) * width + start);
    }
    if (IsEmptyBatch(batch.data, batch.length)) {
        return;
    }
    const unsigned int n = static_cast<unsigned int>(nbins);
    // Counting goes into the bins just appended, wherever the vector started.
    if (width < static_cast<T>(FLT_EPSILON)) {
        bins[base + n / 2].count += batch.length;
        return;
    }
    CountBatch(batch, start, width, bins.data() + base, n);
}

template <typename T>
int HfmgDistribute(int nbins, std::vector<DataBin<T>>& bins, const InputData<T>& batch)
{
    if (IsEmptyBatch(batch.data, batch.length)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    if (nbins < 1) {
        return util::ZERO_DIVISOR;
    }
    T min;
    T max;
    BatchRange(batch.data, batch.length, min, max);
    const std::vector<DataBin<T>> none;
    T start;
    T width;
    bool sameRange;
    const int ret = HfmgMergeRange(nbins, none, min, max, start, width, sameRange);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (!ReserveBins(bins, nbins)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    HfmgDistributeInter(nbins, start, width, bins, batch);
    return util::SUCCESS;
}

template <typename T>
int HfmgMergeRange(int nbins, const std::vector<DataBin<T>>& bins, T newMin, T newMax, T& start, T& width,
    bool& sameRange)
{
    if (nbins < 1) {
        return util::ZERO_DIVISOR;
    }
    T min = newMin;
    T max = newMax;
    bool same = false;
    if (!bins.empty()) {
        const T oldMin = bins.front().lower;
        const T oldMax = bins.back().upper;
        // A NaN extreme (a batch that starts with NaN) compares false both ways: taken as a
        // bound it would give NaN edges, and the next batch would take the range for its own.
        min = std::isnan(newMin) ? oldMin : std::min(newMin, oldMin);
        max = std::isnan(newMax) ? oldMax : std::max(newMax, oldMax);
        same = std::fabs(max - oldMax) < static_cast<T>(FLT_EPSILON) &&
            std::fabs(min - oldMin) < static_cast<T>(FLT_EPSILON);
    }
    const T w = (max - min) / static_cast<T>(nbins);
    // The last bin's upper edge, as the bins are built; every other edge lies below it.
    const T top = static_cast<T>(nbins) * w + min;
    if (!std::isfinite(min) || !std::isfinite(max) || !std::isfinite(w) || !std::isfinite(top)) {
        VEXO_ERROR("Not support histogram range [%g, %g]: %d bins of width %g end at %g.", static_cast<double>(min),
            static_cast<double>(max), nbins, static_cast<double>(w), static_cast<double>(top));
        return util::ILLEGAL_SCALE;
    }
    start = min;
    width = w;
    sameRange = same;
    return util::SUCCESS;
}

template <typename T>
void HfmgMergeInter(std::vector<DataBin<T>>& oldBins, std::vector<DataBin<T>>& newBins, bool sameRange, T start,
    T width)
{
    const size_t m = newBins.size();
    if (m == 0) {
        return;
    }
    // Bin by bin only when the bins really line up.
    if (sameRange && oldBins.size() == m) {
        for (size_t i = 0; i < m; ++i) {
            newBins[i].count += oldBins[i].count;
        }
        return;
    }
    const unsigned int n = static_cast<unsigned int>(m);
    for (const DataBin<T>& old : oldBins) {
        const unsigned int cnt = old.count;
        const T lo = old.lower;
        const T up = old.upper;
        // Both ends are clamped: after a degenerate histogram the lower end can sit on the
        // new range's maximum, one bin past the end.
        const unsigned int jLo = BinOf(lo, start, width, n);
        const unsigned int jHi = BinOf(up, start, width, n);
        if (jLo == jHi || !(up > lo)) {
            newBins[jLo].count += cnt;
            continue;
        }
        const T frac = (newBins[jLo].upper - lo) / (up - lo);
        const float share = static_cast<float>(cnt) * static_cast<float>(frac);
        // Rounding can put the share a little outside [0, cnt]; unclamped, the unsigned
        // remainder would wrap.
        const double part = std::floor(static_cast<double>(share));
        unsigned int lower = 0;
        if (part >= static_cast<double>(cnt)) {
            lower = cnt;
        } else if (part > 0.0) {
            lower = static_cast<unsigned int>(part);
        }
        newBins[jLo].count += lower;
        newBins[jHi].count += cnt - lower;
    }
}

template <typename T>
int HfmgMerge(int nbins, std::vector<DataBin<T>>& bins, const InputData<T>& batch)
{
    if (IsEmptyBatch(batch.data, batch.length)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    if (bins.empty()) {
        return HfmgDistribute(nbins, bins, batch);
    }
    T newMin;
    T newMax;
    BatchRange(batch.data, batch.length, newMin, newMax);
    T start;
    T width;
    bool sameRange;
    const int ret = HfmgMergeRange(nbins, bins, newMin, newMax, start, width, sameRange);
    if (ret != util::SUCCESS) {
        return ret;
    }
    std::vector<DataBin<T>> merged;
    if (!ReserveBins(merged, nbins)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    HfmgDistributeInter(nbins, start, width, merged, batch);
    HfmgMergeInter(bins, merged, sameRange, start, width);
    bins.swap(merged);
    return util::SUCCESS;
}

template <typename T>
void HfmgGetSearchRange(std::vector<DataBin<T>>& bins, std::vector<std::pair<unsigned int, unsigned int>>& ranges)
{
    const unsigned int size = static_cast<unsigned int>(bins.size());
    if (size == 0) {
        return;
    }
    unsigned int start = 0;
    unsigned int end = size - 1;
    unsigned int total = 0;
    for (const DataBin<T>& bin : bins) {
        total += bin.count;
    }
    unsigned int step = HfmgDivid(total, 100000);
    if (step == 0) {
        step = 1;
    }
    const unsigned int limit = HfmgDivid(size, 4);
    bool appended = false;
    while (limit < end - start) {
        unsigned int l = start;
        unsigned int r = end;
        unsigned int leftSum = 0;
        unsigned int rightSum = 0;
        while (l < r && leftSum < step) {
            leftSum += bins[l].count;
            ++l;
        }
        while (l < r && rightSum < step) {
            rightSum += bins[r].count;
            --r;
        }
        // The side that needed more bins to gather step values is cut; on a tie, the right.
        if (end - r < l - start) {
            start = l;
        } else {
            end = r;
        }
        ranges.emplace_back(start, end);
        appended = true;
    }
    if (!appended) {
        ranges.emplace_back(0u, size - 1);
    }
}

template <typename T>
int HfmgCalculateLoss(std::vector<DataBin<T>>& bins, unsigned int numLevels, unsigned int startBin,
    unsigned int endBin, float& loss)
{
    if (bins.empty()) {
        return util::EMPTY_CONTAINER;
    }
    if (numLevels == 0) {
        return util::ZERO_DIVISOR;
    }
    std::vector<T> density;
    if (!Densities(bins, density)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const std::pair<unsigned int, unsigned int> range(startBin, endBin);
    CandidateLosses(density.data(), density.size(), BinWidthOf(bins), numLevels, &range, 1, &loss, true);
    return util::SUCCESS;
}

bool HfmgCandidateLossesOnPath(std::vector<DataBin<float>>& bins, unsigned int numLevels, int path,
    std::vector<float>& losses)
{
    if (path != 0 && path != 1) {
        return false;
    }
    std::vector<std::pair<unsigned int, unsigned int>> ranges;
    std::vector<float> density;
    HfmgGetSearchRange(bins, ranges);
    if (numLevels == 0 || !Densities(bins, density)) {
        return false;
    }
    losses.assign(ranges.size(), 0.0f);
    CandidateLosses(density.data(), density.size(), BinWidthOf(bins), numLevels, ranges.data(), ranges.size(), losses.data(),
        path == 1);
    return true;
}

template <typename T>
void CalScaleOffset(T max, T min, float& scale, int& offset, const HfmgAlgoParam& param)
{
    // Never fails: a scale below DBL_EPSILON becomes 1. The half takes numBits - 1 unsigned,
    // so 0 bits give INT_MAX; the rounded code is saturated before the half is subtracted.
    const int half = util::SaturateToInt(util::HalfPowerUnsigned(param.numBits));
    (void)util::ActivationScaleOffset<util::OneBelowDblEpsilon, util::SaturateCodeThenSubtract>(max, min,
        param.withOffset, param.numBits, half, scale, offset);
}

template <typename T>
int HfmgRangeFactors(unsigned firstBin, unsigned lastBin, T binWidth, T binStart, float& scale, int& offset,
    const HfmgAlgoParam& param)
{
    const T firstEdge = static_cast<T>(firstBin) * binWidth + binStart;
    const T lastEdge = static_cast<T>(lastBin + 1u) * binWidth + binStart;
    T clipMin = firstEdge;
    T clipMax = lastEdge;
    if (param.withOffset) {
        clipMax = clipMax > 0 ? clipMax : 0;
        clipMin = clipMin < 0 ? clipMin : 0;
    } else {
        clipMax = std::fabs(clipMax) > std::fabs(clipMin) ? clipMax : clipMin;
        clipMin = 0;
    }
    float s = 0.0f;
    int o = 0;
    CalScaleOffset(clipMax, clipMin, s, o, param);
    // The edges before widening: widening would make a NaN edge 0.
    const int ret = util::RefuseNonFiniteFactors(lastEdge, firstEdge, s);
    if (ret != util::SUCCESS) {
        return ret;
    }
    scale = s;
    offset = o;
    return util::SUCCESS;
}

template <typename T>
int HfmgCompute(std::vector<DataBin<T>>& bins, float& scale, int& offset, const HfmgAlgoParam& param)
{
    if (bins.empty()) {
        return util::EMPTY_CONTAINER;
    }
    std::vector<std::pair<unsigned int, unsigned int>> ranges;
    std::vector<float> losses;
    try {
        HfmgGetSearchRange(bins, ranges);
        losses.assign(ranges.size(), 0.0f);
    } catch (const std::exception&) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // 2^n as a 32-bit count: 32 bits and more give 0 levels, whose loss stays 0.
    const unsigned int numLevels = param.numBits >= 32 ? 0u : (1u << param.numBits);
    std::vector<T> density;
    if (!Densities(bins, density)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // 0 levels leave every loss 0.
    if (numLevels != 0) {
        CandidateLosses(density.data(), density.size(), BinWidthOf(bins), numLevels, ranges.data(), ranges.size(), losses.data(),
            true);
    }
    const size_t best = static_cast<size_t>(std::min_element(losses.begin(), losses.end()) - losses.begin());
    const T first = bins.front().lower;
    const T binWidth = (bins.back().upper - first) / static_cast<T>(bins.size());
    return HfmgRangeFactors(ranges[best].first, ranges[best].second, binWidth, first, scale, offset, param);
}

template <typename T>
int ActArqCalibration(T min, T max, const util::FloatData& scale, const util::IntData& offset,
    const HfmgAlgoParam& param)
{
    if (scale.data == nullptr || offset.data == nullptr || scale.length == 0 || offset.length == 0) {
        VEXO_ERROR("scale and offset need one element each: scale.length = %u, offset.length = %u.", scale.length,
            offset.length);
        return util::BAD_PARAMETERS;
    }
    if (param.withOffset) {
        max = max > 0 ? max : 0;
        min = min < 0 ? min : 0;
    } else {
        max = std::max(std::fabs(max), std::fabs(min));
        min = 0;
    }
    float s = 0.0f;
    int o = 0;
    CalScaleOffset(max, min, s, o, param);
    const int ret = util::ProcessScale(s);
    if (ret != util::SUCCESS) {
        return ret;
    }
    scale.data[0] = s;
    offset.data[0] = o;
    return util::SUCCESS;
}

#define VEXO_INSTANTIATE_HFMG(T)                                                                                 \
    template int HfmgMerge<T>(int, std::vector<DataBin<T>>&, const InputData<T>&);                               \
    template int HfmgDistribute<T>(int, std::vector<DataBin<T>>&, const InputData<T>&);                          \
    template void HfmgDistributeInter<T>(int, T, T, std::vector<DataBin<T>>&, const InputData<T>&);              \
    template void HfmgMergeInter<T>(std::vector<DataBin<T>>&, std::vector<DataBin<T>>&, bool, T, T);             \
    template int HfmgMergeRange<T>(int, const std::vector<DataBin<T>>&, T, T, T&, T&, bool&);                    \
    template int HfmgCompute<T>(std::vector<DataBin<T>>&, float&, int&, const HfmgAlgoParam&);                   \
    template void HfmgGetSearchRange<T>(std::vector<DataBin<T>>&,                                                \
        std::vector<std::pair<unsigned int, unsigned int>>&);                                                    \
    template int HfmgCalculateLoss<T>(std::vector<DataBin<T>>&, unsigned int, unsigned int, unsigned int, float&); \
    template void CalScaleOffset<T>(T, T, float&, int&, const HfmgAlgoParam&);                                   \
    template int HfmgRangeFactors<T>(unsigned, unsigned, T, T, float&, int&, const HfmgAlgoParam&);              \
    template int ActArqCalibration<T>(T, T, const util::FloatData&, const util::IntData&, const HfmgAlgoParam&);

VEXO_INSTANTIATE_HFMG(float)
VEXO_INSTANTIATE_HFMG(double)

}  // namespace VexoCommon
