// The operator layer's CPU loops: one OpenMP region over an index range, split as
// CpuSplitRange (functor_common.h) splits it, on the library's own team. CPU modules only
// (device modules are compiled without OpenMP). Not installed: the functors' CPU modules
// are its only users.
#ifndef VEXO_TF_CPU_PARALLEL_H
#define VEXO_TF_CPU_PARALLEL_H

#include <omp.h>

#include "functor_common.h"

// The team of a region the library opens (common_cpp/quantize_lib/src/team.h): the
// caller's OpenMP settings are read, never changed.
namespace vexo_team {
int RegionThreads();
}  // namespace vexo_team

namespace VexoTfOp {

// Runs body(i) for i in [0, n) in one OpenMP region with the library's team (OpenMP's
// settings), each thread over its CpuSplitRange. Threads must write disjoint elements.
template <typename Body>
void ParallelForCpu(int n, Body&& body)
{
#pragma omp parallel num_threads(vexo_team::RegionThreads())
    {
        const CpuRange range = CpuSplitRange(n, omp_get_num_threads(), omp_get_thread_num());
        for (int i = range.begin; i < range.end; ++i) {
            body(i);
        }
    }
}

// The same region, handing each thread its whole range: body(begin, end).
template <typename Body>
void ParallelRangesCpu(int n, Body&& body)
{
#pragma omp parallel num_threads(vexo_team::RegionThreads())
    {
        const CpuRange range = CpuSplitRange(n, omp_get_num_threads(), omp_get_thread_num());
        if (range.begin < range.end) {
            body(range.begin, range.end);
        }
    }
}

}  // namespace VexoTfOp

#endif  // VEXO_TF_CPU_PARALLEL_H
