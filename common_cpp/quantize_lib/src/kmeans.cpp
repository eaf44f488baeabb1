// The k-means' public functions and KmeansOver. Kmeans chooses between the literal algorithm
// (kmeans_ref.h), for layers too small for anything else to pay, and the fast one
// (kmeans_fast.cpp); both give the same bits. The other files, by role:
//   kmeans_over.h                            KmeansOver: the same choice on plain arrays (NUQ's own scratch)
//   kmeans_seed.cpp, kmeans_seed_grid.cpp   seeding, by a scan or by distinct values
//   kmeans_median.cpp                        the seeding's median without a sort
//   kmeans_order.cpp                         the values sorted once per run
//   kmeans_classify.cpp                      classification
//   kmeans_lists.h                           the update with a team (cluster lists)
//   kmeans_lists.h UpdateSumsAlone           the update on one thread (float: weights counted per run)
//   kmeans_ref.h CentresFromSums             the centres' rule, literal and fast: an empty cluster moves to 0
//   kmeans_team.h/.cpp                       the team's barrier, shares, hand-on and size per run and step
//   team.h/.cpp                              how many threads: OpenMP's settings, the machine's load, forks
//   kmeans_arith.h                           the arithmetic all paths share
#include "kmeans.h"
#include "kmeans_over.h"

#include <climits>
#include <cstddef>
#include <vector>

#include "kmeans_arith.h"
#include "kmeans_classify.h"
#include "kmeans_fast.h"
#include "kmeans_ref.h"
#include "kmeans_seed.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace VexoCommon {

namespace kmeans_detail {

namespace {

// Up to this many distances per classification (values times centres) the literal
// algorithm is at least as fast as the fast one, whose scratch, grid tables and search
// structures then cost more than they save (measured on one thread, grid values rounded
// and not, 8 to 8192 values and 2 to 256 centres).
constexpr std::size_t kReferenceMaxWork = 1024;

bool UseReference(std::size_t n, unsigned int k)
{
    return n <= kReferenceMaxWork / k;
}

}  // namespace

template <typename T>
int KmeansOver(T* values, std::size_t n, unsigned int k, const double* weights, T* clusters)
{
    if (k == 0 || n == 0 || n > UINT_MAX) {
        VEXO_ERROR("k = %u, values %zu: need k >= 1 and a value.", k, n);
        return util::BAD_PARAMETERS;
    }
    const int status = UseReference(n, k) ? KmeansRef(values, n, k, weights, clusters, CandidateCount(k))
                                          : KmeansFast(values, n, k, weights, clusters);
    if (status == util::NO_DATA_OR_ALLOC_FAILED) {
        VEXO_ERROR("Allocating the k-means scratch failed.");
    }
    return status;
}

template int KmeansOver<float>(float*, std::size_t, unsigned int, const double*, float*);
template int KmeansOver<double>(double*, std::size_t, unsigned int, const double*, double*);

}  // namespace kmeans_detail

using kmeans_detail::Ordered;

template <typename T>
T Median(std::vector<T> values)
{
    if (values.empty()) {
        return static_cast<T>(0);
    }
    return kmeans_detail::MedianInPlace(values);
}

template <typename T>
void CalcDistance(std::vector<T>& values, std::vector<T>& distances, std::vector<T>& centres)
{
    if (centres.empty() || distances.size() < values.size()) {
        VEXO_ERROR("need one centre and a distance per value.");
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        distances[i] = static_cast<T>(kmeans_detail::Arith<T>::Square(values[i], centres[0]));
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
    const bool sorted = k >= kmeans_detail::kSortedSearchMin && util::TryFill(order, k, Ordered<T>{T(0), 0u});
    kmeans_detail::ClassifyWith(values.data(), static_cast<std::ptrdiff_t>(values.size()), labels.data(),
        centres.data(), k, sorted ? order.data() : nullptr, static_cast<kmeans_detail::ValueOrder<T>*>(nullptr));
}

template <typename T>
void KmeansInit(std::vector<T>& values, std::vector<T>& centres)
{
    if (values.empty() || centres.empty() || centres.size() > UINT_MAX) {
        VEXO_ERROR("need at least one value and one centre.");
        return;
    }
    const unsigned int k = static_cast<unsigned int>(centres.size());
    if (!kmeans_detail::SeedAny(values.data(), values.size(), centres.data(), k, true)) {
        VEXO_ERROR("Allocating the seeding scratch failed.");
    }
}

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
