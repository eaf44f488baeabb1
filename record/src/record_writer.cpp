#include "record_writer.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "record_io.h"
#include "record_text.h"
#include "vexo_status.h"

namespace VexoTfOp {
namespace {

// The semaphore, once constructed: the fork handlers must not construct it (another
// thread may be half way through that, which the child would wait for).
std::atomic<Initializer*> g_initializer{nullptr};

// Who holds the semaphore, as far as the library can tell, so that a forked child can
// keep the hold of the thread that forked (its code will post it there) and drop that
// of any other thread (which the child does not have). The writers take it only under
// g_holdMutex, which the fork's prepare handler takes too, so whether one of them holds
// it is exact at every fork; were they to block in sem_wait, the parent could fork after
// the semaphore passed to a writer and before the writer said so. A caller that takes it
// with sem_wait shows its hold by calling ComputeDeqScale; its sem_post is not seen, and
// the next take by the library (or another ComputeDeqScale call) ends the record.
// pthread objects: constant-initialised, never destroyed (a writer may still wait at
// exit), and reset in the child without allocating.
pthread_mutex_t g_holdMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_released = PTHREAD_COND_INITIALIZER;  // the library gave the semaphore back
bool g_writerHolds = false;
bool g_callerHolds = false;
pthread_t g_caller{};  // the caller that holds it, while g_callerHolds

// A caller's sem_post wakes no writer: they look again after 50 us, then at doubling
// intervals up to 1 ms (a caller's hold around ComputeDeqScale is short).
constexpr long kFirstLookNanoseconds = 50000;
constexpr long kLastLookNanoseconds = 1000000;

class HoldGuard {
public:
    HoldGuard() { pthread_mutex_lock(&g_holdMutex); }
    ~HoldGuard() { pthread_mutex_unlock(&g_holdMutex); }
    HoldGuard(const HoldGuard&) = delete;
    HoldGuard& operator=(const HoldGuard&) = delete;
};

void BeforeFork() { pthread_mutex_lock(&g_holdMutex); }

void InParent() { pthread_mutex_unlock(&g_holdMutex); }

// The child has only the thread that called fork(). Its own hold stays taken, and its
// one post frees it; a hold of a thread that is not here would never end, so the
// semaphore is freed.
void InChild()
{
    Initializer* const instance = g_initializer.load(std::memory_order_acquire);
    int value = 1;
    if (instance != nullptr && sem_getvalue(&instance->sem, &value) == 0 && value <= 0) {
        const bool forkerHolds = !g_writerHolds && g_callerHolds && pthread_equal(g_caller, pthread_self());
        if (!forkerHolds) {
            sem_init(&instance->sem, 0, 1);
            g_callerHolds = false;
        }
    } else {
        g_callerHolds = false;  // posted before the fork
    }
    g_writerHolds = false;
    // Writers of the parent that waited for it are not here to leave the condition.
    const pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
    g_released = fresh;
    pthread_mutex_unlock(&g_holdMutex);
}

int RegisterForkHandler()
{
    g_initializer.store(&Initializer::GetInstance(), std::memory_order_release);
    return pthread_atfork(BeforeFork, InParent, InChild);
}

// Once per copy of the library, as it is loaded.
[[maybe_unused]] const int g_forkHandler = RegisterForkHandler();

// Holds the record semaphore for one read-modify-write of the file.
class RecordLock {
public:
    RecordLock() : sem_(&Initializer::GetInstance().sem)
    {
        HoldGuard guard;
        long look = kFirstLookNanoseconds;
        while (sem_trywait(sem_) != 0) {
            if (errno != EAGAIN) {
                return;
            }
            timespec until{};
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_nsec += look;
            look = std::min(2 * look, kLastLookNanoseconds);
            if (until.tv_nsec >= 1000000000L) {
                until.tv_nsec -= 1000000000L;
                ++until.tv_sec;
            }
            // A signal or a time-out only means looking again: never in unlocked.
            pthread_cond_clockwait(&g_released, &g_holdMutex, CLOCK_MONOTONIC, &until);
        }
        held_ = true;
        g_writerHolds = true;
        g_callerHolds = false;  // a caller's hold, if one was seen, has ended
    }
    ~RecordLock()
    {
        if (held_) {
            Release(sem_, g_writerHolds);
        }
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    bool Held() const { return held_; }

    // Posts sem, ending the hold that holds records, and wakes a writer that waits.
    static void Release(sem_t* sem, bool& holds)
    {
        {
            HoldGuard guard;
            holds = false;
            sem_post(sem);
        }
        pthread_cond_signal(&g_released);
    }

private:
    sem_t* sem_;
    bool held_ = false;
};

// A path that does not resolve, a directory or a file that cannot be read gives 5, as
// reading it would, and so does a lock that fails (reported as who); any other kind of
// file (a FIFO, a device) is never read and gives 6, as it cannot be replaced.
int LockRecordFile(const char* who, const std::string& recordFile, util::RecordFileLock& lock)
{
    std::vector<char> resolved(PATH_MAX + 1, '\0');
    if (realpath(recordFile.c_str(), resolved.data()) == nullptr) {
        return util::PATH_NOT_RESOLVED;
    }
    const int error = lock.Acquire(resolved.data(), O_RDONLY);
    if (error != 0 && lock.LockFailed()) {
        util::ReportLockFailure(who, resolved.data(), error);
    }
    if (error == util::RECORD_NOT_REGULAR) {
        return util::OPEN_FOR_WRITE_FAILED;
    }
    return error == 0 ? util::SUCCESS : util::PATH_NOT_RESOLVED;
}

bool MissingArray(const void* data, int count) { return count > 0 && data == nullptr; }

// Empties one list field of value and appends items[0 .. count) to it in order.
template <typename Item, typename Element>
void ReplaceList(const vexo_tf::ValueData& value, void (vexo_tf::ValueData::*clear)() const,
    void (vexo_tf::ValueData::*add)(Element) const, const Item* items, int count)
{
    (value.*clear)();
    for (int i = 0; i < count; ++i) {
        (value.*add)(static_cast<Element>(items[i]));
    }
}

void ReplaceScaleOffsetW(const vexo_tf::ValueData& value, const float* scale, const int* offset, int count)
{
    ReplaceList(value, &vexo_tf::ValueData::ClearScaleW, &vexo_tf::ValueData::AddScaleW, scale, count);
    ReplaceList(value, &vexo_tf::ValueData::ClearOffsetW, &vexo_tf::ValueData::AddOffsetW, offset, count);
}

vexo_tf::RecordData* FindRecord(const vexo_tf::InnerData& tree, const std::string& layerName)
{
    for (uint64_t i = 0; i < tree.RecordSize(); ++i) {
        vexo_tf::RecordData* record = tree.GetRecord(i);
        if (record->HasKey() && record->Key() == layerName) {
            return record;
        }
    }
    return nullptr;
}

// The course every writer shares: lock, parse, find or add the layer's record,
// update(value, isNew), write back. The file is untouched unless the write succeeds.
template <typename Update>
int UpdateRecordFile(const char* who, const std::string& layerName, const std::string& recordFile,
    bool addMissing, Update update)
{
    if (!util::IsStorableRecordText(layerName)) {
        return util::BAD_PARAMETERS;
    }
    try {
        RecordLock lock;
        if (!lock.Held()) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        // The semaphore keeps this process's writers apart, the file lock those of others.
        util::RecordFileLock fileLock;
        const int locked = LockRecordFile(who, recordFile, fileLock);
        if (locked != util::SUCCESS) {
            return locked;
        }
        // Read through the locked descriptor: a reader's shared lock would wait for ours.
        std::string text;
        if (util::ReadOpenRecordFile(fileLock.Fd(), text) != 0) {
            return util::PATH_NOT_RESOLVED;
        }
        vexo_tf::InnerData tree;
        int ret = vexo_tf::ParseRecordText(text, tree);
        if (ret != util::SUCCESS) {
            return ret;
        }
        vexo_tf::RecordData* record = FindRecord(tree, layerName);
        const bool isNew = record == nullptr;
        if (isNew && addMissing) {
            record = tree.AddRecord();
            if (record == nullptr) {
                return util::NO_DATA_OR_ALLOC_FAILED;
            }
            record->SetKey(layerName);
        }
        if (record != nullptr) {
            vexo_tf::ValueData* value = record->Value();
            if (value == nullptr) {
                return util::NO_DATA_OR_ALLOC_FAILED;
            }
            update(*value, isNew);
        }
        return vexo_tf::WriteToRecordFile(tree, recordFile);
    } catch (const std::bad_alloc&) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
}

}  // namespace

int WriteDataToRecordFile(const float* scale, const int* offset, const std::string& layerName,
    const std::string& recordFile, std::string dstType)
{
    // Checked even where it will not be stored (an existing record keeps its type).
    if (scale == nullptr || offset == nullptr || !util::IsStorableRecordText(dstType)) {
        return util::BAD_PARAMETERS;
    }
    return UpdateRecordFile(__func__, layerName, recordFile, true,
        [&](const vexo_tf::ValueData& value, bool isNew) {
        if (isNew && dstType != "hide") {
            value.SetDstType(dstType);
        }
        value.SetScaleD(scale[0]);
        value.SetOffsetD(offset[0]);
    });
}

int WriteWeightToRecordFile(const float* scale, const int* offset, int count, const std::string& layerName,
    const std::string& recordFile)
{
    if (MissingArray(scale, count) || MissingArray(offset, count)) {
        return util::BAD_PARAMETERS;
    }
    return UpdateRecordFile(__func__, layerName, recordFile, true, [&](const vexo_tf::ValueData& value, bool) {
        ReplaceScaleOffsetW(value, scale, offset, count);
    });
}

int WriteNuqRecordToFile(const float* scale, const int* offset, const int* cluster, int count, int clusterCount,
    const std::string& layerName, const std::string& recordFile)
{
    if (MissingArray(scale, count) || MissingArray(offset, count) || MissingArray(cluster, clusterCount)) {
        return util::BAD_PARAMETERS;
    }
    return UpdateRecordFile(__func__, layerName, recordFile, true, [&](const vexo_tf::ValueData& value, bool) {
        AddScaleOffsetCluster(value, scale, offset, cluster, count, clusterCount);
    });
}

int WriteShiftNToRecordFile(const int* shiftBit, int count, const std::string& layerName,
    const std::string& recordFile)
{
    if (MissingArray(shiftBit, count)) {
        return util::BAD_PARAMETERS;
    }
    return UpdateRecordFile(__func__, layerName, recordFile, false, [&](const vexo_tf::ValueData& value, bool) {
        // The int to unsigned long conversion sign-extends: -1 becomes 2^64 - 1.
        ReplaceList(value, &vexo_tf::ValueData::ClearShiftBit, &vexo_tf::ValueData::AddShiftBit, shiftBit, count);
    });
}

int WriteTensorBalanceFactorToRecordFile(const float* factors, int count, const std::string& layerName,
    const std::string& recordFile)
{
    if (MissingArray(factors, count)) {
        return util::BAD_PARAMETERS;
    }
    return UpdateRecordFile(__func__, layerName, recordFile, true, [&](const vexo_tf::ValueData& value, bool) {
        ReplaceList(value, &vexo_tf::ValueData::ClearTensorBalanceFactor,
            &vexo_tf::ValueData::AddTensorBalanceFactor, factors, count);
    });
}

void AddScaleOffsetCluster(const vexo_tf::ValueData& value, const float* scale, const int* offset,
    const int* cluster, int count, int clusterCount)
{
    ReplaceScaleOffsetW(value, scale, offset, count);
    ReplaceList(value, &vexo_tf::ValueData::ClearCluster, &vexo_tf::ValueData::AddCluster, cluster, clusterCount);
}

bool ValueCheck(float x)
{
    const float magnitude = std::fabs(x);
    // Written as two rejections so that NaN, for which both compare false, passes.
    return !(magnitude < FLT_MIN || magnitude > FLT_MAX);
}

void ConvertLayerName(std::string& name, const std::string& pattern, const std::string& replacement)
{
    if (pattern.empty()) {
        return;  // every position would match, forever
    }
    std::size_t position = 0;
    while ((position = name.find(pattern, position)) != std::string::npos) {
        name.replace(position, pattern.size(), replacement);
        position += replacement.size();
    }
}

template <typename T>
int ComputeDeqScale(T* dst, const T* src, T factor, int count)
{
    {
        // The caller holds the semaphore: should it fork, its child keeps the hold.
        HoldGuard guard;
        g_callerHolds = true;
        g_caller = pthread_self();
    }
    for (int i = 0; i < count; ++i) {
        dst[i] = src[i] * factor;
        if (!ValueCheck(dst[i])) {
            RecordLock::Release(&Initializer::GetInstance().sem, g_callerHolds);
            return util::DEQ_SCALE_OUT_OF_RANGE;
        }
    }
    return util::SUCCESS;
}

template VEXO_EXPORT int ComputeDeqScale<float>(float*, const float*, float, int);

}  // namespace VexoTfOp
