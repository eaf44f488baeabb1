/* Absolute deadline of a timed condition wait: now plus ms milliseconds. */
#ifndef TOSL_DEADLINE_H
#define TOSL_DEADLINE_H

#include <stdint.h>
#include <time.h>

static inline struct timespec TsDeadlineAfter(struct timespec now, uint32_t ms)
{
    struct timespec t = now;
    t.tv_sec += (time_t)(ms / 1000u);
    t.tv_nsec += (long)(ms % 1000u) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec %= 1000000000L;
    }
    return t;
}

#endif /* TOSL_DEADLINE_H */
