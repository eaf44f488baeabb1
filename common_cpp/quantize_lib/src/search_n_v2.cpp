#include "search_n_v2.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <new>

#include "quant_math.h"
#include "team.h"
#include "vexo_report.h"
#include "vexo_status.h"

namespace {

constexpr int kShifts = 16;

// Round half away from zero in T (for float, the bits of rounding the float quotient in
// double); for double the float scale is widened first.
template <typename T>
inline T RoundToStep(T x, float scale)
{
    return util::RoundHalfAwayInT(x / static_cast<T>(scale));
}

// The error of x for the factor f given the quotient x / f: the quotient floored in T (for
// float, the bits of flooring it in double) and saturated to 16 bits.
template <typename T>
inline T ShiftError(T x, T quotient, T f)
{
    const T q = util::SaturateInt16Code(util::FloorInT(quotient));
    const double d = static_cast<T>(f * q - x);
    return static_cast<T>(d * d);
}

// The limits the accumulation relies on; breaking one would read or write past a row.
template <typename T>
int CheckAccumulateInputs(const std::vector<std::vector<T>>& data, const std::vector<std::vector<T>>& errors,
    const util::FloatData& scale, bool broadcast)
{
    const size_t rowLength = data[0].size();
    for (size_t r = 1; r < data.size(); ++r) {
        if (data[r].size() != rowLength) {
            VEXO_ERROR("data row %zu holds %zu values, row 0 holds %zu.", r, data[r].size(), rowLength);
            return util::BAD_PARAMETERS;
        }
    }
    if (rowLength != 0 && data.size() > static_cast<size_t>(INT_MAX) / rowLength) {
        VEXO_ERROR("%zu rows of %zu values exceed the int element count.", data.size(), rowLength);
        return util::BAD_PARAMETERS;
    }
    if (rowLength != 0 && (scale.data == nullptr || scale.length < data.size())) {
        VEXO_ERROR("scale.length = %u for %zu data rows.", scale.length, data.size());
        return util::BAD_PARAMETERS;
    }
    const size_t tableRows = broadcast ? 1 : data.size();
    if (broadcast ? errors.empty() : errors.size() != data.size()) {
        VEXO_ERROR("error table has %zu rows, %zu are needed.", errors.size(), tableRows);
        return util::BAD_PARAMETERS;
    }
    for (size_t r = 0; r < tableRows; ++r) {
        if (errors[r].size() < static_cast<size_t>(kShifts)) {
            VEXO_ERROR("error table row %zu holds %zu columns, it needs %d.", r, errors[r].size(), kShifts);
            return util::BAD_PARAMETERS;
        }
    }
    return util::SUCCESS;
}

}  // namespace

namespace VexoCommon {

template <typename T>
int EvaluateErrorCpu(int count, const T* data, T* error, int factor)
{
    if (factor == 0) {
        return util::ZERO_DIVISOR;
    }
    const T f = static_cast<T>(factor);
    for (int i = 0; i < count; ++i) {
        error[i] = ShiftError(data[i], data[i] / f, f);
    }
    return util::SUCCESS;
}

template <typename T>
int SearchNV2AccumulateError(std::vector<std::vector<T>>& data, std::vector<std::vector<T>>& errors,
    const util::FloatData& scale, bool broadcast)
{
    if (data.empty()) {
        return util::EMPTY_CONTAINER;
    }
    int ret = CheckAccumulateInputs(data, errors, scale, broadcast);
    if (ret != util::SUCCESS) {
        return ret;
    }
    const size_t rows = data.size();
    const size_t rowLength = data[0].size();
    const size_t total = rows * rowLength;
    T* rounded = new (std::nothrow) T[total == 0 ? 1 : total];
    if (rounded == nullptr) {
        VEXO_ERROR("no memory for %zu rounded values.", total);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static)
    for (size_t r = 0; r < rows; ++r) {
        for (size_t p = 0; p < rowLength; ++p) {
            rounded[r * rowLength + p] = RoundToStep(data[r][p], scale.data[r]);
        }
    }

    // Every (shift, row) sum is independent, so they run in parallel; each is still one
    // serial sum in T in index order, the same bits as writing all errors out first.
    const size_t segments = broadcast ? 1 : rows;
    const size_t segmentLength = broadcast ? total : rowLength;
    T* sums = new (std::nothrow) T[kShifts * segments];
    if (sums == nullptr) {
        delete[] rounded;
        VEXO_ERROR("no memory for %zu error sums.", kShifts * segments);
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    const long long tasks = static_cast<long long>(kShifts * segments);
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static)
    for (long long t = 0; t < tasks; ++t) {
        const int n = static_cast<int>(t / static_cast<long long>(segments)) + 1;
        const size_t segment = static_cast<size_t>(t % static_cast<long long>(segments));
        const T f = static_cast<T>(util::PowerOfTwoInt(n));
        // 1 / f is exact for a power of two, so x * inverse is the same real number as x / f
        // and rounds to the same T, overflow and underflow included, without a division.
        const T inverse = static_cast<T>(1) / f;
        const T* x = rounded + segment * segmentLength;
        T s = 0;
        for (size_t i = 0; i < segmentLength; ++i) {
            s += ShiftError(x[i], x[i] * inverse, f);
        }
        sums[t] = s;
    }
    for (int n = 1; n <= kShifts; ++n) {
        for (size_t segment = 0; segment < segments; ++segment) {
            errors[segment][n - 1] += sums[static_cast<size_t>(n - 1) * segments + segment];
        }
    }
    delete[] sums;
    delete[] rounded;
    return util::SUCCESS;
}

template <typename T>
int SearchNV2FindBestNCpu(std::vector<std::vector<T>>& errors, util::IntData& shiftBits, bool broadcast)
{
    if (shiftBits.length == 0) {
        return util::SUCCESS;
    }
    const size_t needed = broadcast ? 1 : shiftBits.length;
    if (shiftBits.data == nullptr || errors.size() < needed) {
        VEXO_ERROR("shift bits length %u needs %zu error rows, the table has %zu.", shiftBits.length, needed,
            errors.size());
        return util::BAD_PARAMETERS;
    }
    for (unsigned int i = 0; i < shiftBits.length; ++i) {
        const std::vector<T>& row = errors[broadcast ? 0 : i];
        // The first of equal minima: a tie keeps the smaller n.
        shiftBits.data[i] = 1 + static_cast<int>(std::min_element(row.begin(), row.end()) - row.begin());
    }
    return util::SUCCESS;
}

#define VEXO_INSTANTIATE_SEARCH_N_V2(T)                                                                        \
    template int SearchNV2AccumulateError<T>(std::vector<std::vector<T>>&, std::vector<std::vector<T>>&,      \
        const util::FloatData&, bool);                                                                         \
    template int SearchNV2FindBestNCpu<T>(std::vector<std::vector<T>>&, util::IntData&, bool);                \
    template int EvaluateErrorCpu<T>(int, const T*, T*, int);

VEXO_INSTANTIATE_SEARCH_N_V2(float)
VEXO_INSTANTIATE_SEARCH_N_V2(double)

}  // namespace VexoCommon
