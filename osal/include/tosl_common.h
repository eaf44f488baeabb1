/* Return codes and linkage shared by the OS wrapper objects. */
#ifndef TOSL_COMMON_H
#define TOSL_COMMON_H

#include <sys/types.h>

/* Read-write locks and the other POSIX types in these headers are hidden by a strict
 * ISO C mode; the compilers' default modes show them. */
#if !defined(__cplusplus) && (!defined(_POSIX_C_SOURCE) || _POSIX_C_SOURCE < 200809L)
#error "tosl headers need POSIX.1-2008 names: build with -D_POSIX_C_SOURCE=200809L or a gnu C mode"
#endif

#define TS_OK 0
#define TS_ERROR (-1)           /* the wrapped call failed */
#define TS_INVALID_PARAM (-2)   /* null pointer or argument out of range; nothing was called */
#define TS_TIMEOUT (-3)         /* a timed wait expired */

/* The objects are linked into callers' shared libraries too; their ts functions must stay
 * visible whatever visibility the rest of the build uses. */
#define TS_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define TS_EXTERN_C_BEGIN extern "C" {
#define TS_EXTERN_C_END }
#else
#define TS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define TS_EXTERN_C_BEGIN
#define TS_EXTERN_C_END
#endif

#endif /* TOSL_COMMON_H */
