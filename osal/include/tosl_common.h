/* Return codes and linkage shared by the OS wrapper objects. */
#ifndef TOSL_COMMON_H
#define TOSL_COMMON_H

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
