#include "kmeans_fast.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <omp.h>

#include "kmeans_arith.h"
#include "kmeans_classify.h"
#include "kmeans_lists.h"
#include "kmeans_order.h"
#include "kmeans_ref.h"
#include "kmeans_seed.h"
#include "kmeans_team.h"
#include "vexo_alloc.h"
#include "vexo_status.h"

namespace VexoCommon {
namespace kmeans_detail {

namespace {

// Seconds per value beyond which a Lloyd update with the team is slow beyond doubt.
constexpr double kSlowUpdatePerValue = 10e-9;

template <typename T>
struct LloydScratch {
    std::vector<T> centres;
    std::vector<T> previous;
    std::vector<T> weightSum;
    std::vector<T> weightedSum;
    Scratch<unsigned int> labels;
    std::vector<Ordered<T>> order;

    bool Allocate(std::size_t n, unsigned int k)
    {
        if (!util::TryFill(centres, k, T(0)) || !util::TryFill(previous, k, T(0)) ||
            !util::TryFill(weightSum, k, T(0)) || !util::TryFill(weightedSum, k, T(0)) ||
            !util::TryResize(labels, n) || !util::TryFill(order, k, Ordered<T>{T(0), 0u})) {
            return false;
        }
        unsigned int* label = labels.data();
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) \
    if (n >= static_cast<std::size_t>(kParallelMin))
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n); ++i) {
            label[i] = 0;
        }
        return true;
    }
};

}  // namespace

template <typename T>
int KmeansFast(T* values, std::size_t n, unsigned int k, const double* weights, T* clusters)
{
    const T* v = values;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n);
    // Every phase below takes the team the machine gives now.
    const RunTeam run(count >= kParallelMin);
    LloydScratch<T> s;
    const GridSeeding grid = s.Allocate(n, k) ? SeedOnGrid(v, n, s.centres.data(), k, false) : GridSeeding::kFailed;
    bool seeded = grid == GridSeeding::kSeeded;
    // Sorting once pays off over the classifications of a large layer (and gives the
    // seeding its median); without the memory the bisection path gives the same labels.
    ValueOrder<T> sortedValues;
    bool sorted = false;
    if (grid != GridSeeding::kFailed && count >= kParallelMin) {
        if (!seeded && SortBesideSeed(v, n, k, sortedValues, s.centres.data())) {
            seeded = sorted = true;
        } else {
            sorted = SortByValue(v, n, k, sortedValues);
        }
    }
    ValueOrder<T>* byValue = sorted ? &sortedValues : nullptr;
    if (grid == GridSeeding::kFailed || (!seeded && !SeedScan(v, n, s.centres.data(), k, byValue))) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    Ordered<T>* order = s.order.data();
    if (byValue != nullptr) {
        StartRuns(sortedValues);
    }
    // With a team, the update sums clusters side by side from lists of their members.
    ClusterLists<T> lists;
    const bool listed = byValue != nullptr && vexo_team::RegionThreads() > 1 && lists.Prepare(weights, n, k);
    ChangeLog* log = listed ? &lists.log : nullptr;
    // Only the listed update takes any team: the literal one is a team of one already. On a
    // quiet machine an update with the team takes about a nanosecond per value (k = 16) to
    // two (k = 256), the first ones (many labels move) a few.
    StepTeam team(listed ? vexo_team::RegionThreads() : 1, kSlowUpdatePerValue * static_cast<double>(n));
    for (int iteration = 0; iteration < kMaxUpdates; ++iteration) {
        team.Begin(iteration);
        ClassifyWith(v, count, s.labels.data(), s.centres.data(), k, order, byValue, log);
        // Tested after the classification and before the update, so the labels always
        // belong to the centres that stopped moving.
        T shift = static_cast<T>(0);
        for (unsigned int j = 0; j < k; ++j) {
            shift += std::fabs(s.centres[j] - s.previous[j]);
        }
        if (static_cast<double>(shift) < 1e-6) {
            break;
        }
        s.previous = s.centres;
        if (listed && !team.Alone()) {
            lists.Sum(s.labels.data(), v, s.weightSum.data(), s.weightedSum.data());
        } else {
            if (listed) {
                lists.Forget();
            }
            // Alone, the serial update is the fast one.
            UpdateSumsAlone(v, n, weights, s.labels.data(), k, s.weightSum.data(), s.weightedSum.data());
        }
        CentresFromSums(s.weightSum.data(), s.weightedSum.data(), k, s.centres.data());
        team.End();
    }
    for (unsigned int j = 0; j < k; ++j) {
        s.centres[j] = Arith<T>::Round(s.centres[j]);
    }
    ClassifyWith(v, count, s.labels.data(), s.centres.data(), k, order, byValue);
    T* out = values;
    const T* centre = s.centres.data();
    const unsigned int* label = s.labels.data();
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (count >= kParallelMin)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        out[i] = centre[label[i]];
    }
    std::copy(s.centres.begin(), s.centres.end(), clusters);
    return util::SUCCESS;
}

template int KmeansFast<float>(float*, std::size_t, unsigned int, const double*, float*);
template int KmeansFast<double>(double*, std::size_t, unsigned int, const double*, double*);

}  // namespace kmeans_detail
}  // namespace VexoCommon
