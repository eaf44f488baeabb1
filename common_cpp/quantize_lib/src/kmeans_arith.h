// The arithmetic every fast k-means path shares with the literal one, and the sizes at
// which its parallel machinery starts to pay. Internal to the library.
#ifndef VEXO_KMEANS_ARITH_H
#define VEXO_KMEANS_ARITH_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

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
// double and stored as T. Stored is what Distance gives: the float product rounds the same
// exact square once, as the conversion from double does, so it stays in float.
template <typename T>
struct Arith;

template <>
struct Arith<float> {
    static double Square(float a, float b) { return std::pow(static_cast<double>(a - b), 2.0); }
    static float Distance(float a, float b)
    {
        const float d = a - b;
        return d * d;
    }
    static float AddWeight(float sum, double w) { return static_cast<float>(static_cast<double>(sum) + w); }
    static float Weighted(double w, float v) { return static_cast<float>(w * static_cast<double>(v)); }
    static float Threshold(unsigned int t, float step) { return static_cast<float>(t + 1) * step; }
    static float Round(float c) { return static_cast<float>(std::round(static_cast<double>(c))); }
};

template <>
struct Arith<double> {
    static double Square(double a, double b) { return std::pow(a - b, 2.0); }
    static double Distance(double a, double b) { return Square(a, b); }
    static double AddWeight(double sum, double w) { return sum + w; }
    static double Weighted(double w, double v) { return w * v; }
    static double Threshold(unsigned int t, double step) { return static_cast<double>(t + 1) * step; }
    static double Round(double c) { return std::round(c); }
};

// 2^ilogb(x) for a positive normal x of T: its exponent bits alone, without a call.
template <typename T>
inline double BinadeFloor(T x)
{
    if constexpr (std::is_same<T, float>::value) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        bits &= 0x7f800000u;
        float p;
        std::memcpy(&p, &bits, sizeof p);
        return static_cast<double>(p);
    } else {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        bits &= 0x7ff0000000000000ull;
        double p;
        std::memcpy(&p, &bits, sizeof p);
        return p;
    }
}

// What count serial AddWeight(sum, w) give, without a chain of count dependent roundings.
// While sum stays in one binade [2^e, 2^(e+1)) of T, with ulp u, and sum + w < 2^(e+1) - u,
// sum is a multiple of u (and of the double ulp), so the step AddWeight(sum, w) - sum is a
// multiple of u that depends on w and e alone, except on a tie, where the parity of sum / u
// picks one of two. Such stretches are jumped in whole steps; near a binade's end, from
// zero, below the normal range and for weights that are not positive and finite, each step
// is taken literally. A jump costs about as much as three literal steps in float.
template <typename T>
T AddWeightTimes(T sum, double w, std::size_t count)
{
    constexpr std::size_t kLiteral = 2;
    T x = sum;
    const bool jumpable = w > 0.0 && w <= static_cast<double>(std::numeric_limits<T>::max());
    while (count > 0) {
        if (!jumpable || count <= kLiteral || !(x >= std::numeric_limits<T>::min()) ||
            !(x <= std::numeric_limits<T>::max())) {
            x = Arith<T>::AddWeight(x, w);
            --count;
            continue;
        }
        const double bottom = BinadeFloor(x);
        const double top = 2.0 * bottom;
        const double u = bottom * static_cast<double>(std::numeric_limits<T>::epsilon());
        // Starts at or below limit keep sum + w below top - u: the difference is rounded
        // at most half a u upwards, which the margin of 4u covers.
        const double limit = (top - 4.0 * u) - w;
        if (!(static_cast<double>(x) <= limit)) {
            x = Arith<T>::AddWeight(x, w);
            --count;
            continue;
        }
        // A step of an odd number of u flips the parity of x / u: the next step may be
        // the other one. Steps are below top, so their count of u fits 64 bits; 1 / u is a
        // power of two, so the product is exact.
        const double perU = 1.0 / u;
        const auto odd = [perU](T d) { return (static_cast<std::uint64_t>(static_cast<double>(d) * perU) & 1u) != 0; };
        const T x1 = Arith<T>::AddWeight(x, w);
        --count;
        const T d0 = x1 - x;  // exact: both multiples of u in one binade
        x = x1;
        T step = d0;          // per step from here, or per pair of steps when alternating
        std::size_t stride = 1;
        if (odd(d0)) {
            if (!(static_cast<double>(x) <= limit) || count == 0) {
                continue;
            }
            const T x2 = Arith<T>::AddWeight(x, w);
            --count;
            const T d1 = x2 - x;
            x = x2;
            if (odd(d1)) {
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
        // Whole strides that start at or below limit, one fewer for the rounding of the
        // quotient; it is below top / u, and the conversion truncates it.
        const double room = (limit - static_cast<double>(x)) / static_cast<double>(step);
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

// The smaller of the stored distance and the squared distance to c: stored when the square
// is greater in double, else the square stored as T. Compared after the rounding to T, so
// that it is one min instruction for the vectorizer, not a branch around the conversion:
// the rounding keeps the order, so the two compares differ only where the rounded square
// equals stored, and then both are the same number. Its zeros are +0 (stored is a square,
// never -0), so the same bits too.
template <typename T>
inline T Nearer(T value, T c, T stored)
{
    const T sq = Arith<T>::Distance(value, c);
    return stored < sq ? stored : sq;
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
