#include "cast.h"

#include <algorithm>
#include <cstring>

#include "cast_kernels.h"
#include "piece_team.h"
#include "vexo_isa.h"

namespace {

// Below this many elements a parallel region costs more than the loop.
constexpr int kParallelCastMin = 1 << 16;

// Each thread converts whole blocks of this many elements.
constexpr int kCastBlock = 1 << 14;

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

// Best first; entry i serves the level kIsaCount - 1 - i. The names are older than the
// levels' and stay, for the callers of CpuCastPaths.
const util::CpuCastPath kPaths[vexo::kIsaCount] = {
    {"avx512", util::cast_detail::NarrowAvx512, util::cast_detail::WidenAvx512},
    {"f16c", util::cast_detail::NarrowF16c, util::cast_detail::WidenF16c},
    {"portable", NarrowPortable, WidenPortable},
};

// The first path of the level chosen for this call.
int FirstPath()
{
    return vexo::kIsaCount - 1 - static_cast<int>(vexo::ActiveIsa());
}

// Blocks of kCastBlock elements, which the team takes as its threads come free
// (piece_team.h): on a busy machine a thread that is put aside holds up one block, not a
// fixed share of the array, and nobody spins meanwhile.
template <typename In, typename Out, typename Fn>
void CastBlocks(Fn convert, const In* input, Out* output, int n)
{
    if (n <= 0) {
        return;
    }
    const size_t blocks = static_cast<size_t>(n / kCastBlock + (n % kCastBlock != 0 ? 1 : 0));
    vexo_team::ForEachPiece(blocks, n >= kParallelCastMin ? vexo_team::TeamFor(blocks) : 1, [&](size_t b, int) {
        const int begin = static_cast<int>(b) * kCastBlock;
        convert(input + begin, output + begin, std::min(kCastBlock, n - begin));
    });
}

}  // namespace

namespace util {

int CpuCastPaths(const CpuCastPath** paths)
{
    const int first = FirstPath();
    *paths = kPaths + first;
    return vexo::kIsaCount - first;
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
    CastBlocks(kPaths[FirstPath()].widen, input, output, n);
}

void DataCastToFloat16Functor<ThreadPoolDevice, float>::operator()(const float* input, unsigned short* output,
    int n) const
{
    CastBlocks(kPaths[FirstPath()].narrow, input, output, n);
}

}  // namespace util
