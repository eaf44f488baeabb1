// Classification: every value's nearest centre, with the scan's labels to the bit. Four
// ways, chosen by what the run has: the literal scan for few centres; a bisection among the
// sorted centres; a walk along the sorted values; and, when the centres are well apart,
// segments of the sorted values, relabelling only what moved and logging the changes for
// the update. Internal to the library.
#ifndef VEXO_KMEANS_CLASSIFY_H
#define VEXO_KMEANS_CLASSIFY_H

#include <cstddef>
#include <vector>

#include "kmeans_arith.h"
#include "kmeans_order.h"

namespace VexoCommon {
namespace kmeans_detail {

// From this many centres on, a classification without the value order searches the
// sorted centres.
inline constexpr unsigned int kSortedSearchMin = 9;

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

// labels[i] = the nearest of centres[0..k) to values[i], as the scan gives it. order (k
// elements of scratch) enables the searches; without it the scan runs. sorted, when there,
// holds every value in ascending order with its current label. log, when given, receives
// the labels that change, or is marked full when they are not listed.
template <typename T>
void ClassifyWith(const T* values, std::ptrdiff_t n, unsigned int* labels, const T* centres, unsigned int k,
    Ordered<T>* order, ValueOrder<T>* sorted, ChangeLog* log = nullptr);

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_CLASSIFY_H
