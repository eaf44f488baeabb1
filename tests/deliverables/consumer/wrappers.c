/* A caller of the OS wrapper objects. Built once per wrapper target, linked alone, and once
 * with all three: the caller brings only tsClose. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <tosl/tosl_linux_file.h>
#include <tosl/tosl_linux_thread.h>
#include <tosl/tosl_linux_time.h>

int tsClose(int fd)
{
    return close(fd) == 0 ? TS_OK : TS_ERROR;
}

int main(void)
{
    int failures = 0;
#ifdef USE_THREAD
    pthread_mutex_t mutex;
    failures += tsMutexInit(&mutex) != TS_OK || tsMutexLock(&mutex) != TS_OK || tsMutexUnLock(&mutex) != TS_OK ||
        tsMutexDestroy(&mutex) != TS_OK;
#endif
#ifdef USE_FILE
    failures += tsIsDir("/") != TS_OK;
#endif
#ifdef USE_TIME
    tsCalendarTime now;
    failures += tsGetSystemTime(&now) != TS_OK || now.year < 2000;
#endif
    printf("wrappers: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
