#include "kmeans_seed.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <omp.h>

#include "kmeans_arith.h"
#include "kmeans_ref.h"
#include "kmeans_team.h"
#include "vexo_alloc.h"

namespace VexoCommon {
namespace kmeans_detail {

namespace {

// Grid layers: whole numbers over a short span, few enough that every squared distance
// and every running sum of them is exact in T. Then no sum the seeding takes depends on
// its order, and the seeding can work on the distinct values with their counts, in
// parallel, and still give the bits of the sequential scan.
constexpr double kGridMaxSpan = 4096.0;
constexpr std::size_t kGridBlock = 4096;
constexpr std::size_t kGridMaxCells = std::size_t(1) << 24;
// Seconds per cell (block and slot) beyond which a seeding step with the team is slow
// beyond doubt.
constexpr double kSlowStepPerCell = 2e-9;

template <typename T>
struct GridLayer {
    T low = T(0);
    std::size_t width = 0;                  // distinct slots: high - low + 1
    std::size_t blocks = 0;
    std::vector<unsigned int> blockCount;   // per block of kGridBlock elements, per slot
    std::vector<T> distance;                // per slot, to the nearest chosen centre
    std::vector<T> blockEnd;                // running sum at the end of every block
    bool signedZero = false;                // a -0 among the values
};

template <typename T>
inline std::size_t SlotOf(T v, T low)
{
    return static_cast<std::size_t>(v - low);
}

// Fills grid when the layer qualifies; false leaves the general seeding to run.
template <typename T>
bool BuildGrid(const T* v, std::size_t n, GridLayer<T>& grid)
{
    T low = v[0];
    T high = v[0];
    bool whole = true;
    bool negativeZero = false;
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) reduction(min : low) \
    reduction(max : high) reduction(&& : whole) reduction(|| : negativeZero) if (n >= static_cast<std::size_t>(kParallelMin))
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n); ++i) {
        const T x = v[i];
        whole = whole && std::isfinite(x) && std::trunc(x) == x;
        negativeZero = negativeZero || (x == T(0) && std::signbit(x));
        low = std::min(low, x);
        high = std::max(high, x);
    }
    if (!whole) {
        return false;
    }
    const double span = static_cast<double>(high) - static_cast<double>(low);
    // Terms are multiples of 1/4 (the median can be a half) and at most span^2.
    const double bound = 4.0 * static_cast<double>(n) * (span * span + 1.0);
    if (span > kGridMaxSpan || bound > std::ldexp(1.0, std::numeric_limits<T>::digits)) {
        return false;
    }
    grid.low = low;
    grid.width = static_cast<std::size_t>(span) + 1;
    grid.blocks = (n + kGridBlock - 1) / kGridBlock;
    grid.signedZero = negativeZero;
    if (grid.blocks * grid.width > kGridMaxCells || !util::TryFill(grid.blockCount, grid.blocks * grid.width, 0u) ||
        !util::TryFill(grid.distance, grid.width, T(0)) || !util::TryFill(grid.blockEnd, grid.blocks, T(0))) {
        return false;
    }
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) \
    if (n >= static_cast<std::size_t>(kParallelMin))
    for (std::ptrdiff_t b = 0; b < static_cast<std::ptrdiff_t>(grid.blocks); ++b) {
        unsigned int* row = grid.blockCount.data() + static_cast<std::size_t>(b) * grid.width;
        const std::size_t end = std::min(n, (static_cast<std::size_t>(b) + 1) * kGridBlock);
        for (std::size_t l = static_cast<std::size_t>(b) * kGridBlock; l < end; ++l) {
            ++row[SlotOf(v[l], low)];
        }
    }
    return true;
}

// The element of rank r in ascending order, from the slot counts.
template <typename T>
T GridRank(const std::vector<std::size_t>& count, T low, std::size_t r)
{
    std::size_t seen = 0;
    for (std::size_t u = 0; u < count.size(); ++u) {
        seen += count[u];
        if (seen > r) {
            return low + static_cast<T>(u);
        }
    }
    return low;
}

template <typename T>
void SeedGrid(const T* v, std::size_t n, T* centres, unsigned int k, unsigned int m, GridLayer<T>& grid)
{
    const std::size_t width = grid.width;
    const std::size_t blocks = grid.blocks;
    std::vector<std::size_t> count(width, 0);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t u = 0; u < width; ++u) {
            count[u] += grid.blockCount[b * width + u];
        }
    }
    if (n % 2 == 1) {
        centres[0] = GridRank(count, grid.low, (n - 1) / 2);
    } else {
        centres[0] = (GridRank(count, grid.low, n / 2 - 1) + GridRank(count, grid.low, n / 2)) / static_cast<T>(2);
    }
    T* distance = grid.distance.data();
    for (std::size_t u = 0; u < width; ++u) {
        distance[u] = static_cast<T>(Arith<T>::Square(grid.low + static_cast<T>(u), centres[0]));
    }
    std::vector<T> candidates(m, T(0));
    std::vector<T> potentials(m, T(0));
    const bool parallel = blocks * width >= static_cast<std::size_t>(kParallelMin);
    // On a quiet machine a step with the team takes a fraction of a nanosecond per cell.
    StepTeam team(parallel ? vexo_team::RegionThreads() : 1, kSlowStepPerCell * static_cast<double>(blocks * width));
    for (unsigned int i = 1; i < k; ++i) {
        team.Begin(static_cast<int>(i) - 1);
        // Exact sums: the block totals and their running sum equal the scan's sums.
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (parallel)
        for (std::ptrdiff_t b = 0; b < static_cast<std::ptrdiff_t>(blocks); ++b) {
            const unsigned int* row = grid.blockCount.data() + static_cast<std::size_t>(b) * width;
            T sum = T(0);
            for (std::size_t u = 0; u < width; ++u) {
                sum += static_cast<T>(row[u]) * distance[u];
            }
            grid.blockEnd[static_cast<std::size_t>(b)] = sum;
        }
        for (std::size_t b = 1; b < blocks; ++b) {
            grid.blockEnd[b] += grid.blockEnd[b - 1];
        }
        const T total = grid.blockEnd[blocks - 1];
        const T step = static_cast<T>(static_cast<double>(total) / (m + 1.0));
        for (unsigned int t = 0; t < m; ++t) {
            const T threshold = Arith<T>::Threshold(t, step);
            const std::size_t b = static_cast<std::size_t>(
                std::upper_bound(grid.blockEnd.begin(), grid.blockEnd.end(), threshold) - grid.blockEnd.begin());
            if (b == blocks) {
                continue;  // every distance is 0: the candidate stays
            }
            T run = b == 0 ? T(0) : grid.blockEnd[b - 1];
            const std::size_t end = std::min(n, (b + 1) * kGridBlock);
            for (std::size_t l = b * kGridBlock; l < end; ++l) {
                run += distance[SlotOf(v[l], grid.low)];
                if (run > threshold) {
                    candidates[t] = v[l];
                    break;
                }
            }
        }
        for (unsigned int t = 0; t < m; ++t) {
            T sum = T(0);
            for (std::size_t u = 0; u < width; ++u) {
                sum += static_cast<T>(count[u]) * Nearer(grid.low + static_cast<T>(u), candidates[t], distance[u]);
            }
            potentials[t] = sum;
        }
        unsigned int b = 0;
        for (unsigned int t = 1; t < m; ++t) {
            if (potentials[t] < potentials[b]) {
                b = t;
            }
        }
        centres[i] = candidates[b];
        for (std::size_t u = 0; u < width; ++u) {
            distance[u] = Nearer(grid.low + static_cast<T>(u), centres[i], distance[u]);
        }
        team.End();
    }
}

}  // namespace

template <typename T>
GridSeeding SeedOnGrid(const T* values, std::size_t n, T* centres, unsigned int k, bool showSign)
{
    GridLayer<T> grid;
    if (!BuildGrid(values, n, grid)) {
        return GridSeeding::kNotGrid;
    }
    SeedGrid(values, n, centres, k, CandidateCount(k), grid);
    const bool allZero = std::all_of(centres, centres + k, [](T c) { return c == T(0); });
    if (grid.signedZero && centres[0] == T(0) && (showSign || allZero)) {
        std::vector<T> copy;
        if (!util::TryCopy(copy, values, values + n)) {
            return GridSeeding::kFailed;
        }
        centres[0] = MedianInPlace(copy);
    }
    return GridSeeding::kSeeded;
}

template GridSeeding SeedOnGrid<float>(const float*, std::size_t, float*, unsigned int, bool);
template GridSeeding SeedOnGrid<double>(const double*, std::size_t, double*, unsigned int, bool);

}  // namespace kmeans_detail
}  // namespace VexoCommon
