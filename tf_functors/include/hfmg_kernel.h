// HFMG activation calibration and activation ARQ for outside operator kernels. HFMG merges
// every batch into the caller's histogram and calibrates on the last one; ARQ takes the
// factors from one batch's minimum and maximum.
#ifndef VEXO_TF_HFMG_KERNEL_H
#define VEXO_TF_HFMG_KERNEL_H

#include <cstddef>
#include <vector>

#include "functor_common.h"
#include "hfmg.h"
#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoTfOp {

struct HfmgParam {
    unsigned int numBits;
    bool withOffset;
    int numBins;
};
static_assert(sizeof(HfmgParam) == 12 && offsetof(HfmgParam, withOffset) == 4 && offsetof(HfmgParam, numBins) == 8,
    "HfmgParam layout");

inline VexoCommon::HfmgAlgoParam ToAlgoParam(const HfmgParam& p)
{
    return {p.numBits, p.withOffset, static_cast<unsigned int>(p.numBins)};
}

// Factors twice (device and host) and, for the GPU, the device scratch of the histogram:
// intData and floatData of at least numBins elements each.
template <typename T>
struct HfmgDataQuantParam {
    float* scaleDev;
    int* offsetDev;
    float* scaleHost;
    int* offsetHost;
    int* intData;
    float* floatData;
};
static_assert(sizeof(HfmgDataQuantParam<float>) == 48 && offsetof(HfmgDataQuantParam<float>, scaleHost) == 16 &&
        offsetof(HfmgDataQuantParam<float>, intData) == 32 && offsetof(HfmgDataQuantParam<float>, floatData) == 40,
    "HfmgDataQuantParam layout");

// Statuses: 0 and those of the HFMG merge and compute (13 no data, 15 empty histogram,
// 8 no bins, 1 a device copy failed, 0xFFFF0011 a clip range or scale that is no finite
// number, as data whose range overflows float give...). The GPU tag writes only the host
// factors; the CPU tag writes both; neither writes any on failure.
template <typename Device, typename T>
struct QuantHfmgFunctor;

template <typename T>
struct VEXO_EXPORT QuantHfmgFunctor<util::GpuDevice, T> {
    int operator()(std::vector<VexoCommon::DataBin<T>>& bins, HfmgParam& param, int& batchCount, int& batchNum,
        VexoCommon::InputData<T>& batch, HfmgDataQuantParam<T>& quantParam) const;
};

template <typename T>
struct VEXO_EXPORT QuantHfmgFunctor<util::ThreadPoolDevice, T> {
    int operator()(std::vector<VexoCommon::DataBin<T>>& bins, HfmgParam& param, int& batchCount, int& batchNum,
        VexoCommon::InputData<T>& batch, HfmgDataQuantParam<T>& quantParam) const;
};

// Factors of one batch from its minimum and maximum, written to the device fields only.
// 0; 1 a copy failed (GPU); 13 no data; 0xFFFF0011 the range or its scale is no finite
// number (an infinite value, or a range that overflows float), nothing written. A scale
// below DBL_EPSILON becomes 1.
template <typename Device, typename T>
struct ActArqFunctor;

template <typename T>
struct VEXO_EXPORT ActArqFunctor<util::GpuDevice, T> {
    int operator()(VexoCommon::InputData<T>& batch, HfmgParam& param, HfmgDataQuantParam<T>& quantParam) const;
};

template <typename T>
struct VEXO_EXPORT ActArqFunctor<util::ThreadPoolDevice, T> {
    int operator()(VexoCommon::InputData<T>& batch, HfmgParam& param, HfmgDataQuantParam<T>& quantParam) const;
};

}  // namespace VexoTfOp

#endif  // VEXO_TF_HFMG_KERNEL_H
