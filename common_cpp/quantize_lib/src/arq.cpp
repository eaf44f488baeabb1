#include "arq.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <memory>
#include <new>
#include <type_traits>

#include <omp.h>

#include "arq_kernels.h"
#include "piece_team.h"
#include "quant_math.h"
#include "util.h"
#include "vexo_isa.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

using VexoCommon::arq_detail::Extremes;
using VexoCommon::arq_detail::Kernels;
using VexoCommon::arq_detail::LaneGrid;
using VexoCommon::arq_detail::LaneGridFor;
using VexoCommon::arq_detail::MergeExtremes;
using VexoCommon::arq_detail::NoExtremes;

// Below this many elements a team costs more than the loop.
constexpr size_t kParallelMin = size_t{1} << 15;

// Work is cut into several pieces per thread, of this many elements or more, which the
// team takes as its threads come free (piece_team.h): on a busy machine a thread that is
// put aside holds up one piece, not a fixed share of the job, and nobody spins meanwhile.
constexpr size_t kPieceMin = size_t{1} << 14;
constexpr size_t kPieceMax = size_t{1} << 16;
constexpr size_t kPiecesPerThread = 8;

// The loops of the instruction set chosen for this call (vexo_isa.h).
const Kernels& ActiveKernels()
{
    return VexoCommon::arq_detail::KernelsFor(vexo::ActiveIsa());
}

// Elements per piece for a job of n elements.
size_t PieceLength(size_t n)
{
    const size_t threads = static_cast<size_t>(vexo_team::OpenMpThreads());
    const size_t even = (n + kPiecesPerThread * threads - 1) / (kPiecesPerThread * threads);
    return std::min(kPieceMax, std::max(kPieceMin, even));
}

// body(begin, end) over pieces of [0, n) by the team; one piece when n is small. Every
// element is handled by exactly one call, so any split gives the same bits.
template <typename F>
void ForEachRun(size_t n, F body)
{
    if (n < kParallelMin) {
        if (n != 0) {
            body(size_t{0}, n);
        }
        return;
    }
    const size_t piece = PieceLength(n);
    const size_t pieces = (n + piece - 1) / piece;
    vexo_team::ForEachPiece(pieces, vexo_team::TeamFor(pieces),
        [&](size_t p, int) { body(p * piece, std::min(n, (p + 1) * piece)); });
}

inline Extremes<float> ScanRun(const Kernels& k, const float* x, size_t n) { return k.scanRunF(x, n); }
inline Extremes<double> ScanRun(const Kernels& k, const double* x, size_t n) { return k.scanRunD(x, n); }
inline void ScanRow(const Kernels& k, const float* x, size_t n, float* max, float* min, int& bad)
{
    k.scanRowF(x, n, max, min, bad);
}
inline void ScanRow(const Kernels& k, const double* x, size_t n, double* max, double* min, int& bad)
{
    k.scanRowD(x, n, max, min, bad);
}

// Per-channel extremes in one parallel pass; returns whether any element is NaN, or -1
// when the scratch cannot be allocated. CO_CI_KH_KW: each channel is cut into enough
// pieces to keep every thread busy (one piece each when there are many channels).
// KH_KW_CI_CO: the rows are split into blocks, each block keeping its own per-channel
// extremes, merged afterwards; with very many channels the columns are split as well.
template <typename T>
int ChannelExtremes(const Kernels& k, const T* data, size_t length, size_t channels, util::WeightFormat format,
    T* max, T* min)
{
    const bool parallel = length >= kParallelMin;
    const size_t threads = parallel ? static_cast<size_t>(vexo_team::OpenMpThreads()) : 1;
    const size_t chunk = length / channels;
    std::atomic<bool> anyNan{false};
    if (format == util::CO_CI_KH_KW) {
        // A unit is a channel or, for channels too few to keep every thread busy, a part of
        // one of at least 64K elements; units go to the team in runs of about one piece.
        const size_t wanted = (kPiecesPerThread * threads + channels - 1) / channels;
        const size_t pieces = std::max<size_t>(1, std::min(wanted, chunk >> 16));
        const size_t units = channels * pieces;
        std::unique_ptr<Extremes<T>[]> parts;
        if (pieces > 1) {
            parts.reset(new (std::nothrow) Extremes<T>[units]);
            if (!parts) {
                return -1;
            }
        }
        const size_t unitLength = std::max<size_t>(1, chunk / pieces);
        const size_t perRun = parallel ? std::max<size_t>(1, PieceLength(length) / unitLength) : units;
        const size_t runs = (units + perRun - 1) / perRun;
        vexo_team::ForEachPiece(runs, parallel ? vexo_team::TeamFor(runs) : 1, [&](size_t r, int) {
            bool nan = false;
            for (size_t u = r * perRun; u < std::min(units, (r + 1) * perRun); ++u) {
                const size_t c = u / pieces;
                const size_t p = u % pieces;
                const size_t begin = chunk * p / pieces;
                const size_t end = chunk * (p + 1) / pieces;
                const Extremes<T> e = ScanRun(k, data + c * chunk + begin, end - begin);
                nan = nan || e.nan;
                if (pieces == 1) {
                    max[c] = e.max;
                    min[c] = e.min;
                } else {
                    parts[u] = e;
                }
            }
            if (nan) {
                anyNan.store(true, std::memory_order_relaxed);
            }
        });
        if (pieces > 1) {
            for (size_t c = 0; c < channels; ++c) {
                Extremes<T> e = NoExtremes<T>();
                for (size_t p = 0; p < pieces; ++p) {
                    MergeExtremes(e, parts[c * pieces + p].max, parts[c * pieces + p].min);
                }
                max[c] = e.max;
                min[c] = e.min;
            }
        }
        return anyNan.load() ? 1 : 0;
    }
    const size_t rows = length / channels;
    // Row blocks cost channels elements of scratch each, and merging them is serial: at most
    // one per thread, and a few million elements. Columns make up the pieces beyond those.
    const size_t blocks = kPiecesPerThread * threads;
    const size_t rowBlocks = std::max<size_t>(1, std::min({rows, threads, (size_t{1} << 22) / channels}));
    const size_t colBlocks = std::max<size_t>(1, std::min(channels, (blocks + rowBlocks - 1) / rowBlocks));
    std::unique_ptr<T[]> scratch;
    T* partMax = max;
    T* partMin = min;
    if (rowBlocks > 1) {
        scratch.reset(new (std::nothrow) T[2 * rowBlocks * channels]);
        if (!scratch) {
            return -1;
        }
        partMax = scratch.get();
        partMin = scratch.get() + rowBlocks * channels;
    }
    const size_t units = rowBlocks * colBlocks;
    vexo_team::ForEachPiece(units, parallel ? vexo_team::TeamFor(units) : 1, [&](size_t u, int) {
        const size_t rb = u / colBlocks;
        const size_t cb = u % colBlocks;
        const size_t r0 = rows * rb / rowBlocks;
        const size_t r1 = rows * (rb + 1) / rowBlocks;
        const size_t c0 = channels * cb / colBlocks;
        const size_t c1 = channels * (cb + 1) / colBlocks;
        T* bmax = partMax + rb * channels + c0;
        T* bmin = partMin + rb * channels + c0;
        for (size_t c = 0; c < c1 - c0; ++c) {
            bmax[c] = static_cast<T>(-FLT_MAX);
            bmin[c] = static_cast<T>(FLT_MAX);
        }
        int bad = 0;
        for (size_t r = r0; r < r1; ++r) {
            ScanRow(k, data + r * channels + c0, c1 - c0, bmax, bmin, bad);
        }
        if (bad != 0) {
            anyNan.store(true, std::memory_order_relaxed);
        }
    });
    if (rowBlocks > 1) {
        for (size_t c = 0; c < channels; ++c) {
            Extremes<T> e = NoExtremes<T>();
            for (size_t rb = 0; rb < rowBlocks; ++rb) {
                MergeExtremes(e, partMax[rb * channels + c], partMin[rb * channels + c]);
            }
            max[c] = e.max;
            min[c] = e.min;
        }
    }
    return anyNan.load() ? 1 : 0;
}

// Scale and offset of every channel from its extremes, in channel order: a failure at
// channel c leaves the earlier channels written and the later ones untouched.
template <typename T>
int ScalesFromExtremes(const T* maxima, const T* minima, const VexoCommon::ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    const util::QuantGrid grid = util::MakeQuantGrid(param.numBits);
    const float qminF = grid.qminF;
    const float qmaxF = grid.qmaxF;
    for (unsigned int c = 0; c < scale.length; ++c) {
        T max = maxima[c];
        T min = minima[c];
        if (!param.withOffset) {
            // A tie between |max| and |min| takes min, the negative side.
            const float extreme = static_cast<float>(std::fabs(max) > std::fabs(min) ? max : min);
            scale.data[c] = extreme > 0 ? extreme / qmaxF : extreme / qminF;
            const int ret = util::ProcessScale(scale.data[c]);
            if (ret != util::SUCCESS) {
                VEXO_ERROR_AS("WtsArqCalibrationCpuKernel", "ArqQuantCPU scale is illegal.");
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
                VEXO_ERROR_AS("WtsArqCalibrationCpuKernel", "ArqQuantCPU scale is illegal.");
                return ret;
            }
            const T shifted = -min / static_cast<T>(scale.data[c]);
            offset.data[c] =
                util::SaturateToInt(static_cast<double>(qminF) + util::RoundHalfAway(static_cast<double>(shifted)));
        }
    }
    return util::SUCCESS;
}

// Holds the per-channel extremes of one calibration.
template <typename T>
struct ExtremesBuffer {
    explicit ExtremesBuffer(unsigned int channels) : values(new (std::nothrow) T[2 * static_cast<size_t>(channels)]),
        channels(channels) {}
    T* Max() { return values.get(); }
    T* Min() { return values.get() + channels; }
    std::unique_ptr<T[]> values;
    size_t channels;
};

// True when every code minus the offset is a float integer for this offset.
inline bool FloatGrid(int qmin, int qmax, int offset)
{
    const double limit = 16777216.0;
    return std::fabs(static_cast<double>(qmin) - offset) <= limit && std::fabs(static_cast<double>(qmax) - offset) <= limit;
}

template <typename T>
void FakeQuantizeChannel(const Kernels& k, const T* src, T* dst, size_t n, float scale, int offset, int qmin,
    int qmax)
{
    if constexpr (std::is_same<T, float>::value) {
        if (FloatGrid(qmin, qmax, offset)) {
            k.fakeQuantizeRunFF(src, dst, n, scale, LaneGridFor<float>(qmin, qmax, offset));
        } else {
            k.fakeQuantizeRunFD(src, dst, n, scale, LaneGridFor<double>(qmin, qmax, offset));
        }
    } else {
        k.fakeQuantizeRunDD(src, dst, n, scale, LaneGridFor<double>(qmin, qmax, offset));
    }
}

// Contiguous channels of chunk elements each, split evenly over the team by element.
template <typename T>
void FakeQuantizeChannels(const Kernels& k, T* data, size_t length, size_t chunk, const float* scale,
    const int* offset, const util::QuantGrid& grid)
{
    const int qmin = grid.qmin;
    const int qmax = grid.qmax;
    ForEachRun(length, [&](size_t begin, size_t end) {
        while (begin < end) {
            const size_t c = begin / chunk;
            const size_t stop = std::min(end, (c + 1) * chunk);
            FakeQuantizeChannel(k, data + begin, data + begin, stop - begin, scale[c], offset[c], qmin, qmax);
            begin = stop;
        }
    });
}

// One row of an interleaved tensor in the lane type F.
template <typename T, typename F>
void FakeQuantizeRow(const Kernels& k, const T* src, T* dst, size_t n, const float* scale, const int* offset,
    int qmin, int qmax)
{
    if constexpr (std::is_same<T, double>::value) {
        k.fakeQuantizeRowDD(src, dst, n, scale, offset, qmin, qmax);
    } else if constexpr (std::is_same<F, float>::value) {
        k.fakeQuantizeRowFF(src, dst, n, scale, offset, qmin, qmax);
    } else {
        k.fakeQuantizeRowFD(src, dst, n, scale, offset, qmin, qmax);
    }
}

// Element i of an interleaved tensor uses channel i mod channels.
template <typename T, typename F>
void FakeQuantizeInterleaved(const Kernels& k, const T* src, T* dst, size_t count, size_t channels,
    const float* scale, const int* offset, int qmin, int qmax)
{
    ForEachRun(count, [&](size_t begin, size_t end) {
        while (begin < end) {
            const size_t c0 = begin % channels;
            const size_t stop = std::min(end, begin - c0 + channels);
            FakeQuantizeRow<T, F>(k, src + begin, dst + begin, stop - begin, scale + c0, offset + c0, qmin, qmax);
            begin = stop;
        }
    });
}

inline void CodesRun(const Kernels& k, const float* x, char* out, size_t n, float scale, int offset, int qmin,
    int qmax)
{
    k.codesRunF(x, out, n, scale, offset, qmin, qmax);
}
inline void CodesRun(const Kernels& k, const double* x, char* out, size_t n, float scale, int offset, int qmin,
    int qmax)
{
    k.codesRunD(x, out, n, scale, offset, qmin, qmax);
}

// Any NaN among the elements, in one parallel pass.
template <typename T>
bool AnyNan(const T* data, size_t length)
{
    std::atomic<bool> any{false};
    ForEachRun(length, [&](size_t begin, size_t end) {
        int bad = 0;
#pragma omp simd reduction(| : bad)
        for (size_t i = begin; i < end; ++i) {
            bad |= data[i] != data[i] ? 1 : 0;
        }
        if (bad != 0) {
            any.store(true, std::memory_order_relaxed);
        }
    });
    return any.load();
}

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
    if (AnyNan(data, length)) {
        VEXO_ERROR("Exist NaN in input data, cannot do ARQ quantize.");
        return util::BAD_PARAMETERS;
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

// The checks after the NaN test, silently: whether the channels are well formed.
bool ChannelsWellFormed(unsigned int length, const VexoCommon::ArqParam& param, const util::FloatData& scale,
    const util::IntData& offset)
{
    return scale.length == offset.length && (param.channelWise || scale.length < 2) && scale.length != 0 &&
        length % scale.length == 0 && param.numBits > 2;
}

// Check, calibrate and fake-quantize; the entry points differ only in their messages.
// The NaN test rides on the calibration's pass over the data; when the parameters fail
// for another reason the full check runs, so the first failure is still the one reported.
template <typename T>
int ArqQuantSteps(const char* name, const char* calibrationFailed, T* data, unsigned int length,
    const VexoCommon::ArqParam& param, const util::FloatData& scale, const util::IntData& offset)
{
    if (data == nullptr || length == 0 || !ChannelsWellFormed(length, param, scale, offset)) {
        const int ret = VexoCommon::CheckArqQuantParams(data, length, param, scale, offset);
        if (ret != util::SUCCESS) {
            VEXO_ERROR_AS(name, "CheckArqQuantParams failed.");
            return ret;
        }
    }
    const Kernels& kernels = ActiveKernels();
    ExtremesBuffer<T> extremes(scale.length);
    const int found = extremes.values
        ? ChannelExtremes(kernels, data, length, scale.length, util::CO_CI_KH_KW, extremes.Max(), extremes.Min())
        : -1;
    if (found > 0) {
        VEXO_ERROR_AS("CheckArqParams", "Exist NaN in input data, cannot do ARQ quantize.");
        VEXO_ERROR_AS(name, "CheckArqQuantParams failed.");
        return util::BAD_PARAMETERS;
    }
    int ret = CheckArqOutputs(scale, offset, false, nullptr);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (found < 0) {
        VEXO_ERROR_AS("WtsArqCalibrationCpuKernel", "Allocating %u channel extremes failed.", scale.length);
        ret = util::NO_DATA_OR_ALLOC_FAILED;
    } else {
        ret = ScalesFromExtremes(extremes.Max(), extremes.Min(), param, scale, offset);
    }
    if (ret != util::SUCCESS) {
        VEXO_ERROR_AS(name, "%s", calibrationFailed);
        return ret;
    }
    const unsigned int chunk = length / scale.length;
    FakeQuantizeChannels(kernels, data, static_cast<size_t>(chunk) * scale.length, chunk, scale.data, offset.data,
        util::MakeQuantGrid(param.numBits));
    return util::SUCCESS;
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
    if (scale.length == 0) {
        VEXO_ERROR("scale.length = 0: no channel to calibrate.");
        return util::ZERO_DIVISOR;
    }
    ExtremesBuffer<T> extremes(scale.length);
    if (!extremes.values ||
        ChannelExtremes(ActiveKernels(), data, length, scale.length, format, extremes.Max(), extremes.Min()) < 0) {
        VEXO_ERROR("Allocating %u channel extremes failed.", scale.length);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    return ScalesFromExtremes(extremes.Max(), extremes.Min(), param, scale, offset);
}

template <typename T>
void ArqClipAndQuant(T* data, unsigned int count, int numBits, float scale, int offset)
{
    FakeQuantizeChannels(ActiveKernels(), data, count, count, &scale, &offset,
        util::MakeQuantGrid(static_cast<unsigned int>(numBits)));
}

template <typename T>
void ArqClipAndQuantKhKwCiCo(const T* src, T* dst, unsigned int count, int numBits,
    const util::FloatData& scale, const util::IntData& offset)
{
    if (scale.length == 0) {
        return;  // no channel to quantize with
    }
    const util::QuantGrid grid = util::MakeQuantGrid(static_cast<unsigned int>(numBits));
    const int qmin = grid.qmin;
    const int qmax = grid.qmax;
    const Kernels& kernels = ActiveKernels();
    const unsigned int used = std::min(count, scale.length);
    bool floatGrid = std::is_same<T, float>::value;
    for (unsigned int c = 0; c < used && floatGrid; ++c) {
        floatGrid = FloatGrid(qmin, qmax, offset.data[c]);
    }
    if constexpr (std::is_same<T, float>::value) {
        if (floatGrid) {
            FakeQuantizeInterleaved<T, float>(kernels, src, dst, count, scale.length, scale.data, offset.data, qmin,
                qmax);
            return;
        }
    }
    FakeQuantizeInterleaved<T, double>(kernels, src, dst, count, scale.length, scale.data, offset.data, qmin, qmax);
}

template <typename T>
void ArqFakeQuantize(T* data, unsigned int length, const ArqParam& param,
    const util::FloatData& scale, const util::IntData& offset)
{
    if (scale.length == 0) {
        return;
    }
    const unsigned int chunk = length / scale.length;
    FakeQuantizeChannels(ActiveKernels(), data, static_cast<size_t>(chunk) * scale.length, chunk, scale.data,
        offset.data, util::MakeQuantGrid(param.numBits));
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
    // The first channel whose scale cannot be repaired ends the codes; the channels
    // before it are still written, as a channel-by-channel loop would leave them.
    unsigned int good = 0;
    for (; good < scale.length; ++good) {
        float s = scale.data[good];
        ret = util::ProcessScale(s);
        if (ret != util::SUCCESS) {
            break;
        }
    }
    const util::QuantGrid grid = util::MakeQuantGrid(param.numBits);
    const int qmin = grid.qmin;
    const int qmax = grid.qmax;
    const Kernels& kernels = ActiveKernels();
    const size_t chunk = length / scale.length;
    const size_t total = chunk * good;
    if (chunk != 0) {
        ForEachRun(total, [&](size_t begin, size_t end) {
            while (begin < end) {
                const size_t c = begin / chunk;
                const size_t stop = std::min(end, (c + 1) * chunk);
                float s = scale.data[c];
                (void)util::ProcessScale(s);  // repairs a copy; cannot fail before channel good
                CodesRun(kernels, data + begin, out + begin, stop - begin, s, offset.data[c], qmin, qmax);
                begin = stop;
            }
        });
    }
    if (ret != util::SUCCESS) {
        VEXO_ERROR("ArqQuantRealCPU scale is illegal.");
        return ret;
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
