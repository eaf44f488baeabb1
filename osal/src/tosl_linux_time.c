/*
 * Reads the system clocks and turns them into tsCalendarTime, tsTickTime or a bounded sleep.
 * Calendar conversion uses the _r functions, so each call fills its own struct tm.
 */
#include "tosl_linux_time.h"

#include "cbounds.h"

/* Any longer request sleeps exactly this long. */
#define TS_SLEEP_MAX_MS 1000u

/* The calendar fields every broken-down time fills; the callers add their own extras. */
static void CopyDateAndTime(const struct tm *tm, tsCalendarTime *out)
{
    out->second = tm->tm_sec;
    out->minute = tm->tm_min;
    out->hour = tm->tm_hour;
    out->day = tm->tm_mday;
    /* tm counts months from 0 and years from 1900, so tm_mon 0 becomes month 1 and 1900 is added
       to the year. */
    out->month = tm->tm_mon + 1;
    out->year = tm->tm_year + 1900;
}

static int BreakDown(tsCalendarTime *out, int utc)
{
    if (out == NULL) {
        return TS_INVALID_PARAM;
    }
    struct timeval tv;
    (void)memset_s(&tv, sizeof(tv), 0, sizeof(tv));
    if (gettimeofday(&tv, NULL) != 0) {
        return TS_ERROR;
    }
    struct tm tm;
    (void)memset_s(&tm, sizeof(tm), 0, sizeof(tm));
    time_t seconds = tv.tv_sec;
    /* utc selects gmtime_r; otherwise localtime_r applies the local zone and DST. */
    if ((utc ? gmtime_r(&seconds, &tm) : localtime_r(&seconds, &tm)) == NULL) {
        return TS_ERROR;
    }
    CopyDateAndTime(&tm, out);
    out->dayOfWeek = tm.tm_wday;
    out->dayOfYear = tm.tm_yday;
    out->isDst = tm.tm_isdst;
    /* Truncates: 999999 us gives 999 ms. */
    out->milliseconds = (int64_t)(tv.tv_usec / 1000);
    return TS_OK;
}

int tsGetLocalTime(tsCalendarTime *out)
{
    return BreakDown(out, 0);
}

int tsGetSystemTime(tsCalendarTime *out)
{
    return BreakDown(out, 1);
}

int tsLocalTimeR(const time_t *value, tsCalendarTime *out)
{
    if (value == NULL || out == NULL) {
        return TS_INVALID_PARAM;
    }
    struct tm tm;
    (void)memset_s(&tm, sizeof(tm), 0, sizeof(tm));
    if (localtime_r(value, &tm) == NULL) {
        return TS_ERROR;
    }
    /* Only the six date and time fields are written; dayOfWeek, dayOfYear, isDst and milliseconds
       keep their old values. */
    CopyDateAndTime(&tm, out);
    return TS_OK;
}

int tsGetTimeOfDay(struct timeval *tv, struct timezone *tz)
{
    if (tv == NULL) {
        return TS_INVALID_PARAM;
    }
    return gettimeofday(tv, tz) == 0 ? TS_OK : TS_ERROR;
}

tsTickTime tsGetTickCount(void)
{
    tsTickTime t = {0, 0};
    struct timespec ts;
    /* MONOTONIC_RAW is never slewed by NTP; on failure the result stays 0 s 0 ns. */
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) == 0) {
        t.seconds = (int64_t)ts.tv_sec;
        t.nanoseconds = (int64_t)ts.tv_nsec;
    }
    return t;
}

int tsSleep(uint32_t ms)
{
    if (ms == 0) {
        return TS_INVALID_PARAM;
    }
    /* Capped before scaling: ms * 1000 wraps in 32 bits from 4294968 ms on. */
    uint32_t capped = ms > TS_SLEEP_MAX_MS ? TS_SLEEP_MAX_MS : ms;
    struct timespec req;
    req.tv_sec = (time_t)(capped / 1000u);
    /* Example: 1500 ms caps to 1000, giving 1 s 0 ns; 250 ms gives 0 s 250000000 ns. A signal ends
       the sleep early with TS_ERROR. */
    req.tv_nsec = (long)(capped % 1000u) * 1000000L;
    return nanosleep(&req, NULL) == 0 ? TS_OK : TS_ERROR;
}
