/*
 * Computes one balance factor per channel from the largest magnitudes of the activations and
 * weights, for moving quantization difficulty between them. DMQBalance validates its inputs with
 * CheckDMQBParam, then takes each channel's maxima with FindMaxValue, then sets each factor to
 * actMax^s / wtsMax^(1-s), where s is the migration strength. Channels with a zero maximum on
 * either side are marked with 0 and then given a factor by ProcessZeroChannel. Whenever either
 * side is zero in every channel, every factor becomes 1 instead.
 */
#include "dmq_balance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

// The closed range allowed for migrationStrength, which CheckDMQBParam enforces.
constexpr float kMinStrength = 0.2f;
constexpr float kMaxStrength = 0.8f;

// Largest magnitude of one channel's run, folded into *max. NaN elements never compare
// greater and are skipped.
int FindMaxValue(const util::FloatData& data, unsigned int channelNum, unsigned int channel, float* max)
{
    // Each channel is one contiguous run of length/channelNum elements. For example, 12 elements
    // over 3 channels puts channel 1 at indices 4 to 7. The caller has already checked that the
    // division is exact.
    const unsigned int chunk = data.length / channelNum;
    const size_t begin = static_cast<size_t>(channel) * chunk;
    for (size_t i = begin; i < begin + chunk; ++i) {
        const float magnitude = std::fabs(data.data[i]);
        if (magnitude > *max) {
            *max = magnitude;
        }
    }
    // An infinite element raises *max to infinity, so that case is refused here along with a NaN
    // *max.
    if (std::isnan(*max) || std::isinf(*max)) {
        VEXO_ERROR("channel[%u] max value is illegal!", channel);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

}  // namespace

namespace VexoCommon {

// Refuses every input that would make DMQBalance divide by zero, read past a run or write through
// null. It returns BAD_PARAMETERS at the first failed check.
int CheckDMQBParam(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
    unsigned int channelNum, const float* balanceFactor)
{
    if (act.data == nullptr || act.length == 0) {
        VEXO_ERROR("act pointer is null or length is 0!");
        return util::BAD_PARAMETERS;
    }
    if (wts.data == nullptr || wts.length == 0) {
        VEXO_ERROR("wts pointer is null or length is 0!");
        return util::BAD_PARAMETERS;
    }
    // Both bounds in float, so 0.2f and 0.8f themselves pass; a NaN strength fails here
    // instead of turning every factor into NaN.
    if (!(migrationStrength >= kMinStrength && migrationStrength <= kMaxStrength)) {
        VEXO_ERROR("migrationStrength: %f not support, should be in [0.2, 0.8]!", migrationStrength);
        return util::BAD_PARAMETERS;
    }
    if (channelNum == 0) {
        VEXO_ERROR("channelNum is 0!");
        return util::BAD_PARAMETERS;
    }
    if (act.length % channelNum != 0 || wts.length % channelNum != 0) {
        VEXO_ERROR("act.length: %u or wts.length: %u cannot be divisible by channelNum: %u!", act.length,
            wts.length, channelNum);
        return util::BAD_PARAMETERS;
    }
    if (balanceFactor == nullptr) {
        VEXO_ERROR("balanceFactor is null!");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Expects zero channels to hold a factor of 0 on entry, and skips them while finding a, the
// largest balanced activation maximum, and b, the largest balanced weight maximum. For example,
// channel 0 with act 4, wts 1 and factor 2, and channel 1 with act 0, wts 2 and factor 0, give a =
// 2 and b = 2, so channel 1 gets 2 / 2 = 1.
void ProcessZeroChannel(std::vector<float>& actMax, std::vector<float>& wtsMax, float* balanceFactor)
{
    const size_t channelNum = std::min(actMax.size(), wtsMax.size());
    float a = 0.0f;
    float b = 0.0f;
    for (size_t i = 0; i < channelNum; ++i) {
        if (balanceFactor[i] < FLT_EPSILON) {
            continue;
        }
        const float balancedAct = actMax[i] / balanceFactor[i];
        if (!(a > balancedAct)) {
            a = balancedAct;
        }
        const float balancedWts = balanceFactor[i] * wtsMax[i];
        if (!(b > balancedWts)) {
            b = balancedWts;
        }
    }
    // With no usable balanced maximum on one side, no zero channel can be matched to it, so all
    // factors fall back to 1.
    if (a < FLT_EPSILON || b < FLT_EPSILON) {
        std::fill(balanceFactor, balanceFactor + channelNum, 1.0f);
        return;
    }
    // Only channels with a zero maximum are rewritten; channels whose maxima are both nonzero keep
    // the factor DMQBalance gave them.
    for (size_t i = 0; i < channelNum; ++i) {
        if (actMax[i] < FLT_EPSILON) {
            // Weights scaled up to the largest balanced weight maximum.
            balanceFactor[i] = wtsMax[i] < FLT_EPSILON ? 1.0f : b / wtsMax[i];
        } else if (wtsMax[i] < FLT_EPSILON) {
            // Activations scaled down to the largest balanced activation maximum.
            balanceFactor[i] = actMax[i] / a;
        }
    }
}

// Returns SUCCESS with channelNum factors written to balanceFactor, or the first error, in which
// case balanceFactor may be left unwritten.
int DMQBalance(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
    unsigned int channelNum, float* balanceFactor)
{
    int ret = CheckDMQBParam(act, wts, migrationStrength, channelNum, balanceFactor);
    if (ret != util::SUCCESS) {
        return ret;
    }
    std::vector<float> actMax;
    std::vector<float> wtsMax;
    // Both maxima start at 0, which FindMaxValue folds each magnitude into.
    if (!util::TryFill(actMax, channelNum, 0.0f) || !util::TryFill(wtsMax, channelNum, 0.0f)) {
        VEXO_ERROR("Allocating the channel maxima failed!");
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    for (unsigned int c = 0; c < channelNum; ++c) {
        ret = FindMaxValue(act, channelNum, c, &actMax[c]);
        if (ret != util::SUCCESS) {
            VEXO_ERROR("find act max value fail.");
            return ret;
        }
        ret = FindMaxValue(wts, channelNum, c, &wtsMax[c]);
        if (ret != util::SUCCESS) {
            VEXO_ERROR("find wts max value fail.");
            return ret;
        }
    }
    // When one side is zero in every channel there is nothing to balance against.
    if (*std::max_element(actMax.begin(), actMax.end()) < FLT_EPSILON ||
        *std::max_element(wtsMax.begin(), wtsMax.end()) < FLT_EPSILON) {
        std::fill(balanceFactor, balanceFactor + channelNum, 1.0f);
        return util::SUCCESS;
    }
    // For example, strength 0.5 with actMax 4 and wtsMax 1 gives 4^0.5 / 1^0.5 = 2. The
    // subtraction for the weight power is done in float before widening.
    const double actPower = static_cast<double>(migrationStrength);
    const double wtsPower = static_cast<double>(1.0f - migrationStrength);
    bool zeroChannel = false;
    for (unsigned int c = 0; c < channelNum; ++c) {
        // A 0 factor marks the channel for ProcessZeroChannel, which skips it when taking the
        // balanced maxima.
        if (actMax[c] < FLT_EPSILON || wtsMax[c] < FLT_EPSILON) {
            balanceFactor[c] = 0.0f;
            zeroChannel = true;
        } else {
            balanceFactor[c] = static_cast<float>(std::pow(static_cast<double>(actMax[c]), actPower) /
                std::pow(static_cast<double>(wtsMax[c]), wtsPower));
        }
    }
    if (zeroChannel) {
        ProcessZeroChannel(actMax, wtsMax, balanceFactor);
    }
    return util::SUCCESS;
}

}  // namespace VexoCommon
