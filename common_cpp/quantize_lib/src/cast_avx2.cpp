// The float16 casts with the processor's conversion instructions (AVX2 and F16C).
#include <immintrin.h>

#include <cstring>

#include "cast_kernels.h"

namespace util {
namespace cast_detail {
namespace {

void NarrowPortable(const float* in, unsigned short* out, int n)
{
    for (int i = 0; i < n; ++i) {
        unsigned int bits;
        std::memcpy(&bits, &in[i], sizeof(bits));
        out[i] = FloatBitsToHalfBits(bits);
    }
}

void WidenPortable(const unsigned short* in, float* out, int n)
{
    for (int i = 0; i < n; ++i) {
        const unsigned int bits = HalfBitsToFloatBits(in[i]);
        std::memcpy(&out[i], &bits, sizeof(bits));
    }
}

}  // namespace

// The hardware conversion rounds toward zero when asked to, which is the truncation, and
// then gives 0x7bff for every finite magnitude from 65504 up. Two rules differ: results
// below 2^-14 (half subnormals) must be a signed zero, and infinity and NaN must saturate
// to 0x7bff. Both show in the half's exponent field (0 or 31), so they are fixed there.
void NarrowF16c(const float* in, unsigned short* out, int n)
{
    const __m128i exponentMask = _mm_set1_epi16(0x7c00);
    const __m128i signMask = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i largest = _mm_set1_epi16(0x7bff);
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_ZERO);
        const __m128i exponent = _mm_and_si128(h, exponentMask);
        const __m128i sign = _mm_and_si128(h, signMask);
        __m128i r = _mm_blendv_epi8(h, sign, _mm_cmpeq_epi16(exponent, zero));
        r = _mm_blendv_epi8(r, _mm_or_si128(sign, largest), _mm_cmpeq_epi16(exponent, exponentMask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r);
    }
    NarrowPortable(in + i, out + i, n - i);
}

// The hardware widening is exact for every half but quiets a signalling NaN; NaN payloads
// are moved over unchanged instead, built from the half's bits.
void WidenF16c(const unsigned short* in, float* out, int n)
{
    const __m256i exponentMask = _mm256_set1_epi32(0x7c00);
    const __m256i infinity = _mm256_set1_epi32(0x7f800000);
    const __m256i fractionMask = _mm256_set1_epi32(0x3ff);
    const __m256i signMask = _mm256_set1_epi32(0x8000);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m256i f = _mm256_castps_si256(_mm256_cvtph_ps(h));
        const __m256i h32 = _mm256_cvtepu16_epi32(h);
        const __m256i special = _mm256_cmpeq_epi32(_mm256_and_si256(h32, exponentMask), exponentMask);
        const __m256i literal = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(h32, signMask), 16),
                                                    infinity),
            _mm256_slli_epi32(_mm256_and_si256(h32, fractionMask), 13));
        _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_blendv_epi8(f, literal, special)));
    }
    WidenPortable(in + i, out + i, n - i);
}

}  // namespace cast_detail
}  // namespace util
