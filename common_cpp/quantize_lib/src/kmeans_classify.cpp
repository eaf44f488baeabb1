#include "kmeans_classify.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include <omp.h>

#include "kmeans_ref.h"
#include "team.h"
#include "vexo_threads.h"

namespace VexoCommon {
namespace kmeans_detail {

namespace {

// The scan with the team: the literal rule for every value.
template <typename T>
void ClassifyScan(const T* values, std::ptrdiff_t n, unsigned int* labels, const T* centres, unsigned int k)
{
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (n >= kParallelMin)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        labels[i] = ScanLabel(values[i], centres, k, labels[i]);
    }
}

// Sorts the finite centres by value and keeps the lowest index of equal values: the
// only ones the scan could pick. Non-finite centres are never nearest. Returns the count.
template <typename T>
unsigned int OrderCentres(const T* centres, unsigned int k, Ordered<T>* order)
{
    unsigned int count = 0;
    for (unsigned int j = 0; j < k; ++j) {
        if (std::isfinite(centres[j])) {
            order[count++] = {centres[j], j};
        }
    }
    std::sort(order, order + count, [](const Ordered<T>& a, const Ordered<T>& b) {
        return a.value < b.value || (a.value == b.value && a.index < b.index);
    });
    unsigned int kept = 0;
    for (unsigned int j = 0; j < count; ++j) {
        if (kept == 0 || order[kept - 1].value != order[j].value) {
            order[kept++] = order[j];
        }
    }
    return kept;
}

// First position in the ascending order[0..count) whose value is not below v. Free of
// data-dependent branches: the comparisons are unpredictable, the loads are not.
template <typename T>
inline std::ptrdiff_t LowerBound(const Ordered<T>* order, unsigned int count, T v)
{
    const Ordered<T>* base = order;
    unsigned int len = count;
    while (len > 1) {
        const unsigned int half = len / 2;
        // Arithmetic, not a conditional, so that the compiler cannot turn it into a branch.
        const unsigned int less = static_cast<unsigned int>(base[half - 1].value < v);
        base += half & (0u - less);
        len -= half;
    }
    return (base - order) + static_cast<std::ptrdiff_t>(base->value < v);
}

// The label the scan gives v, from right = LowerBound(order, count, v); false when the
// scan would leave the label alone. The rounded distance |v - c| falls monotonically
// towards v from both sides, so the nearest centres sit next to v's insertion point;
// distinct centres can still round to one distance, hence the runs of equal distance, of
// which the lowest original index wins as in the scan.
template <typename T>
inline bool Nearest(const Ordered<T>* order, unsigned int count, std::ptrdiff_t right, T v, unsigned int& label)
{
    T best = static_cast<T>(0);
    unsigned int found = UINT_MAX;
    if (right > 0) {
        best = std::fabs(v - order[right - 1].value);
        found = order[right - 1].index;
        for (std::ptrdiff_t q = right - 2; q >= 0 && std::fabs(v - order[q].value) == best; --q) {
            found = std::min(found, order[q].index);
        }
    }
    if (right < static_cast<std::ptrdiff_t>(count)) {
        const T d = std::fabs(v - order[right].value);
        unsigned int rightLabel = order[right].index;
        for (std::ptrdiff_t q = right + 1; q < static_cast<std::ptrdiff_t>(count) &&
             std::fabs(v - order[q].value) == d; ++q) {
            rightLabel = std::min(rightLabel, order[q].index);
        }
        if (found == UINT_MAX || d < best) {
            best = d;
            found = rightLabel;
        } else if (d == best) {
            found = std::min(found, rightLabel);
        }
    }
    if (static_cast<T>(FLT_MAX) > best) {
        label = found;
        return true;
    }
    return false;
}

// Same labels as ClassifyScan, by bisection among the sorted centres.
template <typename T>
void ClassifySorted(const T* values, std::ptrdiff_t n, unsigned int* labels, const Ordered<T>* order,
    unsigned int count)
{
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (n >= kParallelMin)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const T v = values[i];
        if (count == 0 || !std::isfinite(v)) {
            continue;  // every distance is infinite or NaN: the label stays
        }
        (void)Nearest(order, count, LowerBound(order, count, v), v, labels[i]);
    }
}

// Same labels again, walking the values in ascending order (byValue, built once per
// k-means run since the values never move): the insertion point only advances and the
// outcome changes only between centres, so nothing is left to mispredict. known[p] mirrors
// the label of byValue[p], so that only labels that change are scattered back.
template <typename T>
void ClassifyWalk(const Ordered<T>* byValue, unsigned int* known, std::ptrdiff_t n, unsigned int* labels,
    const Ordered<T>* order, unsigned int count)
{
    if (count == 0) {
        return;
    }
#pragma omp parallel num_threads(vexo_team::RegionThreads()) if (n >= kParallelMin)
    {
        const util::Share mine = util::StaticShare(static_cast<unsigned long long>(n),
            static_cast<unsigned long long>(omp_get_num_threads()), static_cast<unsigned long long>(omp_get_thread_num()));
        const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(mine.begin);
        const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(mine.end);
        std::ptrdiff_t right = -1;
        for (std::ptrdiff_t i = begin; i < end; ++i) {
            const T v = byValue[i].value;
            if (!std::isfinite(v)) {
                continue;
            }
            if (right < 0) {
                right = LowerBound(order, count, v);
            } else {
                while (right < static_cast<std::ptrdiff_t>(count) && order[right].value < v) {
                    ++right;
                }
            }
            unsigned int label = known[i];
            if (Nearest(order, count, right, v, label) && label != known[i]) {
                known[i] = label;
                labels[byValue[i].index] = label;
            }
        }
    }
}

// Position in order of the nearer of the two centres around v (right = LowerBound),
// with the scan's tie rule. Equals Nearest where no two centres round to one distance.
template <typename T>
inline unsigned int Winner(const Ordered<T>* order, unsigned int count, std::ptrdiff_t right, T v)
{
    if (right == 0) {
        return 0;
    }
    if (right == static_cast<std::ptrdiff_t>(count)) {
        return count - 1;
    }
    const T left = std::fabs(v - order[right - 1].value);
    const T near = std::fabs(v - order[right].value);
    const bool leftWins = left < near || (left == near && order[right - 1].index < order[right].index);
    return static_cast<unsigned int>(leftWins ? right - 1 : right);
}

// True when no two distinct centres can round to the same distance from any value: their
// gaps all exceed two units in the last place of the largest distance. Then the nearest
// centre is always a neighbour of the insertion point, its position in order never falls
// as the value grows, and every distance stays below FLT_MAX.
template <typename T>
bool SeparatedCentres(const Ordered<T>* order, unsigned int count, const ValueOrder<T>& sorted)
{
    if (count == 0 || sorted.first == sorted.last) {
        return false;
    }
    const double lowValue = static_cast<double>(sorted.byValue[sorted.first].value);
    const double highValue = static_cast<double>(sorted.byValue[sorted.last - 1].value);
    const double reach = std::max(std::fabs(highValue - static_cast<double>(order[0].value)),
        std::fabs(static_cast<double>(order[count - 1].value) - lowValue));
    if (!(reach < static_cast<double>(FLT_MAX) / 2)) {
        return false;
    }
    const double unit = reach == 0.0 ? 0.0 : std::ldexp(1.0, std::ilogb(reach) + 2 - std::numeric_limits<T>::digits);
    for (unsigned int j = 1; j < count; ++j) {
        if (!(static_cast<double>(order[j].value) - static_cast<double>(order[j - 1].value) > unit)) {
            return false;
        }
    }
    return true;
}

// Pieces of at least this many values are relabelled by the team, and from this many
// logged changes on, the team writes them to the labels. Pieces from kParallelPiece on are
// relabelled by the team too, logged when the log is still open.
constexpr std::size_t kParallelRelabel = std::size_t(1) << 16;
constexpr std::size_t kParallelPiece = std::size_t(1) << 11;
constexpr std::ptrdiff_t kParallelLabels = 512;

// Relabels the piece [from, to) of the sorted values with the team and logs the changes in
// the order of the piece, as the serial walk does. When they do not all fit, none is
// logged and the labels are written directly.
template <typename T>
void RelabelLogged(ValueOrder<T>& sorted, unsigned int* labels, std::size_t from, std::size_t to, unsigned int label,
    ChangeLog& log)
{
    const Ordered<T>* byValue = sorted.byValue.data();
    unsigned int* known = sorted.known.data();
    const std::size_t total = HandOnInOrder(from, to, log.count, log.index.size(), sorted.share, true,
        [&](std::size_t p) { return known[p] != label; },
        [&](std::size_t p, std::size_t at, bool placed) {
            if (placed) {
                log.index[at] = byValue[p].index;
                log.former[at] = known[p];
                log.label[at] = label;
            } else {
                labels[byValue[p].index] = label;
            }
            known[p] = label;
        });
    if (total <= log.index.size()) {
        log.count = total;
    } else {
        log.full = true;
    }
}

// Same labels as the walk when SeparatedCentres holds: the sorted values fall into one
// segment per centre, found by bisection, and only the values whose segment changed are
// relabelled.
template <typename T>
void ClassifySegments(ValueOrder<T>& sorted, unsigned int* labels, const Ordered<T>* order, unsigned int count,
    ChangeLog* log)
{
    const Ordered<T>* byValue = sorted.byValue.data();
    const auto winnerAt = [&](std::size_t p) {
        const T v = byValue[p].value;
        return Winner(order, count, LowerBound(order, count, v), v);
    };
    // Where each centre's segment began last time: centres move little between updates,
    // so the search for its new start gallops out from there before it bisects.
    constexpr std::size_t kNoHint = static_cast<std::size_t>(-1);
    std::fill(sorted.hint.begin(), sorted.hint.end(), kNoHint);
    if (sorted.runsValid) {
        for (std::size_t r = 0; r < sorted.runs; ++r) {
            sorted.hint[sorted.runLabel[r]] = sorted.runStart[r];
        }
    }
    // nextStart[j]: first position whose winner is centre j or later.
    std::size_t low = sorted.first;
    std::size_t runs = 0;
    for (unsigned int j = 0; j < count; ++j) {
        std::size_t lo = low;
        std::size_t hi = sorted.last;
        const std::size_t hint = sorted.hint[order[j].index];
        if (j > 0 && hint != kNoHint && hint >= low && hint < sorted.last) {
            // Narrows [lo, hi) keeping winnerAt(lo - 1) < j (or lo == low) and
            // winnerAt(hi) >= j (or hi == last).
            if (winnerAt(hint) >= j) {
                hi = hint;
                for (std::size_t step = 1; hi - lo >= step; step *= 2) {
                    if (winnerAt(hi - step) < j) {
                        lo = hi - step + 1;
                        break;
                    }
                    hi -= step;
                }
            } else {
                lo = hint + 1;
                for (std::size_t step = 1; hi - lo >= step; step *= 2) {
                    if (winnerAt(lo + step - 1) >= j) {
                        hi = lo + step - 1;
                        break;
                    }
                    lo += step;
                }
            }
        }
        if (j > 0) {
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (winnerAt(mid) >= j) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
        }
        if (runs > 0 && sorted.nextStart[runs - 1] == lo) {
            --runs;  // the previous centre's segment is empty
        }
        if (lo < sorted.last) {
            sorted.nextStart[runs] = lo;
            sorted.nextLabel[runs] = order[j].index;
            ++runs;
        }
        low = lo;
    }
    const auto relabel = [&](std::size_t from, std::size_t to, unsigned int label) {
        unsigned int* known = sorted.known.data();
        const bool logging = log != nullptr && !log->full;
        if (to - from >= kParallelRelabel || (!logging && to - from >= kParallelPiece)) {
            // Too many to log, or nothing to log: the team writes them.
            if (log != nullptr) {
                log->full = true;
            }
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static)
            for (std::ptrdiff_t p = static_cast<std::ptrdiff_t>(from); p < static_cast<std::ptrdiff_t>(to); ++p) {
                if (known[p] != label) {
                    known[p] = label;
                    labels[byValue[p].index] = label;
                }
            }
            return;
        }
        if (logging && to - from >= kParallelPiece) {
            RelabelLogged(sorted, labels, from, to, label, *log);
            return;
        }
        for (std::size_t p = from; p < to; ++p) {
            if (known[p] != label) {
                // A logged change reaches labels below, with the team.
                if (log == nullptr || !log->Add(byValue[p].index, known[p], label)) {
                    labels[byValue[p].index] = label;
                }
                known[p] = label;
            }
        }
    };
    if (!sorted.runsValid) {
        for (std::size_t r = 0; r < runs; ++r) {
            relabel(sorted.nextStart[r], r + 1 < runs ? sorted.nextStart[r + 1] : sorted.last, sorted.nextLabel[r]);
        }
    } else {
        // Walk both run lists together; only pieces whose label differs are touched.
        std::size_t a = 0;
        std::size_t b = 0;
        std::size_t p = sorted.first;
        while (p < sorted.last) {
            while (a + 1 < sorted.runs && sorted.runStart[a + 1] <= p) {
                ++a;
            }
            while (b + 1 < runs && sorted.nextStart[b + 1] <= p) {
                ++b;
            }
            const std::size_t endA = a + 1 < sorted.runs ? sorted.runStart[a + 1] : sorted.last;
            const std::size_t endB = b + 1 < runs ? sorted.nextStart[b + 1] : sorted.last;
            const std::size_t end = std::min(endA, endB);
            if (sorted.runLabel[a] != sorted.nextLabel[b]) {
                relabel(p, end, sorted.nextLabel[b]);
            }
            p = end;
        }
    }
    if (log != nullptr) {
        const std::ptrdiff_t logged = static_cast<std::ptrdiff_t>(log->count);
        const unsigned int* index = log->index.data();
        const unsigned int* label = log->label.data();
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (logged >= kParallelLabels)
        for (std::ptrdiff_t c = 0; c < logged; ++c) {
            labels[index[c]] = label[c];
        }
    }
    std::swap(sorted.runStart, sorted.nextStart);
    std::swap(sorted.runLabel, sorted.nextLabel);
    sorted.runs = runs;
    sorted.runsValid = true;
}

}  // namespace

template <typename T>
void ClassifyWith(const T* values, std::ptrdiff_t n, unsigned int* labels, const T* centres, unsigned int k,
    Ordered<T>* order, ValueOrder<T>* sorted, ChangeLog* log)
{
    if (log != nullptr) {
        log->Clear();
    }
    if (order == nullptr || (sorted == nullptr && k < kSortedSearchMin)) {
        if (log != nullptr) {
            log->full = true;
        }
        ClassifyScan(values, n, labels, centres, k);
        return;
    }
    const unsigned int count = OrderCentres(centres, k, order);
    if (sorted != nullptr && SeparatedCentres(order, count, *sorted)) {
        ClassifySegments(*sorted, labels, order, count, log);
        return;
    }
    if (log != nullptr) {
        log->full = true;
    }
    if (sorted != nullptr) {
        ClassifyWalk(sorted->byValue.data(), sorted->known.data(), n, labels, order, count);
        sorted->runsValid = false;
    } else {
        ClassifySorted(values, n, labels, order, count);
    }
}

template void ClassifyWith<float>(const float*, std::ptrdiff_t, unsigned int*, const float*, unsigned int,
    Ordered<float>*, ValueOrder<float>*, ChangeLog*);
template void ClassifyWith<double>(const double*, std::ptrdiff_t, unsigned int*, const double*, unsigned int,
    Ordered<double>*, ValueOrder<double>*, ChangeLog*);

}  // namespace kmeans_detail
}  // namespace VexoCommon
