/*
 * Calibrates non-uniform 8-bit quantization of weights split into equal contiguous channels, one
 * scale and offset per channel. ARQ calibration seeds scale and offset, then each element is
 * mapped onto the [-128, 127] grid without rounding and passed to KmeansOver with per-element
 * weights and the clusters buffer. Each channel's scale and offset are then refit by least
 * squares, and the codes are re-clustered between refits. NuqKernel owns its scratch codes and
 * rewrites data in place as scale * (code - offset). NuqCalibrationCpuKernel works in the caller's
 * vectors instead. Parallel loops share the OpenMP team that RunTeam sets once per call.
 */
#include "nuq.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "arq.h"
#include "kmeans_over.h"
#include "kmeans_team.h"
#include "nuq_checks.h"
#include "quant_math.h"
#include "util.h"
#include "vexo_alloc.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

// kGridMin and kGridMax bound the signed 8-bit grid that ClipAndQuantOver clamps codes to.
constexpr float kGridMin = -128.0f;
// Below this many elements a parallel region costs more than it saves.
constexpr std::size_t kParallelMin = std::size_t(1) << 15;
constexpr float kGridMax = 127.0f;

// Passes only the FloatData and IntData lengths on to the shared check, which never sees their
// pointers.
template <typename T>
int CheckNuqQuantParams(const T* data, unsigned int length, const util::FloatData& scale,
    const util::IntData& offset)
{
    return VexoCommon::nuq_detail::CheckNuqQuantParams(data, length, scale.length, offset.length);
}

// What the calibration writes through or sizes its scratch by.
int CheckNuqSettings(const VexoCommon::NuqParam& param, const util::FloatData& scale, const util::IntData& offset)
{
    // numSteps is checked first, so a bad count is reported before the pointers are looked at.
    const int ret = VexoCommon::nuq_detail::CheckNuqSteps(param.numSteps);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // The shared parameter check sees only lengths, so null scale or offset pointers are caught
    // here before anything writes through them.
    if (scale.data == nullptr || offset.data == nullptr) {
        VEXO_ERROR("Empty scale or offset pointer!");
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

// Maps element i of channel c to offset + x / scale, clamped to the grid. For example, x = 0.5,
// scale 0.01 and offset 3 give 53. Channel c covers [c * chunk, min(c * chunk + chunk, length)).
template <typename T>
void ClipAndQuantOver(T* codes, std::size_t length, const util::FloatData& scale, const util::IntData& offset,
    unsigned int chunk)
{
    // Channels are independent: any team writes the same codes.
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (length >= kParallelMin)
    for (long long c = 0; c < static_cast<long long>(scale.length); ++c) {
        const std::size_t begin = static_cast<std::size_t>(c) * chunk;
        // Clamping end to length keeps a short last chunk from reading past codes.
        const std::size_t end = std::min(begin + chunk, length);
        for (std::size_t i = begin; i < end; ++i) {
            // Not rounded: k-means sees the exact position on the grid. NaN stays NaN.
            const T v = static_cast<T>(offset.data[c]) + codes[i] / static_cast<T>(scale.data[c]);
            codes[i] = util::ClampKeepNan(v, static_cast<T>(kGridMin), static_cast<T>(kGridMax));
        }
    }
}

// Each channel's weight, (scale / smallest scale)^2 over their sum; empty (after a report)
// when length, chunk and scale do not describe the weight or there is no memory.
std::vector<double> ChannelWeights(unsigned int length, const util::FloatData& scale, unsigned int chunk)
{
    std::vector<double> channel;
    // Element i belongs to channel i / chunk, so the last element needs (length - 1) / chunk <
    // scale.length. With length 10 and chunk 4, that index is 2 and three scales are needed. For
    // length 0 the unsigned subtraction wraps, so the test fails and the weight is reported.
    if (scale.length == 0 || scale.data == nullptr || chunk == 0 || (length - 1) / chunk >= scale.length) {
        VEXO_ERROR_AS("Weight", "length = %u, chunk = %u and scale.length = %u do not describe the weight.",
            length, chunk, scale.length);
        return channel;
    }
    if (!util::TryFill(channel, scale.length, 0.0)) {
        VEXO_ERROR_AS("Weight", "Allocating the weights failed.");
        return channel;
    }
    // Ratios are taken to the smallest scale. For scales 0.5 and 1.0 the ratios are 1 and 2,
    // squared 1 and 4, and normalised 0.2 and 0.8, so the weights sum to 1.
    double smallest = static_cast<double>(scale.data[0]);
    for (unsigned int c = 0; c < scale.length; ++c) {
        channel[c] = static_cast<double>(scale.data[c]);
        if (channel[c] < smallest) {
            smallest = channel[c];
        }
    }
    double total = 0.0;
    for (unsigned int c = 0; c < scale.length; ++c) {
        channel[c] = std::pow(channel[c] / smallest, 2.0);
        total += channel[c];
    }
    for (unsigned int c = 0; c < scale.length; ++c) {
        channel[c] = channel[c] / total;
    }
    return channel;
}

// out[i] = the weight of element i's channel, written by the team.
void SpreadWeights(const std::vector<double>& channel, unsigned int length, unsigned int chunk, double* out)
{
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (length >= kParallelMin)
    for (long long i = 0; i < static_cast<long long>(length); ++i) {
        // i / chunk is always a valid channel index when channel came from ChannelWeights with the
        // same length and chunk.
        out[i] = channel[static_cast<std::size_t>(i) / chunk];
    }
}

// codes = data, written by the team, which places the pages of fresh scratch.
template <typename T>
void CopyCodes(const T* data, T* codes, unsigned int length)
{
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (length >= kParallelMin)
    for (long long i = 0; i < static_cast<long long>(length); ++i) {
        codes[i] = data[i];
    }
}

// Grid mapping, element weights and k-means: one clustering of the current codes.
template <typename T>
int Cluster(T* codes, T* clusters, unsigned int length, unsigned int numSteps, const util::FloatData& scale,
    const util::IntData& offset, unsigned int chunk)
{
    // The grid mapping overwrites codes in place, so every call needs codes freshly filled from
    // data. ChannelWeights reads only scale, so its order relative to the mapping does not matter.
    ClipAndQuantOver(codes, length, scale, offset, chunk);
    const std::vector<double> channel = ChannelWeights(length, scale, chunk);
    util::Scratch<double> weights;
    // A ChannelWeights rejection, which has already been reported, and a failed allocation both
    // give NO_DATA_OR_ALLOC_FAILED.
    if (channel.empty() || !util::TryResize(weights, length)) {
        VEXO_ERROR_AS("NuqCalibrationCpuKernel", "Allocating the k-means weights failed!");
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    SpreadWeights(channel, length, chunk, weights.data());
    return VexoCommon::kmeans_detail::KmeansOver(codes, length, numSteps, weights.data(), clusters);
}

// Least-squares scale for x ≈ s * (q - o): s = sum((q - o) * x) / sum((q - o)^2). With q - o = 1
// and 2 and x = 0.5 and 1.0, this gives 2.5 / 5 = 0.5.
template <typename T>
float FitScale(const T* data, const T* codes, unsigned int start, unsigned int count, int offset)
{
    const T o = static_cast<T>(offset);
    T num = static_cast<T>(0);
    T den = static_cast<T>(0);
    for (unsigned int i = 0; i < count; ++i) {
        const std::size_t k = static_cast<std::size_t>(start) + i;
        const T centred = codes[k] - o;
        num += centred * data[k];
        // The float instance squares in double and rounds before adding.
        den += static_cast<T>(std::pow(static_cast<double>(centred), 2.0));
    }
    const T s = num / den;
    // A zero fit is as undefined as 0 / 0: as the smallest scale it would divide the
    // element weights by zero and turn the next clustering, and the result, into NaN.
    return (std::isnan(s) || s == static_cast<T>(0)) ? 1.0f : static_cast<float>(s);
}

// The offset is the negated mean of x / (s + 1e-6) - q over the chunk, rounded half away from zero
// and saturated to int. For example, s = 0.5, x = 1 and q = 5 give a term of 2 - 5 = -3 and an
// offset of 3.
template <typename T>
int FitOffset(const T* data, const T* codes, unsigned int start, unsigned int count, float scale)
{
    const double divisor = static_cast<double>(scale) + 1e-6;
    T sum = static_cast<T>(0);
    for (unsigned int i = 0; i < count; ++i) {
        const std::size_t k = static_cast<std::size_t>(start) + i;
        // Each term in double; the float instance rounds the running sum after every step.
        const double term = static_cast<double>(data[k]) / divisor - static_cast<double>(codes[k]);
        sum = static_cast<T>(static_cast<double>(sum) + term);
    }
    const T mean = sum / static_cast<T>(count);
    // x = s * (q - o) puts the offset on the other side of the mean residual.
    return util::SaturateToInt(-util::RoundHalfAway(static_cast<double>(mean)));
}

// Inverts the grid mapping per channel with the same chunk layout as ClipAndQuantOver, writing
// into data.
template <typename T>
void RestoreFrom(T* data, const T* codes, std::size_t length, const util::FloatData& scale,
    const util::IntData& offset, unsigned int chunk)
{
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (length >= kParallelMin)
    for (long long c = 0; c < static_cast<long long>(scale.length); ++c) {
        const T s = static_cast<T>(scale.data[c]);
        const T o = static_cast<T>(offset.data[c]);
        const std::size_t begin = static_cast<std::size_t>(c) * chunk;
        const std::size_t end = std::min(begin + chunk, length);
        for (std::size_t i = begin; i < end; ++i) {
            data[i] = s * (codes[i] - o);
        }
    }
}

// Data, length and channel counts are checked first, then numSteps and the scale and offset
// pointers. The first failure is returned.
template <typename T>
int CheckCalibration(const T* data, unsigned int length, const VexoCommon::NuqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    int ret = CheckNuqQuantParams(data, length, scale, offset);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("NuqCalibrationCpuKernel", "Check NUQ parameters failed!");
        return ret;
    }
    return CheckNuqSettings(param, scale, offset);
}

// The calibration on checked arguments: codes holds length values, clusters numSteps.
// Its callers give it the team the machine has room for (RunTeam).
template <typename T>
int Calibrate(const T* data, T* codes, T* clusters, unsigned int length, const VexoCommon::NuqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    // The 8-bit ARQ calibration writes the starting scale and offset in place, with
    // param.withOffset passed through. Without offset fitting, the offset stays as ARQ left it
    // through every refit.
    const VexoCommon::ArqParam arqParam{8, true, param.withOffset};
    int ret = VexoCommon::WtsArqCalibrationCpuKernel(data, length, arqParam, scale, offset, util::CO_CI_KH_KW);
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS("NuqCalibrationCpuKernel", "NuqCalibrationCpuKernel run ARQ init failed! ");
        return ret;
    }
    // The checks guarantee that length is a multiple of scale.length, so chunk covers every
    // element exactly.
    const unsigned int chunk = length / scale.length;
    // codes must already hold a copy of data on entry, as NuqKernel arranges with CopyCodes.
    ret = Cluster(codes, clusters, length, param.numSteps, scale, offset, chunk);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // With numIteration 0 no refit runs: ARQ's scale and offset stay with the first clustering.
    for (unsigned int r = 0; r < param.numIteration; ++r) {
        // Each channel's fit is its own sequential sum, so the split over threads leaves the bits alone.
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (length >= kParallelMin)
        for (long long c = 0; c < static_cast<long long>(scale.length); ++c) {
            const unsigned int start = static_cast<unsigned int>(c) * chunk;
            // The scale is refit before the offset because FitOffset divides by the new scale.
            scale.data[c] = FitScale(data, codes, start, chunk, offset.data[c]);
            if (param.withOffset) {
                offset.data[c] = FitOffset(data, codes, start, chunk, scale.data[c]);
            }
        }
        // The last refit keeps the clustering it was fitted to.
        if (r + 1 == param.numIteration) {
            break;
        }
        // The codes are refilled from data because Cluster maps them onto the grid in place.
        CopyCodes(data, codes, length);
        ret = Cluster(codes, clusters, length, param.numSteps, scale, offset, chunk);
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
    // ProcessScale may repair each final scale in place. The first illegal scale returns an error,
    // and later channels are left unprocessed.
    for (unsigned int c = 0; c < scale.length; ++c) {
        ret = util::ProcessScale(scale.data[c]);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS("NuqCalibrationCpuKernel", "NUQ scale is illegal.");
            return ret;
        }
    }
    return util::SUCCESS;
}

}  // namespace

namespace VexoCommon {

template <typename T>
void ClipAndQuant(std::vector<T>& codes, const util::FloatData& scale, const util::IntData& offset,
    unsigned int chunk)
{
    // The vector's size serves as the element count.
    ClipAndQuantOver(codes.data(), codes.size(), scale, offset, chunk);
}

std::vector<double> Weight(unsigned int length, const util::FloatData& scale, unsigned int chunk)
{
    std::vector<double> result;
    // A zero length returns an empty vector without the report ChannelWeights would make.
    if (length == 0) {
        return result;
    }
    const std::vector<double> channel = ChannelWeights(length, scale, chunk);
    if (channel.empty()) {
        return result;
    }
    if (!util::TryFill(result, length, 0.0)) {
        VEXO_ERROR("Allocating the weights failed.");
        return result;
    }
    SpreadWeights(channel, length, chunk, result.data());
    return result;
}

template <typename T>
float OptimizeScale(const T* data, unsigned int start, unsigned int count, std::vector<T>& codes, int offset)
{
    return FitScale(data, codes.data(), start, count, offset);
}

template <typename T>
int OptimizeOffset(const T* data, unsigned int start, unsigned int count, std::vector<T>& codes, float scale)
{
    return FitOffset(data, codes.data(), start, count, scale);
}

template <typename T>
void Restore(T* data, std::vector<T> codes, const util::FloatData& scale, const util::IntData& offset,
    unsigned int chunk)
{
    RestoreFrom(data, codes.data(), codes.size(), scale, offset, chunk);
}

template <typename T>
int NuqCalibrationCpuKernel(const T* data, std::vector<T>& codes, std::vector<T>& clusters, unsigned int length,
    const NuqParam& param, const util::FloatData& scale, const util::IntData& offset)
{
    const int ret = CheckCalibration(data, length, param, scale, offset);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // codes must match length exactly, while clusters only needs room for at least numSteps
    // centres.
    if (codes.size() != length || clusters.size() < param.numSteps) {
        VEXO_ERROR("The codes should hold the %u values and the clusters %u centres!", length, param.numSteps);
        return util::BAD_PARAMETERS;
    }
    // The team the machine gives now, for every pass of the calibration.
    const kmeans_detail::RunTeam run(length >= kParallelMin);
    return Calibrate(data, codes.data(), clusters.data(), length, param, scale, offset);
}

template <typename T>
int NuqKernel(T* data, unsigned int length, const NuqParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    // A zero channel count is reported first. CheckCalibration repeats the step and pointer checks
    // after the data checks.
    if (scale.length == 0) {
        VEXO_ERROR("The scale.length should not be 0!");
        return util::BAD_PARAMETERS;
    }
    int ret = CheckNuqSettings(param, scale, offset);
    if (ret != util::SUCCESS) {
        return ret;
    }
    ret = CheckCalibration(data, length, param, scale, offset);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // The team the machine gives now, for the copies and every pass of the calibration.
    const kmeans_detail::RunTeam run(length >= kParallelMin);
    util::Scratch<T> codes;
    std::vector<T> clusters;
    // On an allocation failure, data, scale and offset are all still untouched.
    if (!util::TryResize(codes, length) || !util::TryFill(clusters, param.numSteps, static_cast<T>(0))) {
        VEXO_ERROR("Allocating the NUQ scratch failed!");
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    CopyCodes(data, codes.data(), length);
    ret = Calibrate(data, codes.data(), clusters.data(), length, param, scale, offset);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // data is rewritten only after calibration succeeds. On a failure, data is unchanged but scale
    // and offset may already hold ARQ or refit values.
    RestoreFrom(data, codes.data(), length, scale, offset, length / scale.length);
    return util::SUCCESS;
}

int NuqQuant(float* data, unsigned int length, const NuqParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    // The float entry point; the Python entry point below runs the double instance.
    return NuqKernel<float>(data, length, param, scale, offset);
}

int NuqReal(double* data, unsigned int length, const util::FloatData& scale, const util::IntData& offset, char* out)
{
    // Clamped to the 8-bit grid, so the byte is the code itself.
    return nuq_detail::NuqRealCodes("NuqReal", data, length, scale, offset, out, 127);
}

// Explicit instantiations, so other sources can link against the templates for float and double.
#define VEXO_INSTANTIATE_NUQ(T)                                                                             \
    template int NuqKernel<T>(T*, unsigned int, const NuqParam&, const util::FloatData&, const util::IntData&); \
    template int NuqCalibrationCpuKernel<T>(const T*, std::vector<T>&, std::vector<T>&, unsigned int,         \
        const NuqParam&, const util::FloatData&, const util::IntData&);                                       \
    template void ClipAndQuant<T>(std::vector<T>&, const util::FloatData&, const util::IntData&, unsigned int); \
    template float OptimizeScale<T>(const T*, unsigned int, unsigned int, std::vector<T>&, int);              \
    template int OptimizeOffset<T>(const T*, unsigned int, unsigned int, std::vector<T>&, float);             \
    template void Restore<T>(T*, std::vector<T>, const util::FloatData&, const util::IntData&, unsigned int);

VEXO_INSTANTIATE_NUQ(float)
VEXO_INSTANTIATE_NUQ(double)

}  // namespace VexoCommon

// Parameters are taken by value; the call runs the same kernel as NuqQuant, but on doubles.
int NuqQuantPython(double* data, unsigned int length, VexoCommon::NuqParam param, util::FloatData scale,
    util::IntData offset)
{
    return VexoCommon::NuqKernel<double>(data, length, param, scale, offset);
}

int NuqQuantRealPython(double* data, unsigned int length, util::FloatData scale, util::IntData offset, char* out)
{
    // Forwards to NuqReal, which clamps codes to [-128, 127].
    return VexoCommon::NuqReal(data, length, scale, offset, out);
}
