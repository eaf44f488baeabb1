#include "vexo_cuda.h"

#include "dmq_balance_cuda.h"
#include "dmq_balancer_kernel.h"
#include "util.h"
#include "vexo_status.h"

namespace DMQBalancerKernel {

template <typename T>
int DMQBalancer<util::GpuDevice, T>::operator()(const T* act, const T* wts, DMQBalancerParam& param, T* out) const
{
    int ret = CheckBalancerOutput(param);
    if (ret != util::SUCCESS) {
        return ret;
    }
    ret = VexoCommon::DMQBalanceGpu(util::FloatData{param.actLength, const_cast<T*>(act)},
        util::FloatData{param.wtsLength, const_cast<T*>(wts)}, param.migrationStrength, param.channelNum, out);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (cudaMemcpy(param.balanceFactor, out, static_cast<size_t>(param.channelNum) * sizeof(T),
            cudaMemcpyDeviceToHost) != cudaSuccess) {
        return util::COPY_FAILED;
    }
    return util::CheckBalanceFactor(param.balanceFactor, param.channelNum);
}

template struct VEXO_EXPORT DMQBalancer<util::GpuDevice, float>;

}  // namespace DMQBalancerKernel
