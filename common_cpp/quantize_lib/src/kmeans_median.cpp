#include "kmeans_median.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#include <omp.h>

#include "kmeans_team.h"
#include "vexo_alloc.h"

namespace VexoCommon {
namespace kmeans_detail {

namespace {

// The median from the values at the two middle ranks (one value twice for an odd count),
// where its bits are certain: equal values that differ in bits (zeros of both signs,
// NaNs) leave it to nth_element.
template <typename T>
bool CertainMedian(T low, T high, std::size_t n, T& median)
{
    const auto certain = [](T x) { return x != T(0) && !std::isnan(x); };
    median = n % 2 == 1 ? low : (low + high) / static_cast<T>(2);
    return certain(low) && certain(high);
}

// Keys in the order of the values, every NaN last; without a branch on the sign, which
// the middle of a layer has at random.
inline std::uint32_t OrderKey(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    const std::uint32_t flip = (0u - (b >> 31)) | 0x80000000u;
    return std::isnan(x) ? UINT32_MAX : b ^ flip;
}

inline std::uint64_t OrderKey(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    const std::uint64_t flip = (std::uint64_t(0) - (b >> 63)) | 0x8000000000000000u;
    return std::isnan(x) ? UINT64_MAX : b ^ flip;
}

constexpr int kMedianBucketBits = 16;

template <typename T>
std::size_t MedianBucket(T x)
{
    return static_cast<std::size_t>(OrderKey(x) >> (8 * sizeof(OrderKey(x)) - kMedianBucketBits));
}

// What a part shares while it selects the median.
template <typename T>
struct MedianSelection {
    Scratch<unsigned int> counts;   // per rank, per bucket
    std::vector<std::size_t> offset;  // per rank, where its values from the middle buckets go
    std::vector<T> middle;
    std::size_t lowBucket = 0;
    std::size_t highBucket = 0;
    std::size_t below = 0;  // values in the buckets before lowBucket
    bool certain = false;

    bool Allocate(int size)
    {
        return util::TryResize(counts, static_cast<std::size_t>(size) << kMedianBucketBits) &&
            util::TryFill(offset, static_cast<std::size_t>(size) + 1, std::size_t(0));
    }
};

// The median as the sorted values give it, found by selection: a histogram of the keys'
// leading bits places the middle ranks, and only the values in their buckets are ordered.
// True, with the median written, when its bits are certain (see CertainMedian).
template <typename T>
bool SelectMedianPart(const T* v, std::size_t n, MedianSelection<T>& sel, T& median, const TeamPart& part)
{
    const std::size_t buckets = std::size_t(1) << kMedianBucketBits;
    const std::size_t lowRank = (n - 1) / 2;
    const std::size_t highRank = n / 2;
    const auto row = [&](int rank) { return sel.counts.data() + buckets * static_cast<std::size_t>(rank); };
    unsigned int* mine = row(part.rank);
    std::fill(mine, mine + buckets, 0u);
    const std::size_t begin = part.Begin(n);
    const std::size_t end = part.End(n);
    for (std::size_t l = begin; l < end; ++l) {
        ++mine[MedianBucket(v[l])];
    }
    part.Wait();
    const bool lead = part.rank == 0;
    bool gather = false;
    if (lead) {
        const auto total = [&](std::size_t b) {
            std::size_t sum = 0;
            for (int r = 0; r < part.size; ++r) {
                sum += row(r)[b];
            }
            return sum;
        };
        std::size_t seen = 0;
        std::size_t b = 0;
        for (std::size_t c = total(b); seen + c <= lowRank; c = total(++b)) {
            seen += c;
        }
        sel.lowBucket = b;
        sel.below = seen;
        for (std::size_t c = total(b); seen + c <= highRank; c = total(++b)) {
            seen += c;
        }
        sel.highBucket = b;
        for (int r = 0; r < part.size; ++r) {
            sel.offset[r + 1] = sel.offset[r] +
                std::accumulate(row(r) + sel.lowBucket, row(r) + sel.highBucket + 1, std::size_t(0));
        }
        sel.certain = util::TryFill(sel.middle, sel.offset[part.size], T(0));
    }
    part.Wait();
    if (sel.certain) {
        T* out = sel.middle.data() + sel.offset[part.rank];
        const std::size_t low = sel.lowBucket;
        const std::size_t high = sel.highBucket;
        for (std::size_t l = begin; l < end; ++l) {
            const std::size_t b = MedianBucket(v[l]);
            if (b >= low && b <= high) {
                *out++ = v[l];
            }
        }
        gather = true;
    }
    part.Wait();
    if (lead && gather) {
        // Keys order -0 before +0 where the sorted values order them by index, but a zero
        // in the middle leaves the median uncertain either way.
        const auto at = [&](std::size_t rank) {
            const auto nth = sel.middle.begin() + static_cast<std::ptrdiff_t>(rank - sel.below);
            std::nth_element(sel.middle.begin(), nth, sel.middle.end(),
                [](T a, T b) { return OrderKey(a) < OrderKey(b); });
            return *nth;
        };
        const T a = at(lowRank);
        sel.certain = CertainMedian(a, lowRank == highRank ? a : at(highRank), n, median);
    }
    part.Wait();
    return sel.certain;
}

}  // namespace

template <typename T>
bool SortedMedian(const ValueOrder<T>& sorted, T& median)
{
    const std::size_t n = sorted.byValue.size();
    return CertainMedian(sorted.byValue[(n - 1) / 2].value, sorted.byValue[n / 2].value, n, median);
}

template <typename T>
bool SelectMedian(const T* v, std::size_t n, int threads, T& median)
{
    MedianSelection<T> selection;
    if (!selection.Allocate(threads)) {
        return false;
    }
    bool certain = false;
#pragma omp parallel num_threads(threads)
    {
        const TeamPart part{omp_get_thread_num(), omp_get_num_threads(), nullptr};
        const bool here = SelectMedianPart(v, n, selection, median, part);
        if (part.rank == 0) {
            certain = here;
        }
    }
    return certain;
}

template bool SortedMedian<float>(const ValueOrder<float>&, float&);
template bool SortedMedian<double>(const ValueOrder<double>&, double&);
template bool SelectMedian<float>(const float*, std::size_t, int, float&);
template bool SelectMedian<double>(const double*, std::size_t, int, double&);

}  // namespace kmeans_detail
}  // namespace VexoCommon
