// Shift-factor searches for outside operator kernels: the power of two 2^n (n = 1..16) that
// rescales integer results with the least squared loss, per channel or per tensor, from
// calibration batches.
//
// SearchNFunctor gathers every batch on the host and searches on the last one; SearchNV2Functor
// adds each batch's errors for the 16 shifts to the caller's table and selects on the last.
//
//   VexoTfOp::SearchNV2Functor<util::ThreadPoolDevice, float> search;
//   int batchCount = 0, batchNum = 4;
//   VexoCommon::SearchnV2InputParam<float> input{};   // keep for the whole calibration
//   for (each batch) {
//       input.length = n; input.data = batch;
//       int ret = search(dataParam, batchCount, batchNum, input, quantParam);
//   }
//   // after the fourth call: quantParam.bestNHost[0 .. channels) and dataParam.bestN
#ifndef VEXO_TF_SEARCH_N_KERNEL_H
#define VEXO_TF_SEARCH_N_KERNEL_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "functor_common.h"
#include "search_n_v2.h"
#include "vexo_defs.h"
#include "vexo_status.h"
#include "vexo_types.h"

namespace VexoTfOp {

struct Param {
    std::vector<int> shape;
    bool channelWise;        // one shift per channel
    std::string dataFormat;  // "NCHW", "NCDHW", "NHWC" or "NDHWC"
};

struct DataParam {
    std::vector<int> shape;
    bool channelWise;
    std::string dataFormat;
    int* bestN;  // one per channel, memory of the functor's device
};
static_assert(sizeof(Param) == sizeof(std::vector<int>) + 8 + sizeof(std::string) &&
        sizeof(DataParam) == sizeof(Param) + 8,
    "SearchN parameter layouts");

template <typename T>
struct SearchnInputParam {
    std::vector<std::vector<float>> perChannel;  // host rows, one per channel (one per tensor)
    int count;                                   // elements of this batch
    const float* data;                           // this batch, memory of the functor's device
};
static_assert(sizeof(SearchnInputParam<float>) == sizeof(std::vector<std::vector<float>>) + 16,
    "SearchnInputParam layout");

template <typename T>
struct SearchnQuantParam {
    bool broadcast;     // one shift for the whole tensor
    int* bestNHost;     // one per error row
    float* quantData;   // scratch of every accumulated element (functor device)
    double* errorData;  // scratch of one error per accumulated element (functor device)
    float* scaleDev;    // GPU: device copy of the scales
    float* scaleHost;   // one per row of perChannel
    int* bestNDev;      // one per row of perChannel (functor device)
};
static_assert(sizeof(SearchnQuantParam<float>) == 56 && offsetof(SearchnQuantParam<float>, bestNHost) == 8 &&
        offsetof(SearchnQuantParam<float>, quantData) == 16 && offsetof(SearchnQuantParam<float>, errorData) == 24 &&
        offsetof(SearchnQuantParam<float>, scaleDev) == 32 && offsetof(SearchnQuantParam<float>, scaleHost) == 40 &&
        offsetof(SearchnQuantParam<float>, bestNDev) == 48,
    "SearchnQuantParam layout");

template <typename T>
struct SearchnV2QuantParam {
    bool broadcast;
    int* bestNHost;         // channels entries
    void* carriedPointer;   // carried for the caller, not read
    float* partials;        // GPU: one partial sum per 512-thread block of a batch
    int partialsLength;     // handed on in VexoCommon::SearchnV2AlgoParam
    float* scaleDev;        // GPU: device scales
    float* scaleHost;       // channels entries, or one per tensor
    int scaleLength;        // handed on in VexoCommon::SearchnV2AlgoParam
    int channels;
};
static_assert(sizeof(SearchnV2QuantParam<float>) == 64 && offsetof(SearchnV2QuantParam<float>, bestNHost) == 8 &&
        offsetof(SearchnV2QuantParam<float>, carriedPointer) == 16 &&
        offsetof(SearchnV2QuantParam<float>, partials) == 24 &&
        offsetof(SearchnV2QuantParam<float>, partialsLength) == 32 &&
        offsetof(SearchnV2QuantParam<float>, scaleDev) == 40 && offsetof(SearchnV2QuantParam<float>, scaleHost) == 48 &&
        offsetof(SearchnV2QuantParam<float>, scaleLength) == 56 && offsetof(SearchnV2QuantParam<float>, channels) == 60,
    "SearchnV2QuantParam layout");

// Channel of batch element i. Channel planes ("NCHW", "NCDHW"): (i / plane) mod C with
// plane = shape[rank-2] * shape[rank-1] (the depth of NCDHW is not in it) and C = shape[1].
// Channel last ("NHWC", "NDHWC"): i mod C with C = shape[1] below rank 4, else shape[rank-1].
// Any other string, lower case included, assigns no element.
struct BatchLayout {
    enum Kind { kNone, kChannelPlanes, kChannelLast };
    Kind kind = kNone;
    long long plane = 1;
    int channels = 0;
    // Elements after which the channel sequence repeats.
    long long Period() const { return kind == kChannelPlanes ? plane * channels : channels; }
    int Channel(long long i) const
    {
        return static_cast<int>(kind == kChannelPlanes ? (i / plane) % channels : i % channels);
    }
};

// 0, or 0xFFFF0006 for a rank below 2 or a dimension the layout uses (the batch extent
// included) below 1, or a plane past the int range. An unknown layout is not an error.
int ParseBatchLayout(const std::vector<int>& shape, const std::string& dataFormat, BatchLayout& layout);

// Checks a SearchN batch record before anything is read: 0xFFFF0006 when the layout is
// refused or there are fewer rows than it reaches (no row at all per tensor). layout.kind
// stays kNone per tensor and for an unknown layout; with channelWise the latter adds nothing.
int CheckSearchNBatch(const Param& param, const std::vector<std::vector<float>>& rows, BatchLayout& layout);

// Appends the batch to the rows of a checked record (every element to row 0 per tensor).
// 13 with nothing added when a row cannot grow.
int GatherSearchNBatch(const Param& param, const BatchLayout& layout, const float* data, int count,
    std::vector<std::vector<float>>& rows);

// The shape of one search: rows read to row 0's length, error rows and their segments, and
// the 16 sums of every error row (entry k * 16 + n - 1).
struct SearchNPlan {
    int total = 0;
    int rows = 0;
    int length = 0;
    int errorRows = 0;
    int segment = 0;
    std::vector<double> sums;
    double* Sums(int k) { return sums.data() + static_cast<size_t>(k) * 16; }
};

// 0xFFFF0006 for no rows, a row shorter than row 0 or rows x row-0 length past the int
// range; 13 when the sums cannot be allocated.
int PlanSearchN(const std::vector<std::vector<float>>& rows, bool broadcast, SearchNPlan& plan);

// bestN[k] = 1 + the index of the first smallest sum of error row k: ties keep the smaller n.
void WriteBestShifts(SearchNPlan& plan, int* bestN);

// Checks one SearchN v2 batch against the table and the record, the same for both tags:
// 0, 0xFFFF0006 for a refused layout, a channel count that is not the layout's, rows that
// would differ in length, per tensor without broadcast over more than one channel, or a
// table that is not channels rows of 16 columns. skip is set when the batch adds nothing
// (no elements, or an unknown layout with channelWise).
int CheckSearchNV2Batch(const DataParam& param, const VexoCommon::SearchnV2InputParam<float>& input, int channels,
    bool broadcast, BatchLayout& layout, bool& skip);

// The batch-1 sizing of the table: channels rows of 16 columns, existing entries kept.
// 0xFFFF0006 for channels below 1, 13 when the table cannot grow.
int SizeSearchNV2Table(std::vector<std::vector<float>>& errors, int channels);

// The SearchN batch protocol of both tags. fetch(holder, host) points host at this batch in
// host memory (0 or a status; holder may own the buffer); finish() searches the rows and
// publishes the result.
template <typename Fetch, typename Finish>
int SearchNBatchStep(const Param& param, int& batchCount, int batchNum, std::vector<std::vector<float>>& rows,
    int count, Fetch&& fetch, Finish&& finish)
{
    const BatchStep step = AdvanceBatch(batchCount, batchNum);
    if (!step.accumulate) {
        return util::SUCCESS;
    }
    if (count < 0) {
        return util::BAD_PARAMETERS;
    }
    if (count > 0) {
        // The record is checked before the batch is fetched: both tags refuse the same ones.
        BatchLayout layout;
        int ret = CheckSearchNBatch(param, rows, layout);
        if (ret != util::SUCCESS) {
            return ret;
        }
        std::unique_ptr<float[]> holder;
        const float* host = nullptr;
        ret = fetch(holder, host);
        if (ret != util::SUCCESS) {
            return ret;
        }
        ret = GatherSearchNBatch(param, layout, host, count, rows);
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
    return step.calibrate ? finish() : util::SUCCESS;
}

// The SearchN v2 batch protocol of both tags. accumulate(layout) adds a checked batch to the
// table; publish() copies bestNHost to the functor-side result.
template <typename Accumulate, typename Publish>
int SearchNV2BatchStep(const DataParam& param, int& batchCount, int batchNum,
    VexoCommon::SearchnV2InputParam<float>& input, const SearchnV2QuantParam<float>& quantParam,
    Accumulate&& accumulate, Publish&& publish)
{
    const int channels = quantParam.channels;
    ++batchCount;
    if (batchCount == 1) {
        const int ret = SizeSearchNV2Table(input.errors, channels);
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
    if (batchCount > batchNum) {
        return util::SUCCESS;
    }
    BatchLayout layout;
    bool skip = false;
    int ret = CheckSearchNV2Batch(param, input, channels, quantParam.broadcast, layout, skip);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (!skip) {
        ret = accumulate(layout);
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
    if (batchCount != batchNum) {
        return util::SUCCESS;
    }
    util::IntData shiftBits{static_cast<unsigned int>(channels), quantParam.bestNHost};
    ret = VexoCommon::SearchNV2FindBestNCpu<float>(input.errors, shiftBits, quantParam.broadcast);
    if (ret != util::SUCCESS) {
        return ret;
    }
    return publish();
}

// Host scales: one per row. Both functors write the result (bestNHost) only after every
// step succeeded. Statuses: 0; 1 a device copy failed; 13 no host memory for a batch or a
// row; 0xFFFF0006 a refused record (above); a status of the GPU launchers unchanged.
template <typename Device, typename T>
struct FetchScaleFunctor;

// n floats from the functor device to the host. 0; 1 the GPU copy failed; 0xFFFF0006 for
// a negative n.
template <typename T>
struct VEXO_EXPORT FetchScaleFunctor<util::GpuDevice, T> {
    int operator()(float* dst, const float* src, int n) const;
};

template <typename T>
struct VEXO_EXPORT FetchScaleFunctor<util::ThreadPoolDevice, T> {
    int operator()(float* dst, const float* src, int n) const;
};

template <typename Device, typename T>
struct SearchNFunctor;

template <typename T>
struct VEXO_EXPORT SearchNFunctor<util::GpuDevice, T> {
    int operator()(Param& param, int& batchCount, int& batchNum, SearchnInputParam<T>& input,
        SearchnQuantParam<T>& quantParam) const;
};

template <typename T>
struct VEXO_EXPORT SearchNFunctor<util::ThreadPoolDevice, T> {
    int operator()(Param& param, int& batchCount, int& batchNum, SearchnInputParam<T>& input,
        SearchnQuantParam<T>& quantParam) const;
};

template <typename Device, typename T>
struct SearchNV2Functor;

template <typename T>
struct VEXO_EXPORT SearchNV2Functor<util::GpuDevice, T> {
    int operator()(DataParam& param, int& batchCount, int& batchNum, VexoCommon::SearchnV2InputParam<T>& input,
        SearchnV2QuantParam<T>& quantParam) const;
};

template <typename T>
struct VEXO_EXPORT SearchNV2Functor<util::ThreadPoolDevice, T> {
    int operator()(DataParam& param, int& batchCount, int& batchNum, VexoCommon::SearchnV2InputParam<T>& input,
        SearchnV2QuantParam<T>& quantParam) const;
};

// The search over the gathered rows (every row read to row 0's length L): quantize with
// the row's scale, then per error row (one with broadcast, else one per row) the sums of
// the 16 shift errors; bestN[row] = the best n. The CPU sums each row in a float running
// sum, the GPU in a double device reduction, so a near tie may go either way; a scale of 0
// leaves inf or NaN steps on the CPU and saturated ones on the GPU. 0, 1 (GPU copy),
// 0xFFFF0006 (rows refused, nothing written), 13, or a GPU launcher's status.
template <typename T>
VEXO_EXPORT int SearchNInternelGpu(std::vector<std::vector<T>>& perChannel, int* bestN,
    SearchnQuantParam<T>& quantParam);

template <typename T>
VEXO_EXPORT int SearchNInternelCpu(std::vector<std::vector<T>>& perChannel, int* bestN,
    SearchnQuantParam<T>& quantParam);

}  // namespace VexoTfOp

#endif  // VEXO_TF_SEARCH_N_KERNEL_H
