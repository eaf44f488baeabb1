#include "search_n.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <omp.h>

#include "vexo_report.h"

namespace {

constexpr int kMinShift = 1;
constexpr int kMaxShift = 16;
constexpr int kInt16Min = -32768;
constexpr int kInt16Max = 32767;

// The quotient is truncated toward zero, so -3 / 4 keeps 0, not -1. Worked in 64 bits:
// for the factors 2^1..2^16 every value equals the 32-bit result, and other factors an
// outside caller may pass (INT_MIN / -1, products beyond 2^31) cannot overflow.
inline double IntShiftError(int x, int factor)
{
    int64_t q = static_cast<int64_t>(x) / factor;
    if (q < kInt16Min) {
        q = kInt16Min;
    } else if (q > kInt16Max) {
        q = kInt16Max;
    }
    const double d = static_cast<double>(q * factor - x);
    // d * d is what pow(d, 2.0) means; the product is correctly rounded.
    return d * d;
}

// Sum of the element errors of one channel, added in element order from 0.0: the same
// bits as writing every error out and summing the scratch with std::accumulate.
double ChannelShiftError(const std::vector<int>& channel, int factor)
{
    double sum = 0.0;
    for (const int x : channel) {
        sum += IntShiftError(x, factor);
    }
    return sum;
}

}  // namespace

namespace VexoCommon {

std::vector<int> GetShiftFactor()
{
    std::vector<int> factors;
    factors.reserve(kMaxShift + 1);
    factors.push_back(1);
    for (int k = 1; k <= kMaxShift; ++k) {
        factors.push_back(static_cast<int>(std::pow(2.0, k)));
    }
    return factors;
}

template <typename T>
void Clip(T& value, int min, int max)
{
    if (value < static_cast<T>(min)) {
        value = static_cast<T>(min);
    } else if (value > static_cast<T>(max)) {
        value = static_cast<T>(max);
    }
}

template <typename T>
void EvaluateShiftNErrorCpu(int count, const T* data, double* error, int factor)
{
    if constexpr (std::is_same_v<T, int>) {
        if (factor == 0) {
            VEXO_ERROR("factor is 0, no shift error is computed.");
            return;
        }
#pragma omp parallel for schedule(static)
        for (int i = 0; i < count; ++i) {
            error[i] = IntShiftError(data[i], factor);
        }
    } else {
        const float f = static_cast<float>(factor);
#pragma omp parallel for schedule(static)
        for (int i = 0; i < count; ++i) {
            // Division in float, floor in double, back to float: -3 / 4 keeps -1.
            float q = static_cast<float>(std::floor(static_cast<double>(data[i] / f)));
            Clip(q, kInt16Min, kInt16Max);
            const float d = f * q - data[i];
            const double wide = d;
            error[i] = wide * wide;
        }
    }
}

void SearchShiftBitsInternal(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits)
{
    static const std::vector<int> factors = GetShiftFactor();
    const size_t channels = data.size();
    const size_t first = shiftBits.size();
    shiftBits.resize(first + channels);
    // Channels and factors are nested regions. With fewer channels than threads the
    // channel region stays inactive, so the factor region gets the team even when the
    // runtime allows one active level only (a per-tensor search has a single channel).
    const bool manyChannels = channels >= static_cast<size_t>(omp_get_max_threads());
#pragma omp parallel for schedule(static) if (manyChannels)
    for (size_t c = 0; c < channels; ++c) {
        double errors[kMaxShift + 1] = {};
#pragma omp parallel for schedule(static)
        for (int k = kMinShift; k <= kMaxShift; ++k) {
            errors[k] = ChannelShiftError(data[c], factors[k]);
        }
        // Strict comparison: a tie keeps the smaller n, a NaN error never wins.
        int best = kMinShift;
        for (int k = kMinShift; k <= kMaxShift; ++k) {
            if (errors[best] > errors[k]) {
                best = k;
            }
        }
        shiftBits[first + c] = best;
    }
}

void SearchShiftBits(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits)
{
    SearchShiftBitsInternal(data, shiftBits);
}

template void Clip<int>(int&, int, int);
template void Clip<float>(float&, int, int);
template void EvaluateShiftNErrorCpu<int>(int, const int*, double*, int);
template void EvaluateShiftNErrorCpu<float>(int, const float*, double*, int);

}  // namespace VexoCommon
