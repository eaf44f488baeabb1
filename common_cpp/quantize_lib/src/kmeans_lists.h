// The update with a team: the cluster lists, which let one Lloyd update sum every cluster
// side by side and still give the serial update's bits; and the update on one thread.
// Internal to the library; whole in this header so that the tests can drive single updates
// against the literal one.
#ifndef VEXO_KMEANS_LISTS_H
#define VEXO_KMEANS_LISTS_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "kmeans_arith.h"
#include "kmeans_classify.h"
#include "kmeans_ref.h"
#include "kmeans_team.h"
#include "vexo_alloc.h"
#include "vexo_threads.h"

namespace VexoCommon {
namespace kmeans_detail {

// The serial update's sums on one thread. In float every member's weight addition rounds
// through double, a conversion each way on its cluster's chain; but within a weight run
// every member of a cluster adds the same weight, so there the members are only counted
// (four counters a cluster, so that no count waits on the one before) and each weight sum
// is carried over the run at its end. With many clusters those ends cost more than they
// save, and double has no conversions: there the literal update runs.
template <typename T>
void UpdateSumsAlone(const T* values, std::size_t n, const double* weights, const unsigned int* labels,
    unsigned int k, T* weightSum, T* weightedSum)
{
    constexpr unsigned int kMaxClusters = 32;
    constexpr unsigned int kLanes = 4;
    constexpr std::size_t kJumpMin = 6;
    std::vector<unsigned int> counts;
    if (!std::is_same<T, float>::value || k > kMaxClusters || !util::TryFill(counts, std::size_t(k) * kLanes, 0u)) {
        UpdateSumsRef(values, n, weights, labels, k, weightSum, weightedSum);
        return;
    }
    std::fill(weightSum, weightSum + k, T(0));
    std::fill(weightedSum, weightedSum + k, T(0));
    unsigned int* count = counts.data();
    const auto bits = [](double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    for (std::size_t i = 0; i < n;) {
        const double w = weights[i];
        const std::uint64_t wBits = bits(w);
        std::size_t p = i;
        for (; p < n && bits(weights[p]) == wBits; ++p) {
            const unsigned int j = labels[p];
            ++count[j * kLanes + (p % kLanes)];
            weightedSum[j] += Arith<T>::Weighted(w, values[p]);
        }
        for (unsigned int j = 0; j < k; ++j) {
            unsigned int* lanes = count + j * kLanes;
            const std::size_t members = std::size_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
            std::fill(lanes, lanes + kLanes, 0u);
            if (members >= kJumpMin) {
                weightSum[j] = AddWeightTimes(weightSum[j], w, members);
            } else {
                for (std::size_t c = 0; c < members; ++c) {
                    weightSum[j] = Arith<T>::AddWeight(weightSum[j], w);
                }
            }
        }
        i = p;
    }
}

// One Lloyd update's sums with a team, each cluster summed over its members in index order
// as in the serial update, so any team gives the same bits; clusters side by side, the
// largest started first.
//
// Reading every member's weight and value from the layer for every cluster costs a pass
// over the layer per cluster, so the members are laid out together once (an epoch): each
// cluster's weighted values in index order, and where each weight run (one per channel for
// a weight layer) begins in them. A later update then reads nothing but those values: the
// members that have moved away since are overwritten by -0, which adds nothing, and those
// that have moved in are kept per cluster in index order, each with the place it takes in
// the list. Within a run every member adds the same weight, so the weight sum needs only
// how many members each run has left. When the moved members grow past a share of the
// layer, a new epoch starts.
template <typename T>
class ClusterLists {
public:
    // The classification's record of the labels that changed since the last Sum (sized by
    // Prepare); full, or an epoch not yet laid out, lays every list out again.
    ChangeLog log;

    // For weights[0..n) and k clusters. False when the layer does not suit: too many weight runs, too many members, or no memory.
    bool Prepare(const double* weights, std::size_t n, unsigned int k)
    {
        if (n > UINT_MAX) {
            return false;
        }
        weights_ = weights;
        n_ = n;
        k_ = k;
        team_ = std::max(1, vexo_team::RegionThreads());
        stride_ = (std::size_t(k) + 7) / 8 * 8 + 8;  // rows never share a cache line
        moverCap_ = n / kMoverShare + 1;
        // Past this many changes, laying out a new epoch is faster than sorting them in.
        changeCap_ = std::max(n / kChangeShare, kMinChanges);
        const std::size_t maxRuns = n / kMinRunLength + 1;
        std::vector<std::size_t> found;
        if (!util::TryFill(runEnd_, maxRuns, n) || !util::TryFill(runWeight_, maxRuns, 0.0) ||
            !util::TryFill(found, static_cast<std::size_t>(team_) + 1, std::size_t(0))) {
            return false;
        }
        // Where the weight runs change, found by the team.
        const std::size_t changes = HandOnInOrder(1, n, 0, maxRuns - 1, found,
            n >= static_cast<std::size_t>(kParallelMin),
            [weights](std::size_t i) { return Differ(weights[i], weights[i - 1]); },
            [this, weights](std::size_t i, std::size_t r, bool placed) {
                if (placed) {
                    runEnd_[r] = i;
                    runWeight_[r + 1] = weights[i];
                }
            });
        if (changes >= maxRuns) {
            return false;
        }
        runs_ = changes + 1;
        runWeight_[0] = weights[0];
        // Where every run begins in every cluster's list: at most one entry per member.
        if ((runs_ + 1) * std::size_t(k) > n) {
            return false;
        }
        const std::size_t lists = std::size_t(k) + 1;
        if (!util::TryFill(place_, static_cast<std::size_t>(team_) * stride_, std::size_t(0)) ||
            !util::TryFill(inPlace_, static_cast<std::size_t>(team_) * stride_, std::size_t(0)) ||
            !util::TryFill(outPlace_, static_cast<std::size_t>(team_) * stride_, std::size_t(0)) ||
            !util::TryResize(index_, n) || !util::TryResize(product_, n) ||
            !util::TryResize(slot_, n) || !util::TryResize(runPos_, (runs_ + 1) * std::size_t(k)) ||
            !util::TryResize(away_, (runs_ + 1) * std::size_t(k)) ||
            !util::TryFill(start_, lists, std::size_t(0)) ||
            !mine_.Allocate(moverCap_, lists) || !next_.Allocate(moverCap_, lists) ||
            !util::TryFill(inStart_, lists, std::size_t(0)) ||
            !util::TryFill(outStart_, lists, std::size_t(0)) || !util::TryResize(in_, changeCap_) ||
            !util::TryResize(joining_, changeCap_) || !util::TryResize(out_, changeCap_) ||
            !util::TryFill(byLoad_, k, 0u) || !util::TryFill(log.index, changeCap_, 0u) ||
            !util::TryFill(log.former, changeCap_, 0u) || !util::TryFill(log.label, changeCap_, 0u) ||
            !util::TryResize(home_, changeCap_) || !util::TryResize(changeRun_, changeCap_)) {
            return false;
        }
        return true;
    }

    // Makes the next Sum lay every list out again: the updates since the last Sum were
    // made without the lists, so the log does not hold their changes.
    void Forget() { epochValid_ = false; }

    // The sums of one update over labels[0..n): what the serial update in index order gives.
    void Sum(const unsigned int* labels, const T* values, T* weightSum, T* weightedSum)
    {
        if (!epochValid_ || log.full || !TakeChanges(values)) {
            StartEpoch(labels, values);
        }
        for (unsigned int j = 0; j < k_; ++j) {
            byLoad_[j] = j;
        }
        const auto load = [this](unsigned int j) {
            return (start_[j + 1] - start_[j]) + (next_.start[j + 1] - next_.start[j]);
        };
        std::sort(byLoad_.begin(), byLoad_.end(), [&load](unsigned int a, unsigned int b) {
            return load(a) > load(b) || (load(a) == load(b) && a < b);
        });
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(dynamic, 1)
        for (std::ptrdiff_t q = 0; q < static_cast<std::ptrdiff_t>(k_); ++q) {
            const unsigned int j = byLoad_[static_cast<std::size_t>(q)];
            MergeMovers(j);
            SumCluster(j, weightSum[j], weightedSum[j]);
        }
        std::swap(mine_, next_);
    }

private:
    // Weight runs shorter than this on average, or movers beyond this share of the layer,
    // make the lists cost more than they save.
    static constexpr std::size_t kMinRunLength = 64;
    static constexpr std::size_t kMoverShare = 16;
    static constexpr std::size_t kChangeShare = 64;
    static constexpr std::size_t kMinChanges = 2048;
    static constexpr std::ptrdiff_t kParallelChanges = 128;
    static constexpr std::ptrdiff_t kChangesAhead = 16;
    // From this many members of a run on, jumping over the weight sum's chain costs less
    // than walking it.
    static constexpr std::size_t kJumpMin = 6;

    static bool Differ(double a, double b)
    {
        return std::memcmp(&a, &b, sizeof(double)) != 0;
    }

    // A moved member: its index, its place among the listed members of the cluster it has
    // joined (before the one at that place), and its weighted value.
    struct Mover {
        unsigned int index;
        unsigned int at;
        T product;
    };

    // Per cluster, the moved members it now holds, in index order. Left unwritten until the
    // team lays them out, which spreads the first touches of their pages over it.
    struct Movers {
        Scratch<unsigned int> index;
        Scratch<T> product;
        Scratch<unsigned int> at;
        std::vector<std::size_t> start;

        bool Allocate(std::size_t cap, std::size_t lists)
        {
            return util::TryResize(index, cap) && util::TryResize(product, cap) && util::TryResize(at, cap) &&
                util::TryFill(start, lists, std::size_t(0));
        }
    };

    // The epoch: every cluster's members in index order, by a stable counting sort over one
    // contiguous range per thread. Each thread notes where the runs beginning in its range
    // begin in every list.
    void StartEpoch(const unsigned int* labels, const T* values)
    {
        const std::size_t runs = runs_;
        const int team = std::min(team_, vexo_team::RegionThreads());  // rows for team_ are there
#pragma omp parallel num_threads(team)
        {
            const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
            const std::size_t r = static_cast<std::size_t>(omp_get_thread_num());
            const util::Share mine = util::StaticShare(n_, threads, r);
            const std::size_t begin = static_cast<std::size_t>(mine.begin);
            const std::size_t end = static_cast<std::size_t>(mine.end);
            std::size_t* row = place_.data() + r * stride_;
            std::fill(row, row + k_, std::size_t(0));
            for (std::size_t i = begin; i < end; ++i) {
                ++row[labels[i]];
            }
#pragma omp barrier
#pragma omp single
            {
                Places(place_.data(), threads, start_.data());
                for (unsigned int j = 0; j < k_; ++j) {
                    runPos_[j * (runs + 1) + runs] = static_cast<unsigned int>(start_[j + 1]);
                }
            }
#pragma omp for schedule(static) nowait
            for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(away_.size()); ++e) {
                away_[static_cast<std::size_t>(e)] = 0;
            }
            std::size_t run = FirstEndAbove(runEnd_.data(), runs, begin);
            for (std::size_t i = begin; i < end; ++run) {
                if (i == RunStart(run)) {
                    for (unsigned int j = 0; j < k_; ++j) {
                        runPos_[j * (runs + 1) + run] = static_cast<unsigned int>(row[j]);
                    }
                }
                const std::size_t stop = std::min(end, runEnd_[run]);
                const double w = runWeight_[run];
                for (; i < stop; ++i) {
                    const std::size_t to = row[labels[i]]++;
                    index_[to] = static_cast<unsigned int>(i);
                    product_[to] = Arith<T>::Weighted(w, values[i]);
                    slot_[i] = static_cast<unsigned int>(to);
                }
            }
        }
        std::fill(mine_.start.begin(), mine_.start.end(), std::size_t(0));
        std::fill(next_.start.begin(), next_.start.end(), std::size_t(0));
        std::fill(inStart_.begin(), inStart_.end(), std::size_t(0));
        std::fill(outStart_.begin(), outStart_.end(), std::size_t(0));
        epochValid_ = true;
    }

    // Turns rows of per-thread, per-cluster counts (stride_ apart) into the places where each
    // thread's share of each cluster's list begins, clusters in turn and threads in order
    // within each; starts[j] is where cluster j's list begins, starts[k_] the total.
    void Places(std::size_t* rows, std::size_t threads, std::size_t* starts) const
    {
        std::size_t next = 0;
        for (unsigned int j = 0; j < k_; ++j) {
            starts[j] = next;
            for (std::size_t q = 0; q < threads; ++q) {
                std::size_t& at = rows[q * stride_ + j];
                const std::size_t count = at;
                at = next;
                next += count;
            }
        }
        starts[k_] = next;
    }

    // Turns the logged changes into, per cluster, the sorted members joining and leaving its
    // mover list, marks the listed members that are away, and lays the new mover lists out.
    // False when the movers would pass their share: then a new epoch starts.
    bool TakeChanges(const T* values)
    {
        // The scattered reads and writes are spread over the team, and so is the sorting of
        // the changes into lists: each thread counts its share of the log, then lays that
        // share out from places of its own.
        const std::ptrdiff_t changes = static_cast<std::ptrdiff_t>(log.count);
        bool fits = true;
#pragma omp parallel num_threads(std::min(team_, vexo_team::RegionThreads())) if (changes >= kParallelChanges)
        {
            const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
            std::size_t* in = inPlace_.data() + static_cast<std::size_t>(omp_get_thread_num()) * stride_;
            std::size_t* out = outPlace_.data() + static_cast<std::size_t>(omp_get_thread_num()) * stride_;
            std::fill(in, in + k_, std::size_t(0));
            std::fill(out, out + k_, std::size_t(0));
#pragma omp for schedule(static) nowait
            for (std::ptrdiff_t c = 0; c < changes; ++c) {
                const std::size_t at = static_cast<std::size_t>(c);
                // The reads by element index miss the cache, and a change's work is long
                // enough that few of them overlap unless asked for early.
                if (c + kChangesAhead < changes) {
                    const unsigned int ahead = log.index[at + kChangesAhead];
                    __builtin_prefetch(slot_.data() + ahead);
                    __builtin_prefetch(weights_ + ahead);
                    __builtin_prefetch(values + ahead);
                }
                const unsigned int i = log.index[at];
                // Its place in the epoch's lists tells its cluster then.
                const unsigned int slot = slot_[i];
                const unsigned int home = static_cast<unsigned int>(FirstEndAbove(start_.data() + 1, k_, slot));
                home_[at] = home;
                const bool wasAway = log.former[at] != home;
                const bool isAway = log.label[at] != home;
                if (wasAway || isAway) {
                    changeRun_[at] = RunOf(i);
                }
                const T product = Arith<T>::Weighted(weights_[i], values[i]);
                if (isAway) {
                    // Where it goes in the list it joins.
                    joining_[at] = {i, PlaceIn(log.label[at], changeRun_[at], i), product};
                    ++in[log.label[at]];
                }
                if (wasAway) {
                    ++out[log.former[at]];
                }
                // A new epoch lays every list out again, so this may go ahead of the test below.
                product_[slot] = isAway ? T(-0.0) : product;
            }
#pragma omp barrier
#pragma omp single
            {
                Places(inPlace_.data(), threads, inStart_.data());
                Places(outPlace_.data(), threads, outStart_.data());
                fits = mine_.start[k_] + inStart_[k_] - outStart_[k_] <= moverCap_;
            }
            if (fits) {
                // The same share of the log as above: same bounds, same static schedule.
#pragma omp for schedule(static)
                for (std::ptrdiff_t c = 0; c < changes; ++c) {
                    const std::size_t at = static_cast<std::size_t>(c);
                    const unsigned int home = home_[at];
                    const bool wasAway = log.former[at] != home;
                    const bool isAway = log.label[at] != home;
                    if (wasAway) {
                        out_[out[log.former[at]]++] = log.index[at];
                    }
                    if (isAway) {
                        in_[in[log.label[at]]++] = joining_[at];
                    }
                    if (wasAway != isAway) {
                        unsigned int& away = away_[std::size_t(home) * (runs_ + 1) + changeRun_[at]];
                        if (isAway) {
#pragma omp atomic
                            ++away;
                        } else {
#pragma omp atomic
                            --away;
                        }
                    }
                }
#pragma omp for schedule(dynamic, 1)
                for (std::ptrdiff_t j = 0; j < static_cast<std::ptrdiff_t>(k_); ++j) {
                    std::sort(in_.begin() + static_cast<std::ptrdiff_t>(inStart_[j]),
                        in_.begin() + static_cast<std::ptrdiff_t>(inStart_[j + 1]),
                        [](const Mover& a, const Mover& b) { return a.index < b.index; });
                    std::sort(out_.begin() + static_cast<std::ptrdiff_t>(outStart_[j]),
                        out_.begin() + static_cast<std::ptrdiff_t>(outStart_[j + 1]));
                }
            }
        }
        if (!fits) {
            return false;
        }
        std::size_t next = 0;
        for (unsigned int j = 0; j < k_; ++j) {
            next_.start[j] = next;
            next += (mine_.start[j + 1] - mine_.start[j]) - (outStart_[j + 1] - outStart_[j]) +
                (inStart_[j + 1] - inStart_[j]);
        }
        next_.start[k_] = next;
        return true;
    }

    // The first of count ascending ends above x (the last one is), by a bisection without
    // branches.
    static std::size_t FirstEndAbove(const std::size_t* ends, std::size_t count, std::size_t x)
    {
        const std::size_t* base = ends;
        for (std::size_t len = count; len > 1;) {
            const std::size_t half = len / 2;
            base = base[half] <= x ? base + half : base;
            len -= half;
        }
        return static_cast<std::size_t>(base - ends) + (*base <= x ? 1 : 0);
    }

    // The weight run holding element i.
    std::size_t RunOf(unsigned int i) const
    {
        return FirstEndAbove(runEnd_.data(), runs_, i);
    }

    std::size_t RunStart(std::size_t r) const
    {
        return r == 0 ? 0 : runEnd_[r - 1];
    }

    // Where member i of run r, away from its own list, goes in cluster j's: before the first
    // listed member after it. The run's members of j lie about evenly over the run, so the
    // search starts where i's share of the run points and gallops out from there.
    unsigned int PlaceIn(unsigned int j, std::size_t r, unsigned int i) const
    {
        const unsigned int* pos = runPos_.data() + std::size_t(j) * (runs_ + 1);
        const unsigned int* index = index_.data();
        const std::size_t lo = pos[r];
        const std::size_t hi = pos[r + 1];
        const std::size_t runStart = RunStart(r);
        const double share = static_cast<double>(i - runStart) / static_cast<double>(runEnd_[r] - runStart);
        const std::size_t guess = std::min(hi, lo + static_cast<std::size_t>(share * static_cast<double>(hi - lo)));
        std::size_t bottom = guess;
        std::size_t top = hi;
        if (guess > lo && index[guess - 1] >= i) {
            top = guess - 1;  // holds i or more
            std::size_t step = 1;
            while (top - lo > step && index[top - step] >= i) {
                top -= step;
                step *= 2;
            }
            bottom = top - lo > step ? top - step : lo;
        } else {
            std::size_t step = 1;  // everything before bottom is below i
            while (hi - bottom > step && index[bottom + step - 1] < i) {
                bottom += step;
                step *= 2;
            }
            top = hi - bottom > step ? bottom + step - 1 : hi;
        }
        return static_cast<unsigned int>(std::lower_bound(index + bottom, index + top, i) - index);
    }

    // Cluster j's new mover list: the old one without those that left, merged with those
    // that came, all in index order. The old movers between two such changes are copied
    // as a block.
    void MergeMovers(unsigned int j)
    {
        std::size_t q = mine_.start[j];
        const std::size_t oldEnd = mine_.start[j + 1];
        const Mover* came = in_.data() + inStart_[j];
        const Mover* cameEnd = in_.data() + inStart_[j + 1];
        const unsigned int* left = out_.data() + outStart_[j];
        const unsigned int* leftEnd = out_.data() + outStart_[j + 1];
        std::size_t to = next_.start[j];
        // Copies the old movers up to the first with index i or above.
        const auto keepBelow = [&](std::size_t i) {
            const unsigned int* index = mine_.index.data();
            const std::size_t stop =
                static_cast<std::size_t>(std::lower_bound(index + q, index + oldEnd, i) - index);
            std::copy(index + q, index + stop, next_.index.data() + to);
            std::copy(mine_.product.data() + q, mine_.product.data() + stop, next_.product.data() + to);
            std::copy(mine_.at.data() + q, mine_.at.data() + stop, next_.at.data() + to);
            to += stop - q;
            q = stop;
        };
        while (left != leftEnd || came != cameEnd) {
            if (came == cameEnd || (left != leftEnd && *left < came->index)) {
                keepBelow(*left++);
                ++q;  // the one that left
                continue;
            }
            keepBelow(came->index);
            next_.index[to] = came->index;
            next_.product[to] = came->product;
            next_.at[to] = came->at;
            ++to;
            ++came;
        }
        keepBelow(n_);
    }

    // Listed members [p, end) of one run into the weighted sum, and the run's weight into the
    // weight sum for as many of them as there are members left to count. -0 added to a sum
    // leaves it as it was.
    static void SumListed(const T* product, std::size_t p, std::size_t end, double w, std::size_t& uncounted,
        T& ws, T& wv)
    {
        const std::size_t counted = p + std::min(end - p, uncounted);
        uncounted -= counted - p;
        for (; p < counted; ++p) {
            ws = Arith<T>::AddWeight(ws, w);
            wv += product[p];
        }
        for (; p < end; ++p) {
            wv += product[p];
        }
    }

    // The serial update's sums over cluster j: its listed members and its movers, merged in
    // index order, run by run. Every member of a run adds the run's weight, so the weight
    // sum needs only how many there are: those listed, less those away, and the movers. In
    // double its chain of additions runs beside the weighted sum's at no cost; in float each
    // addition rounds through double, three times the weighted sum's latency, so there the
    // chain is jumped rather than walked.
    void SumCluster(unsigned int j, T& weightSum, T& weightedSum) const
    {
        const unsigned int* pos = runPos_.data() + std::size_t(j) * (runs_ + 1);
        const unsigned int* away = away_.data() + std::size_t(j) * (runs_ + 1);
        const T* product = product_.data();
        const unsigned int* mover = next_.index.data();
        const unsigned int* moverAt = next_.at.data();
        const T* moverProduct = next_.product.data();
        std::size_t q = next_.start[j];
        const std::size_t qEnd = next_.start[j + 1];
        T ws = T(0);
        T wv = T(0);
        constexpr bool jump = std::is_same<T, float>::value;
        for (std::size_t r = 0; r < runs_; ++r) {
            std::size_t p = pos[r];
            const double w = runWeight_[r];
            const std::size_t listed = (pos[r + 1] - p) - away[r];
            const std::size_t firstMover = q;
            // Counted here when walked, else after the run.
            std::size_t uncounted = jump ? 0 : listed;
            for (; q < qEnd && mover[q] < runEnd_[r]; ++q) {
                SumListed(product, p, moverAt[q], w, uncounted, ws, wv);
                p = moverAt[q];
                if (!jump) {
                    ws = Arith<T>::AddWeight(ws, w);
                }
                wv += moverProduct[q];
            }
            SumListed(product, p, pos[r + 1], w, uncounted, ws, wv);
            if (jump) {
                const std::size_t members = listed + (q - firstMover);
                if (members >= kJumpMin) {
                    ws = AddWeightTimes(ws, w, members);
                } else {
                    for (std::size_t c = 0; c < members; ++c) {
                        ws = Arith<T>::AddWeight(ws, w);
                    }
                }
            }
        }
        weightSum = ws;
        weightedSum = wv;
    }

    const double* weights_ = nullptr;
    std::size_t n_ = 0;
    unsigned int k_ = 0;
    int team_ = 1;
    std::size_t stride_ = 0;
    std::vector<std::size_t> place_;       // per thread, per cluster: where its next member goes
    std::vector<std::size_t> inPlace_;      // per thread, per cluster: where its next change goes
    std::vector<std::size_t> outPlace_;
    std::size_t moverCap_ = 0;
    std::size_t changeCap_ = 0;
    // Per logged change, written before they are read.
    Scratch<unsigned int> home_;           // the member's epoch label
    Scratch<std::size_t> changeRun_;       // and its weight run, when it was or is away from home
    bool epochValid_ = false;
    std::size_t runs_ = 0;
    std::vector<std::size_t> runEnd_;      // weight run r covers [runEnd_[r - 1], runEnd_[r]); unused ones hold n
    std::vector<double> runWeight_;
    // Per element, each written first by the team when an epoch starts.
    Scratch<unsigned int> index_;          // the epoch's members, cluster by cluster
    Scratch<T> product_;                   // and their weight times value, -0 for those away
    std::vector<std::size_t> start_;       // cluster j's epoch members: [start_[j], start_[j + 1])
    Scratch<unsigned int> runPos_;         // cluster j's members of run r and later from runPos_[j * (runs_ + 1) + r]
    Scratch<unsigned int> away_;           // how many of those are away, laid out as runPos_
    Scratch<unsigned int> slot_;           // every element's place in index_
    Movers mine_;
    Movers next_;
    Scratch<Mover> joining_;               // per logged change, the member as its new cluster's mover
    Scratch<Mover> in_;                    // per cluster, members joining its mover list
    Scratch<unsigned int> out_;            // and leaving it
    std::vector<std::size_t> inStart_;
    std::vector<std::size_t> outStart_;
    std::vector<unsigned int> byLoad_;
};

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_LISTS_H
