#include "vexo_cuda.h"

#include <cmath>

#include "activation_retrain_kernel.h"
#include "quant_math.h"
#include "ulq.h"
#include "ulq_checks.h"
#include "ulq_cuda.h"
#include "vexo_status.h"

namespace VexoTfOp {

namespace {

// One element each way; false when the copy failed.
template <typename T>
bool Fetch(T& host, const T* dev)
{
    return cudaMemcpy(&host, dev, sizeof(T), cudaMemcpyDeviceToHost) == cudaSuccess;
}

template <typename T>
bool Put(T* dev, const T& host)
{
    return cudaMemcpy(dev, &host, sizeof(T), cudaMemcpyHostToDevice) == cudaSuccess;
}

}  // namespace

template <typename T>
int UlqFunctor<util::GpuDevice, T>::operator()(Input<T> input, Output<T> output, int numBits) const
{
    const int checked = VexoCommon::CheckForwardBits(numBits, "UlqFunctor");
    if (checked != util::SUCCESS) {
        return checked;
    }
    T clipMax;
    T clipMin;
    if (!Fetch(clipMax, input.clipMax) || !Fetch(clipMin, input.clipMin)) {
        return util::COPY_FAILED;
    }
    // Not saturated through an int, as the CPU's is: the two differ from 32 bits on.
    const float levels = static_cast<float>(util::GridSteps(numBits));
    const float scale = (clipMax - clipMin) / levels + 1e-6f;
    // Quotient, rounding and subtraction all in float here; the CPU rounds in double.
    const float rounded = util::RoundHalfAwayF(clipMin / scale);
    const int offset = util::SaturateToInt(-static_cast<float>(util::GridHalfRange(numBits)) - rounded);
    if (!Put(output.scale, scale) || !Put(output.offset, offset) || !Put(output.clipMaxOut, clipMax) ||
        !Put(output.clipMinOut, clipMin)) {
        return util::COPY_FAILED;
    }
    return VexoCommon::ActQuantForwardGpu(input.length, input.data, output.data, output.clipMaxOut,
        output.clipMinOut, false, numBits);
}

template <typename T>
int ClipCalculate<util::GpuDevice, T>::operator()(const float* scale, const int* offset, T* clipMax, T* clipMin,
    int numBits) const
{
    float s;
    int o;
    if (!Fetch(s, scale) || !Fetch(o, offset)) {
        return util::COPY_FAILED;
    }
    T max;
    T min;
    GridClipRange(s, o, max, min, numBits);
    return Put(clipMax, max) && Put(clipMin, min) ? util::SUCCESS : util::COPY_FAILED;
}

template <typename T>
int ClipCheckFunctor<util::GpuDevice, T>::operator()(T* clipMax, T* clipMin, T& refMax, T& refMin,
    bool fixMinZero) const
{
    T max;
    T min;
    if (!Fetch(max, clipMax) || !Fetch(min, clipMin)) {
        return util::COPY_FAILED;
    }
    if (fixMinZero) {
        min = 0;
        if (!Put(clipMin, min)) {
            return util::COPY_FAILED;
        }
    }
    (void)VexoCommon::ClipCheck<T>(max, min, refMax, refMin);
    return Put(clipMax, max) && Put(clipMin, min) ? util::SUCCESS : util::COPY_FAILED;
}

template <typename T>
int ClipRecord<util::GpuDevice, T>::operator()(T* clipMax, T* clipMin, T& maxOut, T& minOut) const
{
    if (!Fetch(maxOut, clipMax) || !Fetch(minOut, clipMin)) {
        return util::COPY_FAILED;
    }
    // Written back unchanged, as the operator layer has always seen it.
    return Put(clipMax, maxOut) && Put(clipMin, minOut) ? util::SUCCESS : util::COPY_FAILED;
}

template <typename T>
int GetBatchNum<util::GpuDevice, T>::operator()(const T& counter, int& out) const
{
    T value;
    if (!Fetch(value, &counter)) {
        return util::COPY_FAILED;
    }
    out = util::SaturateToInt(value);
    return util::SUCCESS;
}

template <typename T>
int UpdateBatchNum<util::GpuDevice, T>::operator()(T& counter) const
{
    T value;
    if (!Fetch(value, &counter)) {
        return util::COPY_FAILED;
    }
    value = value + static_cast<T>(1);
    return Put(&counter, value) ? util::SUCCESS : util::COPY_FAILED;
}

template struct VEXO_EXPORT UlqFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT ClipCalculate<util::GpuDevice, float>;
template struct VEXO_EXPORT ClipCheckFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT ClipRecord<util::GpuDevice, float>;
template struct VEXO_EXPORT GetBatchNum<util::GpuDevice, float>;
template struct VEXO_EXPORT GetBatchNum<util::GpuDevice, double>;
template struct VEXO_EXPORT UpdateBatchNum<util::GpuDevice, float>;
template struct VEXO_EXPORT UpdateBatchNum<util::GpuDevice, double>;

}  // namespace VexoTfOp
