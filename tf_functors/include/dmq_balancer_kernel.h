// DMQ balance factors for outside operator kernels: one factor per channel that moves
// quantization difficulty between an activation and the weights that consume it, computed
// on the functor device and handed to the host record for the record file.
#ifndef VEXO_TF_DMQ_BALANCER_KERNEL_H
#define VEXO_TF_DMQ_BALANCER_KERNEL_H

#include <cstddef>

#include "functor_common.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace DMQBalancerKernel {

struct DMQBalancerParam {
    float migrationStrength;  // in [0.2, 0.8]
    unsigned int channelNum;
    unsigned int actLength;
    unsigned int wtsLength;
    float* balanceFactor;     // host, channelNum factors (written)
};
static_assert(sizeof(DMQBalancerParam) == 24 && offsetof(DMQBalancerParam, channelNum) == 4 &&
        offsetof(DMQBalancerParam, actLength) == 8 && offsetof(DMQBalancerParam, wtsLength) == 12 &&
        offsetof(DMQBalancerParam, balanceFactor) == 16,
    "DMQBalancerParam layout");

// act, wts and out are memory of the functor device. The factors go to out, then to
// balanceFactor. 0; 0xFFFF0006 for a null balanceFactor (nothing computed) or the balance's
// parameter check; 1 the GPU copy failed; 17 a factor out of range (both arrays written);
// the balance's other statuses.
template <typename Device, typename T>
struct DMQBalancer;

template <typename T>
struct VEXO_EXPORT DMQBalancer<util::GpuDevice, T> {
    int operator()(const T* act, const T* wts, DMQBalancerParam& param, T* out) const;
};

template <typename T>
struct VEXO_EXPORT DMQBalancer<util::ThreadPoolDevice, T> {
    int operator()(const T* act, const T* wts, DMQBalancerParam& param, T* out) const;
};

// Checked before anything is computed, on both tags.
VEXO_EXPORT int CheckBalancerOutput(const DMQBalancerParam& param);

}  // namespace DMQBalancerKernel

#endif  // VEXO_TF_DMQ_BALANCER_KERNEL_H
