#include "vexo_cuda.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>

#include "device_switch.h"
#include "quant_math.h"
#include "ulq_checks.h"
#include "util.h"
#include "vexo_report.h"
#include "vexo_standalone/ulq_kernel.h"
#include "vexo_status.h"

namespace {

constexpr int kFakeQuantBadArgument = 3;
// Grid-stride kernels need no more blocks than this to fill a device; a 64-bit length
// past it is walked in strides instead of wrapping an int grid.
constexpr unsigned long long kMaxStrideBlocks = 65535;

unsigned int StrideBlocks(unsigned long long length)
{
    const unsigned long long blocks = util::BlocksFor(length);
    return static_cast<unsigned int>(blocks < kMaxStrideBlocks ? blocks : kMaxStrideBlocks);
}

struct DeviceFree {
    void operator()(void* p) const { (void)cudaFree(p); }
};

// Block c's run: elements [c * len, (c + 1) * len), len = n / gridDim.
struct ArqRun {
    size_t begin;
    size_t end;
};

VEXO_DEVICE_INLINE ArqRun BlockRun(int n)
{
    const unsigned int len = static_cast<unsigned int>(n) / gridDim.x;
    const size_t begin = static_cast<size_t>(blockIdx.x) * len;
    return {begin, begin + len};
}

// The run's range, both ends starting at 0 so that it holds 0. A NaN never enters it.
template <typename T>
VEXO_DEVICE_INLINE void ArqRange(const T* in, ArqRun run, T& max, T& min)
{
    max = 0;
    min = 0;
    for (size_t i = run.begin; i < run.end; ++i) {
        const T x = in[i];
        if (x > max) {
            max = x;
        }
        if (x < min) {
            min = x;
        }
    }
}

// The scale of a range before its repair: absMax over the steps of the larger side, for
// the half range 2^(numBits - 1).
template <typename T>
VEXO_DEVICE_INLINE T ArqRawScale(T max, T min, double halfRange)
{
    const int half = util::SaturateToInt(halfRange);
    const int steps = max > -min ? half - 1 : half;
    const T absMax = -min > max ? -min : max;
    return absMax / static_cast<T>(steps);
}

// One thread scans the block's run.
template <typename T>
__device__ void ArqQuantRun(int n, const T* in, T* out, T* maxBuf, T* minBuf, WeightQuantParam param)
{
    const unsigned int c = blockIdx.x;
    const ArqRun run = BlockRun(n);
    T max;
    T min;
    ArqRange(in, run, max, min);
    maxBuf[c] = max;
    minBuf[c] = min;
    T scale = ArqRawScale(max, min, util::GridHalfRange(static_cast<unsigned>(param.numBits)));
    if (scale < static_cast<T>(FLT_EPSILON)) {
        scale = 1;
    }
    param.scale[c] = scale;
    param.offset[c] = 0;
    // No clamp: when max is within half a step of -min the top weight keeps code half.
    for (size_t i = run.begin; i < run.end; ++i) {
        out[i] = scale * util::RoundHalfAwayF(in[i] / scale);
    }
}

// Sets *illegal when block c's run holds a NaN or gives a scale that util::ProcessScale
// refuses (infinite, or above 1 / FLT_EPSILON): every other ARQ path refuses both before
// writing, and the quantizing kernels would write NaN or inf.
template <typename T>
__global__ void ArqCheckKernel(int n, const T* in, util::QuantGrid grid, int* illegal)
{
    if (threadIdx.x != 0) {
        return;
    }
    const ArqRun run = BlockRun(n);
    bool nan = false;
    for (size_t i = run.begin; i < run.end; ++i) {
        nan = nan || in[i] != in[i];
    }
    T max;
    T min;
    ArqRange(in, run, max, min);
    const T scale = ArqRawScale(max, min, grid.half);
    if (nan || !(scale <= static_cast<T>(1.0f / FLT_EPSILON))) {
        (void)util::AtomicExch(illegal, 1);
    }
}

// The clip range of scale s and offset o on the numBits grid, as every thread of
// QuantForward derives it: the lower bound in float, the upper one formed in double.
struct ForwardClip {
    float min;
    float max;
};

VEXO_HD_INLINE ForwardClip ForwardClipRange(float s, int o, int numBits)
{
    const double half = util::GridHalfRange(static_cast<unsigned>(numBits));
    const int lowQ = util::SaturateToInt(-(static_cast<double>(o) + half));
    return {s * static_cast<float>(lowQ),
        static_cast<float>(static_cast<double>(s) * (static_cast<double>(lowQ) + 2.0 * half - 1.0))};
}

// One element of QuantForward. For a positive scale the output never falls as x grows, so
// the outputs of -FLT_MAX and FLT_MAX bound those of every finite input.
VEXO_HD_INLINE float ForwardValue(float x, float s, ForwardClip clip)
{
    return s * util::RoundHalfAwayF(util::ClampKeepNan(x, clip.min, clip.max) / s);
}

}  // namespace

template <typename T>
__global__ void ArqQuantPerTensorKernel(int n, const T* in, T* out, T* maxBuf, T* minBuf, WeightQuantParam param)
{
    if (threadIdx.x == 0) {
        ArqQuantRun(n, in, out, maxBuf, minBuf, param);
    }
}

template <typename T>
__global__ void ArqQuantKernel(int n, const T* in, T* out, T* maxBuf, T* minBuf, WeightQuantParam param)
{
    if (threadIdx.x == 0) {
        ArqQuantRun(n, in, out, maxBuf, minBuf, param);
    }
}

template <typename T>
__global__ void QuantForward(Input<T> input, Output<T> output, int numBits)
{
    const float s = output.scale[0];
    const ForwardClip clip = ForwardClipRange(s, output.offset[0], numBits);
    for (long long i = util::GridStrideStart(); i < input.count; i += util::GridStrideStep()) {
        output.data[i] = ForwardValue(input.data[i], s, clip);
    }
}

template <typename T>
__global__ void FakeQuantWithAxis(T* data, unsigned long length, util::QuantFactors factors, long innerNum,
    int numBits)
{
    const float lo = util::GridMinFloat(static_cast<unsigned>(numBits));
    const float hi = util::GridMaxFloat(static_cast<unsigned>(numBits));
    const unsigned long long step = static_cast<unsigned long long>(util::GridStrideStep());
    for (unsigned long long i = static_cast<unsigned long long>(util::GridStrideStart()); i < length; i += step) {
        const long c = static_cast<long>(i / static_cast<unsigned long long>(innerNum)) % factors.scaleCount;
        const float s = factors.scaleCount == 1 ? factors.scale[0] : factors.scale[c];
        const float o = static_cast<float>(factors.offsetCount == 1 ? factors.offset[0] : factors.offset[c]);
        const float v = util::ClampKeepNan(util::RoundHalfAwayF(data[i] / s) + o, lo, hi);
        data[i] = s * (v - o);
    }
}

namespace {

// The verdict comes first, so that a refused tensor leaves out, scale and offset as they
// were; reading it back waits for the check. Returns 0, 0xFFFF0011 or the CUDA error, with
// the verdict's buffer freed on the device it was allocated on.
template <typename T>
int ArqCheckThenQuantize(int n, const T* in, T* out, T* maxBuf, T* minBuf, const WeightQuantParam& param)
{
    int* illegal = nullptr;
    cudaError_t err = cudaMalloc(&illegal, sizeof(int));
    if (err != cudaSuccess) {
        return static_cast<int>(err);
    }
    const std::unique_ptr<int, DeviceFree> illegalOwner(illegal);
    int verdict = 0;
    err = cudaMemset(illegal, 0, sizeof(int));
    if (err == cudaSuccess) {
        err = VEXO_LAUNCH_CHECKED(ArqCheckKernel<T>, param.channelNum, 1, 0, n, in,
            util::MakeQuantGrid(static_cast<unsigned>(param.numBits)), illegal);
    }
    if (err == cudaSuccess) {
        err = cudaMemcpy(&verdict, illegal, sizeof(int), cudaMemcpyDeviceToHost);
    }
    if (err != cudaSuccess) {
        return static_cast<int>(err);
    }
    if (verdict != 0) {
        VEXO_ERROR_AS("operator()", "ArqQuantFunctor scale is illegal: the weights hold NaN or infinity, or their "
                                    "range needs a scale above 1 / FLT_EPSILON.");
        return util::ILLEGAL_SCALE;
    }
    err = param.channelNum == 1
        ? VEXO_LAUNCH_CHECKED(ArqQuantPerTensorKernel<T>, 1, 1, 0, n, in, out, maxBuf, minBuf, param)
        : VEXO_LAUNCH_CHECKED(ArqQuantKernel<T>, param.channelNum, 1, 0, n, in, out, maxBuf, minBuf, param);
    return static_cast<int>(err);
}

}  // namespace

template <typename T>
int ArqQuantFunctor<util::GpuDevice, T>::operator()(int n, const T* in, T* out, T* maxBuf, T* minBuf,
    WeightQuantParam param)
{
    // Below 2 bits the grid has no positive step (1 bit divides by zero); past 31 the
    // half range leaves int.
    if (param.numBits < 2 || param.numBits > 31) {
        VEXO_ERROR("numBits = %d should be in [2, 31].", param.numBits);
        return util::BAD_PARAMETERS;
    }
    if (param.channelNum < 1 || n < 0) {
        VEXO_ERROR("channelNum = %d should be at least 1 and n = %d not negative.", param.channelNum, n);
        return util::BAD_PARAMETERS;
    }
    if (in == nullptr || out == nullptr || maxBuf == nullptr || minBuf == nullptr || param.scale == nullptr ||
        param.offset == nullptr) {
        VEXO_ERROR("Empty pointer: data, scratch and factor buffers must not be null.");
        return util::BAD_PARAMETERS;
    }
    vexo_standalone::DeviceSwitch device(param.deviceId);
    if (device.Status() != 0) {
        return device.Status();
    }
    const int ret = ArqCheckThenQuantize(n, in, out, maxBuf, minBuf, param);
    if (ret != 0) {
        return device.Fail(ret);
    }
    return device.Finish();
}

template <typename T>
int UlqFunctor<util::GpuDevice, T>::operator()(Input<T> input, Output<T> output, int numBits)
{
    // The operator-side forward step's width check: outside it the grid bounds leave int
    // or the clip range is divided by zero levels.
    const int checked = VexoCommon::CheckForwardBits(numBits, "UlqFunctor");
    if (checked != util::SUCCESS) {
        return checked;
    }
    if (input.count < 0) {
        VEXO_ERROR("input count = %d should not be negative.", input.count);
        return util::BAD_PARAMETERS;
    }
    if (input.count == 0) {
        return util::SUCCESS;
    }
    // Every output is s * round(clamp(x) / s): a scale of 0, NaN or inf can only give NaN
    // or inf, a negative one crosses the clip bounds (every element would take the upper
    // one), and a clip bound past the float range can round a finite input up to an
    // infinity (scale 2e38: 3e38 / s rounds to 2). Reading the factors back waits for the
    // kernels queued before.
    float scale = 0.0f;
    int offset = 0;
    cudaError_t err = cudaMemcpy(&scale, output.scale, sizeof(float), cudaMemcpyDeviceToHost);
    if (err == cudaSuccess) {
        err = cudaMemcpy(&offset, output.offset, sizeof(int), cudaMemcpyDeviceToHost);
    }
    if (err != cudaSuccess) {
        return static_cast<int>(err);
    }
    if (!(scale > 0.0f) || std::isinf(scale)) {
        VEXO_ERROR("scale = %g should be positive and finite.", static_cast<double>(scale));
        return util::BAD_PARAMETERS;
    }
    const ForwardClip clip = ForwardClipRange(scale, offset, numBits);
    if (!std::isfinite(ForwardValue(-FLT_MAX, scale, clip)) || !std::isfinite(ForwardValue(FLT_MAX, scale, clip))) {
        VEXO_ERROR("scale = %g with offset = %d at %d bits quantizes finite inputs beyond the float range.",
            static_cast<double>(scale), offset, numBits);
        return util::BAD_PARAMETERS;
    }
    return static_cast<int>(VEXO_LAUNCH_CHECKED(QuantForward<T>, util::VEXO_GET_BLOCKS(input.count),
        util::VEXO_CUDA_NUM_THREADS, 0, input, output, numBits));
}

template <typename T>
int FakeQuantFunctor<util::GpuDevice, T>::operator()(T* data, std::vector<int> shape, long axis, int numBits,
    util::QuantFactors& factors)
{
    if (data == nullptr || factors.scale == nullptr || factors.offset == nullptr) {
        VEXO_ERROR("Empty pointer: data, scale and offset must not be null.");
        return kFakeQuantBadArgument;
    }
    if (numBits < 1) {
        VEXO_ERROR("numBits = %d should be at least 1.", numBits);
        return kFakeQuantBadArgument;
    }
    // One offset for all channels, or one for each channel that has a scale.
    if (factors.scaleCount < 1 || (factors.offsetCount != 1 && factors.offsetCount < factors.scaleCount)) {
        VEXO_ERROR("scaleCount = %d should be at least 1 and offsetCount = %d be 1 or at least scaleCount.",
            factors.scaleCount, factors.offsetCount);
        return kFakeQuantBadArgument;
    }
    if (axis < 0 || axis >= static_cast<long>(shape.size())) {
        VEXO_ERROR("axis = %ld should be in [0, %zu).", axis, shape.size());
        return kFakeQuantBadArgument;
    }
    long length = 0;
    if (util::GetLengthByDim(shape, length) != util::SUCCESS) {
        VEXO_ERROR_NO_NL("GetLengthByDim Failed!");
        return kFakeQuantBadArgument;
    }
    if (length == 0) {
        return util::SUCCESS;
    }
    long innerNum = 1;
    for (size_t k = static_cast<size_t>(axis) + 1; k < shape.size(); ++k) {
        if (LONG_MAX / shape[k] < innerNum) {
            VEXO_ERROR_NO_NL("Overflow is detected: innerNum > LONG_MAX!");
            return kFakeQuantBadArgument;
        }
        innerNum *= shape[k];
    }
    const unsigned long count = static_cast<unsigned long>(length);
    return static_cast<int>(VEXO_LAUNCH_CHECKED(FakeQuantWithAxis<T>, StrideBlocks(count),
        util::VEXO_CUDA_NUM_THREADS, 0, data, count, factors, innerNum, numBits));
}

template VEXO_EXPORT __global__ void ArqQuantPerTensorKernel<float>(int, const float*, float*, float*, float*,
    WeightQuantParam);
template VEXO_EXPORT __global__ void ArqQuantKernel<float>(int, const float*, float*, float*, float*,
    WeightQuantParam);
template VEXO_EXPORT __global__ void QuantForward<float>(Input<float>, Output<float>, int);
template VEXO_EXPORT __global__ void FakeQuantWithAxis<float>(float*, unsigned long, util::QuantFactors, long, int);
template struct VEXO_EXPORT ArqQuantFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT UlqFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT FakeQuantFunctor<util::GpuDevice, float>;
