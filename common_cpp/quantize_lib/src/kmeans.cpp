#include "kmeans.h"
#include "kmeans_over.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>

#include <omp.h>
#include <strings.h>

#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr int kMaxUpdates = 200;
// Below this many elements a parallel region costs more than it saves.
constexpr std::ptrdiff_t kParallelMin = 1 << 14;
// From this many centres on, classification searches the sorted centres.
constexpr unsigned int kSortedSearchMin = 9;
constexpr int kMaxChains = 8;

// Where the float instance leaves float arithmetic. Every square is formed from the
// difference in T and squared in double (the float square is exact there), compared in
// double and stored as T.
template <typename T>
struct Arith;

template <>
struct Arith<float> {
    static double Square(float a, float b) { return std::pow(static_cast<double>(a - b), 2.0); }
    static float AddWeight(float sum, double w) { return static_cast<float>(static_cast<double>(sum) + w); }
    static float Weighted(double w, float v) { return static_cast<float>(w * static_cast<double>(v)); }
    static float Threshold(unsigned int t, float step) { return static_cast<float>(t + 1) * step; }
    static float Round(float c) { return static_cast<float>(std::round(static_cast<double>(c))); }
};

template <>
struct Arith<double> {
    static double Square(double a, double b) { return std::pow(a - b, 2.0); }
    static double AddWeight(double sum, double w) { return sum + w; }
    static double Weighted(double w, double v) { return w * v; }
    static double Threshold(unsigned int t, double step) { return static_cast<double>(t + 1) * step; }
    static double Round(double c) { return std::round(c); }
};

// The smaller of the stored distance and the squared distance to c.
template <typename T>
inline T Nearer(T value, T c, T stored)
{
    const double sq = Arith<T>::Square(value, c);
    return sq > static_cast<double>(stored) ? stored : static_cast<T>(sq);
}

unsigned int CandidateCount(unsigned int k)
{
    return static_cast<unsigned int>(std::log(static_cast<double>(k))) + 2u;
}

// NaN sorts last so that nth_element sees a strict weak order even on bad input; for
// numbers this is plain <.
template <typename T>
bool NanLast(T a, T b)
{
    return a < b || (!std::isnan(a) && std::isnan(b));
}

template <typename T>
T MedianInPlace(std::vector<T>& v)
{
    const std::size_t n = v.size();
    if (n % 2 == 1) {
        std::nth_element(v.begin(), v.begin() + (n - 1) / 2, v.end(), NanLast<T>);
        return v[(n - 1) / 2];
    }
    std::nth_element(v.begin(), v.begin() + (n / 2 - 1), v.end(), NanLast<T>);
    const T a = v[n / 2 - 1];
    std::nth_element(v.begin(), v.begin() + n / 2, v.end(), NanLast<T>);
    const T b = v[n / 2];
    return (a + b) / static_cast<T>(2);
}

template <typename T>
struct Ordered {
    T value;
    unsigned int index;
};

// The literal rule: scan every centre, a strictly smaller distance wins, starting
// from FLT_MAX.
template <typename T>
void ClassifyScan(const T* values, std::ptrdiff_t n, unsigned int* labels, const T* centres, unsigned int k)
{
#pragma omp parallel for schedule(static) if (n >= kParallelMin)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        T best = static_cast<T>(FLT_MAX);
        unsigned int label = labels[i];
        for (unsigned int j = 0; j < k; ++j) {
            const T d = std::fabs(values[i] - centres[j]);
            if (best > d) {
                label = j;
                best = d;
            }
        }
        labels[i] = label;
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
#pragma omp parallel for schedule(static) if (n >= kParallelMin)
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
#pragma omp parallel if (n >= kParallelMin)
    {
        const std::ptrdiff_t threads = omp_get_num_threads();
        const std::ptrdiff_t thread = omp_get_thread_num();
        const std::ptrdiff_t begin = n * thread / threads;
        const std::ptrdiff_t end = n * (thread + 1) / threads;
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

template <typename T>
using Scratch = util::Scratch<T>;

// Hands the places p in [from, to) where keep(p) holds to take(p, at, placed), with at
// counting up from base in the order of p, as a serial walk would: each thread of the team
// (at most share.size() - 1 of them, or one when team is false) counts those in its share,
// then hands its own on from its place among all of them. When base plus their number
// passes room, none is placed (placed is false). Returns base plus their number.
template <typename Keep, typename Take>
std::size_t HandOnInOrder(std::size_t from, std::size_t to, std::size_t base, std::size_t room,
    std::vector<std::size_t>& share, bool team, Keep keep, Take take)
{
    std::size_t total = base;
#pragma omp parallel num_threads(static_cast<int>(share.size() - 1)) if (team)
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t begin = from + (to - from) * t / threads;
        const std::size_t end = from + (to - from) * (t + 1) / threads;
        std::size_t kept = 0;
        for (std::size_t p = begin; p < end; ++p) {
            kept += keep(p) ? 1 : 0;
        }
        share[t + 1] = kept;
#pragma omp barrier
#pragma omp single
        {
            share[0] = base;
            for (std::size_t q = 0; q < threads; ++q) {
                share[q + 1] += share[q];
            }
            total = share[threads];
        }
        const bool placed = total <= room;
        std::size_t at = share[t];
        for (std::size_t p = begin; p < end; ++p) {
            if (keep(p)) {
                take(p, at, placed);
                at += placed ? 1 : 0;
            }
        }
    }
    return total;
}

// The values in ascending order with the label each one has.
template <typename T>
struct ValueOrder {
    Scratch<Ordered<T>> byValue;
    Scratch<unsigned int> known;
    // The finite values occupy [first, last) of byValue.
    std::size_t first = 0;
    std::size_t last = 0;
    // known as runs: run r covers [runStart[r], runStart[r + 1]) with runLabel[r]; the last
    // run ends at last. Valid at the start and after a classification by segments.
    std::vector<std::size_t> runStart;
    std::vector<unsigned int> runLabel;
    std::size_t runs = 0;
    bool runsValid = false;
    // Scratch for the next runs.
    std::vector<std::size_t> nextStart;
    std::vector<unsigned int> nextLabel;
    std::vector<std::size_t> hint;  // per centre, scratch for ClassifySegments
    std::vector<std::size_t> share; // per thread and one more, scratch for RelabelLogged
};

// Where part of a team meets while the rest of it works on something else. Waits spin
// briefly, then sleep; they sleep at once where spinning would take a processor from a
// thread that has work, or where the caller asked the runtime not to spin.
class PartBarrier {
public:
    PartBarrier(int size, int team) : size_(size), spins_(Spins(team)) {}

    void Wait()
    {
        const unsigned int phase = phase_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
            arrived_.store(0, std::memory_order_relaxed);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                phase_.store(phase + 1, std::memory_order_release);
            }
            wake_.notify_all();
            return;
        }
        for (int spin = 0; spin < spins_; ++spin) {
            if (phase_.load(std::memory_order_acquire) != phase) {
                return;
            }
            Relax();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return phase_.load(std::memory_order_acquire) != phase; });
    }

private:
    static int Spins(int team)
    {
        const char* policy = std::getenv("OMP_WAIT_POLICY");
        const bool passive = policy != nullptr && strcasecmp(policy, "passive") == 0;
        return passive || team > omp_get_num_procs() ? 0 : 1 << 14;
    }

    static void Relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    const int size_;
    const int spins_;
    std::atomic<int> arrived_{0};
    std::atomic<unsigned int> phase_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// A share of a team: this thread's rank in it, its size, and the barrier its threads meet
// at (none: the whole team's).
struct TeamPart {
    int rank;
    int size;
    PartBarrier* barrier;

    void Wait() const
    {
        if (barrier != nullptr) {
            barrier->Wait();
        } else if (size > 1) {
#pragma omp barrier
        }
    }

    // This thread's share of [0, n).
    std::size_t Begin(std::size_t n) const { return n * static_cast<std::size_t>(rank) / size; }
    std::size_t End(std::size_t n) const { return n * (static_cast<std::size_t>(rank) + 1) / size; }
};

// Ascending value, NaN last, ties by index: a strict total order, so it has one sorted
// result. An object, not a function, so that the sort inlines it.
struct ByValue {
    template <typename T>
    bool operator()(const Ordered<T>& a, const Ordered<T>& b) const
    {
        return NanLast(a.value, b.value) || (!NanLast(b.value, a.value) && a.index < b.index);
    }
};

template <typename T>
bool PrepareOrder(std::size_t n, unsigned int k, ValueOrder<T>& sorted)
{
    return util::TryResize(sorted.byValue, n) && util::TryResize(sorted.known, n) &&
        util::TryFill(sorted.runStart, static_cast<std::size_t>(k) + 1, static_cast<std::size_t>(0)) &&
        util::TryFill(sorted.runLabel, static_cast<std::size_t>(k) + 1, 0u) &&
        util::TryFill(sorted.nextStart, static_cast<std::size_t>(k) + 1, static_cast<std::size_t>(0)) &&
        util::TryFill(sorted.nextLabel, static_cast<std::size_t>(k) + 1, 0u) &&
        util::TryFill(sorted.hint, static_cast<std::size_t>(k), std::size_t(0)) &&
        util::TryFill(sorted.share, static_cast<std::size_t>(std::max(1, omp_get_max_threads())) + 1, std::size_t(0));
}

// One part's sort of values[0..n) into sorted.byValue: a piece per thread, sorted side by
// side, then merged pairwise through buffer and back. As the order has one sorted result,
// any number of pieces gives the bits of one sort. True when the result ended in buffer.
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
    std::sort(data + begin, data + end, ByValue());
    const std::size_t pieces = static_cast<std::size_t>(part.size);
    const auto bound = [n, pieces](std::size_t p) { return n * std::min(p, pieces) / pieces; };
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

// values[0..n) with their indices in ascending order of value (NaN last, ties by index);
// every label starts at 0, as the caller's do.
template <typename T>
bool SortByValue(const T* values, std::size_t n, unsigned int k, ValueOrder<T>& sorted)
{
    if (!PrepareOrder(n, k, sorted)) {
        return false;
    }
    // Left unwritten: the merges write every element, in parallel.
    Scratch<Ordered<T>> buffer;
    if (omp_get_max_threads() == 1 || n < static_cast<std::size_t>(kParallelMin) || !util::TryResize(buffer, n)) {
        SortPart(values, n, sorted, static_cast<Ordered<T>*>(nullptr), TeamPart{0, 1, nullptr});
        return true;
    }
    bool inBuffer = false;
#pragma omp parallel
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

// Locates the finite values and records the labels they start with (all 0) as one run.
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

// The labels one classification changed, as (index, former label, new label), while they
// fit; a classification that cannot list them, or changes more, marks the log full.
struct ChangeLog {
    std::vector<unsigned int> index;
    std::vector<unsigned int> former;
    std::vector<unsigned int> label;
    std::size_t count = 0;
    bool full = true;

    void Clear()
    {
        count = 0;
        full = false;
    }
    // False, with the log full, when it has no room.
    bool Add(unsigned int i, unsigned int from, unsigned int to)
    {
        if (count < index.size()) {
            index[count] = i;
            former[count] = from;
            label[count] = to;
            ++count;
            return true;
        }
        full = true;
        return false;
    }
};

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
#pragma omp parallel for schedule(static)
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
#pragma omp parallel for schedule(static) if (logged >= kParallelLabels)
        for (std::ptrdiff_t c = 0; c < logged; ++c) {
            labels[index[c]] = label[c];
        }
    }
    std::swap(sorted.runStart, sorted.nextStart);
    std::swap(sorted.runLabel, sorted.nextLabel);
    sorted.runs = runs;
    sorted.runsValid = true;
}

// sorted, when there, holds every value in ascending order with its current label. log,
// when given, receives the labels that change.
template <typename T>
void ClassifyWith(const T* values, std::ptrdiff_t n, unsigned int* labels, const T* centres, unsigned int k,
    Ordered<T>* order, ValueOrder<T>* sorted, ChangeLog* log = nullptr)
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

// Running sums are kept at the end of every span of this many elements; a threshold
// crossing is then found between two of them by summing one span again.
constexpr std::size_t kCheckpointSpan = 1024;

// The seeding's distance to the nearest chosen centre, kept lazily: stored[l] holds it
// before the latest centre, which is folded in on use. Folding is idempotent
// (min(min(d, s), s) = min(d, s)), so any element may be folded again.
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

// One pass for G candidates: each candidate's potential is the running sum, in index
// order, of the distances the layer would have if it joined the centres. That running sum
// is also the cumulative distance the next seeding step bisects, should this candidate
// win, so its value at every span end is kept. fold, when given, receives the distances
// with the latest centre folded in.
template <typename T, int G>
void CandidateChains(const T* values, std::size_t n, const NearestDistance<T>& nearest, T* fold,
    const T* candidates, T* potentials, T* checkpoints, std::size_t spans)
{
    T c[G];
    T acc[G];
    for (int g = 0; g < G; ++g) {
        c[g] = candidates[g];
        acc[g] = static_cast<T>(0);
    }
    for (std::size_t span = 0; span < spans; ++span) {
        const std::size_t end = std::min(n, (span + 1) * kCheckpointSpan);
        for (std::size_t l = span * kCheckpointSpan; l < end; ++l) {
            const T v = values[l];
            const T d = nearest(values, l);
            if (fold != nullptr) {
                fold[l] = d;
            }
            for (int g = 0; g < G; ++g) {
                acc[g] += Nearer(v, c[g], d);
            }
        }
        for (int g = 0; g < G; ++g) {
            checkpoints[g * spans + span] = acc[g];
        }
    }
    for (int g = 0; g < G; ++g) {
        potentials[g] = acc[g];
    }
}

template <typename T>
void CandidateGroup(const T* values, std::size_t n, const NearestDistance<T>& nearest, T* fold,
    const T* candidates, T* potentials, T* checkpoints, std::size_t spans, int count)
{
    switch (count) {
        case 1: CandidateChains<T, 1>(values, n, nearest, fold, candidates, potentials, checkpoints, spans); break;
        case 2: CandidateChains<T, 2>(values, n, nearest, fold, candidates, potentials, checkpoints, spans); break;
        case 3: CandidateChains<T, 3>(values, n, nearest, fold, candidates, potentials, checkpoints, spans); break;
        case 4: CandidateChains<T, 4>(values, n, nearest, fold, candidates, potentials, checkpoints, spans); break;
        case 5: CandidateChains<T, 5>(values, n, nearest, fold, candidates, potentials, checkpoints, spans); break;
        case 6: CandidateChains<T, 6>(values, n, nearest, fold, candidates, potentials, checkpoints, spans); break;
        case 7: CandidateChains<T, 7>(values, n, nearest, fold, candidates, potentials, checkpoints, spans); break;
        default: CandidateChains<T, 8>(values, n, nearest, fold, candidates, potentials, checkpoints, spans); break;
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
    std::vector<T> sorted;       // the median's copy, when it is taken literally
    std::vector<T> candidates;
    std::vector<T> potentials;
    std::vector<T> checkpoints;  // per candidate, its running sum at every span end
    std::vector<T> cumulative;   // the current running sum at every span end
    std::size_t spans = 0;

    bool Allocate(const T* values, std::size_t n, unsigned int m, bool copy)
    {
        spans = (n + kCheckpointSpan - 1) / kCheckpointSpan;
        return util::TryResize(distance, n) && (!copy || util::TryCopy(sorted, values, values + n)) &&
            util::TryFill(candidates, m, T(0)) && util::TryFill(potentials, m, T(0)) &&
            util::TryFill(checkpoints, spans * m, T(0)) && util::TryFill(cumulative, spans, T(0));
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

template <typename T>
bool SortedMedian(const ValueOrder<T>& sorted, T& median)
{
    const std::size_t n = sorted.byValue.size();
    return CertainMedian(sorted.byValue[(n - 1) / 2].value, sorted.byValue[n / 2].value, n, median);
}

// The seeding from centres[0] on, by one part of a team. Rank 0 finds the candidates and the
// winner; the chains run side by side. A part of several folds each new centre into the
// distances before the chains; alone, the first chain folds it on the way. Folding in
// place is safe as folding is idempotent.
template <typename T>
void SeedPart(const T* v, std::size_t n, T* centres, unsigned int k, SeedScratch<T>& s, const TeamPart& part)
{
    const unsigned int m = static_cast<unsigned int>(s.candidates.size());
    T* distance = s.distance.data();
    const bool lead = part.rank == 0;
    if (lead) {
        // The running sum is one chain whatever the part; the squares ride along on it.
        const T first = centres[0];
        T run = static_cast<T>(0);
        for (std::size_t l = 0; l < n; ++l) {
            const T d = static_cast<T>(Arith<T>::Square(v[l], first));
            distance[l] = d;
            run = l == 0 ? d : run + d;
            if ((l + 1) % kCheckpointSpan == 0 || l + 1 == n) {
                s.cumulative[l / kCheckpointSpan] = run;
            }
        }
    }
    const std::size_t begin = part.Begin(n);
    const std::size_t end = part.End(n);
    const ChainSplit split = SplitChains(m, part.size);
    const bool alone = part.size == 1;
    for (unsigned int i = 1; i < k; ++i) {
        // The distances before centres[i - 1], which the lead has just chosen.
        const bool pending = i > 1;
        const auto latest = [&] {
            return NearestDistance<T>{distance, pending, pending ? centres[i - 1] : static_cast<T>(0)};
        };
        if (lead) {
            const NearestDistance<T> lazy = latest();
            const T total = s.cumulative[s.spans - 1];
            const T step = static_cast<T>(static_cast<double>(total) / (m + 1.0));
            // A NaN anywhere reaches the total, and no running sum compares above a NaN
            // threshold: no candidate, as in a scan.
            if (!std::isnan(total)) {
                for (unsigned int t = 0; t < m; ++t) {
                    const std::size_t l = FirstAbove(v, n, lazy, s.cumulative.data(), s.spans,
                        Arith<T>::Threshold(t, step));
                    if (l < n) {
                        s.candidates[t] = v[l];
                    }
                }
            }
        }
        part.Wait();
        const NearestDistance<T> lazy = latest();
        if (!alone && pending) {
            // With a chain per thread, folding the latest centre in once, with the whole
            // part, costs less than every chain folding it on the way.
            for (std::size_t l = begin; l < end; ++l) {
                distance[l] = lazy(v, l);
            }
            part.Wait();
        }
        const NearestDistance<T> nearest{distance, alone && pending, lazy.centre};
        for (int g = part.rank; g < split.groups; g += part.size) {
            const int from = g * split.per;
            const int count = std::min(split.per, static_cast<int>(m) - from);
            CandidateGroup(v, n, nearest, (g == 0 && nearest.pending) ? distance : nullptr,
                s.candidates.data() + from, s.potentials.data() + from,
                s.checkpoints.data() + static_cast<std::size_t>(from) * s.spans, s.spans, count);
        }
        part.Wait();
        if (lead) {
            unsigned int b = 0;
            for (unsigned int t = 1; t < m; ++t) {
                if (s.potentials[t] < s.potentials[b]) {
                    b = t;
                }
            }
            centres[i] = s.candidates[b];
            std::copy(s.checkpoints.begin() + static_cast<std::ptrdiff_t>(b * s.spans),
                s.checkpoints.begin() + static_cast<std::ptrdiff_t>((b + 1) * s.spans), s.cumulative.begin());
        }
    }
}

template <typename T>
void Seed(const T* v, std::size_t n, T* centres, unsigned int k, SeedScratch<T>& s, const T* median)
{
    centres[0] = median != nullptr ? *median : MedianInPlace(s.sorted);
    if (omp_get_max_threads() == 1 || n < static_cast<std::size_t>(kParallelMin)) {
        SeedPart(v, n, centres, k, s, TeamPart{0, 1, nullptr});
        return;
    }
#pragma omp parallel
    SeedPart(v, n, centres, k, s, TeamPart{omp_get_thread_num(), omp_get_num_threads(), nullptr});
}

// Grid layers: whole numbers over a short span, few enough that every squared distance
// and every running sum of them is exact in T. Then no sum the seeding takes depends on
// its order, and the seeding can work on the distinct values with their counts, in
// parallel, and still give the bits of the sequential scan.
constexpr double kGridMaxSpan = 4096.0;
constexpr std::size_t kGridBlock = 4096;
constexpr std::size_t kGridMaxCells = std::size_t(1) << 24;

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
#pragma omp parallel for schedule(static) reduction(min : low) reduction(max : high) reduction(&& : whole) \
    reduction(|| : negativeZero) if (n >= static_cast<std::size_t>(kParallelMin))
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
#pragma omp parallel for schedule(static) if (n >= static_cast<std::size_t>(kParallelMin))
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
    for (unsigned int i = 1; i < k; ++i) {
        // Exact sums: the block totals and their running sum equal the scan's sums.
#pragma omp parallel for schedule(static) if (parallel)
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
    }
}

enum class GridSeeding { kSeeded, kNotGrid, kFailed };

// The seeding by distinct values, when the layer is a grid layer. A zero median from the
// counts is +0, where the literal one is whichever zero nth_element leaves in the middle.
// Only squares see the first centre during the seeding, and the k-means replaces it at
// its first update unless every seeded centre is zero, so the literal median is taken
// only when its sign can show (always when showSign).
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

// The seeding by a scan of the layer; sorted, when given, holds the values in ascending order.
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
bool SelectMedian(const T* v, std::size_t n, MedianSelection<T>& sel, T& median, const TeamPart& part)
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

// The sort beside the scan seeding. The seeding keeps only as many threads busy as it has
// candidates and needs nothing from the order but the median, which a selection gives
// first; so m threads seed while the rest of the team sorts. False, with nothing done, for
// a team of fewer than 2m threads, a median whose bits are not certain, or short memory:
// the caller then sorts and seeds in turn.
template <typename T>
bool SortBesideSeed(const T* v, std::size_t n, unsigned int k, ValueOrder<T>& sorted, T* centres)
{
    const int seeders = static_cast<int>(CandidateCount(k));
    const int threads = omp_get_max_threads();
    MedianSelection<T> selection;
    if (threads < 2 * seeders || n < static_cast<std::size_t>(kParallelMin) || !selection.Allocate(threads)) {
        return false;
    }
    bool certain = false;
#pragma omp parallel num_threads(threads)
    {
        const TeamPart part{omp_get_thread_num(), omp_get_num_threads(), nullptr};
        const bool here = SelectMedian(v, n, selection, centres[0], part);
        if (part.rank == 0) {
            certain = here;
        }
    }
    SeedScratch<T> scratch;
    Scratch<Ordered<T>> buffer;
    if (!certain || !scratch.Allocate(v, n, static_cast<unsigned int>(seeders), false) ||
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
    ChangeLog log;

    // False when the layer does not suit: too many weight runs, too many members, or no memory.
    bool Prepare(const double* weights, std::size_t n, unsigned int k)
    {
        if (n > UINT_MAX) {
            return false;
        }
        weights_ = weights;
        n_ = n;
        k_ = k;
        team_ = std::max(1, omp_get_max_threads());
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
#pragma omp parallel for schedule(dynamic, 1)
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
#pragma omp parallel num_threads(team_)
        {
            const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
            const std::size_t r = static_cast<std::size_t>(omp_get_thread_num());
            const std::size_t begin = n_ * r / threads;
            const std::size_t end = n_ * (r + 1) / threads;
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
#pragma omp parallel if (changes >= kParallelChanges)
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
    // sum needs only how many there are: those listed, less those away, and the movers.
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
        for (std::size_t r = 0; r < runs_; ++r) {
            std::size_t p = pos[r];
            const double w = runWeight_[r];
            std::size_t uncounted = (pos[r + 1] - p) - away[r];
            for (; q < qEnd && mover[q] < runEnd_[r]; ++q) {
                SumListed(product, p, moverAt[q], w, uncounted, ws, wv);
                p = moverAt[q];
                ws = Arith<T>::AddWeight(ws, w);
                wv += moverProduct[q];
            }
            SumListed(product, p, pos[r + 1], w, uncounted, ws, wv);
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
#pragma omp parallel for schedule(static) if (n >= static_cast<std::size_t>(kParallelMin))
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n); ++i) {
            label[i] = 0;
        }
        return true;
    }
};

}  // namespace

namespace VexoCommon {

template <typename T>
T Median(std::vector<T> values)
{
    if (values.empty()) {
        return static_cast<T>(0);
    }
    return MedianInPlace(values);
}

template <typename T>
void CalcDistance(std::vector<T>& values, std::vector<T>& distances, std::vector<T>& centres)
{
    if (centres.empty() || distances.size() < values.size()) {
        VEXO_ERROR("need one centre and a distance per value.");
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        distances[i] = static_cast<T>(Arith<T>::Square(values[i], centres[0]));
    }
}

template <typename T>
void Classify(const std::vector<T>& values, std::vector<unsigned int>& labels, const std::vector<T>& centres)
{
    if (labels.size() < values.size() || centres.size() > UINT_MAX) {
        VEXO_ERROR("need a label per value.");
        return;
    }
    const unsigned int k = static_cast<unsigned int>(centres.size());
    std::vector<Ordered<T>> order;
    const bool sorted = k >= kSortedSearchMin && util::TryFill(order, k, Ordered<T>{T(0), 0u});
    ClassifyWith(values.data(), static_cast<std::ptrdiff_t>(values.size()), labels.data(), centres.data(), k,
        sorted ? order.data() : nullptr, static_cast<ValueOrder<T>*>(nullptr));
}

template <typename T>
void KmeansInit(std::vector<T>& values, std::vector<T>& centres)
{
    if (values.empty() || centres.empty() || centres.size() > UINT_MAX) {
        VEXO_ERROR("need at least one value and one centre.");
        return;
    }
    const unsigned int k = static_cast<unsigned int>(centres.size());
    if (!SeedAny(values.data(), values.size(), centres.data(), k, true)) {
        VEXO_ERROR("Allocating the seeding scratch failed.");
    }
}

namespace kmeans_detail {

template <typename T>
int KmeansOver(T* values, std::size_t n, unsigned int k, const double* weights, T* clusters)
{
    if (k == 0 || n == 0 || n > UINT_MAX) {
        VEXO_ERROR("k = %u, values %zu: need k >= 1 and a value.", k, n);
        return util::BAD_PARAMETERS;
    }
    const T* v = values;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n);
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
        VEXO_ERROR("Allocating the k-means scratch failed.");
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    Ordered<T>* order = s.order.data();
    if (byValue != nullptr) {
        StartRuns(sortedValues);
    }
    // With a team, the update sums clusters side by side from lists of their members.
    ClusterLists<T> lists;
    const bool listed = byValue != nullptr && omp_get_max_threads() > 1 && lists.Prepare(weights, n, k);
    ChangeLog* log = listed ? &lists.log : nullptr;
    for (int iteration = 0; iteration < kMaxUpdates; ++iteration) {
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
        if (listed) {
            lists.Sum(s.labels.data(), v, s.weightSum.data(), s.weightedSum.data());
        } else {
            std::fill(s.weightSum.begin(), s.weightSum.end(), T(0));
            std::fill(s.weightedSum.begin(), s.weightedSum.end(), T(0));
            // Serial and in index order: each cluster's sums are rounded in that order.
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned int label = s.labels[i];
                s.weightSum[label] = Arith<T>::AddWeight(s.weightSum[label], weights[i]);
                s.weightedSum[label] += Arith<T>::Weighted(weights[i], v[i]);
            }
        }
        for (unsigned int j = 0; j < k; ++j) {
            // An empty cluster moves to 0.
            const T denominator = s.weightSum[j] < FLT_EPSILON ? static_cast<T>(1) : s.weightSum[j];
            s.centres[j] = s.weightedSum[j] / denominator;
        }
    }
    for (unsigned int j = 0; j < k; ++j) {
        s.centres[j] = Arith<T>::Round(s.centres[j]);
    }
    ClassifyWith(v, count, s.labels.data(), s.centres.data(), k, order, byValue);
    T* out = values;
    const T* centre = s.centres.data();
    const unsigned int* label = s.labels.data();
#pragma omp parallel for schedule(static) if (count >= kParallelMin)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        out[i] = centre[label[i]];
    }
    std::copy(s.centres.begin(), s.centres.end(), clusters);
    return util::SUCCESS;
}

template int KmeansOver<float>(float*, std::size_t, unsigned int, const double*, float*);
template int KmeansOver<double>(double*, std::size_t, unsigned int, const double*, double*);

}  // namespace kmeans_detail

template <typename T>
int KmeansWithStatus(std::vector<T>& values, unsigned int k, const std::vector<double>& weights,
    std::vector<T>& clusters)
{
    const std::size_t n = values.size();
    if (k == 0 || n == 0 || n > UINT_MAX || weights.size() < n || clusters.size() < k) {
        VEXO_ERROR("k = %u, values %zu, weights %zu, clusters %zu: need k >= 1, a value, a weight per value "
            "and k clusters.", k, n, weights.size(), clusters.size());
        return util::BAD_PARAMETERS;
    }
    return kmeans_detail::KmeansOver(values.data(), n, k, weights.data(), clusters.data());
}

template <typename T>
void Kmeans(std::vector<T>& values, unsigned int k, std::vector<double>& weights, std::vector<T>& clusters)
{
    (void)KmeansWithStatus(values, k, weights, clusters);
}

#define VEXO_INSTANTIATE_KMEANS(T)                                                                        \
    template void Kmeans<T>(std::vector<T>&, unsigned int, std::vector<double>&, std::vector<T>&);          \
    template int KmeansWithStatus<T>(std::vector<T>&, unsigned int, const std::vector<double>&,             \
        std::vector<T>&);                                                                                  \
    template void KmeansInit<T>(std::vector<T>&, std::vector<T>&);                                          \
    template void Classify<T>(const std::vector<T>&, std::vector<unsigned int>&, const std::vector<T>&);   \
    template T Median<T>(std::vector<T>);                                                                   \
    template void CalcDistance<T>(std::vector<T>&, std::vector<T>&, std::vector<T>&);

VEXO_INSTANTIATE_KMEANS(float)
VEXO_INSTANTIATE_KMEANS(double)

}  // namespace VexoCommon
