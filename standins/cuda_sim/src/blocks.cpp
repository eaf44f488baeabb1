// Runs the blocks of a launch: OpenMP over blocks, and within a block the threads as
// fibers that meet at __syncthreads().
//
// Fibers switch with a small assembly routine rather than swapcontext, which makes a
// system call per switch; a 512-thread reduction switches thousands of times per block.
// Each switch is announced to AddressSanitizer and ThreadSanitizer, which otherwise take
// the other stack for a corrupted one.
#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "cuda_runtime.h"
#include "sim_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VEXO_SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXO_SIM_TSAN 1
#endif
#endif

#ifdef VEXO_SIM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef VEXO_SIM_TSAN
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

#if !defined(__x86_64__)
#error "the simulated device switches fibers with x86-64 code"
#endif

__thread uint3 threadIdx = {0, 0, 0};
__thread uint3 blockIdx = {0, 0, 0};
__thread uint3 blockDim = {1, 1, 1};
__thread uint3 gridDim = {1, 1, 1};

// vexo_sim_swap(save, load): stores the callee-saved registers and the floating-point
// control words on the current stack, saves the stack pointer to *save, and resumes the
// context whose stack pointer is load. A new context starts in vexo_sim_fiber_start with
// the function in r13 and its argument in r12.
extern "C" {
void vexo_sim_swap(void** save, void* load) __attribute__((visibility("hidden")));
void vexo_sim_fiber_start() __attribute__((visibility("hidden")));
}
asm(R"(
    .text
    .p2align 4
    .globl vexo_sim_swap
    .hidden vexo_sim_swap
    .type vexo_sim_swap, @function
vexo_sim_swap:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size vexo_sim_swap, .-vexo_sim_swap

    .p2align 4
    .globl vexo_sim_fiber_start
    .hidden vexo_sim_fiber_start
    .type vexo_sim_fiber_start, @function
vexo_sim_fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size vexo_sim_fiber_start, .-vexo_sim_fiber_start
)");

namespace vexo_sim {
namespace detail {
namespace {

// Generous for device code, whose stacks are a few kilobytes; pages are only committed
// when touched. A guard page below turns an overflow into a crash.
#if defined(VEXO_SIM_ASAN) || defined(VEXO_SIM_TSAN)
constexpr size_t kStackBytes = 1u << 20;
#else
constexpr size_t kStackBytes = 256u << 10;
#endif
constexpr size_t kGuardBytes = 4096;
constexpr unsigned char kFreshSharedByte = 0xFF;

// ThreadSanitizer sees each device thread that runs on its own fiber as a thread of its
// own. Switching fibers does not order them; only a barrier does (every arrival releases,
// every departure acquires), so accesses of two device threads that no barrier separates
// are reported as the data races they are on a GPU. The scheduler orders itself before
// every fiber it starts, and after every fiber of a block once the block is done; its own
// bookkeeping inside the fibers is hidden from the tool.
#ifdef VEXO_SIM_TSAN
struct TsanIgnore {
    TsanIgnore() { __tsan_ignore_thread_begin(); }
    ~TsanIgnore() { __tsan_ignore_thread_end(); }
};
inline void HbRelease(void* token) { __tsan_release(token); }
inline void HbAcquire(void* token) { __tsan_acquire(token); }
#else
struct TsanIgnore {
    TsanIgnore() {}
};
inline void HbRelease(void*) {}
inline void HbAcquire(void*) {}
#endif

struct Fiber {
    void* sp = nullptr;
    char* map = nullptr;
    char* stackLow = nullptr;
    unsigned thread = 0;  // linear index of the device thread running on it
#ifdef VEXO_SIM_TSAN
    void* tsan = nullptr;
#endif
};

// k-th element of forward, reverse or an affine shuffle of 0 .. n-1.
class Order {
public:
    Order(uint64_t n, BlockOrder order, unsigned seed) : n_(n), order_(order)
    {
        if (order_ == BlockOrder::Shuffled && n_ > 1) {
            mul_ = (0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) * 0x2545F4914F6CDD1Dull)) % n_;
            while (Gcd(mul_, n_) != 1) {
                mul_ = (mul_ + 1) % n_;
            }
            add_ = (static_cast<uint64_t>(seed) * 0x9E3779B1ull) % n_;
        }
    }
    uint64_t operator()(uint64_t k) const
    {
        switch (order_) {
            case BlockOrder::Reverse: return n_ - 1 - k;
            case BlockOrder::Shuffled:
                return n_ > 1 ? static_cast<uint64_t>((static_cast<unsigned __int128>(mul_) * k + add_) % n_) : k;
            default: return k;
        }
    }

private:
    static uint64_t Gcd(uint64_t a, uint64_t b)
    {
        while (b != 0) {
            const uint64_t t = a % b;
            a = b;
            b = t;
        }
        return a;
    }
    uint64_t n_;
    BlockOrder order_;
    uint64_t mul_ = 1;
    uint64_t add_ = 0;
};

struct Block {
    ThreadBody body;
    const void* closure;
    const Order* threadOrder;
    unsigned threads;
    unsigned nextToStart = 0;
    // Arrived at the barrier, in start order: threads start in that order and are resumed
    // in it, so they also arrive in it.
    std::vector<Fiber*>* waiting;
};

void FiberMain(Fiber* self);

// Per host thread: the fibers (reused from block to block) and the running block.
struct Worker {
    void* schedulerSp = nullptr;
    Fiber* current = nullptr;
    Block* block = nullptr;
    int device = -1;
    std::vector<std::unique_ptr<Fiber>> fibers;
    std::vector<Fiber*> idle;
    std::vector<Fiber*> waiting;
    std::vector<Fiber*> resuming;
    char schedulerToken = 0;  // scheduler before the fibers it switches to
    char barrierToken = 0;    // arrivals before departures
    char endToken = 0;        // every fiber of a block before the scheduler moves on
    std::unique_ptr<unsigned char[]> shared{new unsigned char[kMaxSharedBytes + 64]};
#ifdef VEXO_SIM_ASAN
    const void* schedulerStackBottom = nullptr;
    size_t schedulerStackSize = 0;
#endif
#ifdef VEXO_SIM_TSAN
    void* schedulerFiber = nullptr;
#endif

    void* SharedBase()
    {
        const uintptr_t p = reinterpret_cast<uintptr_t>(shared.get());
        return reinterpret_cast<void*>((p + 63) & ~uintptr_t{63});
    }

    Fiber* TakeFiber()
    {
        if (!idle.empty()) {
            Fiber* f = idle.back();
            idle.pop_back();
            return f;
        }
        auto f = std::make_unique<Fiber>();
        void* map = mmap(nullptr, kStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (map == MAP_FAILED) {
            std::fprintf(stderr, "vexo cuda sim: cannot map a fiber stack\n");
            std::abort();
        }
        f->map = static_cast<char*>(map);
        mprotect(f->map, kGuardBytes, PROT_NONE);
        f->stackLow = f->map + kGuardBytes;
        // Initial frame, as vexo_sim_swap leaves one: control words, r15, r14, r13, r12,
        // rbx, rbp, return address. Aligned so that the call in vexo_sim_fiber_start
        // enters FiberMain with the stack the ABI expects.
        const uintptr_t top = reinterpret_cast<uintptr_t>(f->stackLow + kStackBytes) & ~uintptr_t{15};
        auto* frame = reinterpret_cast<uint64_t*>(top - 80);
        frame[0] = 0x037F00001F80ull;  // MXCSR 0x1F80, x87 control word 0x037F
        frame[1] = 0;
        frame[2] = 0;
        frame[3] = reinterpret_cast<uint64_t>(&FiberMain);
        frame[4] = reinterpret_cast<uint64_t>(f.get());
        frame[5] = 0;
        frame[6] = 0;
        frame[7] = reinterpret_cast<uint64_t>(&vexo_sim_fiber_start);
        f->sp = frame;
#ifdef VEXO_SIM_TSAN
        f->tsan = __tsan_create_fiber(0);
#endif
        fibers.push_back(std::move(f));
        return fibers.back().get();
    }

    ~Worker()
    {
        for (auto& f : fibers) {
#ifdef VEXO_SIM_TSAN
            __tsan_destroy_fiber(f->tsan);
#endif
#ifdef VEXO_SIM_ASAN
            // Frames left poisoned on a parked fiber would haunt the next user of these pages.
            ASAN_UNPOISON_MEMORY_REGION(f->stackLow, kStackBytes);
#endif
            munmap(f->map, kStackBytes + kGuardBytes);
        }
    }
};

thread_local Worker tWorker;

void SetThreadIdx(unsigned t)
{
    if (blockDim.y == 1 && blockDim.z == 1) {
        threadIdx = uint3{t, 0, 0};
        return;
    }
    threadIdx.x = t % blockDim.x;
    threadIdx.y = (t / blockDim.x) % blockDim.y;
    threadIdx.z = t / (blockDim.x * blockDim.y);
}

// From the scheduler into fiber f, until f parks or waits at a barrier.
void SwitchToFiber(Worker& w, Fiber* f)
{
    w.current = f;
#ifdef VEXO_SIM_TSAN
    if (w.schedulerFiber == nullptr) {
        w.schedulerFiber = __tsan_get_current_fiber();
    }
#endif
#ifdef VEXO_SIM_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f->stackLow, kStackBytes);
#endif
    HbRelease(&w.schedulerToken);
#ifdef VEXO_SIM_TSAN
    __tsan_switch_to_fiber(f->tsan, __tsan_switch_to_fiber_no_sync);
#endif
    vexo_sim_swap(&w.schedulerSp, f->sp);
#ifdef VEXO_SIM_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    w.current = nullptr;
}

void SwitchToScheduler(Worker& w, Fiber* self)
{
#ifdef VEXO_SIM_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, w.schedulerStackBottom, w.schedulerStackSize);
#endif
#ifdef VEXO_SIM_TSAN
    __tsan_switch_to_fiber(w.schedulerFiber, __tsan_switch_to_fiber_no_sync);
#endif
    vexo_sim_swap(&self->sp, w.schedulerSp);
#ifdef VEXO_SIM_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    HbAcquire(&w.schedulerToken);
}

// A fiber starts the block's threads one after another until one of them waits at a
// barrier (the scheduler then starts the next thread on another fiber) or none is left.
void FiberMain(Fiber* self)
{
    Worker& w = tWorker;
#ifdef VEXO_SIM_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &w.schedulerStackBottom, &w.schedulerStackSize);
#endif
    HbAcquire(&w.schedulerToken);
    for (;;) {
        for (;;) {
            Block* b = nullptr;
            {
                TsanIgnore ignore;
                b = w.block;
                if (b->nextToStart >= b->threads) {
                    break;
                }
                self->thread = static_cast<unsigned>((*b->threadOrder)(b->nextToStart++));
                SetThreadIdx(self->thread);
            }
            try {
                b->body(b->closure);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "vexo cuda sim: exception thrown in device code: %s\n", e.what());
                std::abort();
            } catch (...) {
                std::fprintf(stderr, "vexo cuda sim: exception thrown in device code\n");
                std::abort();
            }
            // A returned thread counts as arrived at every later barrier.
            HbRelease(&w.barrierToken);
        }
        {
            TsanIgnore ignore;
            w.idle.push_back(self);
        }
        HbRelease(&w.endToken);
        SwitchToScheduler(w, self);
    }
}

void RunBlock(Worker& w, Block& b)
{
    w.block = &b;
    for (;;) {
        if (b.nextToStart < b.threads) {
            SwitchToFiber(w, w.TakeFiber());
            continue;
        }
        if (b.waiting->empty()) {
            break;
        }
        // Every thread has started and each has returned or arrived: release the barrier.
        w.resuming.swap(w.waiting);
        w.waiting.clear();
        for (Fiber* f : w.resuming) {
            SwitchToFiber(w, f);
        }
    }
    HbAcquire(&w.endToken);
    w.block = nullptr;
}

}  // namespace

int CurrentKernelDevice()
{
    return tWorker.device;
}

void SyncThreads()
{
    Worker& w = tWorker;
    Fiber* self = nullptr;
    {
        TsanIgnore ignore;
        self = w.current;
        if (self == nullptr || w.block == nullptr) {
            std::fprintf(stderr, "vexo cuda sim: __syncthreads() called outside a kernel\n");
            std::abort();
        }
        w.block->waiting->push_back(self);
    }
    HbRelease(&w.barrierToken);
    SwitchToScheduler(w, self);
    HbAcquire(&w.barrierToken);
    TsanIgnore ignore;
    SetThreadIdx(self->thread);
}

void* DynamicShared()
{
    return tWorker.SharedBase();
}

namespace {

// The blocks of a grid run on the launching thread's OpenMP pool, which a real device never
// touches, so what a fork does to that pool is the simulation's to mend. GNU OpenMP leaves
// the forking thread's pool in the child without its threads, and a team on it would wait
// for them for ever: the pool is ended before each fork, and the child starts one afresh.
// A pool in use by a region cannot be ended; in a child of a process that had threads the
// blocks then run on the child's one thread.
thread_local bool tStalePool = false;
thread_local bool tForkedWithPool = false;

void BeforeFork()
{
#if !defined(KMP_VERSION_MAJOR)
    tForkedWithPool = tStalePool || (omp_pause_resource_all(omp_pause_soft) != 0 && !__libc_single_threaded);
#endif
}

void InChild()
{
    tStalePool = tForkedWithPool;
}

[[maybe_unused]] const int gForkHandlers = pthread_atfork(BeforeFork, nullptr, InChild);

// Whether a grid's blocks may take a team: not inside a parallel region (the caller's
// threads are the team there), nor on a stale pool.
bool BlocksTakeTeam()
{
    return !tStalePool && omp_get_active_level() == 0;
}

}  // namespace

void RunKernel(const LaunchConfig& c, ThreadBody body, const void* closure)
{
    if (tWorker.block != nullptr) {
        std::fprintf(stderr, "vexo cuda sim: kernels cannot be launched from device code\n");
        std::abort();
    }
    if (BeginLaunch(c) != cudaSuccess) {
        return;
    }
    const int device = LaunchDevice();
    unsigned seed = 1;
    const BlockOrder order = CurrentBlockOrder(&seed);
    const uint64_t blocks = static_cast<uint64_t>(c.grid.x) * c.grid.y * c.grid.z;
    const unsigned threads = c.block.x * c.block.y * c.block.z;
    const Order blockOrder(blocks, order, seed);
    const Order threadOrder(threads, order, seed + 1);

    auto runBlock = [&](uint64_t k) {
        Worker& w = tWorker;
        w.device = device;
        blockDim = uint3{c.block.x, c.block.y, c.block.z};
        gridDim = uint3{c.grid.x, c.grid.y, c.grid.z};
        const uint64_t b = blockOrder(k);
        blockIdx.x = static_cast<unsigned>(b % c.grid.x);
        blockIdx.y = static_cast<unsigned>((b / c.grid.x) % c.grid.y);
        blockIdx.z = static_cast<unsigned>(b / (static_cast<uint64_t>(c.grid.x) * c.grid.y));
        std::memset(w.SharedBase(), kFreshSharedByte, c.sharedBytes);
        w.waiting.clear();
        Block block{body, closure, &threadOrder, threads, 0, &w.waiting};
        RunBlock(w, block);
        w.device = -1;
    };
    if (blocks == 1) {
        runBlock(0);
        return;
    }
#pragma omp parallel for schedule(dynamic, 4) if (BlocksTakeTeam())
    for (int64_t k = 0; k < static_cast<int64_t>(blocks); ++k) {
        runBlock(static_cast<uint64_t>(k));
    }
}

}  // namespace detail
}  // namespace vexo_sim
