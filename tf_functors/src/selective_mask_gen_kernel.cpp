#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "cpu_parallel.h"
#include "dump_kernel.h"
#include "functor_common.h"
#include "selective_mask_gen_internal.h"
#include "selective_mask_gen_kernel.h"
#include "vexo_alloc.h"
#include "vexo_status.h"
#include "vexo_threads.h"

namespace SelectiveMaskGenKernel {
namespace {

// The static contiguous split of the functor layer over a 64-bit range: the first
// n % threads threads take one more.
template <typename Body>
void ParallelForCpu64(unsigned long long n, int threads, Body&& body)
{
#pragma omp parallel num_threads(threads)
    {
        const unsigned long long threads = static_cast<unsigned long long>(omp_get_num_threads());
        const unsigned long long t = static_cast<unsigned long long>(omp_get_thread_num());
        const util::Share share = util::StaticShare(n, threads, t);
        for (unsigned long long i = share.begin; i < share.end; ++i) {
            body(i, static_cast<int>(t));
        }
    }
}

// Small groups along a long inner run are ranked instead of sorted: at each position,
// member b's place in the stable order is the number of members that precede it (those
// that rank strictly before it, and the equal ones at lower b), counted without branches
// for a tile of positions at once. A member is selected when its place is below n, as
// after the stable sort.
constexpr unsigned int kRankMaxMembers = 16;
constexpr unsigned long long kRankMinInner = 16;
constexpr unsigned int kRankTile = 256;

inline bool RankInsteadOfSort(unsigned int m) { return m <= kRankMaxMembers; }

// RanksBefore as 0 or 1, without a branch.
template <typename T>
inline unsigned int RanksBeforeBit(T a, T b)
{
    const T ma = std::fabs(a);
    const T mb = std::fabs(b);
    return static_cast<unsigned int>(ma > mb) | (static_cast<unsigned int>(mb != mb) & static_cast<unsigned int>(ma == ma));
}

// One pair of members a < b over a tile: whichever precedes adds one to the other's place.
// Separate functions with restrict parameters and, for whole tiles, a fixed trip count,
// so that the loops vectorize.
template <typename T, unsigned int Width>
__attribute__((noinline)) void CountPair(const T* __restrict__ ka, const T* __restrict__ kb,
    unsigned int* __restrict__ ra, unsigned int* __restrict__ rb, unsigned int width)
{
    const unsigned int w = Width != 0 ? Width : width;
    for (unsigned int jj = 0; jj < w; ++jj) {
        const unsigned int bFirst = RanksBeforeBit(kb[jj], ka[jj]);
        ra[jj] += bFirst;
        rb[jj] += 1u - bFirst;
    }
}

template <typename T, unsigned int Width>
__attribute__((noinline)) void WriteSelected(const unsigned int* __restrict__ place, unsigned int n,
    T* __restrict__ out, unsigned int width)
{
    const unsigned int w = Width != 0 ? Width : width;
    for (unsigned int jj = 0; jj < w; ++jj) {
        out[jj] = static_cast<T>(static_cast<int>(place[jj] < n));  // no branch on random data
    }
}

// packed: m rows of inner values; rank: m * kRankTile entries of scratch. outRow(b) is the
// output row of member b, or null for a filler.
template <typename T, typename OutRow>
void SelectByRank(const T* packed, unsigned long long inner, unsigned int m, unsigned int n, unsigned int* rank,
    OutRow&& outRow)
{
    // Short rows: one position at a time, still without branches on the data.
    if (inner < kRankMinInner) {
        for (unsigned long long j = 0; j < inner; ++j) {
            unsigned int place[kRankMaxMembers] = {};
            for (unsigned int b = 1; b < m; ++b) {
                const T kb = packed[b * inner + j];
                for (unsigned int a = 0; a < b; ++a) {
                    const unsigned int bFirst = RanksBeforeBit(kb, packed[a * inner + j]);
                    place[a] += bFirst;
                    place[b] += 1u - bFirst;
                }
            }
            for (unsigned int b = 0; b < m; ++b) {
                T* out = outRow(b);
                if (out != nullptr) {
                    out[j] = static_cast<T>(static_cast<int>(place[b] < n));
                }
            }
        }
        return;
    }
    for (unsigned long long j0 = 0; j0 < inner; j0 += kRankTile) {
        const unsigned int width = inner - j0 < kRankTile ? static_cast<unsigned int>(inner - j0) : kRankTile;
        std::fill(rank, rank + static_cast<size_t>(m) * kRankTile, 0u);
        for (unsigned int b = 1; b < m; ++b) {
            for (unsigned int a = 0; a < b; ++a) {
                const T* ka = packed + a * inner + j0;
                const T* kb = packed + b * inner + j0;
                unsigned int* ra = rank + static_cast<size_t>(a) * kRankTile;
                unsigned int* rb = rank + static_cast<size_t>(b) * kRankTile;
                if (width == kRankTile) {
                    CountPair<T, kRankTile>(ka, kb, ra, rb, width);
                } else {
                    CountPair<T, 0>(ka, kb, ra, rb, width);
                }
            }
        }
        for (unsigned int b = 0; b < m; ++b) {
            T* out = outRow(b);
            if (out != nullptr) {
                const unsigned int* place = rank + static_cast<size_t>(b) * kRankTile;
                if (width == kRankTile) {
                    WriteSelected<T, kRankTile>(place, n, out + j0, width);
                } else {
                    WriteSelected<T, 0>(place, n, out + j0, width);
                }
            }
        }
    }
}

}  // namespace

unsigned int ComputeProduct(const std::vector<unsigned int>& shape, unsigned int begin, unsigned int end)
{
    unsigned int product = 1;
    for (unsigned int d = begin; d < end; ++d) {
        product *= shape[d];
    }
    return product;
}

template <typename T>
void GetNOutOfM(unsigned int n, std::vector<unsigned int>& indices, const T* data)
{
    std::stable_sort(indices.begin(), indices.end(),
        [data](unsigned int a, unsigned int b) { return RanksBefore(data[a], data[b]); });
    // Never more than the group: growing the list would select index 0.
    if (n < indices.size()) {
        indices.resize(n);
    }
}

template <typename T>
void ProcessSingleGroup(const SelectivePruneParam& param, unsigned int start, unsigned int stride, const T* data,
    std::vector<T>& mask)
{
    std::vector<unsigned int> indices(param.m);
    for (unsigned int b = 0; b < param.m; ++b) {
        indices[b] = start + b * stride;
    }
    GetNOutOfM(param.n, indices, data);
    for (unsigned int index : indices) {
        if (index < mask.size()) {
            mask[index] = T(1);
        }
    }
}

// One pass over the groups, each whole in one thread: the group's packed rows are written
// to the workspace, then at every inner position its members are ranked and written to the
// output straight away. Same bits as packing, selecting into a mask vector and scattering
// it, without the packed-size mask vector.
template <typename T>
int ComputeMask<util::ThreadPoolDevice, T>::operator()(const T* weights, const T* channelMask, T* workspace,
    SelectivePruneParam param, T* output) const
{
    Layout layout;
    std::vector<unsigned int> kept;
    const int ret = PlanMask(param, layout, [&](unsigned int channels, unsigned int& k) {
        if (!util::TryFill(kept, static_cast<size_t>(channels), 0u)) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        k = ScanKeptChannels(channelMask, channels, kept.data());
        return util::SUCCESS;
    });
    if (ret != util::SUCCESS || layout.compactSize == 0) {
        return ret;
    }
    // Per thread: the member order and the merge buffer of one group, or the rank tile.
    const unsigned int m = param.m;
    const unsigned long long inner = layout.inner;
    const bool rank = RankInsteadOfSort(m);
    const size_t perThread = (rank ? kRankTile : 2) * static_cast<size_t>(m);
    std::vector<unsigned int> scratch;
    const int threads = vexo_team::RegionThreads();
    if (!util::TryFill(scratch, perThread * static_cast<size_t>(threads), 0u)) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    ParallelForCpu64(layout.groupCount, threads, [&](unsigned long long g, int thread) {
        unsigned int* order = scratch.data() + perThread * static_cast<size_t>(thread);
        unsigned int* buffer = order + m;
        const unsigned long long slice = g / layout.groupsPerSlice;
        const unsigned long long firstChannel = (g % layout.groupsPerSlice) * m;
        T* packed = workspace + g * m * inner;
        // Weight row of member b, or none for a filler.
        auto source = [&](unsigned int b) -> const T* {
            const unsigned long long s = firstChannel + b;
            return s < layout.kept ? weights + kept[s] * inner + slice * layout.sliceSize : nullptr;
        };
        for (unsigned int b = 0; b < m; ++b) {
            const T* row = source(b);
            T* to = packed + b * inner;
            if (inner == 1) {  // the axis is the last one: no library call per element
                *to = row != nullptr ? *row : T(0);
            } else if (row != nullptr) {
                std::copy(row, row + inner, to);
            } else {
                std::fill(to, to + inner, T(0));
            }
        }
        if (rank) {
            SelectByRank(static_cast<const T*>(packed), inner, m, param.n, order, [&](unsigned int b) -> T* {
                const unsigned long long s = firstChannel + b;
                return s < layout.kept ? output + kept[s] * inner + slice * layout.sliceSize : nullptr;
            });
            return;
        }
        for (unsigned long long j = 0; j < inner; ++j) {
            for (unsigned int b = 0; b < m; ++b) {
                order[b] = b;
            }
            StableSortByMagnitude(order, buffer, m, [&](unsigned int b) { return packed[b * inner + j]; });
            for (unsigned int t = 0; t < m; ++t) {
                const unsigned long long s = firstChannel + order[t];
                if (s < layout.kept) {
                    output[kept[s] * inner + slice * layout.sliceSize + j] = t < param.n ? T(1) : T(0);
                }
            }
        }
    });
    return util::SUCCESS;
}

// The same copy as the tensor copy functor's.
template <typename T>
int IdentityMask<util::ThreadPoolDevice, T>::operator()(unsigned int count, const T* source, T* destination) const
{
    return vexo_tf::CopyDataFunctor<util::ThreadPoolDevice, T>()(source, count, destination);
}

template struct VEXO_EXPORT ComputeMask<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT ComputeMask<util::ThreadPoolDevice, double>;
template struct VEXO_EXPORT IdentityMask<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT IdentityMask<util::ThreadPoolDevice, double>;
template VEXO_EXPORT void GetNOutOfM<float>(unsigned int, std::vector<unsigned int>&, const float*);
template VEXO_EXPORT void GetNOutOfM<double>(unsigned int, std::vector<unsigned int>&, const double*);
template VEXO_EXPORT void ProcessSingleGroup<float>(const SelectivePruneParam&, unsigned int, unsigned int,
    const float*, std::vector<float>&);
template VEXO_EXPORT void ProcessSingleGroup<double>(const SelectivePruneParam&, unsigned int, unsigned int,
    const double*, std::vector<double>&);

}  // namespace SelectiveMaskGenKernel
