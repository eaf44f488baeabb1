#include "vexo_cuda.h"

#include <memory>
#include <new>
#include <vector>

#include "reduce_sum_cuda.h"
#include "search_n.h"
#include "search_n_cuda.h"
#include "search_n_kernel.h"
#include "search_n_v2_cuda.h"
#include "vexo_status.h"

namespace VexoTfOp {

namespace {

constexpr int kShifts = 16;

int CopyStatus(cudaError_t err)
{
    return err == cudaSuccess ? util::SUCCESS : util::COPY_FAILED;
}

}  // namespace

template <typename T>
int FetchScaleFunctor<util::GpuDevice, T>::operator()(float* dst, const float* src, int n) const
{
    if (n < 0) {
        return util::BAD_PARAMETERS;
    }
    if (n == 0) {
        return util::SUCCESS;
    }
    return CopyStatus(cudaMemcpy(dst, src, static_cast<size_t>(n) * sizeof(float), cudaMemcpyDeviceToHost));
}

template <typename T>
int SearchNInternelGpu(std::vector<std::vector<T>>& perChannel, int* bestN, SearchnQuantParam<T>& quantParam)
{
    SearchNPlan plan;
    int ret = PlanSearchN(perChannel, quantParam.broadcast, plan);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // With no element every sum is 0 and the launchers have nothing to do.
    if (plan.total > 0) {
        for (int r = 0; r < plan.rows; ++r) {
            ret = CopyStatus(cudaMemcpy(quantParam.quantData + static_cast<size_t>(r) * plan.length,
                perChannel[r].data(), static_cast<size_t>(plan.length) * sizeof(float), cudaMemcpyHostToDevice));
            if (ret != util::SUCCESS) {
                return ret;
            }
        }
        ret = CopyStatus(cudaMemcpy(quantParam.scaleDev, quantParam.scaleHost,
            static_cast<size_t>(plan.rows) * sizeof(float), cudaMemcpyHostToDevice));
        if (ret != util::SUCCESS) {
            return ret;
        }
        ret = VexoCommon::SearchNQuantForwardCudaHost<float>(quantParam.quantData, quantParam.scaleDev, plan.total,
            plan.length);
        if (ret != util::SUCCESS) {
            return ret;
        }
        const std::vector<int> factors = VexoCommon::GetShiftFactor();
        for (int n = 1; n <= kShifts; ++n) {
            ret = VexoCommon::EvaluateSearchNErrorCudaHost<float>(plan.total, quantParam.quantData,
                quantParam.errorData, factors[n]);
            if (ret != util::SUCCESS) {
                return ret;
            }
            for (int k = 0; k < plan.errorRows; ++k) {
                // The reduction uses the segment as scratch; the next shift rewrites it.
                double* segment = quantParam.errorData + static_cast<size_t>(k) * plan.segment;
                if (VexoCommon::MultiPassSum(plan.segment, segment, &plan.Sums(k)[n - 1]) != cudaSuccess) {
                    return util::CUDA_FAILED;
                }
            }
        }
    }
    WriteBestShifts(plan, bestN);
    return util::SUCCESS;
}

template <typename T>
int SearchNFunctor<util::GpuDevice, T>::operator()(Param& param, int& batchCount, int& batchNum,
    SearchnInputParam<T>& input, SearchnQuantParam<T>& quantParam) const
{
    auto fetch = [&](std::unique_ptr<float[]>& holder, const float*& host) {
        const size_t count = static_cast<size_t>(input.count);
        holder.reset(new (std::nothrow) float[count]);
        if (!holder) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        host = holder.get();
        return CopyStatus(cudaMemcpy(holder.get(), input.data, count * sizeof(float), cudaMemcpyDeviceToHost));
    };
    auto finish = [&] {
        int ret = SearchNInternelGpu(input.perChannel, quantParam.bestNHost, quantParam);
        if (ret != util::SUCCESS) {
            return ret;
        }
        // With broadcast the one n is every row's.
        const size_t rows = input.perChannel.size();
        std::vector<int> result;
        try {
            result.resize(rows);
        } catch (const std::exception&) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        for (size_t r = 0; r < rows; ++r) {
            result[r] = quantParam.bestNHost[quantParam.broadcast ? 0 : r];
        }
        return CopyStatus(cudaMemcpy(quantParam.bestNDev, result.data(), rows * sizeof(int), cudaMemcpyHostToDevice));
    };
    return SearchNBatchStep(param, batchCount, batchNum, input.perChannel, input.count, fetch, finish);
}

template <typename T>
int SearchNV2Functor<util::GpuDevice, T>::operator()(DataParam& param, int& batchCount, int& batchNum,
    VexoCommon::SearchnV2InputParam<T>& input, SearchnV2QuantParam<T>& quantParam) const
{
    const int channels = quantParam.channels;
    auto accumulate = [&](const BatchLayout& layout) {
        VexoCommon::SearchnV2AlgoParam<float> algo{quantParam.broadcast, quantParam.partials, quantParam.partialsLength,
            quantParam.scaleDev, quantParam.scaleLength, channels};
        const int scales = param.channelWise ? channels : 1;
        const int ret = CopyStatus(cudaMemcpy(quantParam.scaleDev, quantParam.scaleHost,
            static_cast<size_t>(scales) * sizeof(float), cudaMemcpyHostToDevice));
        if (ret != util::SUCCESS) {
            return ret;
        }
        if (!param.channelWise) {
            return VexoCommon::AccumulateErrorPerTensorCuda<float>(input, algo);
        }
        if (layout.kind == BatchLayout::kChannelPlanes) {
            VexoCommon::NchwShapeInfo shape{input.length / channels, param.shape[0], static_cast<int>(layout.plane),
                layout.channels};
            return VexoCommon::AccumulateErrorPerChannelNchwCuda<float>(input, algo, shape);
        }
        VexoCommon::NhwcShapeInfo shape{input.length / channels, layout.channels};
        return VexoCommon::AccumulateErrorPerChannelNhwcCuda<float>(input, algo, shape);
    };
    auto publish = [&] {
        return CopyStatus(cudaMemcpy(param.bestN, quantParam.bestNHost, static_cast<size_t>(channels) * sizeof(int),
            cudaMemcpyHostToDevice));
    };
    return SearchNV2BatchStep(param, batchCount, batchNum, input, quantParam, accumulate, publish);
}

template struct VEXO_EXPORT FetchScaleFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT SearchNFunctor<util::GpuDevice, float>;
template struct VEXO_EXPORT SearchNV2Functor<util::GpuDevice, float>;
template int SearchNInternelGpu<float>(std::vector<std::vector<float>>&, int*, SearchnQuantParam<float>&);

}  // namespace VexoTfOp
