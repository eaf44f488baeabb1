/* Bounds-checked memory and string functions (ISO C Annex K names). This is the one
 * header product code includes for them; a real build links the vendor library behind
 * the same declarations. */
#ifndef CBOUNDS_H
#define CBOUNDS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CBOUNDS_API __attribute__((visibility("default")))

/* Largest destination either function accepts; anything above is taken for a negative
 * size that was converted to size_t. */
#define CBOUNDS_MAX_SIZE ((size_t)0x7fffffffUL)

/* Sets count bytes of dest to c. Returns 0; EINVAL for a null dest or a dest size of 0
 * or above CBOUNDS_MAX_SIZE (nothing written); ERANGE when count exceeds destMax, after
 * setting all destMax bytes. The stores are not optimised away. */
CBOUNDS_API int memset_s(void *dest, size_t destMax, int c, size_t count);

/* Formats at most count characters, and a terminating NUL, into dest of destMax bytes.
 * Returns the number of characters written, or -1 when the arguments are unusable
 * (dest or format null, destMax 0 or above CBOUNDS_MAX_SIZE, count not below destMax),
 * the format fails, or the text is longer than count. On -1 with a usable dest, dest
 * holds the text cut to what fits (possibly empty), always NUL-terminated. */
CBOUNDS_API int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif /* CBOUNDS_H */
