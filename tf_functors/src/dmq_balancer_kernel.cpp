/*
 * CPU DMQ balancer. It refuses a null factor array, computes channelNum balance factors from the
 * activation and weight data into out, copies them into the record and then validates the copies.
 */
#include "dmq_balancer_kernel.h"

#include "dmq_balance.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace DMQBalancerKernel {

int CheckBalancerOutput(const DMQBalancerParam& param)
{
    if (param.balanceFactor == nullptr) {
        VEXO_ERROR_AS("DMQBalancer", "Empty pointer, balanceFactor is null.");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

template <typename T>
int DMQBalancer<util::ThreadPoolDevice, T>::operator()(const T* act, const T* wts, DMQBalancerParam& param,
    T* out) const
{
    // The null check comes first, so nothing is computed when there is nowhere to store the
    // factors.
    int ret = CheckBalancerOutput(param);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // FloatData takes a non-const pointer, hence the const casts. A failed balance returns before
    // any factor is copied.
    ret = VexoCommon::DMQBalance(util::FloatData{param.actLength, const_cast<T*>(act)},
        util::FloatData{param.wtsLength, const_cast<T*>(wts)}, param.migrationStrength, param.channelNum, out);
    if (ret != util::SUCCESS) {
        return ret;
    }
    for (unsigned int c = 0; c < param.channelNum; ++c) {
        param.balanceFactor[c] = out[c];
    }
    // The check runs after the copy, so factors it rejects are already in param.balanceFactor.
    return util::CheckBalanceFactor(param.balanceFactor, param.channelNum);
}

template struct VEXO_EXPORT DMQBalancer<util::ThreadPoolDevice, float>;

}  // namespace DMQBalancerKernel
