// Threads, locks, conditions, keys, priorities, names and child processes.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osal_test_util.h"
#include "tosl_deadline.h"
#include "tosl_linux_thread.h"

namespace {

using osal_test::ReadWhole;
using osal_test::RunInChild;
using osal_test::TempDir;
using osal_test::WaitBounded;
using osal_test::WriteWhole;

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock in seconds, as a fraction.
double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void* Noop(void*)
{
    return nullptr;
}

void* CountUp(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return nullptr;
}

// Reads the Threads: field of /proc/self/status; atoi starts just after the 8-character label and
// skips the blank before the count. Returns -1 if the field is absent.
int ThreadCount()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

TEST(OsalThread, DeadlineCarriesNanosecondsIntoSeconds)
{
    struct Case {
        long sec, nsec;
        uint32_t ms;
        long wantSec, wantNsec;
    };
    // Traced: 700000000 ns plus 1500 ms is 1 s plus 1200000000 ns, which carries to 2 s and
    // 200000000 ns. UINT32_MAX ms is 4294967 s and 295 ms; adding 900000000 ns gives 1195000000
    // ns, which carries 1 into 100 + 4294967 s.
    const Case cases[] = {
        {0, 600000000, 400, 1, 0},
        {0, 700000000, 1500, 2, 200000000},
        {0, 0, 0, 0, 0},
        {0, 0, 999, 0, 999000000},
        {5, 999999999, 1, 6, 999999},
        {100, 900000000, UINT32_MAX, 4295068, 195000000},  // 100.9 s + 4294967.295 s
    };
    for (const Case& c : cases) {
        struct timespec now;
        now.tv_sec = c.sec;
        now.tv_nsec = c.nsec;
        struct timespec d = TsDeadlineAfter(now, c.ms);
        EXPECT_EQ(d.tv_sec, c.wantSec) << c.sec << "." << c.nsec << " + " << c.ms;
        EXPECT_EQ(d.tv_nsec, c.wantNsec) << c.sec << "." << c.nsec << " + " << c.ms;
    }
}

TEST(OsalThread, ArgumentChecksGiveInvalidParam)
{
    pthread_t t;
    tsTaskEntry entry = {Noop, nullptr};
    tsTaskEntry noStart = {nullptr, nullptr};
    tsTaskAttr attr = {};
    pid_t pid;
    char name[16];
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    const pthread_t self = pthread_self();

    auto withAttr = [&](tsTaskAttr a) { return tsCreateTaskWithThreadAttr(&t, &entry, &a); };
    // 16383 is one byte below 16384, the smallest stack the next test shows passing the check.
    tsTaskAttr stack16383 = {};
    stack16383.stackFlag = 1;
    stack16383.stackSize = 16383;
    tsTaskAttr policy3 = {};
    policy3.policyFlag = 1;
    // Policy 3 is refused, while policy 0 (time sharing) and 2 (round robin) pass in other tests.
    policy3.policy = 3;
    tsTaskAttr prio0 = {};
    prio0.priorityFlag = 1;
    // Priorities 0 and 100 are both refused, whereas 1 and 7 are accepted in the tests below.
    prio0.priority = 0;
    tsTaskAttr prio100 = prio0;
    prio100.priority = 100;
    // A bad priority is caught even when the policy part is fine.
    tsTaskAttr policyOkPrio100 = prio100;
    policyOkPrio100.policyFlag = 1;
    policyOkPrio100.policy = 2;

    struct Row {
        const char* what;
        std::function<int()> call;
    };
    // Each row must be refused with TS_INVALID_PARAM: nice values 20 and -21 lie outside the
    // system range of -20 to 19, and a name buffer of 15 bytes is one short of the 16 that a name
    // with its NUL needs.
    const std::vector<Row> rows = {
        {"create null handle", [&] { return tsCreateTask(nullptr, &entry); }},
        {"create null entry", [&] { return tsCreateTask(&t, nullptr); }},
        {"create null start", [&] { return tsCreateTask(&t, &noStart); }},
        {"detach null handle", [&] { return tsCreateTaskWithDetach(nullptr, &entry); }},
        {"detach null start", [&] { return tsCreateTaskWithDetach(&t, &noStart); }},
        {"attr null entry", [&] { return tsCreateTaskWithAttr(&t, nullptr); }},
        {"attr null start", [&] { return tsCreateTaskWithAttr(&t, &noStart); }},
        {"thread attr null attr", [&] { return tsCreateTaskWithThreadAttr(&t, &entry, nullptr); }},
        {"thread attr null start", [&] { return tsCreateTaskWithThreadAttr(&t, &noStart, &attr); }},
        {"stack 16383", [&] { return withAttr(stack16383); }},
        {"policy 3", [&] { return withAttr(policy3); }},
        {"priority 0", [&] { return withAttr(prio0); }},
        {"priority 100", [&] { return withAttr(prio100); }},
        {"round robin priority 100", [&] { return withAttr(policyOkPrio100); }},
        {"join null", [&] { return tsJoinTask(nullptr); }},
        {"process null file", [&] { return tsCreateProcess(nullptr, nullptr, nullptr, &pid); }},
        {"process null pid", [&] { return tsCreateProcess("true", nullptr, nullptr, nullptr); }},
        {"mutex init", [&] { return tsMutexInit(nullptr); }},
        {"mutex lock", [&] { return tsMutexLock(nullptr); }},
        {"mutex trylock", [&] { return tsMutexTryLock(nullptr); }},
        {"mutex unlock", [&] { return tsMutexUnLock(nullptr); }},
        {"mutex destroy", [&] { return tsMutexDestroy(nullptr); }},
        {"cond lock init", [&] { return tsCondLockInit(nullptr); }},
        {"cond lock", [&] { return tsCondLock(nullptr); }},
        {"cond unlock", [&] { return tsCondUnLock(nullptr); }},
        {"cond lock destroy", [&] { return tsCondLockDestroy(nullptr); }},
        {"rw init", [&] { return tsRWLockInit(nullptr); }},
        {"rw rd", [&] { return tsRWLockRDLock(nullptr); }},
        {"rw try rd", [&] { return tsRWLockTryRDLock(nullptr); }},
        {"rw wr", [&] { return tsRWLockWRLock(nullptr); }},
        {"rw try wr", [&] { return tsRWLockTryWRLock(nullptr); }},
        {"rd unlock", [&] { return tsRDLockUnLock(nullptr); }},
        {"wr unlock", [&] { return tsWRLockUnLock(nullptr); }},
        {"rw destroy", [&] { return tsRWLockDestroy(nullptr); }},
        {"cond init", [&] { return tsCondInit(nullptr); }},
        {"cond wait null mutex", [&] { return tsCondWait(&c, nullptr); }},
        {"cond wait null cond", [&] { return tsCondWait(nullptr, &m); }},
        {"cond timed null cond", [&] { return tsCondTimedWait(nullptr, &m, 1); }},
        {"cond timed null mutex", [&] { return tsCondTimedWait(&c, nullptr, 1); }},
        {"notify", [&] { return tsCondNotify(nullptr); }},
        {"notify all", [&] { return tsCondNotifyAll(nullptr); }},
        {"cond destroy", [&] { return tsCondDestroy(nullptr); }},
        {"tls create", [&] { return tsTlsCreate(nullptr, nullptr); }},
        {"tls set null", [&] { return tsTlsSet(key, nullptr); }},
        {"process nice 20", [&] { return tsSetProcessPrio(0, 20); }},
        {"process nice -21", [&] { return tsSetProcessPrio(0, -21); }},
        {"process pid -1", [&] { return tsSetProcessPrio(-1, 0); }},
        {"thread prio null", [&] { return tsGetThreadPrio(nullptr); }},
        {"set thread prio null", [&] { return tsSetThreadPrio(nullptr, 1); }},
        {"set thread prio 0", [&] { return tsSetThreadPrio(&self, 0); }},
        {"set thread prio 100", [&] { return tsSetThreadPrio(&self, 100); }},
        {"set name null thread", [&] { return tsSetThreadName(nullptr, "x"); }},
        {"set name null name", [&] { return tsSetThreadName(&self, nullptr); }},
        {"get name null thread", [&] { return tsGetThreadName(nullptr, name, 16); }},
        {"get name null buffer", [&] { return tsGetThreadName(&self, nullptr, 16); }},
        {"get name 15 bytes", [&] { return tsGetThreadName(&self, name, 15); }},
        {"set current name null", [&] { return tsSetCurrentThreadName(nullptr); }},
        {"get current name null", [&] { return tsGetCurrentThreadName(nullptr, 16); }},
        {"get current name 15 bytes", [&] { return tsGetCurrentThreadName(name, 15); }},
    };
    // The thread count taken before and after the rows shows that no refused create call left a
    // thread behind.
    const int threadsBefore = ThreadCount();
    for (const Row& r : rows) {
        EXPECT_EQ(r.call(), TS_INVALID_PARAM) << r.what;
    }
    EXPECT_EQ(ThreadCount(), threadsBefore) << "a refused call started a thread";
    // tsGetProcessPrio reports failure as INT_MAX, which no nice value can be; ProcessNiceValues
    // uses the same value for a missing process.
    EXPECT_EQ(tsGetProcessPrio(-1), 2147483647);
    pthread_key_delete(key);
}

TEST(OsalThread, CreateAndJoin)
{
    std::atomic<int> runs{0};
    tsTaskEntry entry = {CountUp, &runs};
    pthread_t t;
    ASSERT_EQ(tsCreateTask(&t, &entry), TS_OK);
    EXPECT_EQ(tsJoinTask(&t), TS_OK);
    EXPECT_EQ(runs.load(), 1);
}

TEST(OsalThread, FlagsActOnlyWhenExactlyOne)
{
    // Every row would be refused or change the thread if its flag counted; with a flag of
    // 2 (or 0) the thread is created joinable with default settings.
    struct Case {
        const char* what;
        tsTaskAttr attr;
    };
    // Read against their labels, the brace rows fill, in turn, detach flag, priority flag and
    // value, policy flag and value, and stack flag and size.
    const Case cases[] = {
        {"all zero", {}},
        {"detach 2", {2, 0, 0, 0, 0, 0, 0}},
        {"priority 2, value 0", {0, 2, 0, 0, 0, 0, 0}},
        {"policy 2, value 9", {0, 0, 0, 2, 9, 0, 0}},
        {"stack 2, size 1", {0, 0, 0, 0, 0, 2, 1}},
        {"policy 1 time sharing", {0, 0, 0, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::atomic<int> runs{0};
        tsTaskEntry entry = {CountUp, &runs};
        pthread_t t;
        ASSERT_EQ(tsCreateTaskWithThreadAttr(&t, &entry, &c.attr), TS_OK) << c.what;
        // A detach flag of 2 is not 1, so the thread stays joinable and the join succeeds.
        EXPECT_EQ(tsJoinTask(&t), TS_OK) << c.what;  // still joinable
        EXPECT_EQ(runs.load(), 1) << c.what;
    }

    // The smallest stack passes the check; whether the system can fit a thread into it
    // depends on its TLS size, so only the refusal is ruled out.
    tsTaskAttr smallest = {};
    smallest.stackFlag = 1;
    // 16384 is the smallest size the check accepts.
    smallest.stackSize = 16384;
    std::atomic<int> runs{0};
    tsTaskEntry entry = {CountUp, &runs};
    pthread_t t;
    int r = tsCreateTaskWithThreadAttr(&t, &entry, &smallest);
    EXPECT_NE(r, TS_INVALID_PARAM);
    if (r == TS_OK) {
        EXPECT_EQ(tsJoinTask(&t), TS_OK);
    }
}

// Filled by a detached thread about itself; it publishes through `done` and is never
// joined, so this lives outside any test's stack.
struct SelfReport {
    // The release store here pairs with the acquire load in AwaitReport, so once done reads 1 the
    // other two fields are visible to the test thread.
    std::atomic<int> done{0};
    int detachState = -1;
    size_t stackSize = 0;
};
// One slot for each of the two detached threads the test starts.
SelfReport g_detached[2];

// Reads the running thread's real attributes through glibc's pthread_getattr_np; if that call
// fails, the fields keep -1 and 0 and the test's checks fail.
void* ReportSelf(void* arg)
{
    SelfReport* out = static_cast<SelfReport*>(arg);
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getdetachstate(&a, &out->detachState);
        pthread_attr_getstacksize(&a, &out->stackSize);
        pthread_attr_destroy(&a);
    }
    out->done.store(1, std::memory_order_release);
    return nullptr;
}

// Polls every millisecond; gives false after 10 s so that a thread that never reports does not
// hang the test.
bool AwaitReport(const SelfReport& r)
{
    const auto t0 = Clock::now();
    while (r.done.load(std::memory_order_acquire) == 0) {
        if (SecondsSince(t0) > 10) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(OsalThread, DetachedThreadsSeeThemselvesDetached)
{
    pthread_t t;
    tsTaskEntry plain = {ReportSelf, &g_detached[0]};
    ASSERT_EQ(tsCreateTaskWithDetach(&t, &plain), TS_OK);
    ASSERT_TRUE(AwaitReport(g_detached[0]));
    EXPECT_EQ(g_detached[0].detachState, PTHREAD_CREATE_DETACHED);

    tsTaskAttr attr = {};
    attr.detachFlag = 1;
    attr.stackFlag = 1;
    // 1 MiB; the system may round the stack up, so anything up to 64 KiB above that is accepted.
    attr.stackSize = 1u << 20;
    tsTaskEntry sized = {ReportSelf, &g_detached[1]};
    ASSERT_EQ(tsCreateTaskWithThreadAttr(&t, &sized, &attr), TS_OK);
    ASSERT_TRUE(AwaitReport(g_detached[1]));
    EXPECT_EQ(g_detached[1].detachState, PTHREAD_CREATE_DETACHED);
    EXPECT_GE(g_detached[1].stackSize, 1u << 20);
    EXPECT_LT(g_detached[1].stackSize, (1u << 20) + (1u << 16));
}

struct SchedReport {
    int policy = -1;
    int priority = -1;
};

// Records the policy and static priority the thread runs with, as seen from inside it.
void* ReportSched(void* arg)
{
    SchedReport* out = static_cast<SchedReport*>(arg);
    struct sched_param p;
    pthread_getschedparam(pthread_self(), &out->policy, &p);
    out->priority = p.sched_priority;
    return nullptr;
}

TEST(OsalThread, RealTimeTaskNeedsTheSuperUser)
{
    // As the super-user the thread is round robin at priority 1, unless the container
    // withholds real-time scheduling, in which case creation fails.
    if (getuid() == 0) {
        SchedReport rep;
        tsTaskEntry entry = {ReportSched, &rep};
        pthread_t t;
        int r = tsCreateTaskWithAttr(&t, &entry);
        // Both results are valid here; which one comes depends on whether real-time scheduling is
        // granted.
        EXPECT_TRUE(r == TS_OK || r == TS_ERROR) << r;
        if (r == TS_OK) {
            ASSERT_EQ(tsJoinTask(&t), TS_OK);
            EXPECT_EQ(rep.policy, SCHED_RR);
            EXPECT_EQ(rep.priority, 1);
        }
    }

    // Anyone else is refused before a thread exists. Dropping the user id is for good,
    // so it happens in a child.
    int code = RunInChild([] {
        // Drops to an unprivileged group and user, group first; the second check makes sure the
        // refusal below is tested without privilege.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 10;
        }
        if (getuid() == 0) {
            return 11;
        }
        std::atomic<int> runs{0};
        tsTaskEntry entry = {CountUp, &runs};
        pthread_t t;
        const int before = ThreadCount();
        if (tsCreateTaskWithAttr(&t, &entry) != TS_ERROR) {
            return 1;
        }
        // The 20 ms pause gives a thread that was wrongly started time to show in the count and to
        // run CountUp.
        usleep(20000);
        return ThreadCount() == before && runs.load() == 0 ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

TEST(OsalThread, MutexExcludesAndTryLockReportsBusy)
{
    pthread_mutex_t m;
    ASSERT_EQ(tsMutexInit(&m), TS_OK);
    ASSERT_EQ(tsMutexLock(&m), TS_OK);
    int busy = 0;
    // The try comes from another thread, so it meets the lock as held by someone else.
    std::thread([&] { busy = tsMutexTryLock(&m); }).join();
    EXPECT_EQ(busy, TS_ERROR);
    ASSERT_EQ(tsMutexUnLock(&m), TS_OK);

    long counter = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                // tsCondLock and tsCondUnLock act on the same pthread_mutex_t as tsMutexLock; the
                // exact total below shows they exclude each other.
                tsCondLock(&m);
                ++counter;
                tsCondUnLock(&m);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Four workers times 20000 increments.
    EXPECT_EQ(counter, 80000);
    // With every worker finished the mutex is free, so a try succeeds.
    EXPECT_EQ(tsMutexTryLock(&m), TS_OK);
    EXPECT_EQ(tsMutexUnLock(&m), TS_OK);
    EXPECT_EQ(tsMutexDestroy(&m), TS_OK);

    pthread_mutex_t cm;
    ASSERT_EQ(tsCondLockInit(&cm), TS_OK);
    EXPECT_EQ(tsCondLockDestroy(&cm), TS_OK);
}

TEST(OsalThread, ReadWriteLockSharesReadsAndExcludesWrites)
{
    pthread_rwlock_t l;
    ASSERT_EQ(tsRWLockInit(&l), TS_OK);
    // Runs f on a fresh thread and joins it, so each try meets the lock as held by another thread;
    // 99 tells apart a thread that never stored a result.
    auto fromOther = [&](std::function<int()> f) {
        int r = 99;
        std::thread([&] { r = f(); }).join();
        return r;
    };

    ASSERT_EQ(tsRWLockRDLock(&l), TS_OK);
    // A second reader gets in while the first holds the lock, then lets go at once so the write
    // tries below see only the first reader.
    EXPECT_EQ(fromOther([&] {
        int r = tsRWLockTryRDLock(&l);
        if (r == TS_OK) {
            tsRDLockUnLock(&l);
        }
        return r;
    }), TS_OK);
    EXPECT_EQ(fromOther([&] { return tsRWLockTryWRLock(&l); }), TS_ERROR);
    ASSERT_EQ(tsRDLockUnLock(&l), TS_OK);

    ASSERT_EQ(tsRWLockWRLock(&l), TS_OK);
    EXPECT_EQ(fromOther([&] { return tsRWLockTryRDLock(&l); }), TS_ERROR);
    EXPECT_EQ(fromOther([&] { return tsRWLockTryWRLock(&l); }), TS_ERROR);
    ASSERT_EQ(tsWRLockUnLock(&l), TS_OK);

    // With the lock free, a try for the write lock succeeds.
    ASSERT_EQ(tsRWLockTryWRLock(&l), TS_OK);
    ASSERT_EQ(tsWRLockUnLock(&l), TS_OK);

    // Writers and readers together: readers must never see a half-done update.
    long a = 0;
    long b = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> ts;
    // Two writers and two readers run at once, each looping 5000 times.
    for (int i = 0; i < 2; ++i) {
        ts.emplace_back([&] {
            for (int k = 0; k < 5000; ++k) {
                tsRWLockWRLock(&l);
                ++a;
                ++b;
                tsWRLockUnLock(&l);
            }
        });
        ts.emplace_back([&] {
            for (int k = 0; k < 5000; ++k) {
                tsRWLockRDLock(&l);
                // Both counters change only under the write lock, so a reader sees them differ
                // only if a read overlapped a write.
                if (a != b) {
                    torn.fetch_add(1);
                }
                tsRDLockUnLock(&l);
            }
        });
    }
    for (auto& t : ts) {
        t.join();
    }
    // Two writers times 5000 increments.
    EXPECT_EQ(a, 10000);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(tsRWLockDestroy(&l), TS_OK);
}

TEST(OsalThread, TimedWaitRunsOnTheMonotonicClock)
{
    pthread_cond_t c;
    pthread_mutex_t m;
    ASSERT_EQ(tsCondInit(&c), TS_OK);
    ASSERT_EQ(tsMutexInit(&m), TS_OK);
    // Every timed wait needs the mutex held; each wait returns with it held again.
    ASSERT_EQ(tsCondLock(&m), TS_OK);

    auto t0 = Clock::now();
    // A zero wait times out at once.
    EXPECT_EQ(tsCondTimedWait(&c, &m, 0), TS_TIMEOUT);
    EXPECT_LT(SecondsSince(t0), 0.5);

    // Had the deadline been taken on another clock than the condition's, this would
    // return at once or hang.
    t0 = Clock::now();
    EXPECT_EQ(tsCondTimedWait(&c, &m, 150), TS_TIMEOUT);
    const double waited = SecondsSince(t0);
    // 0.149 rather than 0.150 leaves room for the rounding of the two clock readings.
    EXPECT_GE(waited, 0.149);
    EXPECT_LT(waited, 5.0);

    // ready is only touched with m held; the signaller cannot take m until the test is waiting,
    // and the loop absorbs spurious wakeups.
    bool ready = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tsCondLock(&m);
        ready = true;
        tsCondNotify(&c);
        tsCondUnLock(&m);
    });
    int r = TS_OK;
    while (!ready && r == TS_OK) {
        // Each wait is capped at 10 s, so a lost notify ends as TS_TIMEOUT, which the loop stops
        // on and the check then reports.
        r = tsCondTimedWait(&c, &m, 10000);
    }
    EXPECT_EQ(r, TS_OK);
    EXPECT_TRUE(ready);
    // The successful wait returned with m held, so it is released before the join.
    ASSERT_EQ(tsCondUnLock(&m), TS_OK);
    signaller.join();

    EXPECT_EQ(tsCondDestroy(&c), TS_OK);
    EXPECT_EQ(tsMutexDestroy(&m), TS_OK);
}

TEST(OsalThread, NotifyAllWakesEveryWaiter)
{
    pthread_cond_t c;
    pthread_mutex_t m;
    ASSERT_EQ(tsCondInit(&c), TS_OK);
    ASSERT_EQ(tsMutexInit(&m), TS_OK);
    // Counts workers that hold the lock and are about to wait; all three share m with the test.
    int waiting = 0;
    bool go = false;
    int woke = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
        ts.emplace_back([&] {
            tsCondLock(&m);
            ++waiting;
            while (!go) {
                tsCondWait(&c, &m);
            }
            ++woke;
            tsCondUnLock(&m);
        });
    }
    // Wait until all three sleep on the condition, then release them with one call.
    for (int spins = 0; spins < 10000; ++spins) {
        tsCondLock(&m);
        const bool all = waiting == 3;
        tsCondUnLock(&m);
        if (all) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tsCondLock(&m);
    go = true;
    EXPECT_EQ(tsCondNotifyAll(&c), TS_OK);
    tsCondUnLock(&m);
    for (auto& t : ts) {
        t.join();
    }
    EXPECT_EQ(woke, 3);
    EXPECT_EQ(tsCondNotify(&c), TS_OK);  // nobody waiting is not an error
    EXPECT_EQ(tsCondDestroy(&c), TS_OK);
    EXPECT_EQ(tsMutexDestroy(&m), TS_OK);
}

// Counts calls of the key's destructor.
std::atomic<int> g_tlsDestroyed{0};

TEST(OsalThread, ThreadLocalValuesArePerThread)
{
    pthread_key_t key;
    // A lambda without captures converts to the plain function pointer the destructor slot takes.
    ASSERT_EQ(tsTlsCreate(&key, [](void*) { g_tlsDestroyed.fetch_add(1); }), TS_OK);
    int mine = 1;
    int theirs = 2;
    // A fresh key reads null in every thread.
    EXPECT_EQ(tsTlsGet(key), nullptr);
    ASSERT_EQ(tsTlsSet(key, &mine), TS_OK);
    // seen starts at &mine, so finding null afterwards proves the worker wrote it and that the
    // main thread's value did not carry over.
    void* seen = &mine;
    void* seenAfterSet = nullptr;
    std::thread([&] {
        seen = tsTlsGet(key);
        tsTlsSet(key, &theirs);
        seenAfterSet = tsTlsGet(key);
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(seenAfterSet, &theirs);
    // The destructor ran once, for the worker's non-null value as the worker exited; the main
    // thread's value is still set.
    EXPECT_EQ(g_tlsDestroyed.load(), 1);  // the worker's value, at its exit
    EXPECT_EQ(tsTlsGet(key), &mine);
    EXPECT_EQ(tsTlsDelete(key), TS_OK);
}

TEST(OsalThread, NamesRoundTrip)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    // The worker blocks on this mutex until the test unlocks it, so the thread stays alive while
    // it is named and queried.
    pthread_mutex_lock(&m);
    std::thread worker([&] {
        pthread_mutex_lock(&m);  // held by the test until it is done naming
        pthread_mutex_unlock(&m);
    });
    pthread_t h = worker.native_handle();
    char buf[16];
    EXPECT_EQ(tsSetThreadName(&h, "vexo-worker"), TS_OK);
    EXPECT_EQ(tsGetThreadName(&h, buf, 16), TS_OK);
    EXPECT_STREQ(buf, "vexo-worker");
    // Sixteen characters plus the NUL exceed the 16 bytes a thread name may take.
    EXPECT_EQ(tsSetThreadName(&h, "sixteen-chars-xx"), TS_ERROR);  // 15 is the limit
    EXPECT_EQ(tsGetThreadPrio(&h), 0);  // time sharing has no static priority
    pthread_mutex_unlock(&m);
    worker.join();

    // The main thread's name is saved so it can be put back at the end of the test.
    char old[16];
    ASSERT_EQ(tsGetCurrentThreadName(old, 16), TS_OK);
    EXPECT_EQ(tsSetCurrentThreadName("vexo-main"), TS_OK);
    EXPECT_EQ(tsGetCurrentThreadName(buf, 16), TS_OK);
    EXPECT_STREQ(buf, "vexo-main");
    const pthread_t self = pthread_self();
    EXPECT_EQ(tsGetThreadName(&self, buf, 16), TS_OK);
    EXPECT_STREQ(buf, "vexo-main");
    tsSetCurrentThreadName(old);
}

TEST(OsalThread, ProcessNiceValues)
{
    // Nice values stick to the process, so they are changed in a child.
    int code = RunInChild([] {
        // Raising the nice value needs no privilege.
        if (tsSetProcessPrio(0, 5) != 0) {
            return 1;
        }
        if (tsGetProcessPrio(0) != 5 || tsGetProcessPrio(getpid()) != 5) {
            return 2;
        }
        // -1 is a nice value, not a failure, when errno stays clear.
        if (tsSetProcessPrio(0, -1) == 0) {
            errno = 0;
            if (tsGetProcessPrio(0) != -1 || errno != 0) {
                return 3;
            }
        }
        // No such process.
        if (tsGetProcessPrio(0x3ffffff0) != 2147483647) {
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(OsalThread, ThreadPriorityRoundRobinWhenPermitted)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    std::thread worker([&] {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    });
    pthread_t h = worker.native_handle();
    // 7 passes the argument check; without the right to real-time scheduling the system refuses
    // and TS_ERROR comes back.
    int r = tsSetThreadPrio(&h, 7);
    EXPECT_TRUE(r == TS_OK || r == TS_ERROR);
    if (r == TS_OK) {
        EXPECT_EQ(tsGetThreadPrio(&h), 7);
        int policy = -1;
        struct sched_param p;
        pthread_getschedparam(h, &policy, &p);
        EXPECT_EQ(policy, SCHED_RR);
    }
    pthread_mutex_unlock(&m);
    worker.join();
}

// The child's exit code, or -1 if it timed out or did not exit normally.
int ExitStatus(pid_t pid)
{
    const int status = WaitBounded(pid);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OsalProcess, RedirectOverwritesFromTheStartAndKeepsTheTail)
{
    TempDir dir;
    const std::string out = dir / "out";
    // Twenty known bytes, so any truncation or any write at a later offset would show.
    WriteWhole(out, "0123456789ABCDEFGHIJ");
    // Standard output and error share one open file, so one offset.
    char a0[] = "sh";
    char a1[] = "-c";
    char a2[] = "printf abc; printf XY >&2";
    char* argv[] = {a0, a1, a2, nullptr};
    tsProcessArgs args = {argv, 0, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(tsCreateProcess("sh", &args, out.c_str(), &pid), TS_OK);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitStatus(pid), 0);
    // abc and XY land at offsets 0 to 4 over "01234"; the shared offset puts XY after abc, and the
    // file is not truncated, so the tail stays.
    EXPECT_EQ(ReadWhole(out), "abcXY56789ABCDEFGHIJ");
}

TEST(OsalProcess, CreatesMissingRedirectFilePrivate)
{
    TempDir dir;
    const std::string out = dir / "new";
    char a0[] = "sh";
    char a1[] = "-c";
    char a2[] = "echo made";
    char* argv[] = {a0, a1, a2, nullptr};
    tsProcessArgs args = {argv, 0, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(tsCreateProcess("sh", &args, out.c_str(), &pid), TS_OK);
    EXPECT_EQ(ExitStatus(pid), 0);
    EXPECT_EQ(ReadWhole(out), "made\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The redirect file is created with read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A redirect that cannot open leaves the child running without one.
    char b2[] = "exit 3";
    char* argv2[] = {a0, a1, b2, nullptr};
    tsProcessArgs args2 = {argv2, 0, nullptr};
    // The redirect cannot open, yet the program still runs and exit 3 comes back.
    ASSERT_EQ(tsCreateProcess("sh", &args2, (dir / "no/such/dir").c_str(), &pid), TS_OK);
    EXPECT_EQ(ExitStatus(pid), 3);
}

TEST(OsalProcess, RedirectSurvivesACallerWithoutStandardOutput)
{
    TempDir dir;
    const std::string out = dir / "out";
    // The caller runs with standard output closed, so the redirect file opens as 1.
    int code = RunInChild([&] {
        // Runs inside the RunInChild process, whose alarm(15) also bounds the plain waitpid below.
        close(STDOUT_FILENO);
        char a0[] = "sh";
        char a1[] = "-c";
        char a2[] = "echo out; echo err >&2";
        char* argv[] = {a0, a1, a2, nullptr};
        tsProcessArgs args = {argv, 0, nullptr};
        pid_t pid = -1;
        if (tsCreateProcess("sh", &args, out.c_str(), &pid) != TS_OK) {
            return 1;
        }
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    });
    EXPECT_EQ(code, 0);
    // Both lines reach the file although it opened as descriptor 1.
    EXPECT_EQ(ReadWhole(out), "out\nerr\n");
}

TEST(OsalProcess, RedirectSurvivesACallerWithoutStandardInput)
{
    TempDir dir;
    const std::string out = dir / "out";
    // The caller runs with standard input closed, so the redirect file opens as 0; the
    // child must still write to it, and its own input must stay closed as the caller's.
    int code = RunInChild([&] {
        close(STDIN_FILENO);
        char a0[] = "sh";
        char a1[] = "-c";
        char a2[] = "echo out; echo err >&2; test -e /proc/$$/fd/0 || echo no-input";
        char* argv[] = {a0, a1, a2, nullptr};
        tsProcessArgs args = {argv, 0, nullptr};
        pid_t pid = -1;
        if (tsCreateProcess("sh", &args, out.c_str(), &pid) != TS_OK) {
            return 1;
        }
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    });
    EXPECT_EQ(code, 0);
    // The last line shows the child's own standard input closed, as it was in the caller.
    EXPECT_EQ(ReadWhole(out), "out\nerr\nno-input\n");
}

TEST(OsalProcess, ChildGetsOnlyTheGivenEnvironment)
{
    TempDir dir;
    const std::string out = dir / "env";
    // Set only in the test process; the empty field after "|" shows it did not reach the child.
    setenv("VEXO_OSAL_PARENT_ONLY", "leaked", 1);
    char a0[] = "sh";
    char a1[] = "-c";
    char a2[] = "printf '%s|%s' \"$VEXO_OSAL_T\" \"$VEXO_OSAL_PARENT_ONLY\"";
    char* argv[] = {a0, a1, a2, nullptr};
    char e0[] = "VEXO_OSAL_T=hello world";
    char* envp[] = {e0, nullptr};
    tsProcessArgs args = {argv, 0, envp};
    pid_t pid = -1;
    // "sh" is found on the caller's search path although the child's environment has none.
    ASSERT_EQ(tsCreateProcess("sh", &args, out.c_str(), &pid), TS_OK);
    EXPECT_EQ(ExitStatus(pid), 0);
    // The space inside the given value survives intact.
    EXPECT_EQ(ReadWhole(out), "hello world|");
    unsetenv("VEXO_OSAL_PARENT_ONLY");
}

TEST(OsalProcess, FailedExecExitsOneWithoutFlushingTheParentsBuffers)
{
    TempDir dir;
    const std::string log = dir / "log";
    FILE* f = fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // fputs leaves "once" in the stdio buffer unflushed until fclose.
    fputs("once", f);  // sits in the parent's buffer, which the child inherits
    pid_t pid = -1;
    // The call succeeds because the fork did; the failed exec shows only in the child's exit code
    // of 1.
    ASSERT_EQ(tsCreateProcess("vexo-osal-no-such-program", nullptr, nullptr, &pid), TS_OK);
    EXPECT_EQ(ExitStatus(pid), 1);
    fclose(f);
    // "once" appears a single time, so the child exited without flushing its inherited copy of the
    // buffer.
    EXPECT_EQ(ReadWhole(log), "once");
}

}  // namespace
