// What the CPU and GPU modules of the NUQ functors share: the refusals made before any
// scratch is sized or any field is written.
#ifndef VEXO_TF_NUQ_KERNEL_CHECK_H
#define VEXO_TF_NUQ_KERNEL_CHECK_H

#include "vexo_report.h"

namespace VexoTfOp {

// per = n / channels divides by channels; a negative count would size a host table.
inline bool NuqCalibrationAcceptable(int n, int channels, int numSteps)
{
    if (n < 1 || channels < 1 || numSteps < 1) {
        VEXO_ERROR_AS("NuqFunctor", "n = %d, channels = %d and numSteps = %d must all be at least 1.", n, channels,
            numSteps);
        return false;
    }
    return true;
}

inline bool NuqFakeQuantAcceptable(int channels)
{
    if (channels < 1) {
        VEXO_ERROR_AS("FakeQuantWithNuq", "channels = %d must be at least 1.", channels);
        return false;
    }
    return true;
}

}  // namespace VexoTfOp

#endif  // VEXO_TF_NUQ_KERNEL_CHECK_H
