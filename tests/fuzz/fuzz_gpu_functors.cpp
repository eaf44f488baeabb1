// The GPU functors and entries whose statuses callers act on, on the simulated device, with
// fuzzed sizes, parameters and data, and often one allocation, copy, memset or launch made
// to fail. Checked:
//   - the status is one the entry defines;
//   - an entry whose device call was made to fail (non-sticky errors only: a sticky one
//     would spoil the device for every later input) does not return 0;
//   - a failure leaves the caller's outputs as they were;
//   - no device memory is left allocated;
//   - a few results that must hold on success (0/1 masks, a table row for every channel).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "bcp.h"
#include "cuda_runtime_api.h"
#include "fast_softmax_kernel.h"
#include "fuzz_inputs.h"
#include "fuzz_util.h"
#include "mask_kernel.h"
#include "search_n_cuda.h"
#include "search_n_v2_cuda.h"
#include "selective_mask_gen_kernel.h"
#include "ulq_cuda.h"
#include "vexo_grid.h"
#include "vexo_sim.h"
#include "vexo_standalone/ulq_kernel.h"
#include "vexo_status.h"

namespace {

// Each value picks one entry to drive. FUNCTION_COUNT bounds the fuzzed choice, and kNames is
// indexed by the same value, so a new entry needs a name at the matching position.
enum Function {
    GENERATE_MASK,
    SELECTIVE_MASK,
    FAST_SOFTMAX,
    STANDALONE_ARQ,
    STANDALONE_ULQ,
    ACT_QUANT_FORWARD,
    SEARCH_N_ERROR,
    SEARCH_N_V2_NCHW,
    SEARCH_N_V2_NHWC,
    BCP_MASKS,
    FUNCTION_COUNT
};
// Names used only in failure messages, in the same order as Function.
const char* const kNames[] = {"GenerateMask", "ComputeMask", "FastSoftmaxFunctor", "ArqQuantFunctor", "UlqFunctor",
    "ActQuantForwardGpu", "EvaluateSearchNErrorCudaHost", "AccumulateErrorPerChannelNchwCuda",
    "AccumulateErrorPerChannelNhwcCuda", "ComputeRemainOut"};

// Failures a device can report and recover from.
const cudaError_t kRecoverable[] = {cudaErrorMemoryAllocation, cudaErrorInvalidValue,
    cudaErrorInvalidConfiguration, cudaErrorLaunchOutOfResources, cudaErrorInvalidDeviceFunction};

// Stands for a Thrust exception in place of a status.
constexpr int kThrew = -1;

// True only when the status equals one of the five CUDA errors in kRecoverable. The standalone
// functors hand a CUDA failure back as the raw error, so their list of known statuses needs this.
bool IsRecoverable(int status)
{
    for (cudaError_t e : kRecoverable) {
        if (status == static_cast<int>(e)) {
            return true;
        }
    }
    return false;
}

// Lists, for each entry, every status it may return. kThrew is known only for ComputeRemainOut, so
// a Thrust exception from any other entry fails the check. The default branch covers
// ActQuantForwardGpu and the three search-n entries.
bool IsKnownStatus(Function function, int status)
{
    switch (function) {
        case GENERATE_MASK: return status == 0 || status == util::ZERO_DIVISOR || status == util::COPY_FAILED;
        case SELECTIVE_MASK:
        case FAST_SOFTMAX:
            return status == 0 || status == util::ZERO_DIVISOR || status == util::BAD_PARAMETERS ||
                status == util::COPY_FAILED || status == util::NO_DATA_OR_ALLOC_FAILED;
        case STANDALONE_ARQ:
        case STANDALONE_ULQ:
            return status == 0 || status == util::BAD_PARAMETERS || status == util::ILLEGAL_SCALE ||
                IsRecoverable(status);
        case BCP_MASKS:
            return status == 0 || status == kThrew || status == util::ZERO_DIVISOR ||
                status == util::BAD_PARAMETERS || status == util::EMPTY_CONTAINER || status == util::CUDA_FAILED ||
                status == util::NO_DATA_OR_ALLOC_FAILED;
        default:
            return status == 0 || status == util::ZERO_DIVISOR || status == util::BAD_PARAMETERS ||
                status == util::CUDA_FAILED || status == util::NO_DATA_OR_ALLOC_FAILED;
    }
}

// A device copy of a host vector, made before any fault is armed; freed on scope exit.
template <typename T>
struct DevBuf {
    // Allocates at least one element, so an empty host vector still gets a real device pointer.
    // Buffers are built before Armed arms a fault, so the harness's own allocations and copies
    // never use up the fault's count.
    explicit DevBuf(const std::vector<T>& h) : n(h.size())
    {
        if (cudaMalloc(reinterpret_cast<void**>(&p), (n == 0 ? 1 : n) * sizeof(T)) != cudaSuccess ||
            cudaMemcpy(p, h.data(), n * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
            fuzz::Fail("harness: device buffer of %zu elements", n);
        }
    }
    // Frees when the case block ends. Every buffer is therefore gone before the live-memory check,
    // which compares against a count taken before any buffer existed.
    ~DevBuf() { (void)cudaFree(p); }
    // Copying is deleted, so each buffer is freed once. Because no move is declared either, the
    // pruning case holds buffers through unique_ptr rather than in a growing vector.
    DevBuf(const DevBuf&) = delete;
    DevBuf& operator=(const DevBuf&) = delete;
    // Reads back all n elements. Callers use it only after Armed has cleared the fault, so the
    // read-back itself is never made to fail.
    std::vector<T> Host() const
    {
        std::vector<T> h(n);
        if (cudaMemcpy(h.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
            fuzz::Fail("harness: reading back %zu elements", n);
        }
        return h;
    }
    // Device pointer; the allocation may be one element larger than n when n is zero.
    T* p = nullptr;
    // Element count of the source vector, which every read-back and comparison uses.
    size_t n;
};

// Compares bit patterns, so a NaN left in place still counts as unchanged while 0 and -0 differ.
// An empty vector skips memcmp, whose data pointer may be null.
template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// What one call leaves for the common checks: its status and, read back once the fault is
// cleared, whether the caller's outputs are as they were.
struct Outcome {
    // Status of the entry, or kThrew when it threw.
    int status = 0;
    // Starts true so that only a detected change clears it; every case sets it from its own
    // read-back.
    bool outputsKept = true;
};

// Runs call with the fault armed, then disarms it; faulted tells whether it took effect.
template <typename Call>
int Armed(bool inject, vexo_sim::Op op, unsigned long at, cudaError_t fault, bool& faulted, Call&& call)
{
    // Arms the fault just before the entry runs, so the count `at` applies to the entry's own
    // device operations.
    if (inject) {
        vexo_sim::FailNth(op, at, fault);
    }
    int status = 0;
    // A std::exception, such as one raised by Thrust, becomes kThrew so the common checks still
    // run.
    try {
        status = call();
    } catch (const std::exception&) {
        status = kThrew;
    }
    // If the armed fault is still pending, the entry made fewer than `at` operations of that kind.
    // No failure then happened, and status 0 is allowed.
    faulted = inject && !vexo_sim::FaultPending(op);
    // Disarms before the caller reads outputs back with cudaMemcpy.
    vexo_sim::ClearFaults();
    (void)cudaGetLastError();  // a refused call's error must not reach the read-back
    return status;
}

// Half the time the values are reduced to 0 or 1 as real masks would be, keeping NaN: for example
// -3 becomes 0, 2.5 becomes 1, and NaN stays NaN. Otherwise the raw special values pass through.
template <typename T>
std::vector<T> Mask01(FuzzedDataProvider& in, size_t n)
{
    std::vector<T> v = fuzz::Values<T>(in, n);
    if (in.ConsumeBool()) {
        for (T& x : v) {
            x = std::isnan(x) ? x : static_cast<T>(x > 0);
        }
    }
    return v;
}

}  // namespace

// Picks one entry and an optional fault, builds that entry's device buffers from fuzzed sizes, and
// runs it through Armed. It then applies the checks shared by all entries: a known status, no
// success after a consumed fault, unchanged outputs on failure, and no leaked device memory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    FuzzedDataProvider in(bytes, size);
    const auto function = static_cast<Function>(in.ConsumeIntegralInRange<int>(0, FUNCTION_COUNT - 1));
    const char* who = kNames[function];
    // Arms a fault for two inputs in three.
    const bool inject = in.ConsumeIntegralInRange<int>(0, 2) != 0;
    // One of the five simulated operation kinds; the pruning case below treats Memcpy specially.
    const auto op = static_cast<vexo_sim::Op>(in.ConsumeIntegralInRange<int>(0, 4));
    // Fails the at-th operation of that kind, counting from 1.
    const unsigned long at = in.ConsumeIntegralInRange<unsigned long>(1, 8);
    const cudaError_t fault = in.PickValueInArray(kRecoverable);
    // Taken before any DevBuf exists, so leaked harness buffers would also be caught.
    const size_t deviceBlocks = vexo_sim::LiveDeviceMemory().allocations;
    bool faulted = false;
    Outcome o;

    switch (function) {
        case GENERATE_MASK: {
            // -1 and 0 reach the entry's parameter checks.
            const int inner = in.ConsumeIntegralInRange<int>(-1, 8);
            const int rows = in.ConsumeIntegralInRange<int>(0, 8);
            // Half the time count is the exact rows x inner product; otherwise it is a small value
            // that is often off it, including negatives.
            const int count = in.ConsumeBool() ? rows * (inner > 0 ? inner : 0) : in.ConsumeIntegralInRange<int>(-2, 2);
            // Negative counts are clamped to 0 for sizing only.
            const size_t room = static_cast<size_t>(count > 0 ? count : 0);
            DevBuf<float> rowMask(Mask01<float>(in, static_cast<size_t>(rows) + 1));
            DevBuf<float> colMask(Mask01<float>(in, static_cast<size_t>(inner > 0 ? inner : 1)));
            // With count off the rows' product, a grid over count still stays inside the masks.
            const size_t safe = std::min(room, static_cast<size_t>(rows) * static_cast<size_t>(inner > 0 ? inner : 0));
            // A non-positive count is passed through unchanged so the entry's own checks see it.
            const int used = count > 0 ? static_cast<int>(safe) : count;
            // The device and host outputs share a -7 fill, with one spare element.
            DevBuf<float> dev(std::vector<float>(room + 1, -7.0f));
            std::vector<float> host(room + 1, -7.0f);
            const std::vector<float> hostBefore = host;
            const VexoTfOp::MaskGenParam<float> p{0, inner, used, dev.p, host.data()};
            o.status = Armed(inject, op, at, fault, faulted,
                [&] { return VexoTfOp::GenerateMask<util::GpuDevice, float>()(rowMask.p, colMask.p, p); });
            // Only the host copy is compared on failure; the device copy is compared only on
            // success.
            o.outputsKept = SameBytes(host, hostBefore);
            if (o.status == 0) {
                const std::vector<float> devAfter = dev.Host();
                // On success, each of the first used entries must be exactly 0 or 1 and match on
                // host and device. A negative used skips the loop.
                for (int i = 0; i < used; ++i) {
                    if ((host[i] != 0.0f && host[i] != 1.0f) || host[i] != devAfter[i]) {
                        fuzz::Fail("%s returned 0 with mask[%d] = %g on the host, %g on the device", who, i,
                            static_cast<double>(host[i]), static_cast<double>(devAfter[i]));
                    }
                }
            }
            break;
        }
        case SELECTIVE_MASK: {
            SelectiveMaskGenKernel::SelectivePruneParam p;
            // Zero dimensions leave total at 1, and any zero extent makes total 0.
            const size_t dims = in.ConsumeIntegralInRange<size_t>(0, 3);
            size_t total = 1;
            for (size_t d = 0; d < dims; ++d) {
                p.shape.push_back(in.ConsumeIntegralInRange<unsigned>(0, 6));
                total *= p.shape.back();
            }
            // The axis may lie past the shape, in which case channels falls back to 1.
            p.axis = in.ConsumeIntegralInRange<unsigned>(0, 3);
            p.m = in.ConsumeIntegralInRange<unsigned>(0, 40);
            p.n = in.ConsumeIntegralInRange<unsigned>(0, 40);
            const size_t channels = p.axis < p.shape.size() ? p.shape[p.axis] : 1;
            // A zero m is treated as 1 only for sizing; p.m itself stays zero.
            const size_t m = p.m == 0 ? 1 : p.m;
            // Room for the packed tensor whatever the channel mask keeps.
            const size_t room = (total / (channels == 0 ? 1 : channels)) * ((channels + m - 1) / m) * m + 1;
            DevBuf<float> weights(fuzz::Values<float>(in, total + 1));
            DevBuf<float> channelMask(Mask01<float>(in, channels + 1));
            DevBuf<float> workspace(std::vector<float>(room, -7.0f));
            DevBuf<float> output(std::vector<float>(total + 1, -7.0f));
            o.status = Armed(inject, op, at, fault, faulted, [&] {
                return SelectiveMaskGenKernel::ComputeMask<util::GpuDevice, float>()(weights.p, channelMask.p,
                    workspace.p, p, output.p);
            });
            const std::vector<float> out = output.Host();
            // Only the output is compared; the workspace may be changed even on failure.
            o.outputsKept = SameBytes(out, std::vector<float>(total + 1, -7.0f));
            break;
        }
        case FAST_SOFTMAX: {
            // Always three extents, though only dimNum of them count; each ranges from -1 to 6.
            int dims[3];
            const int dimNum = in.ConsumeIntegralInRange<int>(1, 3);
            for (int& d : dims) {
                d = in.ConsumeIntegralInRange<int>(-1, 6);
            }
            const int axis = in.ConsumeIntegralInRange<int>(-1, 3);
            // The extent along a valid positive axis, else 1, so count is usually a whole number
            // of rows.
            const int length = axis >= 0 && axis < dimNum && dims[axis] > 0 ? dims[axis] : 1;
            int count = length * in.ConsumeIntegralInRange<int>(0, 8);
            // For one input in eight, count ignores the axis extent.
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
                count = in.ConsumeIntegralInRange<int>(-1, 40);
            }
            const size_t room = static_cast<size_t>(count > 0 ? count : 0) + 1;
            VexoTfOp::SoftmaxParam p{fuzz::SpecialOrOrdinary<float>(in), fuzz::SpecialOrOrdinary<float>(in),
                in.ConsumeBool() ? -1e30f : fuzz::SpecialOrOrdinary<float>(in), axis, count, dimNum, dims};
            DevBuf<float> input(fuzz::Values<float>(in, room));
            DevBuf<float> output(std::vector<float>(room, -7.0f));
            o.status = Armed(inject, op, at, fault, faulted,
                [&] { return VexoTfOp::FastSoftmaxFunctor<util::GpuDevice, float>()(input.p, output.p, p); });
            // Only the output buffer is compared against its fill.
            o.outputsKept = SameBytes(output.Host(), std::vector<float>(room, -7.0f));
            break;
        }
        case STANDALONE_ARQ: {
            const int channels = in.ConsumeIntegralInRange<int>(-1, 8);
            // n is usually a multiple of the channel count; for one input in eight it is any value
            // from -1 to 64.
            int n = (channels > 0 ? channels : 1) * in.ConsumeIntegralInRange<int>(0, 32);
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
                n = in.ConsumeIntegralInRange<int>(-1, 64);
            }
            const int numBits = in.ConsumeIntegralInRange<int>(0, 33);
            const size_t room = static_cast<size_t>(n > 0 ? n : 0) + 1;
            // Per-channel buffers hold at least one element, even when channels is zero or
            // negative.
            const size_t perChannel = static_cast<size_t>(channels > 0 ? channels : 1);
            DevBuf<float> weights(fuzz::Values<float>(in, room));
            DevBuf<float> out(std::vector<float>(room, -7.0f));
            DevBuf<float> maxBuf{std::vector<float>(perChannel)};
            DevBuf<float> minBuf{std::vector<float>(perChannel)};
            // Fills of 3.0 and 99 let a write on failure show up in the read-back.
            DevBuf<float> scale(std::vector<float>(perChannel, 3.0f));
            DevBuf<int> offset(std::vector<int>(perChannel, 99));
            const WeightQuantParam p{scale.p, offset.p, channels, numBits, -1};
            o.status = Armed(inject, op, at, fault, faulted, [&] {
                return ArqQuantFunctor<util::GpuDevice, float>()(n, weights.p, out.p, maxBuf.p, minBuf.p, p);
            });
            const std::vector<float> outAfter = out.Host();
            const std::vector<float> scaleAfter = scale.Host();
            // The output, scale and offset are compared; the max and min buffers are not.
            o.outputsKept = SameBytes(outAfter, std::vector<float>(room, -7.0f)) &&
                SameBytes(scaleAfter, std::vector<float>(perChannel, 3.0f)) &&
                SameBytes(offset.Host(), std::vector<int>(perChannel, 99));
            if (o.status == 0) {
                // Stops before the spare element, so exactly the first n values must be finite, or
                // none when n is not positive.
                for (size_t i = 0; i + 1 < room; ++i) {
                    if (!std::isfinite(outAfter[i])) {
                        fuzz::Fail("%s returned 0 with out[%zu] = %g", who, i, static_cast<double>(outAfter[i]));
                    }
                }
            }
            break;
        }
        case STANDALONE_ULQ:
        case ACT_QUANT_FORWARD: {
            const int count = in.ConsumeIntegralInRange<int>(-1, 40);
            // Half the time numBits is small, including -1 and values past 32; otherwise it is any
            // int.
            const int numBits = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-1, 45) : in.ConsumeIntegral<int>();
            const size_t room = static_cast<size_t>(count > 0 ? count : 0) + 1;
            DevBuf<float> data(fuzz::Values<float>(in, room));
            DevBuf<float> out(std::vector<float>(room, -7.0f));
            // Single-element parameters with special values. UlqFunctor reads a and offset, and
            // ActQuantForwardGpu reads a and b.
            DevBuf<float> a(std::vector<float>{fuzz::SpecialOrOrdinary<float>(in)});
            DevBuf<float> b(std::vector<float>{fuzz::SpecialOrOrdinary<float>(in)});
            DevBuf<int> offset(std::vector<int>{in.ConsumeIntegralInRange<int>(-300, 300)});
            o.status = Armed(inject, op, at, fault, faulted, [&] {
                if (function == STANDALONE_ULQ) {
                    return UlqFunctor<util::GpuDevice, float>()(Input<float>{data.p, count, nullptr, nullptr},
                        Output<float>{out.p, a.p, offset.p}, numBits);
                }
                return VexoCommon::ActQuantForwardGpu(count, data.p, out.p, a.p, b.p, false, numBits);
            });
            // Only the output is compared against its fill.
            o.outputsKept = SameBytes(out.Host(), std::vector<float>(room, -7.0f));
            break;
        }
        case SEARCH_N_ERROR: {
            const int count = in.ConsumeIntegralInRange<int>(-1, 40);
            // Half the time factor is small, including 0 and negatives; otherwise it is a power of
            // two from 2 to 65536.
            const int factor = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-2, 3) : 1 << in.ConsumeIntegralInRange<int>(1, 16);
            const size_t room = static_cast<size_t>(count > 0 ? count : 0) + 1;
            DevBuf<float> data(fuzz::Values<float>(in, room));
            DevBuf<double> error(std::vector<double>(room, -7.0));
            o.status = Armed(inject, op, at, fault, faulted,
                [&] { return VexoCommon::EvaluateSearchNErrorCudaHost(count, data.p, error.p, factor); });
            // The double error buffer must keep its -7 fill on failure.
            o.outputsKept = SameBytes(error.Host(), std::vector<double>(room, -7.0));
            break;
        }
        case SEARCH_N_V2_NCHW:
        case SEARCH_N_V2_NHWC: {
            const int channels = in.ConsumeIntegralInRange<int>(-1, 6);
            const int hw = in.ConsumeIntegralInRange<int>(1, 4);
            const int batch = in.ConsumeIntegralInRange<int>(0, 3);
            // batch 0 gives count 0, and a non-positive channels counts as one channel for sizing.
            const int count = (channels > 0 ? channels : 1) * hw * batch;
            const size_t rows = in.ConsumeIntegralInRange<size_t>(0, 7);
            const bool broadcast = in.ConsumeBool();
            const size_t room = static_cast<size_t>(count) + 1;
            DevBuf<float> data(fuzz::Values<float>(in, room));
            // One partial per launch block plus a spare, sized with the same block count the
            // device code uses.
            DevBuf<float> partials{std::vector<float>(static_cast<size_t>(util::VEXO_GET_BLOCKS(count)) + 1)};
            std::vector<float> scales = fuzz::Values<float>(in, static_cast<size_t>(channels > 0 ? channels : 1));
            if (in.ConsumeBool()) {
                // Half the time scales are made finite, non-zero and positive: -2.5 becomes 2.5,
                // and NaN or 0 becomes 1.
                for (float& s : scales) {
                    s = std::isfinite(s) && s != 0.0f ? std::fabs(s) : 1.0f;
                }
            }
            DevBuf<float> scale(scales);
            // A host table of rows x 16 entries set to 0.5; rows may be fewer than channels.
            VexoCommon::SearchnV2InputParam<float> input{
                std::vector<std::vector<float>>(rows, std::vector<float>(16, 0.5f)), count, data.p};
            // A copy to tell whether the entry wrote to the table.
            const auto tableBefore = input.errors;
            VexoCommon::SearchnV2AlgoParam<float> algo{broadcast, partials.p, 0, scale.p, 0, channels};
            VexoCommon::NchwShapeInfo nchw{count / (channels > 0 ? channels : 1), 1, hw, channels};
            VexoCommon::NhwcShapeInfo nhwc{count / (channels > 0 ? channels : 1), channels};
            o.status = Armed(inject, op, at, fault, faulted, [&] {
                return function == SEARCH_N_V2_NCHW ? VexoCommon::AccumulateErrorPerChannelNchwCuda(input, algo, nchw)
                                                    : VexoCommon::AccumulateErrorPerChannelNhwcCuda(input, algo, nhwc);
            });
            // On failure the table must be unchanged; on success it may differ.
            o.outputsKept = input.errors == tableBefore;
            // Without broadcast, success needs a table row per channel. A negative channels
            // converts to a huge size_t, so success for it without broadcast also fails the check.
            if (o.status == 0 && !broadcast && rows < static_cast<size_t>(channels)) {
                fuzz::Fail("%s returned 0 for %d channels with a table of %zu rows", who, channels, rows);
            }
            break;
        }
        case BCP_MASKS: {
            const int channels = in.ConsumeIntegralInRange<int>(0, 8);
            const int groups = in.ConsumeIntegralInRange<int>(0, 3);
            VexoCommon::PruneParam p{channels, {}, groups, {}, {}};
            int left = channels;
            for (int g = 0; g < groups; ++g) {
                // The last group takes whatever is left, so group sizes sum to channels. With 8
                // channels and 3 groups, draws of 3 and 2 leave 3 for the last.
                const int n = g + 1 == groups ? left : in.ConsumeIntegralInRange<int>(0, left);
                p.groupChannels.push_back(n);
                // Prune counts go one past each end of 0..n.
                p.pruneNums.push_back(in.ConsumeIntegralInRange<int>(-1, n + 1));
                left -= n;
            }
            const int tensors = in.ConsumeIntegralInRange<int>(0, 2);
            std::vector<std::vector<float>> host;
            std::vector<int> counts;
            std::vector<int> jumps;
            for (int k = 0; k < tensors; ++k) {
                jumps.push_back(in.ConsumeIntegralInRange<int>(0, 3));
                // Each tensor holds channels x max(jump, 1) x 1 or 2 values, with one spare
                // element.
                counts.push_back(channels * (jumps.back() > 0 ? jumps.back() : 1) * in.ConsumeIntegralInRange<int>(1, 2));
                host.push_back(fuzz::Values<float>(in, static_cast<size_t>(counts.back()) + 1));
            }
            // DevBuf can be neither copied nor moved, so the buffers live behind unique_ptr.
            std::vector<std::unique_ptr<DevBuf<float>>> weights;
            std::vector<const float*> weightPointers;
            for (const auto& h : host) {
                weights.push_back(std::make_unique<DevBuf<float>>(h));
                weightPointers.push_back(weights.back()->p);
            }
            std::vector<std::unique_ptr<DevBuf<float>>> masks;
            std::vector<float*> maskPointers;
            // One mask per group, plus one covering all channels when there is more than one
            // group. With 3 groups over 8 channels that makes four masks, each with a spare
            // element.
            for (int g = 0; g < groups + (groups > 1 ? 1 : 0); ++g) {
                const size_t n = g < groups ? static_cast<size_t>(p.groupChannels[static_cast<size_t>(g)])
                                            : static_cast<size_t>(channels);
                masks.push_back(std::make_unique<DevBuf<float>>(std::vector<float>(n + 1, -7.0f)));
                maskPointers.push_back(masks.back()->p);
            }
            o.status = Armed(inject, op, at, fault, faulted, [&] {
                return VexoCommon::ComputeRemainOut<util::GpuDevice, float>()(weightPointers, counts, jumps, p,
                    maskPointers);
            });
            for (const auto& m : masks) {
                // Every mask, including the all-channel one, must keep its -7 fill.
                o.outputsKept = o.outputsKept && SameBytes(m->Host(), std::vector<float>(m->n, -7.0f));
            }
            break;
        }
        default:
            break;
    }

    // A fault that was consumed must never end in success.
    if (faulted && o.status == 0) {
        fuzz::Fail("%s returned 0 although call %lu of device operation %d failed with %d", who, at,
            static_cast<int>(op), static_cast<int>(fault));
    }
    if (!IsKnownStatus(function, o.status)) {
        fuzz::Fail("%s returned %d (0x%x)", who, o.status, static_cast<unsigned>(o.status));
    }
    // The masks of the pruning are copied out one by one: a copy that fails midway can leave
    // the ones before it written.
    const bool copyOut = function == BCP_MASKS && faulted && op == vexo_sim::Op::Memcpy;
    // A failure must leave outputs untouched, except the pruning masks after a failed copy.
    if (o.status != 0 && !o.outputsKept && !copyOut) {
        fuzz::Fail("%s (status 0x%x) changed the caller's outputs", who, static_cast<unsigned>(o.status));
    }
    // By this point every case scope has ended and its DevBufs are freed, so any difference is
    // memory the entry left allocated.
    if (vexo_sim::LiveDeviceMemory().allocations != deviceBlocks) {
        fuzz::Fail("%s (status 0x%x) left device memory allocated", who, static_cast<unsigned>(o.status));
    }
    // Findings are reported through fuzz::Fail; the input itself always returns 0.
    return 0;
}
