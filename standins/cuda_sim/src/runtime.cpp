// Host API of the simulated device: devices, tracked allocations, copies, the last-error
// and sticky-error rules, injected failures.
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "cuda_runtime.h"
#include "sim_internal.h"
#include "vexo_sim.h"

namespace vexo_sim {
namespace {

// posix_memalign in cudaMalloc uses this alignment, so every base address handed out is a multiple
// of 256.
constexpr size_t kAllocationAlignment = 256;  // what cudaMalloc guarantees
// The per-device kernel heap starts at 8 MiB (8 << 20 = 8388608 bytes), and cudaDeviceReset
// restores it. It is counted separately from the capacity that cudaMalloc checks.
constexpr size_t kDefaultHeapBytes = 8u << 20;
// Fresh device memory holds whatever was there before; a NaN pattern makes code that
// reads it before writing fail visibly instead of finding zeros by luck.
constexpr int kFreshMemoryByte = 0xFF;

// One record per live cudaMalloc block. The device index lets a free or reset charge the bytes
// back to the device that made the allocation, whichever device is current when it is freed.
struct Allocation {
    size_t size;
    int device;
};

// Per-device state. liveBytes also covers sizes that cudaMalloc has reserved but not yet
// allocated, so it is always at least the total of the recorded allocations.
struct Device {
    size_t liveAllocations = 0;
    size_t liveBytes = 0;
    // Read by every call on the device without the lock; set by a failing launch.
    std::atomic<cudaError_t> sticky{cudaSuccess};
    size_t heapLimit = kDefaultHeapBytes;
    size_t heapUsed = 0;
};

// A one-shot injected failure. When an operation's call counter reaches at, the call returns
// error, and armed is cleared so only that one call fails.
struct Fault {
    bool armed = false;
    unsigned long at = 0;
    cudaError_t error = cudaSuccess;
};

// Reads a base-10 integer from the environment. It returns fallback when the variable is unset or
// empty, and warns and returns fallback on trailing text or an out-of-range value. For example,
// "12x" and, with hi 64, "65" are both rejected.
long EnvNumber(const char* name, long fallback, long lo, long hi)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < lo || v > hi) {
        std::fprintf(stderr, "vexo cuda sim: ignoring %s=%s\n", name, text);
        return fallback;
    }
    return v;
}

// Process-wide state of the simulator. mu guards the allocation and heap maps, the faults and the
// device counters. The calls counters and the block-order fields are atomics and can be read
// without the lock.
class Runtime {
public:
    // The object is created on first use, so any call, even one made during static initialisation,
    // sees it fully constructed.
    static Runtime& Get()
    {
        // Never destroyed: static destructors elsewhere may still free device memory.
        static Runtime* runtime = new Runtime;
        return *runtime;
    }

    std::mutex mu;
    std::vector<Device> devices;
    size_t capacity;
    std::map<uintptr_t, Allocation> allocations;  // by base address, all devices
    std::map<void*, size_t> heapBlocks;            // device-side malloc
    // One counter and one fault slot per Op value, indexed by static_cast<int>(op). They are
    // bumped in Injected before mu is taken.
    std::atomic<unsigned long> calls[5] = {};
    Fault faults[5];
    // Holds a BlockOrder as an int so that SetBlockOrder and running kernels can exchange it
    // atomically. blockSeed is stored separately, so a reader may pair an old order with a new
    // seed.
    std::atomic<int> blockOrder{0};
    std::atomic<unsigned> blockSeed{1};

    // Finds the live allocation that holds [p, p + bytes); caller holds mu.
    const Allocation* Find(const void* p, size_t bytes) const
    {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        // upper_bound finds the first base above p, and the entry before it is the only one that
        // can contain p. A null result from begin() means p lies below every allocation.
        auto it = allocations.upper_bound(a);
        if (it == allocations.begin()) {
            return nullptr;
        }
        --it;
        const uintptr_t base = it->first;
        // The subtractions are ordered so nothing can overflow. With base 0x1000 and size 256, p =
        // 0x10F0 gives an offset of 240: 16 bytes fit exactly, but 17 exceed 256 - 240 and fail.
        if (a - base >= it->second.size || bytes > it->second.size - (a - base)) {
            return nullptr;
        }
        return &it->second;
    }

private:
    Runtime()
    {
        // Two devices by default, up to 64. A count of 0 makes every device call report
        // cudaErrorNoDevice.
        devices = std::vector<Device>(static_cast<size_t>(EnvNumber("VEXO_SIM_DEVICE_COUNT", 2, 0, 64)));
        // The value is in MiB and is shifted to bytes, so the default 8192 gives 8 GiB of capacity
        // per device, which cudaMalloc checks against liveBytes.
        capacity = static_cast<size_t>(EnvNumber("VEXO_SIM_DEVICE_MEMORY_MB", 8192, 1, 1L << 20)) << 20;
        // Only the exact strings "reverse" and "shuffle" are recognised. Any other value leaves
        // blockOrder at 0.
        const char* order = std::getenv("VEXO_SIM_BLOCK_ORDER");
        if (order != nullptr && std::strcmp(order, "reverse") == 0) {
            blockOrder = static_cast<int>(BlockOrder::Reverse);
        } else if (order != nullptr && std::strcmp(order, "shuffle") == 0) {
            blockOrder = static_cast<int>(BlockOrder::Shuffled);
        }
    }
};

// Reports device memory that was never freed once the process ends.
struct LeakReport {
    // Runs during static destruction. Since the Runtime singleton is never deleted, it can still
    // be locked and read here. The destructor only reports leaks and frees nothing.
    ~LeakReport()
    {
        Runtime& rt = Runtime::Get();
        std::lock_guard<std::mutex> lock(rt.mu);
        for (size_t d = 0; d < rt.devices.size(); ++d) {
            if (rt.devices[d].liveAllocations != 0) {
                std::fprintf(stderr, "vexo cuda sim: device %zu: %zu allocations (%zu bytes) never freed\n", d,
                    rt.devices[d].liveAllocations, rt.devices[d].liveBytes);
            }
        }
    }
} leakReport;

// Per host thread, like the real runtime: each new thread starts on device 0. cudaSetDevice
// validates the value before storing it, which is what lets CurrentDevice index devices without a
// check.
thread_local int tCurrentDevice = 0;
// Cleared by cudaGetLastError and cudaDeviceReset. Successful calls never overwrite it, so the
// first error survives later successes.
thread_local cudaError_t tLastError = cudaSuccess;

// These errors poison the device. Once stored in Device::sticky, every later device call on any
// thread returns them until cudaDeviceReset.
bool IsSticky(cudaError_t e)
{
    switch (e) {
        case cudaErrorIllegalAddress:
        case cudaErrorLaunchTimeout:
        case cudaErrorAssert:
        case cudaErrorHardwareStackError:
        case cudaErrorIllegalInstruction:
        case cudaErrorMisalignedAddress:
        case cudaErrorInvalidAddressSpace:
        case cudaErrorInvalidPc:
        case cudaErrorLaunchFailure:
            return true;
        default:
            return false;
    }
}

// Records e as the calling thread's last error and passes it through, so callers can write return
// Fail(e).
cudaError_t Fail(cudaError_t e)
{
    tLastError = e;
    return e;
}

// Counts the call and fires an injected failure when its turn has come.
cudaError_t Injected(Op op)
{
    Runtime& rt = Runtime::Get();
    const int i = static_cast<int>(op);
    // The counter is bumped even when no fault is armed, so FailNth can count forward from the
    // current total. Example: after 4 calls, FailNth(op, 2, e) sets at to 6, the fifth call
    // succeeds, and the sixth returns e.
    const unsigned long n = ++rt.calls[i];
    std::lock_guard<std::mutex> lock(rt.mu);
    Fault& f = rt.faults[i];
    if (f.armed && f.at == n) {
        f.armed = false;
        return f.error;
    }
    return cudaSuccess;
}

// The current device, or its sticky error; every call that works on a device starts here.
cudaError_t CurrentDevice(Device** device)
{
    // Read without mu. Both devices and tCurrentDevice are fixed or validated, and sticky is
    // atomic.
    Runtime& rt = Runtime::Get();
    if (rt.devices.empty()) {
        return cudaErrorNoDevice;
    }
    Device& d = rt.devices[static_cast<size_t>(tCurrentDevice)];
    const cudaError_t sticky = d.sticky.load();
    // A spoilt device answers every call with its sticky error, so no work is done on it.
    if (sticky != cudaSuccess) {
        return sticky;
    }
    *device = &d;
    return cudaSuccess;
}

// An injected sticky failure spoils the device, as a fault inside a kernel does.
cudaError_t InjectedOnDevice(Op op, Device* d)
{
    const cudaError_t e = Injected(op);
    // Only errors that IsSticky lists spoil the device. Others, such as cudaErrorMemoryAllocation,
    // fail just this call.
    if (IsSticky(e)) {
        d->sticky = e;
    }
    return e;
}

// The caller must hold mu, and the iterator is invalid afterwards. cudaDeviceReset therefore saves
// the next iterator before calling this.
void FreeLocked(Runtime& rt, std::map<uintptr_t, Allocation>::iterator it)
{
    Device& d = rt.devices[static_cast<size_t>(it->second.device)];
    d.liveAllocations -= 1;
    d.liveBytes -= it->second.size;
    std::free(reinterpret_cast<void*>(it->first));
    rt.allocations.erase(it);
}

}  // namespace

namespace detail {

int LaunchDevice()
{
    // No validation is needed because cudaSetDevice only stores indices below the device count.
    return tCurrentDevice;
}

// The check order decides which error wins: a sticky or missing device first, then an injected
// launch fault, then the configuration, then the stream.
cudaError_t BeginLaunch(const LaunchConfig& c)
{
    Device* d = nullptr;
    cudaError_t e = CurrentDevice(&d);
    if (e == cudaSuccess) {
        e = InjectedOnDevice(Op::Launch, d);
    }
    if (e == cudaSuccess) {
        // The product is computed in 64 bits so that something like 1024 × 1024 × 64 cannot wrap
        // around and slip past the 1024-thread limit.
        const unsigned long long threads =
            static_cast<unsigned long long>(c.block.x) * c.block.y * c.block.z;
        if (c.grid.x == 0 || c.grid.y == 0 || c.grid.z == 0 || threads == 0 || c.block.x > 1024 ||
            c.block.y > 1024 || c.block.z > 64 || threads > 1024 || c.grid.x > 0x7FFFFFFFu ||
            c.grid.y > 65535 || c.grid.z > 65535 || c.sharedBytes > kMaxSharedBytes) {
            e = cudaErrorInvalidConfiguration;
        } else if (c.stream != nullptr) {
            e = cudaErrorInvalidResourceHandle;
        }
    }
    if (e != cudaSuccess) {
        Fail(e);
    }
    return e;
}

BlockOrder CurrentBlockOrder(unsigned* seed)
{
    Runtime& rt = Runtime::Get();
    *seed = rt.blockSeed.load();
    return static_cast<BlockOrder>(rt.blockOrder.load());
}

void* DeviceHeapMalloc(size_t bytes)
{
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    // The heap belongs to the device of the kernel currently running on this thread. Outside a
    // kernel, the result is -1 and the allocation returns null.
    const int dev = CurrentKernelDevice();
    if (dev < 0 || static_cast<size_t>(dev) >= rt.devices.size()) {
        return nullptr;
    }
    Device& d = rt.devices[static_cast<size_t>(dev)];
    // Written as bytes > limit - used so the sum cannot overflow. With the default 8 MiB limit and
    // 100 bytes left, a request for 101 bytes returns null. Zero-byte requests also return null.
    if (bytes == 0 || bytes > d.heapLimit - d.heapUsed) {
        return nullptr;
    }
    void* p = std::malloc(bytes);
    if (p == nullptr) {
        return nullptr;
    }
    d.heapUsed += bytes;
    rt.heapBlocks[p] = bytes;
    return p;
}

void DeviceHeapFree(void* p)
{
    if (p == nullptr) {
        return;
    }
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    auto it = rt.heapBlocks.find(p);
    if (it == rt.heapBlocks.end()) {
        // Freeing a pointer the device heap never handed out stops the process, rather than
        // letting std::free run on a foreign pointer.
        std::fprintf(stderr, "vexo cuda sim: device free of %p, which the device heap did not allocate\n", p);
        std::abort();
    }
    const int dev = CurrentKernelDevice();
    // The bytes are returned to the device of the running kernel. Outside a kernel the block is
    // still freed, but no heapUsed is adjusted.
    if (dev >= 0 && static_cast<size_t>(dev) < rt.devices.size()) {
        rt.devices[static_cast<size_t>(dev)].heapUsed -= it->second;
    }
    std::free(p);
    rt.heapBlocks.erase(it);
}

}  // namespace detail

void FailNth(Op op, unsigned long n, cudaError_t error)
{
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    Fault& f = rt.faults[static_cast<int>(op)];
    // n == 0 disarms the slot. Otherwise the fault fires on the n-th call of op after this one,
    // because the target is counted from the current total.
    f.armed = n != 0;
    f.at = rt.calls[static_cast<int>(op)].load() + n;
    f.error = error;
}

void ClearFaults()
{
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    // Only armed is cleared. The call counters keep counting, so a later FailNth is still relative
    // to the current totals.
    for (Fault& f : rt.faults) {
        f.armed = false;
    }
}

bool FaultPending(Op op)
{
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    return rt.faults[static_cast<int>(op)].armed;
}

unsigned long CallCount(Op op)
{
    return Runtime::Get().calls[static_cast<int>(op)].load();
}

void SetBlockOrder(BlockOrder order, unsigned seed)
{
    Runtime& rt = Runtime::Get();
    rt.blockOrder = static_cast<int>(order);
    rt.blockSeed = seed;
}

BlockOrder GetBlockOrder()
{
    return static_cast<BlockOrder>(Runtime::Get().blockOrder.load());
}

MemoryStats LiveDeviceMemory(int device)
{
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    MemoryStats s{0, 0};
    for (size_t d = 0; d < rt.devices.size(); ++d) {
        // A negative device sums every device. An index at or past the device count matches none
        // and yields {0, 0}.
        if (device < 0 || static_cast<size_t>(device) == d) {
            s.allocations += rt.devices[d].liveAllocations;
            s.bytes += rt.devices[d].liveBytes;
        }
    }
    return s;
}

bool IsDevicePointer(const void* p, size_t bytes)
{
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    // True only if the whole range [p, p + bytes) lies inside one live cudaMalloc block.
    // Kernel-heap blocks are not included.
    return rt.Find(p, bytes) != nullptr;
}

}  // namespace vexo_sim

using vexo_sim::Runtime;
using vexo_sim::Fail;
using vexo_sim::Op;

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size)
{
    vexo_sim::Device* d = nullptr;
    cudaError_t e = vexo_sim::CurrentDevice(&d);
    if (e == cudaSuccess) {
        e = vexo_sim::InjectedOnDevice(Op::Malloc, d);
    }
    if (e != cudaSuccess) {
        return Fail(e);
    }
    if (devPtr == nullptr) {
        return Fail(cudaErrorInvalidValue);
    }
    // A zero-size request succeeds with a null pointer and records nothing, so cudaFree(nullptr)
    // later is a no-op.
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    Runtime& rt = Runtime::Get();
    {
        std::lock_guard<std::mutex> lock(rt.mu);
        // liveBytes never exceeds capacity, so this subtraction cannot wrap. The size is added
        // while the lock is still held, so two threads cannot both fit into the same remaining
        // space.
        if (size > rt.capacity - d->liveBytes) {
            return Fail(cudaErrorMemoryAllocation);
        }
        d->liveBytes += size;  // reserved before the lock is dropped
    }
    void* p = nullptr;
    // The memory is allocated outside the lock. On failure the reservation is handed back and the
    // caller sees cudaErrorMemoryAllocation.
    if (posix_memalign(&p, vexo_sim::kAllocationAlignment, size) != 0) {
        std::lock_guard<std::mutex> lock(rt.mu);
        d->liveBytes -= size;
        return Fail(cudaErrorMemoryAllocation);
    }
    std::memset(p, vexo_sim::kFreshMemoryByte, size);
    std::lock_guard<std::mutex> lock(rt.mu);
    d->liveAllocations += 1;
    // The device index is recovered from the Device pointer's position in the devices vector.
    rt.allocations[reinterpret_cast<uintptr_t>(p)] = {size, static_cast<int>(d - rt.devices.data())};
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr)
{
    vexo_sim::Device* d = nullptr;
    const cudaError_t e = vexo_sim::CurrentDevice(&d);
    // A spoilt device refuses frees too, so nothing can be freed there until cudaDeviceReset.
    // Frees are not counted for fault injection.
    if (e != cudaSuccess) {
        return Fail(e);
    }
    if (devPtr == nullptr) {
        return cudaSuccess;
    }
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    // The lookup is by exact base address, unlike Find, so a pointer into the middle of a block is
    // not accepted.
    auto it = rt.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == rt.allocations.end()) {
        // Not the start of a live allocation: a host pointer, an interior pointer or a
        // second free.
        return Fail(cudaErrorInvalidValue);
    }
    vexo_sim::FreeLocked(rt, it);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind)
{
    vexo_sim::Device* d = nullptr;
    cudaError_t e = vexo_sim::CurrentDevice(&d);
    if (e == cudaSuccess) {
        e = vexo_sim::InjectedOnDevice(Op::Memcpy, d);
    }
    if (e != cudaSuccess) {
        return Fail(e);
    }
    // Any value outside HostToHost…Default is rejected before the pointers are looked at.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
        return Fail(cudaErrorInvalidMemcpyDirection);
    }
    // A zero-byte copy succeeds even with null pointers, because this check comes before the null
    // check.
    if (count == 0) {
        return cudaSuccess;
    }
    if (dst == nullptr || src == nullptr) {
        return Fail(cudaErrorInvalidValue);
    }
    Runtime& rt = Runtime::Get();
    {
        std::lock_guard<std::mutex> lock(rt.mu);
        // A pointer counts as device memory only if the whole count-byte range fits inside one
        // allocation. A range that runs past the end of a block is therefore treated as host
        // memory and fails the direction check.
        const bool dstDevice = rt.Find(dst, count) != nullptr;
        const bool srcDevice = rt.Find(src, count) != nullptr;
        bool ok = true;
        switch (kind) {
            case cudaMemcpyHostToDevice: ok = dstDevice && !srcDevice; break;
            case cudaMemcpyDeviceToHost: ok = srcDevice && !dstDevice; break;
            case cudaMemcpyDeviceToDevice: ok = srcDevice && dstDevice; break;
            case cudaMemcpyHostToHost: ok = !srcDevice && !dstDevice; break;
            default: break;  // inferred from the pointers
        }
        if (!ok) {
            return Fail(cudaErrorInvalidValue);
        }
    }
    // The copy runs after mu is released. memmove keeps overlapping source and destination ranges
    // correct.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count)
{
    vexo_sim::Device* d = nullptr;
    cudaError_t e = vexo_sim::CurrentDevice(&d);
    if (e == cudaSuccess) {
        e = vexo_sim::InjectedOnDevice(Op::Memset, d);
    }
    if (e != cudaSuccess) {
        return Fail(e);
    }
    if (count == 0) {
        return cudaSuccess;
    }
    Runtime& rt = Runtime::Get();
    {
        std::lock_guard<std::mutex> lock(rt.mu);
        // Only a range inside a single live cudaMalloc block may be set; host pointers and
        // kernel-heap blocks fail.
        if (rt.Find(devPtr, count) == nullptr) {
            return Fail(cudaErrorInvalidValue);
        }
    }
    std::memset(devPtr, value, count);
    return cudaSuccess;
}

cudaError_t cudaGetLastError(void)
{
    // The thread's last error is returned and reset. If there was none, the device's sticky error
    // is returned, and that one stays set until cudaDeviceReset.
    cudaError_t e = vexo_sim::tLastError;
    vexo_sim::tLastError = cudaSuccess;
    if (e == cudaSuccess) {
        vexo_sim::Device* d = nullptr;
        const cudaError_t sticky = vexo_sim::CurrentDevice(&d);
        // With no devices configured there is nothing to report, so a NoDevice result is shown as
        // success.
        e = sticky == cudaErrorNoDevice ? cudaSuccess : sticky;
    }
    return e;
}

cudaError_t cudaPeekAtLastError(void)
{
    // Same as cudaGetLastError, except the thread's last error is left in place.
    cudaError_t e = vexo_sim::tLastError;
    if (e == cudaSuccess) {
        vexo_sim::Device* d = nullptr;
        const cudaError_t sticky = vexo_sim::CurrentDevice(&d);
        e = sticky == cudaErrorNoDevice ? cudaSuccess : sticky;
    }
    return e;
}

cudaError_t cudaDeviceSynchronize(void)
{
    // Kernels finish before their launch returns; only a spoilt device has news.
    vexo_sim::Device* d = nullptr;
    const cudaError_t e = vexo_sim::CurrentDevice(&d);
    // Only a failure is recorded as the last error, so synchronising on a healthy device leaves an
    // earlier error untouched.
    return e == cudaSuccess ? e : Fail(e);
}

cudaError_t cudaDeviceReset(void)
{
    Runtime& rt = Runtime::Get();
    if (rt.devices.empty()) {
        return Fail(cudaErrorNoDevice);
    }
    std::lock_guard<std::mutex> lock(rt.mu);
    const int dev = vexo_sim::tCurrentDevice;
    // Every allocation on the current device is released, including those other threads made. The
    // loop uses next because FreeLocked erases the entry.
    for (auto it = rt.allocations.begin(); it != rt.allocations.end();) {
        auto next = std::next(it);
        if (it->second.device == dev) {
            vexo_sim::FreeLocked(rt, it);
        }
        it = next;
    }
    vexo_sim::Device& d = rt.devices[static_cast<size_t>(dev)];
    // Clearing sticky revives the device. Only the calling thread's last error is cleared; other
    // threads keep theirs.
    d.sticky = cudaSuccess;
    d.heapLimit = vexo_sim::kDefaultHeapBytes;
    vexo_sim::tLastError = cudaSuccess;
    return cudaSuccess;
}

cudaError_t cudaDeviceSetLimit(enum cudaLimit limit, size_t value)
{
    vexo_sim::Device* d = nullptr;
    const cudaError_t e = vexo_sim::CurrentDevice(&d);
    if (e != cudaSuccess) {
        return Fail(e);
    }
    switch (limit) {
        case cudaLimitMallocHeapSize: {
            std::lock_guard<std::mutex> lock(Runtime::Get().mu);
            // Taken under mu because DeviceHeapMalloc reads heapLimit under the same lock while
            // kernels run.
            d->heapLimit = value;
            return cudaSuccess;
        }
        case cudaLimitStackSize:
        // These limits are accepted and ignored. cudaDeviceGetLimit keeps reporting fixed values
        // for them.
        case cudaLimitPrintfFifoSize:
            return cudaSuccess;
        default:
            return Fail(cudaErrorInvalidValue);
    }
}

cudaError_t cudaDeviceGetLimit(size_t* value, enum cudaLimit limit)
{
    vexo_sim::Device* d = nullptr;
    const cudaError_t e = vexo_sim::CurrentDevice(&d);
    if (e != cudaSuccess) {
        return Fail(e);
    }
    if (value == nullptr) {
        return Fail(cudaErrorInvalidValue);
    }
    switch (limit) {
        case cudaLimitMallocHeapSize: {
            std::lock_guard<std::mutex> lock(Runtime::Get().mu);
            *value = d->heapLimit;
            return cudaSuccess;
        }
        // Fixed answers that do not depend on any earlier cudaDeviceSetLimit: 1024 bytes of stack
        // and a 1 MiB (1 << 20) printf buffer.
        case cudaLimitStackSize: *value = 1024; return cudaSuccess;
        case cudaLimitPrintfFifoSize: *value = 1u << 20; return cudaSuccess;
        default: return Fail(cudaErrorInvalidValue);
    }
}

const char* cudaGetErrorString(cudaError_t error)
{
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorCudartUnloading: return "driver shutting down";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
        case cudaErrorAssert: return "device-side assert triggered";
        case cudaErrorHardwareStackError: return "hardware stack error";
        case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
        case cudaErrorMisalignedAddress: return "misaligned address";
        case cudaErrorInvalidAddressSpace: return "operation not supported on global/shared address space";
        case cudaErrorInvalidPc: return "invalid program counter";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorNotSupported: return "operation not supported";
        case cudaErrorUnknown: return "unknown error";
    }
    // Codes not listed fall through here instead of returning null.
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error)
{
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorCudartUnloading: return "cudaErrorCudartUnloading";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorNotReady: return "cudaErrorNotReady";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        case cudaErrorLaunchTimeout: return "cudaErrorLaunchTimeout";
        case cudaErrorAssert: return "cudaErrorAssert";
        case cudaErrorHardwareStackError: return "cudaErrorHardwareStackError";
        case cudaErrorIllegalInstruction: return "cudaErrorIllegalInstruction";
        case cudaErrorMisalignedAddress: return "cudaErrorMisalignedAddress";
        case cudaErrorInvalidAddressSpace: return "cudaErrorInvalidAddressSpace";
        case cudaErrorInvalidPc: return "cudaErrorInvalidPc";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorNotSupported: return "cudaErrorNotSupported";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetDevice(int* device)
{
    if (device == nullptr) {
        return Fail(cudaErrorInvalidValue);
    }
    if (Runtime::Get().devices.empty()) {
        return Fail(cudaErrorNoDevice);
    }
    *device = vexo_sim::tCurrentDevice;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device)
{
    // Injection is checked first, so an armed SetDevice fault fires even when the index is valid
    // or there are no devices.
    const cudaError_t e = vexo_sim::Injected(Op::SetDevice);
    if (e != cudaSuccess) {
        return Fail(e);
    }
    const size_t count = Runtime::Get().devices.size();
    if (count == 0) {
        return Fail(cudaErrorNoDevice);
    }
    if (device < 0 || static_cast<size_t>(device) >= count) {
        return Fail(cudaErrorInvalidDevice);
    }
    // Only the calling thread switches devices; other threads keep their own current device.
    vexo_sim::tCurrentDevice = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count)
{
    if (count == nullptr) {
        return Fail(cudaErrorInvalidValue);
    }
    *count = static_cast<int>(Runtime::Get().devices.size());
    // A count of 0 is still written before cudaErrorNoDevice is returned and recorded.
    return *count == 0 ? Fail(cudaErrorNoDevice) : cudaSuccess;
}

}  // extern "C"
