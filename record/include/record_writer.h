// Layer writers: each call stores one layer's results in the record file. Under one
// process-wide semaphore and a lock on the file that writers of other processes take
// too, it parses the whole file, updates the layer's record (adding it at the end when
// it is missing) and writes the file back; a kill leaves the old or the new file.
//
//   float scale = 0.05f;
//   int offset = -3;
//   int ret = VexoTfOp::WriteDataToRecordFile(&scale, &offset, "conv1", "/path/record.txt", "INT8");
//
// The record file must exist (an empty file is fine). Statuses: 0 written; 5 the file
// does not resolve or cannot be read; 13 out of memory; 14 the file holds text outside
// the record format; 6 the file cannot be replaced (it is then unchanged); 0xFFFF0006 a
// null array, or a layer name or dst_type with white space, a double quote or a control
// character, which the format cannot hold. Nothing is written on failure. A lock on the
// file that fails (other than on a file system without locks, where the file is written
// unlocked) gives 5 too, with an "[ERROR]" line on standard output that names the failed
// lock and the system's error text.
//
// Readers (vexo_tf::ParseRecordFile) take the shared form of the file lock and so wait
// for a writer in flight: a writer that is stopped holds them. A caller that holds a
// flock of its own on a record file must release it before calling the library, whose
// lock would otherwise wait for it for ever.
//
// A program may fork at any time, also while its other threads are writing or reading
// record files. The child inherits no lock that another thread held: it gets the
// semaphore below free and closes its copies of the descriptors that held file locks,
// so its own calls lock afresh (waiting, like any other process, for a write of the
// parent still in flight), and the parent's locks end when the parent releases them,
// however long the child lives. A thread that forks while it holds the semaphore itself,
// around its ComputeDeqScale calls, still holds it in the child, where its post frees it
// once. The library learns of that hold from the ComputeDeqScale call, so such a thread
// forks only after the first call of its hold.
#ifndef VEXO_RECORD_WRITER_H
#define VEXO_RECORD_WRITER_H

#include <semaphore.h>

#include <string>

#include "proto_simulator.h"
#include "vexo_defs.h"

namespace VexoTfOp {

// Holder of the record-file lock, one per process. GetInstance is inline with default
// visibility, so its static is a unique symbol: every library or operator layer that
// includes this header shares the one instance. The semaphore starts at one; an
// operator layer that initialises it again (to one, process-private) before its first
// write changes nothing.
class VEXO_EXPORT Initializer {
public:
    sem_t sem;
    bool initialised;

    VEXO_EXPORT static Initializer& GetInstance()
    {
        static Initializer instance;
        return instance;
    }

    Initializer(const Initializer&) = delete;
    Initializer& operator=(const Initializer&) = delete;

private:
    Initializer() : initialised(false) { sem_init(&sem, 0, 1); }
};

// scale_d and offset_d from scale[0] and offset[0]. dst_type is set only when the
// record is new, and not at all when dstType is "hide".
VEXO_EXPORT int WriteDataToRecordFile(const float* scale, const int* offset, const std::string& layerName,
    const std::string& recordFile, std::string dstType);

// Replaces scale_w and offset_w with count elements each.
VEXO_EXPORT int WriteWeightToRecordFile(const float* scale, const int* offset, int count,
    const std::string& layerName, const std::string& recordFile);

// Replaces scale_w and offset_w (count elements) and cluster (clusterCount elements).
VEXO_EXPORT int WriteNuqRecordToFile(const float* scale, const int* offset, const int* cluster, int count,
    int clusterCount, const std::string& layerName, const std::string& recordFile);

// Replaces shift_bit; each int is sign-extended, so -1 is stored as 2^64 - 1. A layer that
// has no record gets none (the file is still rewritten).
VEXO_EXPORT int WriteShiftNToRecordFile(const int* shiftBit, int count, const std::string& layerName,
    const std::string& recordFile);

// Replaces tensor_balance_factor.
VEXO_EXPORT int WriteTensorBalanceFactorToRecordFile(const float* factors, int count,
    const std::string& layerName, const std::string& recordFile);

// Replaces scale_w, offset_w (count each) and cluster (clusterCount) of value.
VEXO_EXPORT void AddScaleOffsetCluster(const vexo_tf::ValueData& value, const float* scale, const int* offset,
    const int* cluster, int count, int clusterCount);

// False when |x| is below FLT_MIN or above FLT_MAX: zero, subnormals and infinities
// fail; NaN passes.
VEXO_EXPORT bool ValueCheck(float x);

// Replaces every occurrence of pattern, left to right, resuming behind each inserted
// replacement. An empty pattern leaves name as it is.
VEXO_EXPORT void ConvertLayerName(std::string& name, const std::string& pattern, const std::string& replacement);

// dst[i] = src[i] * factor. The caller holds the record semaphore: the first product
// that fails ValueCheck releases it and gives 2 (dst written up to that element);
// success leaves it held and gives 0.
template <typename T>
VEXO_EXPORT int ComputeDeqScale(T* dst, const T* src, T factor, int count);

}  // namespace VexoTfOp

#endif  // VEXO_RECORD_WRITER_H
