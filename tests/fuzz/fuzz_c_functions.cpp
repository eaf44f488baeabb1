// The exported C functions of the algorithm libraries, CPU and the GPU twins on the
// simulated device, with fuzzed lengths, widths, flags, descriptors and data. Lengths
// never exceed what the harness allocated; everything else is fair game. Checked:
//   - the status is one the libraries define;
//   - success means usable results: every scale finite and within the repaired range
//     [FLT_EPSILON, 2^23], every fake-quantized value finite;
//   - a failure leaves the caller's data as it was; the code functions never change
//     data, and those that run on the host never change scale or offset either;
//   - no device memory is left allocated;
//   - a GPU twin whose allocation, copy or launch was made to fail (non-sticky errors
//     only: a sticky one would spoil the device for every later input) does not
//     return 0.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "arq.h"
#include "arq_cuda.h"
#include "cuda_runtime_api.h"
#include "fuzz_inputs.h"
#include "fuzz_util.h"
#include "nuq.h"
#include "nuq_cuda.h"
#include "vexo_sim.h"
#include "vexo_status.h"

namespace {

enum Function {
    ARQ_FLOAT,
    ARQ_DOUBLE,
    REAL_DOUBLE,
    NUQ,
    NUQ_REAL,
    ARQ_DOUBLE_GPU,
    REAL_DOUBLE_GPU,
    NUQ_GPU,
    NUQ_REAL_GPU,
    FUNCTION_COUNT
};
const char* const kNames[] = {"ArqQuantFloatPython", "ArqQuantDoublePython", "QuantRealDoublePython",
    "NuqQuantPython", "NuqQuantRealPython", "ArqQuantDoublePythonGPU", "QuantRealDoublePythonGPU", "NuqQuantPythonGPU", "NuqQuantRealPythonGPU"};

// Failures a device can report and recover from.
const cudaError_t kRecoverable[] = {cudaErrorMemoryAllocation, cudaErrorInvalidValue,
    cudaErrorInvalidConfiguration, cudaErrorLaunchOutOfResources, cudaErrorInvalidDeviceFunction};

// The GPU NUQ twin hands a CUDA failure back as the CUDA error itself.
bool IsKnownStatus(Function function, int status)
{
    if (function == NUQ_GPU) {
        for (cudaError_t e : kRecoverable) {
            if (status == static_cast<int>(e)) {
                return true;
            }
        }
    }
    return status == util::SUCCESS || status == util::BAD_PARAMETERS || status == util::ILLEGAL_SCALE ||
        status == util::CUDA_FAILED || status == util::ZERO_DIVISOR || status == util::NO_DATA_OR_ALLOC_FAILED;
}

bool IsRepairedScale(float s) { return std::isfinite(s) && s >= FLT_EPSILON && 1.0f / s >= FLT_EPSILON; }

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

unsigned FuzzedBits(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return in.ConsumeIntegral<unsigned>();
        case 1: return in.ConsumeIntegralInRange<unsigned>(120, 140);
        default: return in.ConsumeIntegralInRange<unsigned>(0, 40);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    FuzzedDataProvider in(bytes, size);
    const auto function = static_cast<Function>(in.ConsumeIntegralInRange<int>(0, FUNCTION_COUNT - 1));
    const char* who = kNames[function];

    // Mostly channels x elements per channel, so that many calls get past the checks.
    // The GPU k-means runs dozens of kernels per pass on the simulated device: smaller
    // tensors and fewer centres keep its share of the run's inputs.
    const bool slow = function == NUQ_GPU;
    const unsigned channels = in.ConsumeIntegralInRange<unsigned>(0, 16);
    unsigned length = channels * in.ConsumeIntegralInRange<unsigned>(0, slow ? 8 : 64);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        length = in.ConsumeIntegralInRange<unsigned>(0, slow ? 128 : 1024);
    }
    unsigned scaleLength = channels;
    unsigned offsetLength = channels;
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        scaleLength = in.ConsumeIntegralInRange<unsigned>(0, 17);
        offsetLength = in.ConsumeBool() ? scaleLength : in.ConsumeIntegralInRange<unsigned>(0, 17);
    }
    const uint8_t nulls = in.ConsumeIntegral<uint8_t>();
    const bool maybeNull = (nulls & 0xF0) == 0xF0;
    const VexoCommon::ArqParam arq{FuzzedBits(in), in.ConsumeBool(), in.ConsumeBool()};
    const unsigned steps = in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned>(0, slow ? 20 : 300)
                                            : in.ConsumeIntegral<unsigned>();
    // Each refinement pass runs the whole k-means again: a few are enough to reach every branch.
    const VexoCommon::NuqParam nuq{steps, in.ConsumeBool(), in.ConsumeIntegralInRange<unsigned>(0, slow ? 1 : 3)};

    const bool onDevice = function == ARQ_DOUBLE_GPU || function == REAL_DOUBLE_GPU || function == NUQ_GPU;
    const bool inject = onDevice && in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const auto faultOp = static_cast<vexo_sim::Op>(in.ConsumeIntegralInRange<int>(0, 4));
    const unsigned long faultAt = in.ConsumeIntegralInRange<unsigned long>(1, 12);
    const cudaError_t fault = in.PickValueInArray(kRecoverable);

    std::vector<float> floats = fuzz::Values<float>(in, length);
    std::vector<double> doubles = fuzz::Values<double>(in, length);
    std::vector<float> scales = fuzz::Values<float>(in, scaleLength + 1);
    std::vector<int> offsets = fuzz::Ints(in, offsetLength + 1);
    std::vector<char> out(length + 1, 0x5a);
    const std::vector<float> floatsBefore = floats;
    const std::vector<double> doublesBefore = doubles;
    const std::vector<float> scalesBefore = scales;
    const std::vector<int> offsetsBefore = offsets;

    const util::FloatData scale{scaleLength, maybeNull && (nulls & 1) ? nullptr : scales.data()};
    const util::IntData offset{offsetLength, maybeNull && (nulls & 2) ? nullptr : offsets.data()};
    float* floatData = maybeNull && (nulls & 4) ? nullptr : floats.data();
    double* doubleData = maybeNull && (nulls & 4) ? nullptr : doubles.data();
    char* outData = maybeNull && (nulls & 8) ? nullptr : out.data();

    const size_t deviceBlocks = vexo_sim::LiveDeviceMemory().allocations;
    if (inject) {
        vexo_sim::FailNth(faultOp, faultAt, fault);
    }
    int status = 0;
    switch (function) {
        case ARQ_FLOAT: status = ArqQuantFloatPython(floatData, length, arq, scale, offset); break;
        case ARQ_DOUBLE: status = ArqQuantDoublePython(doubleData, length, arq, scale, offset); break;
        case REAL_DOUBLE: status = QuantRealDoublePython(doubleData, length, scale, offset, arq.numBits, outData); break;
        case NUQ: status = NuqQuantPython(doubleData, length, nuq, scale, offset); break;
        case NUQ_REAL: status = NuqQuantRealPython(doubleData, length, scale, offset, outData); break;
        case ARQ_DOUBLE_GPU: status = ArqQuantDoublePythonGPU(doubleData, length, arq, scale, offset); break;
        case REAL_DOUBLE_GPU:
            status = QuantRealDoublePythonGPU(doubleData, length, scale, offset, arq.numBits, outData);
            break;
        case NUQ_GPU: status = NuqQuantPythonGPU(doubleData, length, nuq, scale, offset); break;
        case NUQ_REAL_GPU: status = NuqQuantRealPythonGPU(doubleData, length, scale, offset, outData); break;
        default: break;
    }

    const bool faulted = inject && !vexo_sim::FaultPending(faultOp);
    vexo_sim::ClearFaults();
    (void)cudaGetLastError();  // a refused call's error must not reach the next input
    if (faulted && status == util::SUCCESS) {
        fuzz::Fail("%s returned 0 although call %lu of device operation %d failed with %d", who, faultAt,
            static_cast<int>(faultOp), static_cast<int>(fault));
    }
    if (!IsKnownStatus(function, status)) {
        fuzz::Fail("%s returned %d (0x%x)", who, status, static_cast<unsigned>(status));
    }
    if (vexo_sim::LiveDeviceMemory().allocations != deviceBlocks) {
        fuzz::Fail("%s (status 0x%x) left device memory allocated", who, static_cast<unsigned>(status));
    }
    const bool codesOnly = function == REAL_DOUBLE || function == NUQ_REAL || function == REAL_DOUBLE_GPU ||
        function == NUQ_REAL_GPU;
    const bool dataKept = function == ARQ_FLOAT ? SameBytes(floats, floatsBefore) : SameBytes(doubles, doublesBefore);
    if ((codesOnly || status != util::SUCCESS) && !dataKept) {
        fuzz::Fail("%s (status 0x%x) changed the caller's data", who, static_cast<unsigned>(status));
    }
    if ((function == REAL_DOUBLE || function == NUQ_REAL || function == NUQ_REAL_GPU) &&
        (!SameBytes(scales, scalesBefore) || !SameBytes(offsets, offsetsBefore))) {
        fuzz::Fail("%s (status 0x%x) changed the caller's scale or offset", who, static_cast<unsigned>(status));
    }
    if (status != util::SUCCESS || codesOnly) {
        return 0;
    }
    for (unsigned c = 0; c < scaleLength; ++c) {
        if (!IsRepairedScale(scales[c])) {
            fuzz::Fail("%s returned 0 with scale[%u] = %g (numBits %u, length %u, %u channels)", who, c,
                static_cast<double>(scales[c]), arq.numBits, length, scaleLength);
        }
    }
    for (unsigned i = 0; i < length; ++i) {
        const double v = function == ARQ_FLOAT ? static_cast<double>(floats[i]) : doubles[i];
        if (!std::isfinite(v)) {
            fuzz::Fail("%s returned 0 with data[%u] = %g (numBits %u, length %u, %u channels)", who, i, v,
                arq.numBits, length, scaleLength);
        }
    }
    return 0;
}
