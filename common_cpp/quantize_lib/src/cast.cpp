#include "cast.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define VEXO_CAST_F16C 1
#endif

namespace {

// Below this many elements a parallel region costs more than the loop.
constexpr int kParallelCastMin = 1 << 16;

// Each thread converts whole blocks of this many elements.
constexpr int kCastBlock = 1 << 14;

using NarrowFn = void (*)(const float*, unsigned short*, int);
using WidenFn = void (*)(const unsigned short*, float*, int);

void NarrowPortable(const float* in, unsigned short* out, int n)
{
    for (int i = 0; i < n; ++i) {
        unsigned int bits;
        std::memcpy(&bits, &in[i], sizeof(bits));
        out[i] = util::FloatBitsToHalfBits(bits);
    }
}

void WidenPortable(const unsigned short* in, float* out, int n)
{
    for (int i = 0; i < n; ++i) {
        const unsigned int bits = util::HalfBitsToFloatBits(in[i]);
        std::memcpy(&out[i], &bits, sizeof(bits));
    }
}

#ifdef VEXO_CAST_F16C

// The hardware conversion rounds toward zero when asked to, which is the truncation, and
// then gives 0x7bff for every finite magnitude from 65504 up. Two rules differ: results
// below 2^-14 (half subnormals) must be a signed zero, and infinity and NaN must saturate
// to 0x7bff. Both show in the half's exponent field (0 or 31), so they are fixed there.
__attribute__((target("avx2,f16c"))) void NarrowF16c(const float* in, unsigned short* out, int n)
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
__attribute__((target("avx2,f16c"))) void WidenF16c(const unsigned short* in, float* out, int n)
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

// AVX2 (whose test includes the operating system's support for the wide registers) and the
// F16C bit of CPUID leaf 1, which not every compiler's feature test knows by name.
bool HasF16c()
{
    __builtin_cpu_init();
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

// Chosen once, when the library is loaded.
const NarrowFn kNarrow = HasF16c() ? NarrowF16c : NarrowPortable;
const WidenFn kWiden = HasF16c() ? WidenF16c : WidenPortable;

#else

const NarrowFn kNarrow = NarrowPortable;
const WidenFn kWiden = WidenPortable;

#endif

// Blocks of kCastBlock elements, split statically over the team.
template <typename In, typename Out, typename Fn>
void CastBlocks(Fn convert, const In* input, Out* output, int n)
{
    if (n <= 0) {
        return;
    }
    const int blocks = n / kCastBlock + (n % kCastBlock != 0 ? 1 : 0);
#pragma omp parallel for schedule(static) if (n >= kParallelCastMin)
    for (int b = 0; b < blocks; ++b) {
        const int begin = b * kCastBlock;
        convert(input + begin, output + begin, std::min(kCastBlock, n - begin));
    }
}

}  // namespace

namespace util {

float Fp16ToFp32(unsigned short h)
{
    const unsigned int bits = HalfBitsToFloatBits(h);
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

unsigned short Fp32ToFp16(float x)
{
    unsigned int bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return FloatBitsToHalfBits(bits);
}

void DataCastToFloat32Functor<ThreadPoolDevice, unsigned short>::operator()(const unsigned short* input,
    float* output, int n) const
{
    CastBlocks(kWiden, input, output, n);
}

void DataCastToFloat16Functor<ThreadPoolDevice, float>::operator()(const float* input, unsigned short* output,
    int n) const
{
    CastBlocks(kNarrow, input, output, n);
}

}  // namespace util
