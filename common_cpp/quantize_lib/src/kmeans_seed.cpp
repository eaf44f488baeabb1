#include "kmeans_seed.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <omp.h>

#include "kmeans_median.h"
#include "kmeans_ref.h"
#include "kmeans_team.h"
#include "vexo_alloc.h"

namespace VexoCommon {
namespace kmeans_detail {

namespace {

constexpr int kMaxChains = 8;

// Seconds per value and candidate beyond which a seeding step with the team is slow beyond
// doubt.
constexpr double kSlowStepPerTerm = 1e-9;

// Running sums are kept at the end of every span of this many elements; a threshold
// crossing is then found between two of them by summing one span again.
constexpr std::size_t kCheckpointSpan = 1024;

// The seeding's distance to the nearest chosen centre, kept lazily: stored[l] holds it
// before the latest centre, which is folded in on use.
template <typename T>
struct NearestDistance {
    const T* stored;
    bool pending;
    T centre;

    T operator()(const T* values, std::size_t l) const
    {
        return pending ? Nearer(values[l], centre, stored[l]) : stored[l];
    }
};

// A chain that folds the latest centre in on the way, a vector of elements at a time: the
// distances and the terms take a vector's lanes, and only the additions go one by one, in
// index order. Done element by element, the two distances per term leave the chain short of
// issue slots. acc += the terms of elements [begin, end) for candidate c, the folded
// distances written to fold when Keep.
template <typename T, bool Keep>
T FoldingChain(const T* values, std::size_t begin, std::size_t end, const NearestDistance<T>& nearest, T* fold,
    T c, T acc)
{
    typedef T V __attribute__((vector_size(16)));
    constexpr std::size_t kLanes = sizeof(V) / sizeof(T);
    const V latest = V{} + nearest.centre;
    const V candidate = V{} + c;
    // Nearer, lane by lane.
    const auto nearer = [](V v, V centre, V stored) {
        const V d = v - centre;
        const V sq = d * d;
        return stored < sq ? stored : sq;
    };
    std::size_t l = begin;
    for (; l + kLanes <= end; l += kLanes) {
        V v;
        V stored;
        std::memcpy(&v, values + l, sizeof v);
        std::memcpy(&stored, nearest.stored + l, sizeof stored);
        const V d = nearer(v, latest, stored);
        if (Keep) {
            std::memcpy(fold + l, &d, sizeof d);
        }
        const V t = nearer(v, candidate, d);
        for (std::size_t j = 0; j < kLanes; ++j) {
            acc += t[j];
        }
    }
    for (; l < end; ++l) {
        const T d = nearest(values, l);
        if (Keep) {
            fold[l] = d;
        }
        acc += Nearer(values[l], c, d);
    }
    return acc;
}

// One pass for count candidates, in G lanes (count at most G; the lanes beyond count
// repeat the first candidate and are dropped): each candidate's potential is the running
// sum, in index order, of the distances the layer would have if it joined the centres.
// That running sum is also the cumulative distance the next seeding step bisects, should
// this candidate win, so its value at every span end is kept. fold, when given, receives
// the distances with the latest centre folded in. The lanes go in blocks of at most four:
// the vectorizer keeps such blocks in registers, where one loop over more lanes would
// leave the sums in memory. Pending and Keep fix, outside the loop, whether the latest
// centre is folded in and whether the folded distances are written to fold.
template <typename T, int G, bool Pending, bool Keep>
void CandidateChainsAs(const T* values, std::size_t n, const NearestDistance<T>& nearest, T* fold,
    const T* candidates, int count, T* potentials, T* checkpoints, std::size_t spans)
{
    constexpr int kBlock = G < 4 ? G : 4;
    constexpr int kBlocks = G / kBlock;
    static_assert(kBlocks * kBlock == G, "whole blocks");
    T c[kBlocks][kBlock];
    T acc[kBlocks][kBlock];
    for (int g = 0; g < G; ++g) {
        c[g / kBlock][g % kBlock] = candidates[g < count ? g : 0];
        acc[g / kBlock][g % kBlock] = static_cast<T>(0);
    }
    if (G == 1 && Pending) {
        for (std::size_t span = 0; span < spans; ++span) {
            const std::size_t end = std::min(n, (span + 1) * kCheckpointSpan);
            acc[0][0] = FoldingChain<T, Keep>(values, span * kCheckpointSpan, end, nearest, fold, c[0][0], acc[0][0]);
            checkpoints[span] = acc[0][0];
        }
        potentials[0] = acc[0][0];
        return;
    }
    for (std::size_t span = 0; span < spans; ++span) {
        const std::size_t end = std::min(n, (span + 1) * kCheckpointSpan);
        for (std::size_t l = span * kCheckpointSpan; l < end; ++l) {
            const T v = values[l];
            const T d = Pending ? Nearer(v, nearest.centre, nearest.stored[l]) : nearest.stored[l];
            if (Keep) {
                fold[l] = d;
            }
            for (int b = 0; b < kBlocks; ++b) {
                for (int g = 0; g < kBlock; ++g) {
                    acc[b][g] += Nearer(v, c[b][g], d);
                }
            }
        }
        for (int g = 0; g < count; ++g) {
            checkpoints[static_cast<std::size_t>(g) * spans + span] = acc[g / kBlock][g % kBlock];
        }
    }
    for (int g = 0; g < count; ++g) {
        potentials[g] = acc[g / kBlock][g % kBlock];
    }
}

template <typename T, int G>
void CandidateChains(const T* values, std::size_t n, const NearestDistance<T>& nearest, T* fold,
    const T* candidates, int count, T* potentials, T* checkpoints, std::size_t spans)
{
    if (!nearest.pending) {
        CandidateChainsAs<T, G, false, false>(values, n, nearest, fold, candidates, count, potentials, checkpoints,
            spans);
    } else if (fold != nullptr) {
        CandidateChainsAs<T, G, true, true>(values, n, nearest, fold, candidates, count, potentials, checkpoints,
            spans);
    } else {
        CandidateChainsAs<T, G, true, false>(values, n, nearest, fold, candidates, count, potentials, checkpoints,
            spans);
    }
}

// Float chains in whole vectors of four, which cost no more than fewer lanes, but a lone
// chain (one per thread of a team) without the vector's broadcasts. Double takes up to
// four as they come (in pairs) and more in eight lanes.
template <typename T>
void CandidateGroup(const T* values, std::size_t n, const NearestDistance<T>& nearest, T* fold,
    const T* candidates, T* potentials, T* checkpoints, std::size_t spans, int count)
{
    const bool wide = std::is_same<T, float>::value;
    switch (count) {
        case 1:
        case 2:
        case 3:
        case 4:
            if (wide && count > 1) {
                CandidateChains<T, 4>(values, n, nearest, fold, candidates, count, potentials, checkpoints, spans);
            } else if (count == 1) {
                CandidateChains<T, 1>(values, n, nearest, fold, candidates, 1, potentials, checkpoints, spans);
            } else if (count == 2) {
                CandidateChains<T, 2>(values, n, nearest, fold, candidates, 2, potentials, checkpoints, spans);
            } else if (count == 3) {
                CandidateChains<T, 3>(values, n, nearest, fold, candidates, 3, potentials, checkpoints, spans);
            } else {
                CandidateChains<T, 4>(values, n, nearest, fold, candidates, 4, potentials, checkpoints, spans);
            }
            break;
        default:
            CandidateChains<T, 8>(values, n, nearest, fold, candidates, count, potentials, checkpoints, spans);
            break;
    }
}

// The candidates' chains for a part of size threads: per chains in each of groups groups.
struct ChainSplit {
    int per;
    int groups;
};

inline ChainSplit SplitChains(unsigned int m, int threads)
{
    const int per = std::min(kMaxChains, std::max(1, (static_cast<int>(m) + threads - 1) / threads));
    return {per, (static_cast<int>(m) + per - 1) / per};
}

template <typename T>
struct SeedScratch {
    Scratch<T> distance;         // nearest-centre distances, the latest centre maybe not folded in
    Scratch<T> folded;           // the next step's distances, written while other chains read distance
    bool aside = false;          // the last step wrote them there
    std::vector<T> sorted;       // the median's copy, when it is taken literally
    std::vector<T> candidates;
    std::vector<T> potentials;
    std::vector<T> checkpoints;  // per candidate, its running sum at every span end
    std::vector<T> cumulative;   // the current running sum at every span end
    std::size_t spans = 0;

    bool Allocate(const T* values, std::size_t n, unsigned int m, bool copy)
    {
        spans = (n + kCheckpointSpan - 1) / kCheckpointSpan;
        return util::TryResize(distance, n) && util::TryResize(folded, n) &&
            (!copy || util::TryCopy(sorted, values, values + n)) && util::TryFill(candidates, m, T(0)) &&
            util::TryFill(potentials, m, T(0)) && util::TryFill(checkpoints, spans * m, T(0)) &&
            util::TryFill(cumulative, spans, T(0));
    }
};

// First index whose cumulative distance exceeds threshold, or n. The span ends bracket it;
// inside the span the sum is taken again from the previous span end, term for term as the
// full running sum takes it. The sums only grow, as every term is a square or zero.
template <typename T>
std::size_t FirstAbove(const T* values, std::size_t n, const NearestDistance<T>& nearest, const T* cumulative,
    std::size_t spans, T threshold)
{
    const std::size_t span = static_cast<std::size_t>(std::upper_bound(cumulative, cumulative + spans, threshold) -
        cumulative);
    if (span == spans) {
        return n;
    }
    const std::size_t begin = span * kCheckpointSpan;
    const std::size_t end = std::min(n, begin + kCheckpointSpan);
    T run = span == 0 ? static_cast<T>(0) : cumulative[span - 1];
    for (std::size_t l = begin; l < end; ++l) {
        const T d = nearest(values, l);
        run = l == 0 ? d : run + d;
        if (run > threshold) {
            return l;
        }
    }
    return end - 1;  // not reached: the span's own end sum is above the threshold
}

// The distances to centres[0], with the running sum at every span end. The running sum
// is one chain whatever the team; the squares ride along on it.
template <typename T>
void FirstDistances(const T* v, std::size_t n, const T* centres, SeedScratch<T>& s)
{
    const T first = centres[0];
    T* distance = s.distance.data();
    T run = static_cast<T>(0);
    for (std::size_t l = 0; l < n; ++l) {
        const T d = Arith<T>::Distance(v[l], first);
        distance[l] = d;
        run = l == 0 ? d : run + d;
        if ((l + 1) % kCheckpointSpan == 0 || l + 1 == n) {
            s.cumulative[l / kCheckpointSpan] = run;
        }
    }
}

// The distances before centres[i - 1], which step i - 1 has just chosen.
template <typename T>
NearestDistance<T> Latest(const SeedScratch<T>& s, const T* centres, unsigned int i)
{
    const bool pending = i > 1;
    return NearestDistance<T>{s.distance.data(), pending, pending ? centres[i - 1] : static_cast<T>(0)};
}

// Step i's candidates at the quantiles of the running sum.
template <typename T>
void FindCandidates(const T* v, std::size_t n, const T* centres, unsigned int i, SeedScratch<T>& s)
{
    const unsigned int m = static_cast<unsigned int>(s.candidates.size());
    const NearestDistance<T> lazy = Latest(s, centres, i);
    const T total = s.cumulative[s.spans - 1];
    const T step = static_cast<T>(static_cast<double>(total) / (m + 1.0));
    // A NaN anywhere reaches the total, and no running sum compares above a NaN
    // threshold: no candidate, as in a scan.
    if (!std::isnan(total)) {
        for (unsigned int t = 0; t < m; ++t) {
            const std::size_t l = FirstAbove(v, n, lazy, s.cumulative.data(), s.spans, Arith<T>::Threshold(t, step));
            if (l < n) {
                s.candidates[t] = v[l];
            }
        }
    }
}

// Step i's candidate chains by one part of a team. Every chain folds the latest centre in
// on the way, and the first writes the folded distances for the next step: in place when
// alone, else aside, as other chains still read them. Folding first would cost a part of
// several a pass over the layer and a meeting.
template <typename T>
void StepChains(const T* v, std::size_t n, const T* centres, unsigned int i, SeedScratch<T>& s,
    const TeamPart& part)
{
    const unsigned int m = static_cast<unsigned int>(s.candidates.size());
    const NearestDistance<T> nearest = Latest(s, centres, i);
    const ChainSplit split = SplitChains(m, part.size);
    const bool alone = part.size == 1;
    for (int g = part.rank; g < split.groups; g += part.size) {
        const int from = g * split.per;
        const int count = std::min(split.per, static_cast<int>(m) - from);
        T* fold = nullptr;
        if (g == 0 && nearest.pending) {
            fold = alone ? s.distance.data() : s.folded.data();
            s.aside = !alone;
        }
        CandidateGroup(v, n, nearest, fold, s.candidates.data() + from, s.potentials.data() + from,
            s.checkpoints.data() + static_cast<std::size_t>(from) * s.spans, s.spans, count);
    }
}

// Step i's centre: the candidate of the first smallest potential, whose running sums
// become the cumulative distance of the next step.
template <typename T>
void PickCentre(T* centres, unsigned int i, SeedScratch<T>& s)
{
    const unsigned int m = static_cast<unsigned int>(s.candidates.size());
    unsigned int b = 0;
    for (unsigned int t = 1; t < m; ++t) {
        if (s.potentials[t] < s.potentials[b]) {
            b = t;
        }
    }
    centres[i] = s.candidates[b];
    if (s.aside) {
        s.distance.swap(s.folded);
        s.aside = false;
    }
    std::copy(s.checkpoints.begin() + static_cast<std::ptrdiff_t>(b * s.spans),
        s.checkpoints.begin() + static_cast<std::ptrdiff_t>((b + 1) * s.spans), s.cumulative.begin());
}

// The seeding from centres[0] on, by one part of a team meeting at its barrier. Rank 0
// finds the candidates and the winner; the chains run side by side.
template <typename T>
void SeedPart(const T* v, std::size_t n, T* centres, unsigned int k, SeedScratch<T>& s, const TeamPart& part)
{
    const bool lead = part.rank == 0;
    if (lead) {
        FirstDistances(v, n, centres, s);
    }
    for (unsigned int i = 1; i < k; ++i) {
        if (lead) {
            FindCandidates(v, n, centres, i, s);
        }
        part.Wait();
        StepChains(v, n, centres, i, s, part);
        part.Wait();
        if (lead) {
            PickCentre(centres, i, s);
        }
    }
}

// The seeding with the whole team, a parallel region per step, so that each step can take
// the team or a lone thread as the machine allows (StepTeam).
template <typename T>
void SeedSteps(const T* v, std::size_t n, T* centres, unsigned int k, SeedScratch<T>& s)
{
    FirstDistances(v, n, centres, s);
    // On a quiet machine a step with the team takes about a fifth of a nanosecond per value
    // and candidate.
    StepTeam team(vexo_team::RegionThreads(), kSlowStepPerTerm * static_cast<double>(n) * s.candidates.size());
    for (unsigned int i = 1; i < k; ++i) {
        team.Begin(static_cast<int>(i) - 1);
        FindCandidates(v, n, centres, i, s);
        if (vexo_team::RegionThreads() == 1) {
            StepChains(v, n, centres, i, s, TeamPart{0, 1, nullptr});
        } else {
#pragma omp parallel num_threads(vexo_team::RegionThreads())
            StepChains(v, n, centres, i, s, TeamPart{omp_get_thread_num(), omp_get_num_threads(), nullptr});
        }
        PickCentre(centres, i, s);
        team.End();
    }
}

template <typename T>
void Seed(const T* v, std::size_t n, T* centres, unsigned int k, SeedScratch<T>& s, const T* median)
{
    centres[0] = median != nullptr ? *median : MedianInPlace(s.sorted);
    if (vexo_team::RegionThreads() == 1 || n < static_cast<std::size_t>(kParallelMin)) {
        SeedPart(v, n, centres, k, s, TeamPart{0, 1, nullptr});
        return;
    }
    SeedSteps(v, n, centres, k, s);
}

}  // namespace

template <typename T>
bool SeedScan(const T* values, std::size_t n, T* centres, unsigned int k, const ValueOrder<T>* sorted)
{
    T median = T(0);
    const bool known = sorted != nullptr && SortedMedian(*sorted, median);
    SeedScratch<T> scratch;
    if (!scratch.Allocate(values, n, CandidateCount(k), !known)) {
        return false;
    }
    Seed(values, n, centres, k, scratch, known ? &median : nullptr);
    return true;
}

template <typename T>
bool SeedAny(const T* values, std::size_t n, T* centres, unsigned int k, bool showSign)
{
    const GridSeeding grid = SeedOnGrid(values, n, centres, k, showSign);
    return grid == GridSeeding::kNotGrid ? SeedScan(values, n, centres, k, static_cast<ValueOrder<T>*>(nullptr))
                                         : grid == GridSeeding::kSeeded;
}

// The seeding keeps only as many threads busy as it has candidates and needs nothing from
// the order but the median, which a selection gives first; so m threads seed while the
// rest of the team sorts.
template <typename T>
bool SortBesideSeed(const T* v, std::size_t n, unsigned int k, ValueOrder<T>& sorted, T* centres)
{
    const unsigned int m = CandidateCount(k);
    // A chain per seeder: a thread with several runs out of issue slots long before its
    // chains have to wait on their additions.
    const int seeders = static_cast<int>(m);
    const int threads = vexo_team::RegionThreads();
    if (threads < 2 * seeders || n < static_cast<std::size_t>(kParallelMin)) {
        return false;
    }
    const bool certain = SelectMedian(v, n, threads, centres[0]);
    SeedScratch<T> scratch;
    Scratch<Ordered<T>> buffer;
    if (!certain || !scratch.Allocate(v, n, m, false) ||
        !PrepareOrder(n, k, sorted) || !util::TryResize(buffer, n)) {
        return false;
    }
    PartBarrier seedMeet(seeders, threads);
    PartBarrier sortMeet(threads - seeders, threads);
    bool done = false;
    bool inBuffer = false;
#pragma omp parallel num_threads(threads)
    {
        // The barriers count on the whole team.
        if (omp_get_num_threads() == threads) {
            const int t = omp_get_thread_num();
            if (t < seeders) {
                SeedPart(v, n, centres, k, scratch, TeamPart{t, seeders, &seedMeet});
            } else {
                const bool here =
                    SortPart(v, n, sorted, buffer.data(), TeamPart{t - seeders, threads - seeders, &sortMeet});
                if (t == seeders) {
                    inBuffer = here;
                }
            }
            if (t == 0) {
                done = true;
            }
        }
    }
    if (inBuffer) {
        std::swap(sorted.byValue, buffer);
    }
    return done;
}

template <typename T>
void SeedStepSums(const T* values, std::size_t n, const T* stored, const T* latest, T* fold, const T* candidates,
    int count, T* potentials, T* checkpoints)
{
    const NearestDistance<T> nearest{stored, latest != nullptr, latest != nullptr ? *latest : T(0)};
    CandidateGroup(values, n, nearest, latest != nullptr ? fold : nullptr, candidates, potentials, checkpoints,
        (n + kCheckpointSpan - 1) / kCheckpointSpan, count);
}

std::size_t SeedSpan()
{
    return kCheckpointSpan;
}

#define VEXO_INSTANTIATE_KMEANS_SEED(T)                                                                    \
    template void SeedStepSums<T>(const T*, std::size_t, const T*, const T*, T*, const T*, int, T*, T*);  \
    template bool SeedScan<T>(const T*, std::size_t, T*, unsigned int, const ValueOrder<T>*);            \
    template bool SeedAny<T>(const T*, std::size_t, T*, unsigned int, bool);                             \
    template bool SortBesideSeed<T>(const T*, std::size_t, unsigned int, ValueOrder<T>&, T*);

VEXO_INSTANTIATE_KMEANS_SEED(float)
VEXO_INSTANTIATE_KMEANS_SEED(double)

}  // namespace kmeans_detail
}  // namespace VexoCommon
