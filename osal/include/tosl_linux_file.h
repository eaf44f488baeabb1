/* File, descriptor, directory, path and memory-mapping wrappers (object tosl_linux_file). */
#ifndef TOSL_LINUX_FILE_H
#define TOSL_LINUX_FILE_H

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "tosl_common.h"

/* Declared here so the header also serves C callers built without large-file names. */
struct stat64;

TS_EXTERN_C_BEGIN

/* Argument of tsIoctl: only data is read. */
typedef struct {
    void *data;
} tsIoctlBuffer;
TS_STATIC_ASSERT(offsetof(tsIoctlBuffer, data) == 0, "tsIoctlBuffer layout");

typedef int (*tsScandirFilter)(const struct dirent *);
typedef int (*tsScandirCompare)(const struct dirent **, const struct dirent **);

/* Descriptors. Byte counts come back as 64-bit values; -1 is a failed call, -2 a bad
 * argument. */
TS_API int64_t tsWrite(int fd, const void *buf, uint32_t len);
TS_API int64_t tsRead(int fd, void *buf, uint32_t size);
TS_API int64_t tsWriteFile(int fd, const void *buf, uint32_t len);   /* len <= INT32_MAX */
TS_API int64_t tsReadFile(int fd, void *buf, uint32_t size);         /* size <= INT32_MAX */
TS_API int tsOpenFile(const char *path, int flags, uint32_t mode);   /* not offered: always -1 */
TS_API int tsCloseFile(int fd);
TS_API int64_t tsLseek(int fd, int64_t offset, int origin);          /* fd 0 is refused */
TS_API int tsFtruncate(int fd, uint32_t length);                     /* fd 0 is refused */
TS_API int tsDup(int fd);
TS_API int tsDup2(int fd, int targetFd);                             /* source 0 refused, target 0 allowed */
TS_API int tsFileno(FILE *stream);
TS_API int tsFsync(int fd);                                          /* only fd 0 is refused */
TS_API int tsFsync2(int fd);
TS_API int tsIoctl(int fd, uint32_t request, tsIoctlBuffer *buf);
/* NULL when size is 0 or the mapping fails (never MAP_FAILED); reserved is not used. */
TS_API void *tsMmap(int fd, uint64_t size, int64_t offset, void *reserved, int prot, int flags);
TS_API int tsMunMap(void *addr, uint32_t size);
TS_API int tsShmOpen(const char *name, int flags, uint32_t mode);    /* not offered: always -1 */
TS_API int tsShmUnlink(const char *name);                            /* not offered: always -1 */

/* Status, paths and directories. */
TS_API int tsStatGet(const char *path, struct stat *buf);
TS_API int tsStat64Get(const char *path, struct stat64 *buf);
TS_API int tsFStatGet(int fd, struct stat *buf);
TS_API int tsGetFileSize(const char *path, uint64_t *size);         /* does not follow a link */
TS_API int tsIsDir(const char *path);                                /* a link to a directory is not one */
TS_API int tsAccess(const char *path);
TS_API int tsAccess2(const char *path, int mode);
TS_API int tsMkdir(const char *path, uint32_t mode);
/* Removes the whole tree below path and path itself. A symbolic link inside the tree is
 * removed, never followed. -2 when path is null or does not open as a directory; -1
 * when path could not be removed at the end (for instance an entry was left behind). */
TS_API int tsRmdir(const char *path);
TS_API int tsUnlink(const char *path);
TS_API int tsChmod(const char *path, uint32_t mode);
TS_API int tsChdir(const char *path);
TS_API int tsGetCwd(char *buf, int size);
TS_API int tsGetRealPath(const char *path, char *buf);               /* buf holds PATH_MAX bytes */
TS_API int tsRealPath(const char *path, char *buf, int size);        /* size >= 4096 */
TS_API char *tsDirName(char *path);
TS_API char *tsBaseName(char *path);
TS_API int tsScandir(const char *dir, struct dirent ***list, tsScandirFilter filter,
    tsScandirCompare compare);
TS_API int tsScandir2(const char *dir, struct dirent ***list, tsScandirFilter filter,
    tsScandirCompare compare);
TS_API void tsScandirFree(struct dirent **list, int count);
TS_API void tsScandirFree2(struct dirent **list, int count);

/* The layer's close wrapper. None of the wrapper objects defines it: whoever links them
 * supplies it (tsCreateProcess calls it). */
TS_API int tsClose(int fd);

TS_EXTERN_C_END

#endif /* TOSL_LINUX_FILE_H */
