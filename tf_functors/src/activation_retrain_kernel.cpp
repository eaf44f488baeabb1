/*
 * CPU versions of the activation-retraining functors. UlqFunctor fake-quantizes a tensor with a
 * scale and offset derived from its single clipping pair. The other functors rebuild, adjust or
 * record that pair, or read and step a batch counter held as a scalar. Each functor reads and
 * writes only element 0 of its pointer arguments. Each returns util::SUCCESS, except UlqFunctor,
 * which returns the bit-width check's status when that check refuses.
 */
#include "activation_retrain_kernel.h"

#include <cmath>

#include "quant_math.h"
#include "ulq.h"
#include "ulq_checks.h"
#include "vexo_status.h"

namespace VexoTfOp {

// Worked case: clip [-1, 3] over 4 levels gives scale 4/4 + 1e-6 = 1.000001; -1 / 1.000001 rounds
// half away to -1. The stored offset then becomes -halfRange + 1.
template <typename T>
int UlqFunctor<util::ThreadPoolDevice, T>::operator()(Input<T> input, Output<T> output, int numBits) const
{
    // The widths the GPU tag takes, so that both refuse the same ones before any write.
    const int checked = VexoCommon::CheckForwardBits(numBits, "UlqFunctor");
    if (checked != util::SUCCESS) {
        return checked;
    }
    const T clipMax = input.clipMax[0];
    const T clipMin = input.clipMin[0];
    const float levels = static_cast<float>(util::SaturateToInt(util::GridSteps(numBits)));
    // The 1e-6 keeps the scale above zero when clipMax equals clipMin, so the division by scale
    // below stays finite.
    const float scale = (clipMax - clipMin) / levels + 1e-6f;
    // The quotient in float, its rounding and the offset's subtraction in double.
    const double rounded = util::RoundHalfAway(static_cast<double>(clipMin / scale));
    output.scale[0] = scale;
    // The fake quantization takes the offset as the rounded quotient; the grid offset is
    // stored only after it.
    output.offset[0] = util::SaturateToInt(rounded);
    output.clipMaxOut[0] = clipMax;
    output.clipMinOut[0] = clipMin;
    // Ulq reads the scale and offset through the output pointers, so both must be written before
    // this call. At this point the offset is still the rounded quotient.
    VexoCommon::Ulq<T>(input.data, output.data, input.length, util::FloatData{1, output.scale},
        util::IntData{1, output.offset}, numBits);
    // Shifts the rounded quotient onto the signed grid and saturates the result to int. The clip
    // pair already stored is left as given.
    output.offset[0] = util::SaturateToInt(-util::GridHalfRange(static_cast<unsigned>(numBits)) - rounded);
    return util::SUCCESS;
}

template <typename T>
int ClipCalculate<util::ThreadPoolDevice, T>::operator()(const float* scale, const int* offset, T* clipMax,
    T* clipMin, int numBits) const
{
    // Rebuilds the clip pair from the stored scale and offset, so the clip follows any change made
    // to the factors.
    GridClipRange(scale[0], offset[0], clipMax[0], clipMin[0], numBits);
    return util::SUCCESS;
}

template <typename T>
int ClipCheckFunctor<util::ThreadPoolDevice, T>::operator()(T* clipMax, T* clipMin, T& refMax, T& refMin,
    bool fixMinZero) const
{
    // Zeroing the lower clip before the check makes the check see the adjusted pair.
    if (fixMinZero) {
        clipMin[0] = 0;
    }
    (void)VexoCommon::ClipCheck<T>(clipMax[0], clipMin[0], refMax, refMin);
    return util::SUCCESS;
}

template <typename T>
int ClipRecord<util::ThreadPoolDevice, T>::operator()(T* clipMax, T* clipMin, T& maxOut, T& minOut) const
{
    maxOut = clipMax[0];
    minOut = clipMin[0];
    return util::SUCCESS;
}

template <typename T>
int GetBatchNum<util::ThreadPoolDevice, T>::operator()(const T& counter, int& out) const
{
    // The counter is kept in T (float or double) and saturated on its way to int.
    out = util::SaturateToInt(counter);
    return util::SUCCESS;
}

template <typename T>
int UpdateBatchNum<util::ThreadPoolDevice, T>::operator()(T& counter) const
{
    // In float, the counter stops growing at 16777216, where adding 1 rounds back to the same
    // value.
    counter = counter + static_cast<T>(1);
    return util::SUCCESS;
}

// Only the counter functors have double instances; the others exist for float alone.
template struct VEXO_EXPORT UlqFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT ClipCalculate<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT ClipCheckFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT ClipRecord<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT GetBatchNum<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT GetBatchNum<util::ThreadPoolDevice, double>;
template struct VEXO_EXPORT UpdateBatchNum<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT UpdateBatchNum<util::ThreadPoolDevice, double>;

}  // namespace VexoTfOp
