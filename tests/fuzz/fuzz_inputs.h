// Values drawn from fuzz input: mostly ordinary numbers, often the ones that break
// arithmetic (NaN, infinities, extremes, subnormals, signed zero).
#ifndef VEXO_TESTS_FUZZ_INPUTS_H
#define VEXO_TESTS_FUZZ_INPUTS_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace fuzz {

template <typename T>
T SpecialOrOrdinary(FuzzedDataProvider& in)
{
    using L = std::numeric_limits<T>;
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: return T(0);
        case 1: return -T(0);
        case 2: return L::quiet_NaN();
        case 3: return L::infinity();
        case 4: return -L::infinity();
        case 5: return static_cast<T>(FLT_MAX);
        case 6: return L::max();
        case 7: return static_cast<T>(FLT_MIN);
        case 8: return L::denorm_min();
        case 9: return static_cast<T>(FLT_EPSILON);
        case 10: {
            uint64_t bits = in.ConsumeIntegral<uint64_t>();
            T value;
            std::memcpy(&value, &bits, sizeof(value));  // any pattern of the type's width
            return value;
        }
        default: return static_cast<T>(in.ConsumeIntegral<int16_t>()) / T(64);
    }
}

// n elements: a short fuzzed pattern repeated with a small ramp, so long arrays cost
// little input and still vary.
template <typename T>
std::vector<T> Values(FuzzedDataProvider& in, size_t n)
{
    std::vector<T> pattern(in.ConsumeIntegralInRange<size_t>(1, 8));
    for (T& v : pattern) {
        v = SpecialOrOrdinary<T>(in);
    }
    std::vector<T> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = pattern[i % pattern.size()] * (T(1) + static_cast<T>(i % 7) / T(8));
    }
    return out;
}

inline std::vector<int> Ints(FuzzedDataProvider& in, size_t n)
{
    std::vector<int> out(n);
    for (int& v : out) {
        v = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-130, 130) : in.ConsumeIntegral<int>();
    }
    return out;
}

template <typename T>
bool AllFinite(const std::vector<T>& values, size_t n)
{
    for (size_t i = 0; i < n && i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace fuzz

#endif  // VEXO_TESTS_FUZZ_INPUTS_H
