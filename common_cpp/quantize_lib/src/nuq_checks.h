// Argument checks shared by the CPU and GPU NUQ sources, with their messages.
#ifndef VEXO_NUQ_CHECKS_H
#define VEXO_NUQ_CHECKS_H

#include <cmath>

#include "quant_math.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_status.h"
#include "vexo_types.h"

namespace VexoCommon {
namespace nuq_detail {

// The 8-bit grid has no more distinct codes than this.
constexpr unsigned int kMaxSteps = 256;

// Data, its length and the channel counts, in this order; the first failure is reported.
template <typename T>
int CheckNuqQuantParams(const T* data, unsigned int length, unsigned int scaleLength, unsigned int offsetLength)
{
    if (data == nullptr) {
        VEXO_ERROR("Empty data pointer!");
        return util::BAD_PARAMETERS;
    }
    if (length == 0) {
        VEXO_ERROR("The length cannot be 0!");
        return util::BAD_PARAMETERS;
    }
    for (unsigned int i = 0; i < length; ++i) {
        if (!std::isfinite(data[i])) {
            VEXO_ERROR("The data contains invalid values!");
            return util::BAD_PARAMETERS;
        }
    }
    if (scaleLength == 0) {
        VEXO_ERROR("The scale.length should not be 0!");
        return util::BAD_PARAMETERS;
    }
    if (length % scaleLength != 0) {
        VEXO_ERROR("The length of data should be an integer multiple of scale.length!");
        return util::BAD_PARAMETERS;
    }
    if (offsetLength != scaleLength) {
        VEXO_ERROR("The offset.length should be same as scale.length!");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// numSteps 0 would leave the k-means seeding without a centre to write, and a huge one
// would size scratch by it.
inline int CheckNuqSteps(unsigned int numSteps)
{
    if (numSteps == 0 || numSteps > kMaxSteps) {
        VEXO_ERROR("The numSteps should be in [1, %u], got %u!", kMaxSteps, numSteps);
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// The integer export of the CPU and the GPU: out[i] = the low 8 bits of
// offset + round(data[i] / scale) clamped to [-128, qmax], each scale repaired on a copy (a
// zero scale would turn every code into an infinity). Reports name the entry point.
inline int NuqRealCodes(const char* name, const double* data, unsigned int length, const util::FloatData& scale,
    const util::IntData& offset, char* out, int qmax)
{
    int ret = CheckNuqQuantParams(data, length, scale.length, offset.length);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS(name, "Check NUQ parameters failed!");
        return ret;
    }
    if (scale.data == nullptr || offset.data == nullptr || out == nullptr) {
        VEXO_ERROR_AS(name, "Empty scale, offset or output pointer!");
        return util::BAD_PARAMETERS;
    }
    // Every scale is judged before the first byte goes out: a bad channel further on must
    // not leave the caller's buffer half rewritten.
    for (unsigned int c = 0; c < scale.length; ++c) {
        float s = scale.data[c];
        ret = util::ProcessScale(s);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS(name, "NUQ scale is illegal.");
            return ret;
        }
    }
    const unsigned int chunk = length / scale.length;
    for (unsigned int c = 0; c < scale.length; ++c) {
        float s = scale.data[c];
        (void)util::ProcessScale(s);  // the same value passed above: only its repair is wanted
        const unsigned long long begin = static_cast<unsigned long long>(c) * chunk;
        for (unsigned long long i = begin; i < begin + chunk; ++i) {
            const int code = util::QuantizeCode(data[i], s, offset.data[c], -128, qmax);
            out[i] = static_cast<char>(static_cast<unsigned char>(code & 0xFF));
        }
    }
    return util::SUCCESS;
}

}  // namespace nuq_detail
}  // namespace VexoCommon

#endif  // VEXO_NUQ_CHECKS_H
