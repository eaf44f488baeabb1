/*
 * Searches on the CPU for the shift n in 1..16 with the smallest quantization error, either per
 * channel or once for the whole tensor. Batches are gathered into per-channel rows by AppendBatch,
 * steered by the BatchLayout that ParseBatchLayout derives from shape and data format.
 * SearchNInternelCpu then quantizes every row by its scale and sums each shift's error per row,
 * and WriteBestShifts picks the smallest sum. The V2 path instead passes its rows to
 * SearchNV2AccumulateError together with a channels x 16 error table held in its input. Batch
 * bookkeeping belongs to SearchNBatchStep and SearchNV2BatchStep, which receive the device steps
 * as callbacks.
 */
#include "search_n_kernel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "cpu_parallel.h"
#include "quant_math.h"
#include "search_n.h"

namespace VexoTfOp {

namespace {

// Number of candidate shifts; candidate n sits at index n - 1 of every sum and error row.
constexpr int kShifts = 16;

bool IsChannelPlanes(const std::string& f) { return f == "NCHW" || f == "NCDHW"; }
bool IsChannelLast(const std::string& f) { return f == "NHWC" || f == "NDHWC"; }

// Appends element i of the batch to rows[channel(i)] (to rows[0] without channelWise),
// growing every row first so that a failure leaves all of them as they were.
int AppendBatch(const float* data, int count, const BatchLayout* layout, std::vector<std::vector<float>>& rows)
{
    try {
        if (layout == nullptr) {
            rows[0].reserve(rows[0].size() + static_cast<size_t>(count));
            rows[0].insert(rows[0].end(), data, data + count);
            return util::SUCCESS;
        }
        const long long period = layout->Period();
        const long long full = count / period;
        const long long rest = count % period;
        for (int c = 0; c < layout->channels; ++c) {
            // Elements of channel c in the trailing part period: those of [0, rest).
            const long long per = layout->kind == BatchLayout::kChannelPlanes ? layout->plane : 1;
            // E.g. plane 4, 3 channels and a period of 12: count 30 gives full 2 and rest 6. The
            // tails are 4, 2 and 0, so the channels reserve 12, 10 and 8 more.
            const long long tail = std::min(std::max(rest - c * per, 0LL), per);
            rows[c].reserve(rows[c].size() + static_cast<size_t>(full * per + tail));
        }
    } catch (const std::exception&) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // rows needs an entry for each channel of the layout, which CheckSearchNBatch checks.
    for (int i = 0; i < count; ++i) {
        rows[layout->Channel(i)].push_back(data[i]);
    }
    return util::SUCCESS;
}

}  // namespace

// Resets layout, then fills it for channel-first (NCHW, NCDHW) or channel-last (NHWC, NDHWC)
// formats. Any other format returns success with layout left as BatchLayout{}.
int ParseBatchLayout(const std::vector<int>& shape, const std::string& dataFormat, BatchLayout& layout)
{
    layout = BatchLayout{};
    const bool planes = IsChannelPlanes(dataFormat);
    if (!planes && !IsChannelLast(dataFormat)) {
        return util::SUCCESS;
    }
    const size_t rank = shape.size();
    if (rank < 2) {
        return util::BAD_PARAMETERS;
    }
    if (planes) {
        // The last two dimensions form the plane; e.g. NCHW {8, 3, 32, 32} gives 3 channels of
        // 1024. The product must fit in int.
        const int h = shape[rank - 2];
        const int w = shape[rank - 1];
        if (shape[0] < 1 || shape[1] < 1 || h < 1 || w < 1 ||
            static_cast<long long>(h) * w > static_cast<long long>(INT_MAX)) {
            return util::BAD_PARAMETERS;
        }
        layout.kind = BatchLayout::kChannelPlanes;
        layout.plane = static_cast<long long>(h) * w;
        layout.channels = shape[1];
        return util::SUCCESS;
    }
    // Channels come from dimension 1 below rank 4 and from the last dimension otherwise: {8, 5}
    // gives 5, and {8, 32, 32, 3} gives 3.
    const int c = rank < 4 ? shape[1] : shape[rank - 1];
    if (c < 1) {
        return util::BAD_PARAMETERS;
    }
    layout.kind = BatchLayout::kChannelLast;
    layout.channels = c;
    return util::SUCCESS;
}

int CheckSearchNBatch(const Param& param, const std::vector<std::vector<float>>& rows, BatchLayout& layout)
{
    layout = BatchLayout{};
    // Without channelWise every element goes to rows[0], so at least one row must exist.
    if (!param.channelWise) {
        return rows.empty() ? util::BAD_PARAMETERS : util::SUCCESS;
    }
    const int ret = ParseBatchLayout(param.shape, param.dataFormat, layout);
    if (ret != util::SUCCESS) {
        return ret;
    }
    if (layout.kind != BatchLayout::kNone && rows.size() < static_cast<size_t>(layout.channels)) {
        return util::BAD_PARAMETERS;
    }
    return util::SUCCESS;
}

int GatherSearchNBatch(const Param& param, const BatchLayout& layout, const float* data, int count,
    std::vector<std::vector<float>>& rows)
{
    if (!param.channelWise) {
        return AppendBatch(data, count, nullptr, rows);
    }
    if (layout.kind == BatchLayout::kNone) {
        return util::SUCCESS;
    }
    return AppendBatch(data, count, &layout, rows);
}

// Every row must hold at least rows[0].size() values; only that many are used from each. With
// broadcast, one error sum covers all rows * length values; otherwise each row gets its own sum
// over length values. E.g. 2 rows of 3: errorRows 2, segment 3; with broadcast, errorRows 1,
// segment 6.
int PlanSearchN(const std::vector<std::vector<float>>& rows, bool broadcast, SearchNPlan& plan)
{
    if (rows.empty()) {
        return util::BAD_PARAMETERS;
    }
    const size_t length = rows[0].size();
    for (const std::vector<float>& row : rows) {
        if (row.size() < length) {
            return util::BAD_PARAMETERS;
        }
    }
    // Keeps rows * length within int, since total is an int index into the quantized buffer.
    if (length != 0 && rows.size() > static_cast<size_t>(INT_MAX) / length) {
        return util::BAD_PARAMETERS;
    }
    plan.rows = static_cast<int>(rows.size());
    plan.length = static_cast<int>(length);
    plan.total = plan.rows * plan.length;
    plan.errorRows = broadcast ? 1 : plan.rows;
    plan.segment = broadcast ? plan.total : plan.length;
    try {
        plan.sums.assign(static_cast<size_t>(plan.errorRows) * kShifts, 0.0);
    } catch (const std::exception&) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    return util::SUCCESS;
}

// bestN[k] = 1 + the index of the smallest of row k's 16 sums. min_element takes the first
// minimum, so ties go to the smaller n, and all-zero sums give 1.
void WriteBestShifts(SearchNPlan& plan, int* bestN)
{
    for (int k = 0; k < plan.errorRows; ++k) {
        const double* sums = plan.Sums(k);
        bestN[k] = 1 + static_cast<int>(std::min_element(sums, sums + kShifts) - sums);
    }
}

// Sets skip for an empty batch or for channelWise data in a format without a channel layout.
// Otherwise the layout must have exactly channels channels, and errors must hold channels rows of
// at least 16 entries each.
int CheckSearchNV2Batch(const DataParam& param, const VexoCommon::SearchnV2InputParam<float>& input, int channels,
    bool broadcast, BatchLayout& layout, bool& skip)
{
    skip = false;
    layout = BatchLayout{};
    if (input.length < 0 || channels < 1) {
        return util::BAD_PARAMETERS;
    }
    if (input.length == 0) {
        skip = true;
        return util::SUCCESS;
    }
    if (param.channelWise) {
        const int ret = ParseBatchLayout(param.shape, param.dataFormat, layout);
        if (ret != util::SUCCESS) {
            return ret;
        }
        if (layout.kind == BatchLayout::kNone) {
            skip = true;
            return util::SUCCESS;
        }
        // One row per channel of the layout, all of one length (a part period would leave
        // the first channels longer).
        if (layout.channels != channels || (channels > 1 && input.length % layout.Period() != 0)) {
            return util::BAD_PARAMETERS;
        }
    } else if (!broadcast && channels != 1) {
        return util::BAD_PARAMETERS;
    }
    if (input.errors.size() != static_cast<size_t>(channels)) {
        return util::BAD_PARAMETERS;
    }
    for (const std::vector<float>& row : input.errors) {
        if (row.size() < static_cast<size_t>(kShifts)) {
            return util::BAD_PARAMETERS;
        }
    }
    return util::SUCCESS;
}

// Resizing keeps the entries a row already holds, so earlier totals survive and only new entries
// start at 0; a row longer than 16 is cut to 16.
int SizeSearchNV2Table(std::vector<std::vector<float>>& errors, int channels)
{
    if (channels < 1) {
        return util::BAD_PARAMETERS;
    }
    try {
        errors.resize(static_cast<size_t>(channels));
        for (std::vector<float>& row : errors) {
            row.resize(kShifts, 0.0f);
        }
    } catch (const std::exception&) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    return util::SUCCESS;
}

template <typename T>
int FetchScaleFunctor<util::ThreadPoolDevice, T>::operator()(float* dst, const float* src, int n) const
{
    if (n < 0) {
        return util::BAD_PARAMETERS;
    }
    ParallelForCpu(n, [&](int i) { dst[i] = src[i]; });
    return util::SUCCESS;
}

template <typename T>
int SearchNInternelCpu(std::vector<std::vector<T>>& perChannel, int* bestN, SearchnQuantParam<T>& quantParam)
{
    SearchNPlan plan;
    const int ret = PlanSearchN(perChannel, quantParam.broadcast, plan);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const int length = plan.length;
    float* quant = quantParam.quantData;
    const float* scale = quantParam.scaleHost;
    // The division in T, the rounding in T (for float, the bits of rounding in double),
    // stored as float: a scale of 0 keeps the infinities and NaNs it makes.
    ParallelForCpu(plan.total, [&](int i) {
        // Element i belongs to row i / length at column i - r * length; e.g. with length 3, i = 4
        // is row 1, column 1. With length 0, total is 0, so no iteration divides by it.
        const int r = i / length;
        quant[i] = static_cast<float>(util::RoundHalfAwayInT(perChannel[r][i - r * length] / scale[r]));
    });
    const std::vector<int> factors = VexoCommon::GetShiftFactor();
    for (int n = 1; n <= kShifts; ++n) {
        // errorData is summed for this shift before the next call reuses it.
        VexoCommon::EvaluateShiftNErrorCpu<float>(plan.total, quant, quantParam.errorData, factors[n]);
        for (int k = 0; k < plan.errorRows; ++k) {
            // A float running sum: every partial sum is rounded to float.
            float s = 0.0f;
            // Row k's segment starts at k * segment: the whole buffer with broadcast, otherwise
            // row k's length values.
            const double* e = quantParam.errorData + static_cast<size_t>(k) * plan.segment;
            for (int i = 0; i < plan.segment; ++i) {
                s = static_cast<float>(static_cast<double>(s) + e[i]);
            }
            plan.Sums(k)[n - 1] = static_cast<double>(s);
        }
    }
    WriteBestShifts(plan, bestN);
    return util::SUCCESS;
}

template <typename T>
int SearchNFunctor<util::ThreadPoolDevice, T>::operator()(Param& param, int& batchCount, int& batchNum,
    SearchnInputParam<T>& input, SearchnQuantParam<T>& quantParam) const
{
    // The host data is used in place: nothing is copied, and the owning pointer is left empty.
    auto fetch = [&](std::unique_ptr<float[]>&, const float*& host) {
        host = input.data;
        return util::SUCCESS;
    };
    auto finish = [&] {
        const int ret = SearchNInternelCpu(input.perChannel, quantParam.bestNHost, quantParam);
        if (ret != util::SUCCESS) {
            return ret;
        }
        // With broadcast the one n is every row's.
        const size_t rows = input.perChannel.size();
        for (size_t r = 0; r < rows; ++r) {
            quantParam.bestNDev[r] = quantParam.bestNHost[quantParam.broadcast ? 0 : r];
        }
        return util::SUCCESS;
    };
    return SearchNBatchStep(param, batchCount, batchNum, input.perChannel, input.count, fetch, finish);
}

template <typename T>
int SearchNV2Functor<util::ThreadPoolDevice, T>::operator()(DataParam& param, int& batchCount, int& batchNum,
    VexoCommon::SearchnV2InputParam<T>& input, SearchnV2QuantParam<T>& quantParam) const
{
    const int channels = quantParam.channels;
    // Splits the batch into one row per channel by layout.Channel, or into one row of the whole
    // batch without channelWise. It then passes the rows, with the host scales, to
    // SearchNV2AccumulateError. An allocation failure returns before anything is passed.
    auto accumulate = [&](const BatchLayout& layout) {
        std::vector<std::vector<float>> rows;
        try {
            if (param.channelWise) {
                rows.resize(static_cast<size_t>(channels));
                for (std::vector<float>& row : rows) {
                    row.reserve(static_cast<size_t>(input.length / channels));
                }
                for (int i = 0; i < input.length; ++i) {
                    rows[layout.Channel(i)].push_back(input.data[i]);
                }
            } else {
                rows.emplace_back(input.data, input.data + input.length);
            }
        } catch (const std::exception&) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        return VexoCommon::SearchNV2AccumulateError<float>(rows, input.errors,
            util::FloatData{static_cast<unsigned int>(channels), quantParam.scaleHost}, quantParam.broadcast);
    };
    auto publish = [&] {
        for (int r = 0; r < channels; ++r) {
            param.bestN[r] = quantParam.bestNHost[r];
        }
        return util::SUCCESS;
    };
    return SearchNV2BatchStep(param, batchCount, batchNum, input, quantParam, accumulate, publish);
}

template struct VEXO_EXPORT FetchScaleFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT SearchNFunctor<util::ThreadPoolDevice, float>;
template struct VEXO_EXPORT SearchNV2Functor<util::ThreadPoolDevice, float>;
template int SearchNInternelCpu<float>(std::vector<std::vector<float>>&, int*, SearchnQuantParam<float>&);

}  // namespace VexoTfOp
