/*
 * Bounded fill and formatting that refuse a null destination, a zero size or one above
 * CBOUNDS_MAX_SIZE before writing anything.
 */
#include "cbounds.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (dest == NULL || destMax == 0 || destMax > CBOUNDS_MAX_SIZE) {
        return EINVAL;
    }
    /* Writing is clamped to destMax, so an oversized count still fills the whole buffer and then
       reports ERANGE: destMax 8 and count 10 write 8 bytes. */
    size_t n = count > destMax ? destMax : count;
    /* volatile: callers use this to wipe records, which a plain memset may skip as dead. */
    volatile unsigned char *p = (volatile unsigned char *)dest;
    for (size_t i = 0; i < n; ++i) {
        p[i] = (unsigned char)c;
    }
    return count > destMax ? ERANGE : 0;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
{
    if (dest == NULL || destMax == 0 || destMax > CBOUNDS_MAX_SIZE) {
        return -1;
    }
    if (format == NULL || count >= destMax) {
        dest[0] = '\0';
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    /* Since count < destMax, count + 1 never exceeds the buffer; a longer result is left truncated
       and returns -1. */
    int n = vsnprintf(dest, count + 1, format, ap);
    va_end(ap);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    return (size_t)n > count ? -1 : n;
}
