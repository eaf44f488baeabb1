// The float16 casts on 512-bit registers (AVX-512 F, BW and VL); heads and tails go through
// the AVX2 and F16C conversions.
#include <immintrin.h>

#include <cstdint>

#include "cast_kernels.h"

namespace util {
namespace cast_detail {

// GCC 12's 512-bit intrinsics start from _mm512_undefined_*, which it then reports as
// possibly uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

// A head of at most n elements that ends where out is aligned to 64 bytes: a store split
// over two cache lines costs twice.
int AlignedHead(const void* out, int elementSize, int n)
{
    const int head = static_cast<int>((64 - reinterpret_cast<uintptr_t>(out) % 64) % 64) / elementSize;
    return head < n ? head : n;
}

// How many elements ahead of the step the AVX-512 loops ask for their input and output lines.
// The hardware prefetchers alone leave them waiting on the cache: without these requests,
// on 25.7M values, narrowing is about a quarter slower and widening a tenth, at 1 thread and 8.
constexpr int kPrefetchAhead = 768;

// A prefetch never faults, so its address may lie past the end of the array; the address is
// formed as an integer, not as a pointer beyond the array.
inline void PrefetchLine(const void* p, int bytesAhead)
{
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + bytesAhead), _MM_HINT_T0);
}

}  // namespace

// Sixteen lanes per conversion, two conversions per step; the same fix-ups as NarrowF16c,
// done in mask registers.
void NarrowAvx512(const float* in, unsigned short* out, int n)
{
    const __m512i exponentMask = _mm512_set1_epi16(0x7c00);
    const __m512i signMask = _mm512_set1_epi16(static_cast<short>(0x8000));
    const __m512i largest = _mm512_set1_epi16(0x7bff);
    int i = AlignedHead(out, 2, n);
    NarrowF16c(in, out, i);
    for (; i + 32 <= n; i += 32) {
        // A step reads two input lines and writes one output line.
        PrefetchLine(in + i, kPrefetchAhead * 4);
        PrefetchLine(in + i + 16, kPrefetchAhead * 4);
        PrefetchLine(out + i, kPrefetchAhead * 2);
        const __m256i lo = _mm512_cvt_roundps_ph(_mm512_loadu_ps(in + i), _MM_FROUND_TO_ZERO);
        const __m256i hi = _mm512_cvt_roundps_ph(_mm512_loadu_ps(in + i + 16), _MM_FROUND_TO_ZERO);
        const __m512i h = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
        const __m512i exponent = _mm512_and_si512(h, exponentMask);
        const __m512i sign = _mm512_and_si512(h, signMask);
        __m512i r = _mm512_mask_mov_epi16(h, _mm512_testn_epi16_mask(h, exponentMask), sign);
        r = _mm512_mask_mov_epi16(r, _mm512_cmpeq_epi16_mask(exponent, exponentMask), _mm512_or_si512(sign, largest));
        _mm512_storeu_si512(out + i, r);
    }
    NarrowF16c(in + i, out + i, n - i);
}

// As WidenF16c: NaN payloads, signalling ones included, come over unchanged.
void WidenAvx512(const unsigned short* in, float* out, int n)
{
    const __m256i exponentMask = _mm256_set1_epi16(0x7c00);
    const __m512i infinity = _mm512_set1_epi32(0x7f800000);
    const __m512i fractionMask = _mm512_set1_epi32(0x3ff);
    const __m512i signMask = _mm512_set1_epi32(0x8000);
    int i = AlignedHead(out, 4, n);
    WidenF16c(in, out, i);
    for (; i + 32 <= n; i += 32) {
        // A step reads one input line and writes two output lines.
        PrefetchLine(in + i, kPrefetchAhead * 2);
        PrefetchLine(out + i, kPrefetchAhead * 4);
        PrefetchLine(out + i + 16, kPrefetchAhead * 4);
        for (int k = 0; k < 32; k += 16) {
            const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + k));
            const __m512 f = _mm512_cvtph_ps(h);
            const __mmask16 special = _mm256_cmpeq_epi16_mask(_mm256_and_si256(h, exponentMask), exponentMask);
            const __m512i h32 = _mm512_cvtepu16_epi32(h);
            const __m512i literal =
                _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(h32, signMask), 16), infinity),
                    _mm512_slli_epi32(_mm512_and_si512(h32, fractionMask), 13));
            _mm512_storeu_ps(out + i + k, _mm512_mask_mov_ps(f, special, _mm512_castsi512_ps(literal)));
        }
    }
    WidenF16c(in + i, out + i, n - i);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace cast_detail
}  // namespace util
