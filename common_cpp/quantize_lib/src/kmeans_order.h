// The layer's values in ascending order, each with its index and the label it has: built
// once per k-means run (the values never move), it lets classification walk the values in
// order and relabel only what moved. Internal to the library.
#ifndef VEXO_KMEANS_ORDER_H
#define VEXO_KMEANS_ORDER_H

#include <cstddef>
#include <vector>

#include "kmeans_arith.h"
#include "kmeans_team.h"

namespace VexoCommon {
namespace kmeans_detail {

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
    std::vector<std::size_t> hint;  // per centre, scratch for the classification by segments
    std::vector<std::size_t> share; // per thread and one more, scratch for relabelling with the team
};

// Sizes sorted for n values and k centres; false when the memory is not there.
template <typename T>
bool PrepareOrder(std::size_t n, unsigned int k, ValueOrder<T>& sorted);

// One part's sort of values[0..n) into sorted.byValue (prepared), with buffer (n elements,
// or none for a part of one) for the merges. True when the result ended in buffer.
template <typename T>
bool SortPart(const T* values, std::size_t n, ValueOrder<T>& sorted, Ordered<T>* buffer, const TeamPart& part);

// values[0..n) with their indices in ascending order of value (NaN last, ties by index);
// every label starts at 0, as the caller's do. False when the memory is not there.
template <typename T>
bool SortByValue(const T* values, std::size_t n, unsigned int k, ValueOrder<T>& sorted);

// Locates the finite values and records the labels they start with (all 0) as one run.
template <typename T>
void StartRuns(ValueOrder<T>& sorted);

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_ORDER_H
