#include "kmeans_order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <omp.h>

#include "kmeans_ref.h"
#include "team.h"
#include "vexo_alloc.h"

namespace VexoCommon {
namespace kmeans_detail {

namespace {

// Ascending value, NaN last, ties by index: a strict total order, so it has one sorted
// result. An object, not a function, so that the sort inlines it.
struct ByValue {
    template <typename T>
    bool operator()(const Ordered<T>& a, const Ordered<T>& b) const
    {
        return NanLast(a.value, b.value) || (!NanLast(b.value, a.value) && a.index < b.index);
    }
};

// A value's place in that order as an unsigned key: -0 as +0, and every NaN one key above
// +inf, so that exactly the values the order ties tie.
inline std::uint32_t SortKey(float x)
{
    if (std::isnan(x)) {
        return 0xFFFFFFFFu;
    }
    const float y = x == 0.0f ? 0.0f : x;
    std::uint32_t u;
    std::memcpy(&u, &y, sizeof u);
    return (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
}

inline std::uint64_t SortKey(double x)
{
    if (std::isnan(x)) {
        return ~std::uint64_t(0);
    }
    const double y = x == 0.0 ? 0.0 : x;
    std::uint64_t u;
    std::memcpy(&u, &y, sizeof u);
    constexpr std::uint64_t kSign = std::uint64_t(1) << 63;
    return (u & kSign) != 0 ? ~u : (u | kSign);
}

// A thread's piece in that order; scratch, when given, has room for the piece. By the
// values' keys a digit at a time from the lowest: each pass is stable and the piece starts
// in index order, so ties end in index order, as the comparison sort puts them. A digit
// that is the same throughout the piece moves nothing and is skipped.
template <typename T>
void SortPiece(Ordered<T>* data, Ordered<T>* scratch, std::size_t count)
{
    constexpr std::size_t kRadixMin = 1024;
    if (scratch == nullptr || count < kRadixMin) {
        std::sort(data, data + count, ByValue());
        return;
    }
    using Key = decltype(SortKey(T()));
    // Digits of 8 bits for float keys, 11 for double keys: six passes instead of eight,
    // with counts that still fit the cache.
    constexpr int kBits = sizeof(Key) == 4 ? 8 : 11;
    constexpr int kPasses = (static_cast<int>(8 * sizeof(Key)) + kBits - 1) / kBits;
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    std::vector<std::size_t> counts;
    if (!util::TryFill(counts, kPasses * kBuckets, std::size_t(0))) {
        std::sort(data, data + count, ByValue());
        return;
    }
    const auto digit = [](Key key, int pass) {
        return static_cast<std::size_t>(key >> (kBits * pass)) & (kBuckets - 1);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const Key key = SortKey(data[i].value);
        for (int pass = 0; pass < kPasses; ++pass) {
            ++counts[static_cast<std::size_t>(pass) * kBuckets + digit(key, pass)];
        }
    }
    bool moves[kPasses];
    for (int pass = 0; pass < kPasses; ++pass) {
        moves[pass] = true;
        std::size_t at = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            std::size_t& c = counts[static_cast<std::size_t>(pass) * kBuckets + b];
            const std::size_t here = c;
            moves[pass] = moves[pass] && here != count;
            c = at;
            at += here;
        }
    }
    Ordered<T>* from = data;
    Ordered<T>* to = scratch;
    for (int pass = 0; pass < kPasses; ++pass) {
        if (!moves[pass]) {
            continue;
        }
        std::size_t* at = counts.data() + static_cast<std::size_t>(pass) * kBuckets;
        for (std::size_t i = 0; i < count; ++i) {
            to[at[digit(SortKey(from[i].value), pass)]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != data) {
        std::copy(from, from + count, data);
    }
}

}  // namespace

template <typename T>
bool PrepareOrder(std::size_t n, unsigned int k, ValueOrder<T>& sorted)
{
    return util::TryResize(sorted.byValue, n) && util::TryResize(sorted.known, n) &&
        util::TryFill(sorted.runStart, static_cast<std::size_t>(k) + 1, static_cast<std::size_t>(0)) &&
        util::TryFill(sorted.runLabel, static_cast<std::size_t>(k) + 1, 0u) &&
        util::TryFill(sorted.nextStart, static_cast<std::size_t>(k) + 1, static_cast<std::size_t>(0)) &&
        util::TryFill(sorted.nextLabel, static_cast<std::size_t>(k) + 1, 0u) &&
        util::TryFill(sorted.hint, static_cast<std::size_t>(k), std::size_t(0)) &&
        util::TryFill(sorted.share, static_cast<std::size_t>(vexo_team::RegionThreads()) + 1, std::size_t(0));
}

// A piece per thread, sorted side by side, then merged pairwise through buffer and back.
// As the order has one sorted result, any number of pieces gives the bits of one sort.
template <typename T>
bool SortPart(const T* values, std::size_t n, ValueOrder<T>& sorted, Ordered<T>* buffer, const TeamPart& part)
{
    Ordered<T>* data = sorted.byValue.data();
    unsigned int* known = sorted.known.data();
    const std::size_t begin = part.Begin(n);
    const std::size_t end = part.End(n);
    for (std::size_t i = begin; i < end; ++i) {
        data[i] = {values[i], static_cast<unsigned int>(i)};
        known[i] = 0u;
    }
    SortPiece(data + begin, buffer == nullptr ? nullptr : buffer + begin, end - begin);
    const std::size_t pieces = static_cast<std::size_t>(part.size);
    // Where piece p begins: the parts' own shares.
    const auto bound = [n, pieces](std::size_t p) {
        return p >= pieces ? n : static_cast<std::size_t>(util::StaticShare(n, pieces, p).begin);
    };
    // Each round merges neighbouring runs, every merge cut into pieces of about n / pieces
    // outputs at the points where the merged order passes them, so the whole part works
    // on every round.
    Ordered<T>* from = data;
    Ordered<T>* to = buffer;
    const std::size_t q = static_cast<std::size_t>(part.rank);
    for (std::size_t width = 1; width < pieces; width *= 2) {
        part.Wait();
        const std::size_t pair = q / (2 * width);
        const std::size_t first = bound(2 * width * pair);
        const std::size_t middle = bound(2 * width * pair + width);
        const std::size_t last = bound(2 * width * (pair + 1));
        // This piece's share of the pair's output: [outBegin, outEnd) counted from first.
        const std::size_t outBegin = bound(q) - first;
        const std::size_t outEnd = bound(q + 1) - first;
        const Ordered<T>* a = from + first;
        const Ordered<T>* b = from + middle;
        const std::size_t na = middle - first;
        const std::size_t nb = last - middle;
        // How many of the first d merged elements come from a.
        const auto fromA = [&](std::size_t d) {
            std::size_t lo = d > nb ? d - nb : 0;
            std::size_t hi = std::min(d, na);
            while (lo < hi) {
                const std::size_t i = lo + (hi - lo) / 2;
                if (ByValue()(a[i], b[d - i - 1])) {
                    lo = i + 1;
                } else {
                    hi = i;
                }
            }
            return lo;
        };
        const std::size_t i0 = fromA(outBegin);
        const std::size_t i1 = fromA(outEnd);
        std::merge(a + i0, a + i1, b + (outBegin - i0), b + (outEnd - i1), to + first + outBegin, ByValue());
        std::swap(from, to);
    }
    return from != data;
}

template <typename T>
bool SortByValue(const T* values, std::size_t n, unsigned int k, ValueOrder<T>& sorted)
{
    if (!PrepareOrder(n, k, sorted)) {
        return false;
    }
    // Left unwritten: the merges write every element, in parallel.
    Scratch<Ordered<T>> buffer;
    if (vexo_team::RegionThreads() == 1 || n < static_cast<std::size_t>(kParallelMin) || !util::TryResize(buffer, n)) {
        SortPart(values, n, sorted, static_cast<Ordered<T>*>(nullptr), TeamPart{0, 1, nullptr});
        return true;
    }
    bool inBuffer = false;
#pragma omp parallel num_threads(vexo_team::RegionThreads())
    {
        const bool here =
            SortPart(values, n, sorted, buffer.data(), TeamPart{omp_get_thread_num(), omp_get_num_threads(), nullptr});
        if (omp_get_thread_num() == 0) {
            inBuffer = here;
        }
    }
    if (inBuffer) {
        std::swap(sorted.byValue, buffer);
    }
    return true;
}

template <typename T>
void StartRuns(ValueOrder<T>& sorted)
{
    // -inf sorts first; +inf and NaN last.
    const Ordered<T>* begin = sorted.byValue.data();
    const Ordered<T>* end = begin + sorted.byValue.size();
    const Ordered<T>* finite = std::partition_point(begin, end,
        [](const Ordered<T>& x) { return x.value == -std::numeric_limits<T>::infinity(); });
    const Ordered<T>* beyond = std::partition_point(finite, end,
        [](const Ordered<T>& x) { return std::isfinite(x.value); });
    const std::size_t first = static_cast<std::size_t>(finite - begin);
    const std::size_t last = static_cast<std::size_t>(beyond - begin);
    sorted.first = first;
    sorted.last = last;
    sorted.runStart[0] = first;
    sorted.runLabel[0] = 0;
    sorted.runs = first < last ? 1 : 0;
    sorted.runsValid = true;
}

#define VEXO_INSTANTIATE_KMEANS_ORDER(T)                                                                   \
    template bool PrepareOrder<T>(std::size_t, unsigned int, ValueOrder<T>&);                            \
    template bool SortPart<T>(const T*, std::size_t, ValueOrder<T>&, Ordered<T>*, const TeamPart&);     \
    template bool SortByValue<T>(const T*, std::size_t, unsigned int, ValueOrder<T>&);                   \
    template void StartRuns<T>(ValueOrder<T>&);

VEXO_INSTANTIATE_KMEANS_ORDER(float)
VEXO_INSTANTIATE_KMEANS_ORDER(double)

}  // namespace kmeans_detail
}  // namespace VexoCommon
