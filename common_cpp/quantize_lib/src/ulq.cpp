/*
 * Fake-quantizes float and double tensors onto a uniform grid with one scale and one offset, and
 * computes the clip-range gradients that this quantization passes back. Ulq clamps each element
 * into the grid's real range and snaps it to a multiple of the scale. UlqDiff sums the incoming
 * gradients into one value for the clip maximum and one for the clip minimum, weighted by
 * DiffFunc's rounding residue. ClipCheck keeps a clip range and its last accepted copy consistent,
 * and TransposeAB swaps the first two axes of a tensor in place.
 */
#include "ulq.h"

#include <climits>
#include <cstdint>
#include <new>
#include <utility>

#include "quant_math.h"
#include "team.h"
#include "vexo_report.h"

namespace {

// s * round(v / s): the division in T, the product in double. The rounding is in T: for a
// float quotient that is the bits of rounding it in double.
template <typename T>
inline T Snap(T v, float s)
{
    return static_cast<T>(static_cast<double>(s) * static_cast<double>(util::RoundHalfAwayInT(v / static_cast<T>(s))));
}

}  // namespace

namespace VexoCommon {

template <typename T>
void Ulq(const T* in, T* out, int n, const util::FloatData& scale, const util::IntData& offset, int numBits)
{
    if (n <= 0) {
        return;
    }
    if (in == nullptr || out == nullptr || scale.length == 0 || scale.data == nullptr || offset.length == 0 ||
        offset.data == nullptr) {
        VEXO_ERROR("Empty pointer or descriptor!");
        return;
    }
    // Only element 0 of each descriptor is read, so one scale and one offset serve the whole
    // tensor.
    const float s = scale.data[0];
    const int o = offset.data[0];
    // With L from GridLevels the range is [o*s, (L+o-1)*s]; for example, L = 256, o = -128 and s =
    // 0.5 give [-64, 63.5]. The upper bound is formed in double and the lower one in float.
    const T upper = static_cast<T>((util::GridLevels(numBits) + o - 1) * static_cast<double>(s));
    const T lower = static_cast<T>(static_cast<float>(o) * s);
#pragma omp parallel for num_threads(vexo_team::RegionThreads()) schedule(static)
    // Elements are independent, so the static split over RegionThreads() threads shares no writes.
    for (int i = 0; i < n; ++i) {
        out[i] = Snap(util::ClampKeepNanLowWins(in[i], lower, upper), s);
    }
}

template <typename T>
bool ClipCheck(T& clipMax, T& clipMin, T& backupMax, T& backupMin)
{
    // Written so that a NaN clip value also falls back to the last good range.
    if (!(clipMin < clipMax)) {
        clipMax = backupMax;
        clipMin = backupMin;
        return true;
    }
    // From here clipMin < clipMax holds. A negative maximum is restored from the backup while the
    // new minimum becomes the backup minimum; true is returned only when the whole range was
    // restored.
    if (clipMax < 0) {
        clipMax = backupMax;
        backupMin = clipMin;
        return false;
    }
    if (clipMin > 0) {
        backupMax = clipMax;
        clipMin = backupMin;
        return false;
    }
    // A range that contains zero is accepted whole and becomes the new backup.
    backupMax = clipMax;
    backupMin = clipMin;
    return false;
}

template <typename T>
T DiffFunc(T x, T max, T min)
{
    // The level count is 255 here, whatever bit width the caller quantizes with.
    const T levels = static_cast<T>(255);
    // For example, x = 0.5, max = 1, min = 0 gives d = 127.5, which rounds away from zero to 128,
    // so the result is 0.5 / 255, about 0.00196.
    const T d = x * levels / (max - min);
    // The float instance multiplies by the float value of 1/255, widened.
    const double step = static_cast<double>(static_cast<T>(1) / levels);
    return static_cast<T>((util::RoundHalfAway(static_cast<double>(d)) - static_cast<double>(d)) * step);
}

template <typename T>
std::vector<T> UlqDiff(const T* x, const T* grad, int n, std::vector<T> clip)
{
    if (clip.size() < 4) {
        VEXO_ERROR("clip needs {upper, lower, clipMax, clipMin}, got %zu values!", clip.size());
        return {static_cast<T>(0), static_cast<T>(0)};
    }
    const T clipMax = clip[2];
    const T clipMin = clip[3];
    const T edge = DiffFunc(clipMin, clipMax, clipMin);
    T gMax = static_cast<T>(0);
    T gMin = static_cast<T>(0);
    for (int i = 0; i < n; ++i) {
        // Above clip[0] the weights are 1 + edge for the maximum and -edge for the minimum. Below
        // clip[1] they are edge and 1 - edge. Inside the range they are plus and minus the
        // element's own residue.
        if (x[i] > clip[0]) {
            gMax += (static_cast<T>(1) + edge) * grad[i];
            gMin += -edge * grad[i];
        } else if (x[i] < clip[1]) {
            gMax += edge * grad[i];
            gMin += (static_cast<T>(1) - edge) * grad[i];
        } else {
            const T d = DiffFunc(x[i], clipMax, clipMin);
            gMax += d * grad[i];
            gMin += -d * grad[i];
        }
    }
    return {gMax, gMin};
}

template <typename T>
void TransposeAB(T* data, int length, std::vector<int>& shape)
{
    if (shape.size() < 2) {
        VEXO_ERROR("The shape dimensions less than 2!");
        return;
    }
    // Counted in 64 bits: in int a large shape wraps and the moves below would leave the buffer.
    int64_t product = 1;
    bool empty = false;
    for (const int d : shape) {
        if (d < 0) {
            VEXO_ERROR("The shape contains a negative dimension!");
            return;
        }
        // A zero dimension makes the expected length 0 without multiplying, so it never reaches
        // the INT_MAX check.
        empty = empty || d == 0;
    }
    if (!empty) {
        for (const int d : shape) {
            product *= d;
            if (product > INT_MAX) {
                VEXO_ERROR("The length calculated by shape exceeds INT_MAX!");
                return;
            }
        }
    } else {
        product = 0;
    }
    if (product != length) {
        VEXO_ERROR("The length and length calculated by shape are different!");
        return;
    }
    if (length > 0 && data == nullptr) {
        VEXO_ERROR("Empty data pointer!");
        return;
    }
    // The source is copied because the scattered writes below would overwrite elements not yet
    // read.
    T* copy = nullptr;
    if (length > 0) {
        copy = new (std::nothrow) T[static_cast<size_t>(length)];
        if (copy == nullptr) {
            VEXO_ERROR("Allocating the copy failed!");
            return;
        }
        for (int k = 0; k < length; ++k) {
            copy[k] = data[k];
        }
    }
    int64_t inner = 1;
    for (size_t d = 2; d < shape.size(); ++d) {
        inner *= shape[d];
    }
    const int64_t a = shape[0];
    const int64_t b = shape[1];
    // shape is swapped only after every check and the allocation succeed, so a failed call changes
    // neither shape nor data.
    std::swap(shape[0], shape[1]);
    // Element (i, j, r) of [A][B][inner] goes to (j, i, r) of [B][A][inner].
    for (int64_t k = 0; k < length; ++k) {
        // Example: shape [2][3] with inner 1 and k = 4 gives i = 1, j = 1, r = 0, so copy[4] lands
        // at 1 * (1 + 2 * 1) = 3, the (1, 1) slot of a [3][2] tensor.
        const int64_t i = k / (b * inner);
        const int64_t j = (k % (b * inner)) / inner;
        const int64_t r = k % inner;
        data[inner * (i + a * j) + r] = copy[k];
    }
    delete[] copy;
}

#define VEXO_INSTANTIATE_ULQ(T)                                                                           \
    template void Ulq<T>(const T*, T*, int, const util::FloatData&, const util::IntData&, int);           \
    template bool ClipCheck<T>(T&, T&, T&, T&);                                                           \
    template std::vector<T> UlqDiff<T>(const T*, const T*, int, std::vector<T>);                          \
    template T DiffFunc<T>(T, T, T);                                                                      \
    template void TransposeAB<T>(T*, int, std::vector<int>&);

VEXO_INSTANTIATE_ULQ(float)
VEXO_INSTANTIATE_ULQ(double)

}  // namespace VexoCommon
