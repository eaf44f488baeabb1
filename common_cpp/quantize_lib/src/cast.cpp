#include "cast.h"

#include <algorithm>
#include <cstdint>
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

using NarrowFn = util::CpuCastPath::Narrow;
using WidenFn = util::CpuCastPath::Widen;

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

// GCC 12's 512-bit intrinsics start from _mm512_undefined_*, which it then reports as
// possibly uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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

// Sixteen lanes per conversion, two conversions per step; the same fix-ups as NarrowF16c,
// done in mask registers.
__attribute__((target("avx512f,avx512bw,avx512vl,avx2,f16c"))) void NarrowAvx512(const float* in,
    unsigned short* out, int n)
{
    const __m512i exponentMask = _mm512_set1_epi16(0x7c00);
    const __m512i signMask = _mm512_set1_epi16(static_cast<short>(0x8000));
    const __m512i largest = _mm512_set1_epi16(0x7bff);
    // A store split over two cache lines costs twice; start where the output is aligned.
    int i = std::min(n, static_cast<int>((64 - reinterpret_cast<uintptr_t>(out) % 64) % 64 / 2));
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
__attribute__((target("avx512f,avx512bw,avx512vl,avx2,f16c"))) void WidenAvx512(const unsigned short* in,
    float* out, int n)
{
    const __m256i exponentMask = _mm256_set1_epi16(0x7c00);
    const __m512i infinity = _mm512_set1_epi32(0x7f800000);
    const __m512i fractionMask = _mm512_set1_epi32(0x3ff);
    const __m512i signMask = _mm512_set1_epi32(0x8000);
    int i = std::min(n, static_cast<int>((64 - reinterpret_cast<uintptr_t>(out) % 64) % 64 / 4));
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

// The feature test includes the operating system's support for the mask and 512-bit registers.
bool HasAvx512()
{
    __builtin_cpu_init();
    return HasF16c() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}

const util::CpuCastPath kPaths[] = {
    {"avx512", NarrowAvx512, WidenAvx512},
    {"f16c", NarrowF16c, WidenF16c},
    {"portable", NarrowPortable, WidenPortable},
};

int FirstUsablePath()
{
    return HasAvx512() ? 0 : HasF16c() ? 1 : 2;
}

#else

const util::CpuCastPath kPaths[] = {{"portable", NarrowPortable, WidenPortable}};

int FirstUsablePath()
{
    return 0;
}

#endif

const int kFirstPath = FirstUsablePath();
constexpr int kPathCount = static_cast<int>(sizeof(kPaths) / sizeof(kPaths[0]));

// Chosen once, when the library is loaded.
const NarrowFn kNarrow = kPaths[kFirstPath].narrow;
const WidenFn kWiden = kPaths[kFirstPath].widen;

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

int CpuCastPaths(const CpuCastPath** paths)
{
    *paths = kPaths + kFirstPath;
    return kPathCount - kFirstPath;
}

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
