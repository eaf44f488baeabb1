#include "arq.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <new>

#include "quant_math.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

template <typename T>
int CheckArqParams(const T* data, unsigned int length, const VexoCommon::ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    if (data == nullptr) {
        VEXO_ERROR("Empty pointer");
        return util::BAD_PARAMETERS;
    }
    if (length == 0) {
        VEXO_ERROR("input data length = 0.");
        return util::BAD_PARAMETERS;
    }
    for (unsigned int i = 0; i < length; ++i) {
        if (std::isnan(data[i])) {
            VEXO_ERROR("Exist NaN in input data, cannot do ARQ quantize.");
            return util::BAD_PARAMETERS;
        }
    }
    if (scale.length != offset.length) {
        VEXO_ERROR("scale.length = %u, offset.length = %u", scale.length, offset.length);
        return util::BAD_PARAMETERS;
    }
    if (!param.channelWise && scale.length >= 2) {
        VEXO_ERROR("arqParam.channelWise = %u, scale.length = %u",
            static_cast<unsigned int>(param.channelWise), scale.length);
        return util::BAD_PARAMETERS;
    }
    if (scale.length == 0) {
        VEXO_ERROR("scale.length = %u should not be 0.", scale.length);
        return util::BAD_PARAMETERS;
    }
    if (length % scale.length != 0) {
        VEXO_ERROR("input data length = %u, scale.length = %u", length, scale.length);
        return util::BAD_PARAMETERS;
    }
    if (param.numBits <= 2) {
        VEXO_ERROR("arqParam.numBits = %u, it should be greater than 2.", param.numBits);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// The arrays the entry points write through. A null here used to crash the caller's
// process; it is a bad parameter like any other.
int CheckArqOutputs(const util::FloatData& scale, const util::IntData& offset, bool needOut, const char* out)
{
    if (scale.data == nullptr || offset.data == nullptr || (needOut && out == nullptr)) {
        VEXO_ERROR("Empty pointer: scale.data, offset.data and the output must not be null.");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Check, calibrate and fake-quantize; the entry points differ only in their messages.
template <typename T>
int ArqQuantSteps(const char* name, const char* calibrationFailed, T* data, unsigned int length,
    const VexoCommon::ArqParam& param, const util::FloatData& scale, const util::IntData& offset)
{
    int ret = VexoCommon::CheckArqQuantParams(data, length, param, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS(name, "CheckArqQuantParams failed.");
        return ret;
    }
    ret = CheckArqOutputs(scale, offset, false, nullptr);
    if (ret != util::SUCCESS) {
        return ret;
    }
    ret = VexoCommon::WtsArqCalibrationCpuKernel(data, length, param, scale, offset, util::CO_CI_KH_KW);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS(name, "%s", calibrationFailed);
        return ret;
    }
    VexoCommon::ArqFakeQuantize(data, length, param, scale, offset);
    return util::SUCCESS;
}

// Per-channel extremes of a tensor whose element i belongs to channel i mod channels,
// with the same comparisons, in the same per-channel order, as FindMaxAndMinValueKhKwCiCo.
template <typename T>
void FindMaxAndMinInterleaved(const T* data, unsigned int length, unsigned int channels, T* max, T* min)
{
    for (unsigned int c = 0; c < channels; ++c) {
        max[c] = static_cast<T>(-FLT_MAX);
        min[c] = static_cast<T>(FLT_MAX);
    }
    for (size_t row = 0; row < length; row += channels) {
        const T* x = data + row;
        const unsigned int n = static_cast<unsigned int>(std::min<size_t>(channels, length - row));
        for (unsigned int c = 0; c < n; ++c) {
            if (x[c] < min[c]) {
                min[c] = x[c];
            }
            if (x[c] > max[c]) {
                max[c] = x[c];
            }
        }
    }
}

}  // namespace

namespace VexoCommon {

template <typename T>
int CheckArqQuantParams(const T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    return CheckArqParams(data, length, param, scale, offset);
}

template <typename T>
int FindMaxAndMinValueCoCiKhKw(const T* chunk, unsigned int count, T& max, T& min)
{
    for (unsigned int i = 0; i < count; ++i) {
        if (chunk[i] < min) {
            min = chunk[i];
        }
        if (chunk[i] > max) {
            max = chunk[i];
        }
    }
    return util::SUCCESS;
}

template <typename T>
int FindMaxAndMinValueKhKwCiCo(const T* data, unsigned int length, T& max, T& min,
    unsigned int channel, unsigned int channels)
{
    if (channels == 0) {
        return util::ZERO_DIVISOR;
    }
    // A strided walk visits the channel's elements in the same order as a full scan
    // filtered by i mod channels, at a channels-th of the cost.
    for (unsigned long long i = channel; i < length; i += channels) {
        if (data[i] < min) {
            min = data[i];
        }
        if (data[i] > max) {
            max = data[i];
        }
    }
    return util::SUCCESS;
}

template <typename T>
int WtsArqCalibrationCpuKernel(const T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, util::WeightFormat format)
{
    const float qminF = util::GridMinFloat(param.numBits);
    const float qmaxF = util::GridMaxFloat(param.numBits);
    const unsigned int channels = scale.length;
    const unsigned int chunk = length / channels;
    // KH_KW_CI_CO interleaves the channels: one sequential pass gathers every channel's
    // extremes, visiting each channel's elements in the same order as a strided scan
    // would, instead of one pass over the whole tensor per channel.
    std::unique_ptr<T[]> extremes;
    if (format != util::CO_CI_KH_KW) {
        extremes.reset(new (std::nothrow) T[2 * static_cast<size_t>(channels)]);
        if (extremes == nullptr) {
            VEXO_ERROR("Allocating %u channel extremes failed.", channels);
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        FindMaxAndMinInterleaved(data, length, channels, extremes.get(), extremes.get() + channels);
    }
    for (unsigned int c = 0; c < channels; ++c) {
        T max = static_cast<T>(-FLT_MAX);
        T min = static_cast<T>(FLT_MAX);
        if (format == util::CO_CI_KH_KW) {
            (void)FindMaxAndMinValueCoCiKhKw(data + static_cast<size_t>(c) * chunk, chunk, max, min);
        } else {
            max = extremes[c];
            min = extremes[channels + c];
        }
        if (!param.withOffset) {
            // A tie between |max| and |min| takes min, the negative side.
            const float extreme = static_cast<float>(std::fabs(max) > std::fabs(min) ? max : min);
            scale.data[c] = extreme > 0 ? extreme / qmaxF : extreme / qminF;
            const int ret = util::ProcessScale(scale.data[c]);
            if (ret != util::SUCCESS) {
                VEXO_ERROR("ArqQuantCPU scale is illegal.");
                return ret;
            }
            offset.data[c] = 0;
        } else {
            // The range must contain 0 so that 0 has an exact code.
            max = max > 0 ? max : static_cast<T>(0);
            min = min < 0 ? min : static_cast<T>(0);
            scale.data[c] = static_cast<float>((max - min) / static_cast<T>(qmaxF - qminF));
            const int ret = util::ProcessScale(scale.data[c]);
            if (ret != util::SUCCESS) {
                VEXO_ERROR("ArqQuantCPU scale is illegal.");
                return ret;
            }
            const T shifted = -min / static_cast<T>(scale.data[c]);
            offset.data[c] = util::SaturateToInt(static_cast<double>(qminF) + std::round(static_cast<double>(shifted)));
        }
    }
    return util::SUCCESS;
}

template <typename T>
void ArqClipAndQuant(T* data, unsigned int count, int numBits, float scale, int offset)
{
    const int qmin = util::GridMinInt(static_cast<unsigned int>(numBits));
    const int qmax = util::GridMaxInt(static_cast<unsigned int>(numBits));
    for (unsigned int i = 0; i < count; ++i) {
        data[i] = util::FakeQuantize(data[i], scale, offset, qmin, qmax);
    }
}

template <typename T>
void ArqClipAndQuantKhKwCiCo(const T* src, T* dst, unsigned int count, int numBits,
    const util::FloatData& scale, const util::IntData& offset)
{
    const int qmin = util::GridMinInt(static_cast<unsigned int>(numBits));
    const int qmax = util::GridMaxInt(static_cast<unsigned int>(numBits));
    unsigned int channel = 0;
    for (unsigned int i = 0; i < count; ++i) {
        dst[i] = util::FakeQuantize(src[i], scale.data[channel], offset.data[channel], qmin, qmax);
        channel = (channel + 1 == scale.length) ? 0 : channel + 1;
    }
}

template <typename T>
void ArqFakeQuantize(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    const unsigned int chunk = length / scale.length;
    for (unsigned int c = 0; c < scale.length; ++c) {
        ArqClipAndQuant(data + static_cast<size_t>(c) * chunk, chunk, static_cast<int>(param.numBits),
            scale.data[c], offset.data[c]);
    }
}

template <typename T>
int ArqQuantRealKernel(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, char* out)
{
    int ret = CheckArqQuantParams(data, length, param, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR("CheckArqQuantParams failed.");
        return ret;
    }
    ret = CheckArqOutputs(scale, offset, true, out);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const int qmin = util::GridMinInt(param.numBits);
    const int qmax = util::GridMaxInt(param.numBits);
    const unsigned int chunk = length / scale.length;
    for (unsigned int c = 0; c < scale.length; ++c) {
        float s = scale.data[c];
        ret = util::ProcessScale(s);
        if (ret != util::SUCCESS) {
            VEXO_ERROR("ArqQuantRealCPU scale is illegal.");
            return ret;
        }
        const size_t begin = static_cast<size_t>(c) * chunk;
        for (size_t i = begin; i < begin + chunk; ++i) {
            const int code = util::QuantizeCode(data[i], s, offset.data[c], qmin, qmax);
            // Only the low 8 bits survive, as a two's-complement byte.
            out[i] = static_cast<char>(static_cast<unsigned char>(code & 0xFF));
        }
    }
    return util::SUCCESS;
}

template <typename T>
int ArqQuantReal(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset, char* out)
{
    return ArqQuantRealKernel(data, length, param, scale, offset, out);
}

template <typename T>
int ArqQuant(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    return ArqQuantSteps("ArqQuant", "WtsArqCalibrationCpuKernel of format CO_CI_KH_KW failed.",
        data, length, param, scale, offset);
}

#define VEXO_INSTANTIATE_ARQ(T)                                                                          \
    template int CheckArqQuantParams<T>(const T*, unsigned int, const ArqParam&, const util::FloatData&, \
        const util::IntData&);                                                                           \
    template int ArqQuant<T>(T*, unsigned int, const ArqParam&, const util::FloatData&,                  \
        const util::IntData&);                                                                           \
    template int ArqQuantReal<T>(T*, unsigned int, const ArqParam&, const util::FloatData&,              \
        const util::IntData&, char*);                                                                    \
    template int ArqQuantRealKernel<T>(T*, unsigned int, const ArqParam&, const util::FloatData&,        \
        const util::IntData&, char*);                                                                    \
    template int WtsArqCalibrationCpuKernel<T>(const T*, unsigned int, const ArqParam&,                  \
        const util::FloatData&, const util::IntData&, util::WeightFormat);                               \
    template void ArqFakeQuantize<T>(T*, unsigned int, const ArqParam&, const util::FloatData&,          \
        const util::IntData&);                                                                           \
    template void ArqClipAndQuant<T>(T*, unsigned int, int, float, int);                                 \
    template void ArqClipAndQuantKhKwCiCo<T>(const T*, T*, unsigned int, int, const util::FloatData&,    \
        const util::IntData&);                                                                           \
    template int FindMaxAndMinValueCoCiKhKw<T>(const T*, unsigned int, T&, T&);                          \
    template int FindMaxAndMinValueKhKwCiCo<T>(const T*, unsigned int, T&, T&, unsigned int, unsigned int);

VEXO_INSTANTIATE_ARQ(float)
VEXO_INSTANTIATE_ARQ(double)

}  // namespace VexoCommon

int ArqQuantFloatPython(float* data, unsigned int length, VexoCommon::ArqParam param,
    util::FloatData scale, util::IntData offset)
{
    return ArqQuantSteps("ArqQuantFloatPython", "WtsArqCalibrationCpuKernel float of format CO_CI_KH_KW failed.",
        data, length, param, scale, offset);
}

int ArqQuantDoublePython(double* data, unsigned int length, VexoCommon::ArqParam param,
    util::FloatData scale, util::IntData offset)
{
    return ArqQuantSteps("ArqQuantDoublePython", "WtsArqCalibrationCpuKernel double of format CO_CI_KH_KW failed.",
        data, length, param, scale, offset);
}

int QuantRealDoublePython(double* data, unsigned int length, util::FloatData scale, util::IntData offset,
    unsigned int numBits, char* out)
{
    const VexoCommon::ArqParam param{numBits, scale.length > 1, false};
    return VexoCommon::ArqQuantRealKernel(data, length, param, scale, offset, out);
}
