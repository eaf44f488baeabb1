#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "cpu_parallel.h"
#include "fast_softmax_check.h"
#include "fast_softmax_kernel.h"
#include "functor_common.h"
#include "vexo_alloc.h"
#include "vexo_status.h"

namespace VexoTfOp {
namespace {

// Each product and sum rounded on its own (the build does not contract them): the
// accelerator's CPU reference. The GPU fuses them instead.
template <typename T>
T ApproximateExpTerm(T d, const SoftmaxParam& param)
{
    if (d <= static_cast<T>(param.threshold)) {
        return T(0);
    }
    const T a = d + T(1);
    double s = std::pow(static_cast<double>(d), 2.0) * static_cast<double>(param.c2) + static_cast<double>(a);
    s = std::pow(static_cast<double>(d), 3.0) * static_cast<double>(param.c3) + s;
    return static_cast<T>(s);
}

// body(i, g) for every element i with its group g, in one OpenMP region over the static
// split of the elements; the group follows along instead of a division per element.
template <typename Body>
void ForEachElementWithGroup(int count, int length, Body&& body)
{
#pragma omp parallel num_threads(vexo_team::RegionThreads())
    {
        const CpuRange range = CpuSplitRange(count, omp_get_num_threads(), omp_get_thread_num());
        int g = range.begin / length;
        int k = range.begin % length;
        for (int i = range.begin; i < range.end; ++i) {
            body(i, g);
            if (++k == length) {
                k = 0;
                ++g;
            }
        }
    }
}

// values[g] = step(x, values[g]) for the elements x of group g in order. The groups are
// spread over the threads, each group walked whole by one: the serial pass's bits.
template <typename T, typename Step>
void FoldGroups(const T* data, std::vector<T>& values, const SoftmaxParam& param, Step step)
{
    const int length = param.dims[param.axis];
    ParallelForCpu(param.count / length, [&](int g) {
        const T* x = data + static_cast<long long>(g) * length;
        T value = values[static_cast<size_t>(g)];
        for (int k = 0; k < length; ++k) {
            value = step(x[k], value);
        }
        values[static_cast<size_t>(g)] = value;
    });
}

}  // namespace

template <typename T>
void FindMaxAlongAxis(const T* input, std::vector<T>& maxima, const SoftmaxParam& param)
{
    FoldGroups(input, maxima, param, [](T x, T max) { return x > max ? x : max; });
}

template <typename T>
void ApproximateExp(const T* input, const std::vector<T>& maxima, T* output, const SoftmaxParam& param)
{
    ForEachElementWithGroup(param.count, param.dims[param.axis], [&](int i, int g) {
        output[i] = ApproximateExpTerm<T>(input[i] - maxima[static_cast<size_t>(g)], param);
    });
}

template <typename T>
void ApproximateSoftmax(T* output, std::vector<T>& sums, const SoftmaxParam& param)
{
    FoldGroups(static_cast<const T*>(output), sums, param, [](T term, T sum) { return term + sum; });
    ForEachElementWithGroup(param.count, param.dims[param.axis],
        [&](int i, int g) { output[i] = output[i] / sums[static_cast<size_t>(g)]; });
}

template <typename T>
int FastSoftmaxFunctor<util::ThreadPoolDevice, T>::operator()(const T* input, T* output, SoftmaxParam& param) const
{
    int length = 0;
    const int ret = SoftmaxGroupLength(param, length);
    if (ret != util::SUCCESS || param.count == 0) {
        return ret;
    }
    // -FLT_MAX for double too: a group below it keeps -FLT_MAX as its maximum.
    std::vector<T> groups;
    if (!util::TryFill(groups, static_cast<size_t>(param.count / length), static_cast<T>(-FLT_MAX))) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    FindMaxAlongAxis(input, groups, param);
    ApproximateExp(input, groups, output, param);
    std::fill(groups.begin(), groups.end(), T(0));
    ApproximateSoftmax(output, groups, param);
    return util::SUCCESS;
}

template struct VEXO_EXPORT FastSoftmaxFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT FastSoftmaxFunctor<util::ThreadPoolDevice, double>;
template VEXO_EXPORT void FindMaxAlongAxis<float>(const float*, std::vector<float>&, const SoftmaxParam&);
template VEXO_EXPORT void FindMaxAlongAxis<double>(const double*, std::vector<double>&, const SoftmaxParam&);
template VEXO_EXPORT void ApproximateExp<float>(const float*, const std::vector<float>&, float*, const SoftmaxParam&);
template VEXO_EXPORT void ApproximateExp<double>(const double*, const std::vector<double>&, double*,
    const SoftmaxParam&);
template VEXO_EXPORT void ApproximateSoftmax<float>(float*, std::vector<float>&, const SoftmaxParam&);
template VEXO_EXPORT void ApproximateSoftmax<double>(double*, std::vector<double>&, const SoftmaxParam&);

}  // namespace VexoTfOp
