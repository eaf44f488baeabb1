/* Wall-clock and monotonic time and sleeping (object tosl_linux_time). */
#ifndef TOSL_LINUX_TIME_H
#define TOSL_LINUX_TIME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "tosl_common.h"

struct timezone;

TS_EXTERN_C_BEGIN

/* Broken-down time. */
typedef struct {
    int32_t second;
    int32_t minute;
    int32_t hour;
    int32_t day;        /* day of the month, 1..31 */
    int32_t month;      /* 1..12 */
    int32_t year;       /* full year */
    int32_t dayOfWeek;  /* 0 = Sunday */
    int32_t dayOfYear;  /* 0..365 */
    int32_t isDst;
    int64_t milliseconds;
} tsCalendarTime;
TS_STATIC_ASSERT(sizeof(tsCalendarTime) == 48, "tsCalendarTime layout");
TS_STATIC_ASSERT(offsetof(tsCalendarTime, year) == 20, "tsCalendarTime layout");
TS_STATIC_ASSERT(offsetof(tsCalendarTime, isDst) == 32, "tsCalendarTime layout");
TS_STATIC_ASSERT(offsetof(tsCalendarTime, milliseconds) == 40, "tsCalendarTime layout");

/* Raw monotonic clock reading. */
typedef struct {
    int64_t seconds;
    int64_t nanoseconds;
} tsTickTime;
TS_STATIC_ASSERT(sizeof(tsTickTime) == 16, "tsTickTime layout");
TS_STATIC_ASSERT(offsetof(tsTickTime, nanoseconds) == 8, "tsTickTime layout");

TS_API int tsGetLocalTime(tsCalendarTime *out);
TS_API int tsGetSystemTime(tsCalendarTime *out);                     /* UTC */
/* Fills second..year only; the other fields keep what they held. */
TS_API int tsLocalTimeR(const time_t *value, tsCalendarTime *out);
TS_API int tsGetTimeOfDay(struct timeval *tv, struct timezone *tz);
TS_API tsTickTime tsGetTickCount(void);                              /* zeros if the clock fails */
/* Sleeps ms milliseconds, at most one second; 0 is refused. */
TS_API int tsSleep(uint32_t ms);

TS_EXTERN_C_END

#endif /* TOSL_LINUX_TIME_H */
