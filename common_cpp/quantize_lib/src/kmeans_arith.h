// The arithmetic every fast k-means path shares with the literal one, and the sizes at
// which its parallel machinery starts to pay. Internal to the library.
#ifndef VEXO_KMEANS_ARITH_H
#define VEXO_KMEANS_ARITH_H

#include <cmath>
#include <cstddef>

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
