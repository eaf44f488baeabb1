// Status codes of every library. 0 is success; callers hand the first nonzero status
// back unchanged. The large codes are 32-bit patterns and negative as int.
#ifndef VEXO_STATUS_H
#define VEXO_STATUS_H

namespace util {

constexpr int SUCCESS = 0;

// Algorithms.
constexpr int BAD_PARAMETERS = static_cast<int>(0xFFFF0006u);       // null, length, NaN, bits, overflow
constexpr int RECORD_FILE_FAILED = static_cast<int>(0xFFFF0007u);   // path, empty, open, stat, read, close
constexpr int RECORD_WRITE_FAILED = static_cast<int>(0xFFFF0008u);  // splicing writer: alloc, header, write
constexpr int ILLEGAL_SCALE = static_cast<int>(0xFFFF0011u);
constexpr int CUDA_FAILED = static_cast<int>(0xFFFF0012u);
constexpr int ZERO_CLIP_RANGE = static_cast<int>(0xFFFF0000u);

// Small codes of inner steps, the functor layer and the record model.
constexpr int COPY_FAILED = 1;                 // host-device copy
constexpr int DEQ_SCALE_OUT_OF_RANGE = 2;
constexpr int PATH_NOT_RESOLVED = 5;           // record model
constexpr int OPEN_FOR_WRITE_FAILED = 6;       // record model
constexpr int ZERO_DIVISOR = 8;                // zero channels, zero bins, empty shape
constexpr int FUSED_WEIGHT_SCALE_INVALID = 9;
constexpr int DATA_SCALE_INVALID = 10;
constexpr int NO_DATA_OR_ALLOC_FAILED = 13;    // also: record node of the wrong kind
constexpr int UNKNOWN_FIELD = 14;              // record model
constexpr int EMPTY_CONTAINER = 15;            // histogram or mask container
constexpr int BALANCE_FACTOR_OUT_OF_RANGE = 17;

}  // namespace util

#endif  // VEXO_STATUS_H
