/*
 * Per-channel helpers for weight quantization: normalizing stored scales, deriving symmetric
 * scales from channel extremes, and fake-quantizing weights with those scales. Channels are
 * interleaved, with element i belonging to channel i % channels, in both ScaleArqInit and
 * WtsFakeQuant.
 */
#include "weight_ulq.h"

#include <cmath>

#include "quant_math.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr float kTinyScale = 1.0e-6f;

}  // namespace

namespace VexoCommon {

void ProcessScale(const float* src, float* dst, int* offset, int count, bool reciprocal)
{
    for (int i = 0; i < count; ++i) {
        // Scales are made positive, and near-zero ones are pushed up by adding kTinyScale rather
        // than being replaced; every offset becomes 0.
        float s = std::fabs(src[i]);
        if (s < kTinyScale) {
            s = s + kTinyScale;
        }
        dst[i] = reciprocal ? 1.0f / s : s;
        offset[i] = 0;
    }
}

template <typename T>
int ScaleArqInit(int n, const T* data, T* channelMax, T* channelMin, WeightUlqParam param)
{
    if (param.channels <= 0) {
        VEXO_ERROR("channels = %d, it should be greater than 0.", param.channels);
        return util::BAD_PARAMETERS;
    }
    const int channels = param.channels;
    // Extremes start at zero, so each channel's range always includes zero even when all its
    // values share one sign.
    for (int c = 0; c < channels; ++c) {
        channelMax[c] = static_cast<T>(0);
        channelMin[c] = static_cast<T>(0);
    }
    for (int i = 0; i < n; ++i) {
        const int c = i % channels;
        if (data[i] > channelMax[c]) {
            channelMax[c] = data[i];
        }
        if (data[i] < channelMin[c]) {
            channelMin[c] = data[i];
        }
    }
    // With half at most 1, no scale is written and the call still reports success.
    const int half = util::GridHalfInt(param.numBits);
    if (half <= 1) {
        return util::SUCCESS;
    }
    for (int c = 0; c < channels; ++c) {
        // The negative side spans 2^(n-1) codes, the positive one 2^(n-1) - 1.
        T s = channelMax[c] < -channelMin[c] ? -channelMin[c] / static_cast<float>(half)
                                             : channelMax[c] / static_cast<float>(half - 1);
        // Example: half = 128, max = 2.54, min = -1. The positive side wins, giving 2.54 / 127 =
        // 0.02. A near-zero scale becomes 1.
        if (s < kTinyScale) {
            s = static_cast<T>(1);
        }
        param.scale[c] = param.reciprocal ? 1.0f / s : s;
    }
    return util::SUCCESS;
}

template <typename T>
int WtsFakeQuant(const Input<T>& input, T* out, const float* scale, int numBits, bool reciprocal)
{
    if (input.channels <= 0) {
        VEXO_ERROR("channels = %d, it should be greater than 0.", input.channels);
        return util::BAD_PARAMETERS;
    }
    const float qmin = util::GridMinFloat(static_cast<unsigned int>(numBits));
    const float qmax = util::GridMaxFloat(static_cast<unsigned int>(numBits));
    for (int i = 0; i < input.length; ++i) {
        float e = scale[i % input.channels];
        // Signed on purpose: a negative stored scale is shifted too, not mirrored.
        if (e < kTinyScale) {
            e = e + kTinyScale;
        }
        if (reciprocal) {
            e = 1.0f / e;
        }
        // The value is rounded in code units, clamped to the grid from GridMinFloat and
        // GridMaxFloat, then scaled back to the input's units.
        const float q = static_cast<float>(util::RoundHalfAwayInT(input.data[i] / e));
        out[i] = util::ClampKeepNanLowWins(q, qmin, qmax) * e;
    }
    return util::SUCCESS;
}

template int ScaleArqInit<float>(int, const float*, float*, float*, WeightUlqParam);
template int WtsFakeQuant<float>(const Input<float>&, float*, const float*, int, bool);

}  // namespace VexoCommon
