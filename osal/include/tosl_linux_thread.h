/* Threads, locks, condition variables, thread-local keys, priorities, names and child
 * processes (object tosl_linux_thread). Every object lives in storage the caller owns. */
#ifndef TOSL_LINUX_THREAD_H
#define TOSL_LINUX_THREAD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "tosl_common.h"

TS_EXTERN_C_BEGIN

typedef struct {
    void *(*start)(void *);
    void *arg;
} tsTaskEntry;

/* A flag acts only when it is exactly 1. */
typedef struct {
    uint32_t detachFlag;
    uint32_t priorityFlag;
    uint32_t priority;      /* 1..99 */
    uint32_t policyFlag;
    uint32_t policy;        /* 0 time sharing, 1 FIFO, 2 round robin */
    uint32_t stackFlag;
    uint32_t stackSize;     /* bytes, at least 16384 */
} tsTaskAttr;
TS_STATIC_ASSERT(sizeof(tsTaskAttr) == 28, "tsTaskAttr layout");
TS_STATIC_ASSERT(offsetof(tsTaskAttr, policy) == 16, "tsTaskAttr layout");
TS_STATIC_ASSERT(offsetof(tsTaskAttr, stackSize) == 24, "tsTaskAttr layout");

/* Only argv and envp are read; both are null-terminated string arrays or null. */
typedef struct {
    char **argv;
    uint64_t reserved;
    char **envp;
} tsProcessArgs;
TS_STATIC_ASSERT(offsetof(tsProcessArgs, reserved) == 8, "tsProcessArgs layout");
TS_STATIC_ASSERT(offsetof(tsProcessArgs, envp) == 16, "tsProcessArgs layout");

#define TS_TASK_STACK_MIN 16384u

TS_API int tsCreateTask(pthread_t *thread, const tsTaskEntry *entry);
TS_API int tsCreateTaskWithDetach(pthread_t *thread, const tsTaskEntry *entry);
/* Round-robin priority 1; only the super-user may (-1 for anyone else). */
TS_API int tsCreateTaskWithAttr(pthread_t *thread, const tsTaskEntry *entry);
TS_API int tsCreateTaskWithThreadAttr(pthread_t *thread, const tsTaskEntry *entry,
    const tsTaskAttr *attr);
TS_API int tsJoinTask(pthread_t *thread);
/* Starts file (searched on PATH) in a child process, its standard output and error
 * optionally sent to redirectFile (opened without truncation, created 0600). Returns
 * once the child exists; the caller reaps it. */
TS_API int tsCreateProcess(const char *file, const tsProcessArgs *args,
    const char *redirectFile, pid_t *pid);

TS_API int tsMutexInit(pthread_mutex_t *mutex);
TS_API int tsMutexLock(pthread_mutex_t *mutex);
TS_API int tsMutexTryLock(pthread_mutex_t *mutex);
TS_API int tsMutexUnLock(pthread_mutex_t *mutex);
TS_API int tsMutexDestroy(pthread_mutex_t *mutex);
TS_API int tsCondLockInit(pthread_mutex_t *mutex);
TS_API int tsCondLock(pthread_mutex_t *mutex);
TS_API int tsCondUnLock(pthread_mutex_t *mutex);
TS_API int tsCondLockDestroy(pthread_mutex_t *mutex);

TS_API int tsRWLockInit(pthread_rwlock_t *lock);
TS_API int tsRWLockRDLock(pthread_rwlock_t *lock);
TS_API int tsRWLockTryRDLock(pthread_rwlock_t *lock);
TS_API int tsRWLockWRLock(pthread_rwlock_t *lock);
TS_API int tsRWLockTryWRLock(pthread_rwlock_t *lock);
TS_API int tsRDLockUnLock(pthread_rwlock_t *lock);
TS_API int tsWRLockUnLock(pthread_rwlock_t *lock);
TS_API int tsRWLockDestroy(pthread_rwlock_t *lock);

/* Conditions run on the monotonic clock; tsCondTimedWait needs one made by tsCondInit. */
TS_API int tsCondInit(pthread_cond_t *cond);
TS_API int tsCondWait(pthread_cond_t *cond, pthread_mutex_t *mutex);
TS_API int tsCondTimedWait(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms);
TS_API int tsCondNotify(pthread_cond_t *cond);
TS_API int tsCondNotifyAll(pthread_cond_t *cond);
TS_API int tsCondDestroy(pthread_cond_t *cond);

TS_API int tsTlsCreate(pthread_key_t *key, void (*destructor)(void *));
TS_API int tsTlsSet(pthread_key_t key, const void *value);
TS_API void *tsTlsGet(pthread_key_t key);
TS_API int tsTlsDelete(pthread_key_t key);

#define TS_PRIO_ERROR 2147483647
TS_API int tsGetProcessPrio(pid_t pid);              /* nice value, or TS_PRIO_ERROR */
TS_API int tsSetProcessPrio(pid_t pid, int nice);    /* nice in -20..19 */
TS_API int tsGetThreadPrio(const pthread_t *thread);
TS_API int tsSetThreadPrio(const pthread_t *thread, int priority);   /* round robin, 1..99 */
TS_API int tsSetThreadName(const pthread_t *thread, const char *name);
TS_API int tsGetThreadName(const pthread_t *thread, char *buf, int size);   /* size >= 16 */
TS_API int tsSetCurrentThreadName(const char *name);
TS_API int tsGetCurrentThreadName(char *buf, int size);                     /* size >= 16 */

TS_EXTERN_C_END

#endif /* TOSL_LINUX_THREAD_H */
