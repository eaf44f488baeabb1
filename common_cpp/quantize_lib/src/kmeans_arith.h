// The arithmetic every fast k-means path shares with the literal one, and the sizes at
// which its parallel machinery starts to pay. Internal to the library.
#ifndef VEXO_KMEANS_ARITH_H
#define VEXO_KMEANS_ARITH_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "vexo_alloc.h"

namespace VexoCommon {
namespace kmeans_detail {

inline constexpr int kMaxUpdates = 200;
// Below this many elements a parallel region costs more than it saves.
inline constexpr std::ptrdiff_t kParallelMin = 1 << 14;

template <typename T>
using Scratch = util::Scratch<T>;

// Where the float instance leaves float arithmetic. Every square is formed from the
// difference in T and squared in double (the float square is exact there), compared in
// double and stored as T.
template <typename T>
struct Arith;

template <>
struct Arith<float> {
    static double Square(float a, float b) { return std::pow(static_cast<double>(a - b), 2.0); }
    static float AddWeight(float sum, double w) { return static_cast<float>(static_cast<double>(sum) + w); }
    static float Weighted(double w, float v) { return static_cast<float>(w * static_cast<double>(v)); }
    static float Threshold(unsigned int t, float step) { return static_cast<float>(t + 1) * step; }
    static float Round(float c) { return static_cast<float>(std::round(static_cast<double>(c))); }
};

template <>
struct Arith<double> {
    static double Square(double a, double b) { return std::pow(a - b, 2.0); }
    static double AddWeight(double sum, double w) { return sum + w; }
    static double Weighted(double w, double v) { return w * v; }
    static double Threshold(unsigned int t, double step) { return static_cast<double>(t + 1) * step; }
    static double Round(double c) { return std::round(c); }
};

// What count serial AddWeight(sum, w) give, without a chain of count dependent roundings.
// While sum stays in one binade [2^e, 2^(e+1)) of T, with ulp u, and sum + w < 2^(e+1) - u,
// sum is a multiple of u (and of the double ulp), so the step AddWeight(sum, w) - sum is a
// multiple of u that depends on w and e alone, except on a tie, where the parity of sum / u
// picks one of two. Such stretches are jumped in whole steps; near a binade's end, from
// zero, below the normal range and for weights that are not positive and finite, each step
// is taken literally.
template <typename T>
T AddWeightTimes(T sum, double w, std::size_t count)
{
    constexpr std::size_t kLiteral = 8;
    T x = sum;
    const bool jumpable = w > 0.0 && w <= static_cast<double>(std::numeric_limits<T>::max());
    while (count > 0) {
        if (!jumpable || count <= kLiteral || !(x >= std::numeric_limits<T>::min()) ||
            !(x <= std::numeric_limits<T>::max())) {
            x = Arith<T>::AddWeight(x, w);
            --count;
            continue;
        }
        const int e = std::ilogb(x);
        const double top = std::ldexp(1.0, e + 1);
        const double u = std::ldexp(1.0, e + 1 - std::numeric_limits<T>::digits);
        // Starts at or below limit keep sum + w below top - u: the difference is rounded
        // at most half a u upwards, which the margin of 4u covers.
        const double limit = (top - 4.0 * u) - w;
        if (!(static_cast<double>(x) <= limit)) {
            x = Arith<T>::AddWeight(x, w);
            --count;
            continue;
        }
        const T x1 = Arith<T>::AddWeight(x, w);
        --count;
        const T d0 = x1 - x;  // exact: both multiples of u in one binade
        x = x1;
        T step = d0;          // per step from here, or per pair of steps when alternating
        std::size_t stride = 1;
        if (std::fmod(static_cast<double>(d0) / u, 2.0) != 0.0) {
            // The parity of x / u flipped: the next step may be the other one.
            if (!(static_cast<double>(x) <= limit) || count == 0) {
                continue;
            }
            const T x2 = Arith<T>::AddWeight(x, w);
            --count;
            const T d1 = x2 - x;
            x = x2;
            if (std::fmod(static_cast<double>(d1) / u, 2.0) != 0.0) {
                step = d0 + d1;  // d0, d1, d0, ...: x / u now has the parity it had before d0
                stride = 2;
            } else {
                step = d1;
            }
        }
        if (step == T(0)) {
            return x;  // a fixed point: every further step leaves x as it is
        }
        if (!(static_cast<double>(x) <= limit)) {
            continue;
        }
        // Whole strides that start at or below limit, one fewer for the rounding of the quotient.
        const double room = std::floor((limit - static_cast<double>(x)) / static_cast<double>(step));
        if (!(room >= 1.0)) {
            continue;
        }
        const std::size_t strides = std::min(count / stride, static_cast<std::size_t>(room));
        if (strides == 0) {
            continue;
        }
        // Exact: a multiple of u below top.
        x = static_cast<T>(static_cast<double>(x) + static_cast<double>(strides) * static_cast<double>(step));
        count -= strides * stride;
    }
    return x;
}

// The smaller of the stored distance and the squared distance to c.
template <typename T>
inline T Nearer(T value, T c, T stored)
{
    const double sq = Arith<T>::Square(value, c);
    return sq > static_cast<double>(stored) ? stored : static_cast<T>(sq);
}

// A value with its index in the layer (or a centre with its index among the centres).
template <typename T>
struct Ordered {
    T value;
    unsigned int index;
};

}  // namespace kmeans_detail
}  // namespace VexoCommon

#endif  // VEXO_KMEANS_ARITH_H
