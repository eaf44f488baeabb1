/*
 * Wraps POSIX threads, process creation, mutexes, read-write locks, condition variables,
 * thread-local keys and priority and name calls behind int statuses. Most wrappers reject null
 * pointers with TS_INVALID_PARAM, forward to the pthread or system call and map a zero result to
 * TS_OK and anything else to TS_ERROR. Task creation takes a tsTaskEntry (start routine and
 * argument) and, in the richest form, a tsTaskAttr whose flags pick which attributes are applied.
 * Each attribute object is destroyed after the create attempt, whether or not it succeeded.
 * Condition variables from tsCondInit run on CLOCK_MONOTONIC, which the deadline built in
 * tsCondTimedWait depends on, so the two must be used together.
 */
#include "tosl_linux_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "cbounds.h"
#include "tosl_deadline.h"
#include "tosl_linux_file.h"

/* 1 to 99 is the Linux range of real-time priorities for SCHED_FIFO and SCHED_RR. */
#define TS_PRIORITY_MIN 1u
#define TS_PRIORITY_MAX 99u
/* -20 to 19 is the Linux nice range; lower means more CPU share. */
#define TS_NICE_MIN (-20)
#define TS_NICE_MAX 19
/* Linux thread names hold at most 16 bytes including the terminating NUL, so smaller buffers
   cannot receive a full name. */
#define TS_NAME_BUF_MIN 16

/* Shared check of the create functions: a task needs a place for its handle and a start routine to
   run. */
static int EntryInvalid(const pthread_t *thread, const tsTaskEntry *entry)
{
    return thread == NULL || entry == NULL || entry->start == NULL;
}

int tsCreateTask(pthread_t *thread, const tsTaskEntry *entry)
{
    if (EntryInvalid(thread, entry)) {
        return TS_INVALID_PARAM;
    }
    /* Default attributes make the thread joinable, so its resources are released only once
       tsJoinTask reaps it. */
    return pthread_create(thread, NULL, entry->start, entry->arg) == 0 ? TS_OK : TS_ERROR;
}

int tsCreateTaskWithDetach(pthread_t *thread, const tsTaskEntry *entry)
{
    if (EntryInvalid(thread, entry)) {
        return TS_INVALID_PARAM;
    }
    pthread_attr_t attr;
    (void)memset_s(&attr, sizeof(attr), 0, sizeof(attr));
    if (pthread_attr_init(&attr) != 0) {
        return TS_ERROR;
    }
    int ret = TS_ERROR;
    /* Short-circuit order: the thread is started only after the detached state was accepted, and a
       detached thread must never be passed to tsJoinTask. */
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_create(thread, &attr, entry->start, entry->arg) == 0) {
        ret = TS_OK;
    }
    (void)pthread_attr_destroy(&attr);
    return ret;
}

int tsCreateTaskWithAttr(pthread_t *thread, const tsTaskEntry *entry)
{
    if (EntryInvalid(thread, entry)) {
        return TS_INVALID_PARAM;
    }
    /* Only the real root user goes on; anyone else gets TS_ERROR before any attribute is made. */
    if (getuid() != 0) {
        return TS_ERROR;
    }
    pthread_attr_t attr;
    (void)memset_s(&attr, sizeof(attr), 0, sizeof(attr));
    if (pthread_attr_init(&attr) != 0) {
        return TS_ERROR;
    }
    struct sched_param param;
    (void)memset_s(&param, sizeof(param), 0, sizeof(param));
    /* Priority 1 is the lowest real-time level: the thread preempts every SCHED_OTHER thread but
       yields to higher RR or FIFO ones. */
    param.sched_priority = 1;
    int ret = TS_ERROR;
    /* Without PTHREAD_EXPLICIT_SCHED the policy and priority set here are ignored and the thread
       inherits its creator's scheduling. */
    if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
        pthread_attr_setschedpolicy(&attr, SCHED_RR) == 0 &&
        pthread_attr_setschedparam(&attr, &param) == 0 &&
        pthread_create(thread, &attr, entry->start, entry->arg) == 0) {
        ret = TS_OK;
    }
    (void)pthread_attr_destroy(&attr);
    return ret;
}

/* A flag applies its field only when it equals exactly 1; any other value leaves the default.
   Out-of-range values give TS_INVALID_PARAM, a refusal by pthread gives TS_ERROR. Example: policy
   SCHED_FIFO with priority 50 yields explicit FIFO at 50, while priority 0 or 100 is refused. */
static int LocalSetSchedAttr(pthread_attr_t *attr, const tsTaskAttr *req)
{
    /* Explicit scheduling is switched on when either field is requested, since otherwise both
       would be ignored. */
    if (req->policyFlag == 1 || req->priorityFlag == 1) {
        if (pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED) != 0) {
            return TS_ERROR;
        }
    }
    if (req->policyFlag == 1) {
        /* The accepted values are the Linux numbers of these three policies. */
        if (req->policy != SCHED_OTHER && req->policy != SCHED_FIFO && req->policy != SCHED_RR) {
            return TS_INVALID_PARAM;
        }
        if (pthread_attr_setschedpolicy(attr, (int)req->policy) != 0) {
            return TS_ERROR;
        }
    }
    if (req->priorityFlag == 1) {
        if (req->priority < TS_PRIORITY_MIN || req->priority > TS_PRIORITY_MAX) {
            return TS_INVALID_PARAM;
        }
        struct sched_param param;
        (void)memset_s(&param, sizeof(param), 0, sizeof(param));
        param.sched_priority = (int)req->priority;
        if (pthread_attr_setschedparam(attr, &param) != 0) {
            return TS_ERROR;
        }
    }
    return TS_OK;
}

/* Scheduling is applied first; the first failure returns at once and leaves the later attributes
   unset, and the caller still destroys the object. */
static int LocalSetThreadAttr(pthread_attr_t *attr, const tsTaskAttr *req)
{
    int ret = LocalSetSchedAttr(attr, req);
    if (ret != TS_OK) {
        return ret;
    }
    if (req->stackFlag == 1) {
        /* Sizes below the library's own minimum are refused as invalid input before pthread sees
           them. */
        if (req->stackSize < TS_TASK_STACK_MIN) {
            return TS_INVALID_PARAM;
        }
        if (pthread_attr_setstacksize(attr, req->stackSize) != 0) {
            return TS_ERROR;
        }
    }
    if (req->detachFlag == 1) {
        if (pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED) != 0) {
            return TS_ERROR;
        }
    }
    return TS_OK;
}

int tsCreateTaskWithThreadAttr(pthread_t *thread, const tsTaskEntry *entry,
    const tsTaskAttr *attr)
{
    if (EntryInvalid(thread, entry) || attr == NULL) {
        return TS_INVALID_PARAM;
    }
    pthread_attr_t pattr;
    (void)memset_s(&pattr, sizeof(pattr), 0, sizeof(pattr));
    if (pthread_attr_init(&pattr) != 0) {
        return TS_ERROR;
    }
    /* The thread is started only when every requested attribute was applied; a TS_INVALID_PARAM or
       TS_ERROR from the setup passes through unchanged. */
    int ret = LocalSetThreadAttr(&pattr, attr);
    if (ret == TS_OK) {
        ret = pthread_create(thread, &pattr, entry->start, entry->arg) == 0 ? TS_OK : TS_ERROR;
    }
    (void)pthread_attr_destroy(&pattr);
    return ret;
}

int tsJoinTask(pthread_t *thread)
{
    if (thread == NULL) {
        return TS_INVALID_PARAM;
    }
    /* The thread's return value is discarded, and the thread must have been created joinable. */
    return pthread_join(*thread, NULL) == 0 ? TS_OK : TS_ERROR;
}

/* Forks and execs in the child. The parent reports TS_OK as soon as fork succeeds, so a failed
   exec shows only as the child's exit status 1, seen through waiting on pid. */
int tsCreateProcess(const char *file, const tsProcessArgs *args,
    const char *redirectFile, pid_t *pid)
{
    if (file == NULL || pid == NULL) {
        return TS_INVALID_PARAM;
    }
    pid_t child = fork();
    /* Fork failed: no child exists and pid is left untouched. */
    if (child < 0) {
        return TS_ERROR;
    }
    if (child == 0) {
        if (redirectFile != NULL) {
            /* No O_TRUNC: output overwrites from the start and leaves a longer old tail. */
            int fd = open(redirectFile, O_RDWR | O_CREAT, 0600);
            if (fd == STDIN_FILENO) {
                /* Standard input was closed in the caller; tsDup2 refuses 0 as a source,
                 * so move the file up and leave input closed as it was. */
                int moved = fcntl(fd, F_DUPFD, STDOUT_FILENO);
                (void)tsClose(fd);
                /* If F_DUPFD fails, moved is -1 and the check below skips the redirection. */
                fd = moved;
            }
            /* A failed open leaves the inherited output in place, and the program is still
               executed. */
            if (fd >= 0) {
                (void)tsDup2(fd, STDOUT_FILENO);
                (void)tsDup2(fd, STDERR_FILENO);
                /* With standard output or error closed in the caller, the open reuses
                 * that number; closing it would undo the redirection just made. */
                if (fd != STDOUT_FILENO && fd != STDERR_FILENO) {
                    (void)tsClose(fd);
                }
            }
        }
        /* execvpe, a GNU extension, searches PATH when file has no slash and gives the program
           envp as its environment; it returns only on failure. */
        char **argv = args == NULL ? NULL : args->argv;
        char **envp = args == NULL ? NULL : args->envp;
        (void)execvpe(file, argv, envp);
        /* _exit, not exit: the child shares the parent's atexit handlers and unflushed
         * stdio buffers, which must not run or be written a second time. */
        _exit(1);
    }
    *pid = child;
    return TS_OK;
}

int tsMutexInit(pthread_mutex_t *mutex)
{
    if (mutex == NULL) {
        return TS_INVALID_PARAM;
    }
    /* Default attributes: no recursion and no error checking. */
    return pthread_mutex_init(mutex, NULL) == 0 ? TS_OK : TS_ERROR;
}

int tsMutexLock(pthread_mutex_t *mutex)
{
    if (mutex == NULL) {
        return TS_INVALID_PARAM;
    }
    return pthread_mutex_lock(mutex) == 0 ? TS_OK : TS_ERROR;
}

int tsMutexTryLock(pthread_mutex_t *mutex)
{
    if (mutex == NULL) {
        return TS_INVALID_PARAM;
    }
    /* A lock already held (EBUSY) folds into TS_ERROR, so a busy mutex cannot be told apart from a
       failure. */
    return pthread_mutex_trylock(mutex) == 0 ? TS_OK : TS_ERROR;
}

int tsMutexUnLock(pthread_mutex_t *mutex)
{
    if (mutex == NULL) {
        return TS_INVALID_PARAM;
    }
    return pthread_mutex_unlock(mutex) == 0 ? TS_OK : TS_ERROR;
}

int tsMutexDestroy(pthread_mutex_t *mutex)
{
    if (mutex == NULL) {
        return TS_INVALID_PARAM;
    }
    return pthread_mutex_destroy(mutex) == 0 ? TS_OK : TS_ERROR;
}

/* These four are the plain mutex calls under names for the mutex that is passed to tsCondWait. */
int tsCondLockInit(pthread_mutex_t *mutex)
{
    return tsMutexInit(mutex);
}

int tsCondLock(pthread_mutex_t *mutex)
{
    return tsMutexLock(mutex);
}

int tsCondUnLock(pthread_mutex_t *mutex)
{
    return tsMutexUnLock(mutex);
}

int tsCondLockDestroy(pthread_mutex_t *mutex)
{
    return tsMutexDestroy(mutex);
}

/* The return inside do-while leaves the enclosing function, so each use must be that function's
   whole body. */
#define TS_RWLOCK_CALL(call, lock)                      \
    do {                                                \
        if ((lock) == NULL) {                           \
            return TS_INVALID_PARAM;                    \
        }                                               \
        return call(lock) == 0 ? TS_OK : TS_ERROR;      \
    } while (0)

int tsRWLockInit(pthread_rwlock_t *lock)
{
    if (lock == NULL) {
        return TS_INVALID_PARAM;
    }
    return pthread_rwlock_init(lock, NULL) == 0 ? TS_OK : TS_ERROR;
}

int tsRWLockRDLock(pthread_rwlock_t *lock) { TS_RWLOCK_CALL(pthread_rwlock_rdlock, lock); }
int tsRWLockTryRDLock(pthread_rwlock_t *lock) { TS_RWLOCK_CALL(pthread_rwlock_tryrdlock, lock); }
int tsRWLockWRLock(pthread_rwlock_t *lock) { TS_RWLOCK_CALL(pthread_rwlock_wrlock, lock); }
int tsRWLockTryWRLock(pthread_rwlock_t *lock) { TS_RWLOCK_CALL(pthread_rwlock_trywrlock, lock); }
/* Both unlock forms call pthread_rwlock_unlock, which releases whichever lock the caller holds. */
int tsRDLockUnLock(pthread_rwlock_t *lock) { TS_RWLOCK_CALL(pthread_rwlock_unlock, lock); }
int tsWRLockUnLock(pthread_rwlock_t *lock) { TS_RWLOCK_CALL(pthread_rwlock_unlock, lock); }
int tsRWLockDestroy(pthread_rwlock_t *lock) { TS_RWLOCK_CALL(pthread_rwlock_destroy, lock); }

int tsCondInit(pthread_cond_t *cond)
{
    if (cond == NULL) {
        return TS_INVALID_PARAM;
    }
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        return TS_ERROR;
    }
    /* Timed waits compute their deadline on this clock, immune to wall-clock steps. */
    if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
        (void)pthread_condattr_destroy(&attr);
        return TS_ERROR;
    }
    int ret = pthread_cond_init(cond, &attr) == 0 ? TS_OK : TS_ERROR;
    (void)pthread_condattr_destroy(&attr);
    return ret;
}

int tsCondWait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    if (cond == NULL || mutex == NULL) {
        return TS_INVALID_PARAM;
    }
    return pthread_cond_wait(cond, mutex) == 0 ? TS_OK : TS_ERROR;
}

/* ms is relative and becomes an absolute CLOCK_MONOTONIC deadline, which matches only a condition
   variable made by tsCondInit. */
int tsCondTimedWait(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms)
{
    if (cond == NULL || mutex == NULL) {
        return TS_INVALID_PARAM;
    }
    struct timespec now;
    (void)memset_s(&now, sizeof(now), 0, sizeof(now));
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return TS_ERROR;
    }
    struct timespec deadline = TsDeadlineAfter(now, ms);
    /* The mutex must be held on entry and is held again on every return. A spurious wakeup also
       returns TS_OK, so callers recheck their predicate. */
    int r = pthread_cond_timedwait(cond, mutex, &deadline);
    if (r == 0) {
        return TS_OK;
    }
    return r == ETIMEDOUT ? TS_TIMEOUT : TS_ERROR;
}

int tsCondNotify(pthread_cond_t *cond)
{
    if (cond == NULL) {
        return TS_INVALID_PARAM;
    }
    /* Wakes at least one waiter; with none waiting nothing is remembered. */
    return pthread_cond_signal(cond) == 0 ? TS_OK : TS_ERROR;
}

int tsCondNotifyAll(pthread_cond_t *cond)
{
    if (cond == NULL) {
        return TS_INVALID_PARAM;
    }
    return pthread_cond_broadcast(cond) == 0 ? TS_OK : TS_ERROR;
}

int tsCondDestroy(pthread_cond_t *cond)
{
    if (cond == NULL) {
        return TS_INVALID_PARAM;
    }
    return pthread_cond_destroy(cond) == 0 ? TS_OK : TS_ERROR;
}

int tsTlsCreate(pthread_key_t *key, void (*destructor)(void *))
{
    if (key == NULL) {
        return TS_INVALID_PARAM;
    }
    /* destructor may be null; otherwise it runs at thread exit for each thread's non-null value. */
    return pthread_key_create(key, destructor) == 0 ? TS_OK : TS_ERROR;
}

int tsTlsSet(pthread_key_t key, const void *value)
{
    /* A null value would read back like an unset key. */
    if (value == NULL) {
        return TS_INVALID_PARAM;
    }
    return pthread_setspecific(key, value) == 0 ? TS_OK : TS_ERROR;
}

void *tsTlsGet(pthread_key_t key)
{
    /* Null when this thread has set no value for key. */
    return pthread_getspecific(key);
}

int tsTlsDelete(pthread_key_t key)
{
    /* Deleting a key runs no destructors; values still stored must be freed by their owners. */
    return pthread_key_delete(key) == 0 ? TS_OK : TS_ERROR;
}

int tsGetProcessPrio(pid_t pid)
{
    /* pid 0 means the calling process. */
    if (pid < 0) {
        return TS_PRIO_ERROR;
    }
    /* -1 is also a valid nice value; only errno tells a failure apart. */
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, (id_t)pid);
    if (nice == -1 && errno != 0) {
        return TS_PRIO_ERROR;
    }
    return nice;
}

int tsSetProcessPrio(pid_t pid, int nice)
{
    if (pid < 0 || nice < TS_NICE_MIN || nice > TS_NICE_MAX) {
        return TS_INVALID_PARAM;
    }
    /* Returns setpriority's raw result, 0 or -1 with errno, not a TS_ status; lowering nice below
       its current value needs privilege. */
    return setpriority(PRIO_PROCESS, (id_t)pid, nice);
}

int tsGetThreadPrio(const pthread_t *thread)
{
    if (thread == NULL) {
        return TS_INVALID_PARAM;
    }
    int policy = 0;
    struct sched_param param;
    (void)memset_s(&param, sizeof(param), 0, sizeof(param));
    if (pthread_getschedparam(*thread, &policy, &param) != 0) {
        return TS_ERROR;
    }
    /* Only the priority is returned; the policy is discarded, and a SCHED_OTHER thread reads 0. */
    return param.sched_priority;
}

int tsSetThreadPrio(const pthread_t *thread, int priority)
{
    if (thread == NULL || priority < (int)TS_PRIORITY_MIN || priority > (int)TS_PRIORITY_MAX) {
        return TS_INVALID_PARAM;
    }
    struct sched_param param;
    (void)memset_s(&param, sizeof(param), 0, sizeof(param));
    param.sched_priority = priority;
    /* SCHED_RR is always set, so this also moves a SCHED_OTHER or FIFO thread to round-robin. */
    return pthread_setschedparam(*thread, SCHED_RR, &param) == 0 ? TS_OK : TS_ERROR;
}

int tsSetThreadName(const pthread_t *thread, const char *name)
{
    if (thread == NULL || name == NULL) {
        return TS_INVALID_PARAM;
    }
    /* pthread_setname_np refuses names over 15 characters (ERANGE) rather than cutting them. */
    return pthread_setname_np(*thread, name) == 0 ? TS_OK : TS_ERROR;
}

int tsGetThreadName(const pthread_t *thread, char *buf, int size)
{
    if (thread == NULL || buf == NULL || size < TS_NAME_BUF_MIN) {
        return TS_INVALID_PARAM;
    }
    return pthread_getname_np(*thread, buf, (size_t)size) == 0 ? TS_OK : TS_ERROR;
}

int tsSetCurrentThreadName(const char *name)
{
    if (name == NULL) {
        return TS_INVALID_PARAM;
    }
    /* PR_SET_NAME cuts longer names to 15 characters instead of failing, unlike tsSetThreadName. */
    return prctl(PR_SET_NAME, (unsigned long)name, 0UL, 0UL, 0UL) == 0 ? TS_OK : TS_ERROR;
}

int tsGetCurrentThreadName(char *buf, int size)
{
    /* The kernel writes up to 16 bytes whatever the buffer holds. */
    if (buf == NULL || size < TS_NAME_BUF_MIN) {
        return TS_INVALID_PARAM;
    }
    return prctl(PR_GET_NAME, (unsigned long)buf, 0UL, 0UL, 0UL) == 0 ? TS_OK : TS_ERROR;
}
