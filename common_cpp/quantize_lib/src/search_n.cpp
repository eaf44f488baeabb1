#include "search_n.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <omp.h>

#include "quant_math.h"
#include "search_n_error.h"
#include "team.h"
#include "vexo_report.h"

namespace {

constexpr int kMinShift = 1;
constexpr int kMaxShift = 16;

// IntShiftError for f = 2^n (1 <= n <= 16), in 32 bits. Adding f - 1 to a negative x before
// the arithmetic shift truncates toward zero as x / f does; q f lies in [-2^31, 2^31 - 2^16]
// and |q f - x| below 2^31, so nothing overflows.
inline double Pow2ShiftError(int x, int n, int f)
{
    const int q = util::SaturateInt16Code((x < 0 ? x + (f - 1) : x) >> n);
    const double d = static_cast<double>(q * f - x);
    return d * d;
}

// errors[n] for n in [first, last]: one pass over the channel with one running sum per
// shift, each added in element order from 0.0. That is the same bits as writing every
// error into a scratch and summing it with std::accumulate, without the scratch and with
// the sums' latency overlapped.
void ChannelShiftErrors(const std::vector<int>& channel, const std::vector<int>& factors, int first, int last,
    double* errors)
{
    double sums[kMaxShift + 1] = {};
    for (const int x : channel) {
        for (int n = first; n <= last; ++n) {
            sums[n] += Pow2ShiftError(x, n, factors[n]);
        }
    }
    for (int n = first; n <= last; ++n) {
        errors[n] = sums[n];
    }
}

}  // namespace

namespace VexoCommon {

std::vector<int> GetShiftFactor()
{
    std::vector<int> factors;
    factors.reserve(kMaxShift + 1);
    factors.push_back(1);
    for (int k = 1; k <= kMaxShift; ++k) {
        factors.push_back(util::PowerOfTwoInt(k));
    }
    return factors;
}

template <typename T>
void Clip(T& value, int min, int max)
{
    value = util::ClampKeepNanLowWins(value, static_cast<T>(min), static_cast<T>(max));
}

template <typename T>
void EvaluateShiftNErrorCpu(int count, const T* data, double* error, int factor)
{
    if constexpr (std::is_same_v<T, int>) {
        if (factor == 0) {
            VEXO_ERROR("factor is 0, no shift error is computed.");
            return;
        }
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static)
        for (int i = 0; i < count; ++i) {
            error[i] = search_n_detail::IntShiftError(data[i], factor);
        }
    } else {
        const float f = static_cast<float>(factor);
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static)
        for (int i = 0; i < count; ++i) {
            error[i] = search_n_detail::FloatShiftError(data[i], f);
        }
    }
}

void SearchShiftBitsInternal(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits)
{
    static const std::vector<int> factors = GetShiftFactor();
    const size_t channels = data.size();
    const size_t existing = shiftBits.size();
    shiftBits.resize(existing + channels);
    // Channels and factors are nested regions. With fewer channels than threads the
    // channel region stays inactive, so the factor region gets the team even when the
    // runtime allows one active level only (a per-tensor search has a single channel);
    // otherwise each channel takes all 16 shifts in one pass.
    const int threads = vexo_team::OpenMpThreads();
    const bool manyChannels = channels >= static_cast<size_t>(threads);
    const int factorTasks = manyChannels ? 1 : std::min(threads, kMaxShift);
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static) if (manyChannels)
    for (size_t c = 0; c < channels; ++c) {
        double errors[kMaxShift + 1] = {};
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static)
        for (int t = 0; t < factorTasks; ++t) {
            // Task t covers the shifts kMinShift + [t * 16 / tasks, (t + 1) * 16 / tasks).
            const int low = kMinShift + t * kMaxShift / factorTasks;
            const int high = kMinShift + (t + 1) * kMaxShift / factorTasks - 1;
            ChannelShiftErrors(data[c], factors, low, high, errors);
        }
        // Strict comparison: a tie keeps the smaller n, a NaN error never wins.
        int best = kMinShift;
        for (int k = kMinShift; k <= kMaxShift; ++k) {
            if (errors[best] > errors[k]) {
                best = k;
            }
        }
        shiftBits[existing + c] = best;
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
