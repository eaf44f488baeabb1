// HFMG activation calibration on the CPU: a histogram grown batch by batch, then the clip
// range of least L2 quantization loss. The search range, the re-binning and the scale and
// offset of a clip range are shared with the GPU path and the activation functors.
#ifndef VEXO_HFMG_H
#define VEXO_HFMG_H

#include <cmath>
#include <utility>
#include <vector>

#include "vexo_defs.h"
#include "vexo_types.h"

namespace VexoCommon {

struct HfmgAlgoParam {
    unsigned int numBits;
    bool withOffset;
    unsigned int numBins;  // filled by the functors; the routines take the bin count separately
};

// One bin of the histogram, [lower, upper).
template <typename T>
struct DataBin {
    DataBin(unsigned int binCount, T binLower, T binUpper) : count(binCount), lower(binLower), upper(binUpper) {}
    unsigned int count;
    T lower;
    T upper;
};

// One batch of activations, only read.
template <typename T>
struct InputData {
    unsigned int length;
    T* data;
};

// Adds a batch: the first one builds the histogram, later ones widen its range to their
// own, re-bin the old counts and add theirs. 13: no data (null or empty batch) or no
// memory; 8: nbins below 1; 0xFFFF0011: the batch would give the histogram a range that is
// no finite number (see HfmgMergeRange). A failure leaves the histogram unchanged, so a
// caller may go on with the next batch.
template <typename T>
VEXO_EXPORT int HfmgMerge(int nbins, std::vector<DataBin<T>>& bins, const InputData<T>& batch);

// Builds the first histogram into the empty vector: nbins equal bins over the batch's range.
// Statuses as HfmgMerge.
template <typename T>
VEXO_EXPORT int HfmgDistribute(int nbins, std::vector<DataBin<T>>& bins, const InputData<T>& batch);

// The range a batch with the extremes newMin and newMax gives the histogram bins: their
// range (none while bins is empty) widened to hold the extremes, as nbins bins of width
// width from start; sameRange when both ends stay within FLT_EPSILON of the old ones. A NaN
// extreme widens nothing. 8: nbins below 1; 0xFFFF0011 (reported) when the range, its
// width or its last edge is no finite number: an infinity in the batch, a first batch whose
// extremes are NaN, or finite data so far apart that max - min overflows. Nothing is
// written on failure. The CPU and GPU merges both take their range from here.
template <typename T>
VEXO_EXPORT int HfmgMergeRange(int nbins, const std::vector<DataBin<T>>& bins, T newMin, T newMax, T& start,
    T& width, bool& sameRange);

// Appends nbins bins of the given start and width and counts the batch into them.
template <typename T>
VEXO_EXPORT void HfmgDistributeInter(int nbins, T start, T width, std::vector<DataBin<T>>& bins,
    const InputData<T>& batch);

// Adds the counts of oldBins into newBins (start, width), splitting each old bin's count
// linearly between the at most two new bins it overlaps.
template <typename T>
VEXO_EXPORT void HfmgMergeInter(std::vector<DataBin<T>>& oldBins, std::vector<DataBin<T>>& newBins,
    bool sameRange, T start, T width);

// Scale and offset of the clip range of least loss. 15: empty histogram; 0xFFFF0011 the
// range or its scale is no finite number (see HfmgRangeFactors), scale and offset untouched.
template <typename T>
VEXO_EXPORT int HfmgCompute(std::vector<DataBin<T>>& bins, float& scale, int& offset, const HfmgAlgoParam& param);

// Appends the candidate clip ranges (start bin, end bin), both inclusive, each narrower
// than the one before. A histogram of fewer than 3 bins cannot shrink; its whole range is
// then the one candidate.
template <typename T>
VEXO_EXPORT void HfmgGetSearchRange(std::vector<DataBin<T>>& bins,
    std::vector<std::pair<unsigned int, unsigned int>>& ranges);

// Adds the L2 loss of quantizing the histogram onto numLevels levels over the candidate
// range to loss. 8: numLevels is 0.
template <typename T>
VEXO_EXPORT int HfmgCalculateLoss(std::vector<DataBin<T>>& bins, unsigned int numLevels, unsigned int startBin,
    unsigned int endBin, float& loss);

// Every candidate's loss (the ranges of HfmgGetSearchRange) through one loss path: 0 the
// scalar loop, candidate by candidate; 1 the lanes the search takes, several candidates
// side by side. False for another path or numLevels 0. Lets tests hold the lanes to the
// scalar loop.
VEXO_EXPORT bool HfmgCandidateLossesOnPath(std::vector<DataBin<float>>& bins, unsigned int numLevels, int path,
    std::vector<float>& losses);

// Integral of x^2 over [a, b] times density.
VEXO_EXPORT float GetNorm(float a, float b, float density);
VEXO_EXPORT double GetNorm(double a, double b, double density);

// ceil(a / b).
VEXO_EXPORT unsigned int HfmgDivid(unsigned int a, unsigned int b);

// Scale and offset of the clip range [min, max]. Never refuses: a scale below DBL_EPSILON
// becomes 1, and a range that overflows float gives an infinite scale, which a caller that
// returns a status refuses.
template <typename T>
VEXO_EXPORT void CalScaleOffset(T max, T min, float& scale, int& offset, const HfmgAlgoParam& param);

// Factors of the chosen bin range [firstBin, lastBin]: its edges widened to contain 0
// (with offset) or the larger-magnitude edge (symmetric), then CalScaleOffset. Shared by
// the CPU and GPU searches so both turn a range into the same bits. 0xFFFF0011 (reported),
// with scale and offset untouched, when an edge or the scale is no finite number: the
// histogram of data whose range overflows T has infinite or NaN edges.
template <typename T>
VEXO_EXPORT int HfmgRangeFactors(unsigned firstBin, unsigned lastBin, T binWidth, T binStart, float& scale,
    int& offset, const HfmgAlgoParam& param);

// Activation ARQ: scale and offset from a minimum and maximum, written to element 0 of each
// descriptor. 0xFFFF0011: the scale is rejected; 0xFFFF0006: a descriptor holds no element.
template <typename T>
VEXO_EXPORT int ActArqCalibration(T min, T max, const util::FloatData& scale, const util::IntData& offset,
    const HfmgAlgoParam& param);

}  // namespace VexoCommon

#endif  // VEXO_HFMG_H
