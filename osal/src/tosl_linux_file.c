/*
 * Thin wrappers over POSIX descriptor, file, directory, path and memory-mapping calls. Most check
 * their pointer and descriptor arguments and return TS_INVALID_PARAM before making any call when a
 * check fails. Each then either maps the call's result to TS_OK or TS_ERROR or passes a count,
 * descriptor or raw result through. Several wrappers forward to a sibling with one extra check or
 * a fixed argument. tsRmdir carries the real logic: it opens the named directory without following
 * a link and confirms the name still matches that descriptor. RemoveTreeAt then empties the
 * directory through directory descriptors, and rmdir finally removes the path.
 */
#include "tosl_linux_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
/* After string.h: libgen's basename is the POSIX one, string.h's the GNU one. */
#include <libgen.h>

#include "cbounds.h"

/* Limit for tsWriteFile and tsReadFile, equal to INT32_MAX; for example, a len of 2147483648
   returns TS_INVALID_PARAM without writing anything. */
#define TS_IO_MAX 2147483647u

int64_t tsWrite(int fd, const void *buf, uint32_t len)
{
    if (fd < 0 || buf == NULL) {
        return TS_INVALID_PARAM;
    }
    /* A short write returns the smaller count and is not retried; the caller must loop if it needs
       every byte written. */
    ssize_t n = write(fd, buf, len);
    /* Failure becomes -1 and a count is never negative, so the two cannot be confused; errno is
       left as write set it. */
    return n < 0 ? TS_ERROR : (int64_t)n;
}

int64_t tsRead(int fd, void *buf, uint32_t size)
{
    if (fd < 0 || buf == NULL) {
        return TS_INVALID_PARAM;
    }
    ssize_t n = read(fd, buf, size);
    return n < 0 ? TS_ERROR : (int64_t)n;
}

int64_t tsWriteFile(int fd, const void *buf, uint32_t len)
{
    if (len > TS_IO_MAX) {
        return TS_INVALID_PARAM;
    }
    return tsWrite(fd, buf, len);
}

int64_t tsReadFile(int fd, void *buf, uint32_t size)
{
    if (size > TS_IO_MAX) {
        return TS_INVALID_PARAM;
    }
    return tsRead(fd, buf, size);
}

int tsOpenFile(const char *path, int flags, uint32_t mode)
{
    (void)path;
    (void)flags;
    (void)mode;
    /* Opens nothing and ignores all three arguments, so every call fails. */
    return TS_ERROR;
}

int tsCloseFile(int fd)
{
    if (fd < 0) {
        return TS_INVALID_PARAM;
    }
    /* Any close failure collapses to TS_ERROR; errno says which one it was. */
    return close(fd) == 0 ? TS_OK : TS_ERROR;
}

int64_t tsLseek(int fd, int64_t offset, int origin)
{
    if (fd <= 0) {
        return TS_INVALID_PARAM;
    }
    /* Returns lseek's own result: the new offset, or -1 on failure. */
    return (int64_t)lseek(fd, (off_t)offset, origin);
}

int tsFtruncate(int fd, uint32_t length)
{
    if (fd <= 0) {
        return TS_INVALID_PARAM;
    }
    /* Returns ftruncate's own 0 or -1; since length is 32-bit, no length above 4294967295 can be
       requested. */
    return ftruncate(fd, (off_t)length);
}

int tsDup(int fd)
{
    if (fd < 0) {
        return TS_INVALID_PARAM;
    }
    /* Returns the new descriptor, or -1 from dup. */
    return dup(fd);
}

int tsDup2(int fd, int targetFd)
{
    if (fd <= 0 || targetFd < 0) {
        return TS_INVALID_PARAM;
    }
    /* Returns TS_OK rather than the descriptor that dup2 gives back; the caller already knows it
       as targetFd. */
    return dup2(fd, targetFd) < 0 ? TS_ERROR : TS_OK;
}

int tsFileno(FILE *stream)
{
    if (stream == NULL) {
        return TS_INVALID_PARAM;
    }
    return fileno(stream);
}

int tsFsync(int fd)
{
    /* A negative fd passes this check and fsync reports it as TS_ERROR. */
    if (fd == 0) {
        return TS_INVALID_PARAM;
    }
    return fsync(fd) == 0 ? TS_OK : TS_ERROR;
}

int tsFsync2(int fd)
{
    return tsFsync(fd);
}

int tsIoctl(int fd, uint32_t request, tsIoctlBuffer *buf)
{
    /* A null data pointer is refused, so a request that takes no argument cannot go through this
       wrapper; a non-negative ioctl result is returned unchanged. */
    if (fd < 0 || buf == NULL || buf->data == NULL) {
        return TS_INVALID_PARAM;
    }
    int r = ioctl(fd, (unsigned long)request, buf->data);
    return r < 0 ? TS_ERROR : r;
}

void *tsMmap(int fd, uint64_t size, int64_t offset, void *reserved, int prot, int flags)
{
    (void)reserved;
    /* A zero length is refused here rather than passed to mmap, which rejects it. */
    if (size == 0) {
        return NULL;
    }
    void *p = mmap(NULL, (size_t)size, prot, flags, fd, (off_t)offset);
    /* MAP_FAILED is turned into NULL so callers test a single failure value. */
    return p == MAP_FAILED ? NULL : p;
}

int tsMunMap(void *addr, uint32_t size)
{
    if (addr == NULL || size == 0) {
        return TS_INVALID_PARAM;
    }
    return munmap(addr, size) == 0 ? TS_OK : TS_ERROR;
}

int tsShmOpen(const char *name, int flags, uint32_t mode)
{
    (void)name;
    (void)flags;
    (void)mode;
    return TS_ERROR;
}

int tsShmUnlink(const char *name)
{
    (void)name;
    return TS_ERROR;
}

int tsStatGet(const char *path, struct stat *buf)
{
    if (path == NULL || buf == NULL) {
        return TS_INVALID_PARAM;
    }
    return stat(path, buf) == 0 ? TS_OK : TS_ERROR;
}

int tsStat64Get(const char *path, struct stat64 *buf)
{
    if (path == NULL || buf == NULL) {
        return TS_INVALID_PARAM;
    }
    return stat64(path, buf) == 0 ? TS_OK : TS_ERROR;
}

int tsFStatGet(int fd, struct stat *buf)
{
    if (buf == NULL) {
        return TS_INVALID_PARAM;
    }
    /* The descriptor is not checked; fstat reports a bad one as TS_ERROR. */
    return fstat(fd, buf) == 0 ? TS_OK : TS_ERROR;
}

int tsGetFileSize(const char *path, uint64_t *size)
{
    if (path == NULL || size == NULL) {
        return TS_INVALID_PARAM;
    }
    struct stat st;
    (void)memset_s(&st, sizeof(st), 0, sizeof(st));
    /* lstat describes a symbolic link itself, so for a link the size is the length of the path it
       stores. */
    if (lstat(path, &st) != 0) {
        return TS_ERROR;
    }
    *size = (uint64_t)st.st_size;
    return TS_OK;
}

int tsIsDir(const char *path)
{
    if (path == NULL) {
        return TS_INVALID_PARAM;
    }
    struct stat st;
    (void)memset_s(&st, sizeof(st), 0, sizeof(st));
    if (lstat(path, &st) != 0) {
        return TS_ERROR;
    }
    /* A missing path and a non-directory both give TS_ERROR, so callers cannot tell the two apart. */
    return S_ISDIR(st.st_mode) ? TS_OK : TS_ERROR;
}

int tsAccess2(const char *path, int mode)
{
    if (path == NULL) {
        return TS_INVALID_PARAM;
    }
    return access(path, mode) == 0 ? TS_OK : TS_ERROR;
}

int tsAccess(const char *path)
{
    /* F_OK tests only that the path exists, not any permission. */
    return tsAccess2(path, F_OK);
}

int tsMkdir(const char *path, uint32_t mode)
{
    if (path == NULL) {
        return TS_INVALID_PARAM;
    }
    return mkdir(path, (mode_t)mode) == 0 ? TS_OK : TS_ERROR;
}

/* Empties the directory open on dirFd, which it takes over. Every step goes through a
 * descriptor of the directory being emptied, so an entry swapped for a symbolic link
 * while the walk runs is at worst unlinked, never entered. Failures leave entries
 * behind, which the final removal by the caller reports. */
static void RemoveTreeAt(int dirFd)
{
    /* On success the DIR takes over dirFd and closedir closes it; on failure dirFd is closed here
       so every path releases it. */
    DIR *dir = fdopendir(dirFd);
    if (dir == NULL) {
        close(dirFd);
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        const char *name = entry->d_name;
        /* Skipping the directory's own and parent entries keeps the walk from re-entering itself
           or climbing out of the tree. */
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        int isDir = entry->d_type == DT_DIR;
        /* Some file systems leave d_type unset. AT_SYMLINK_NOFOLLOW makes a link to a directory
           count as a non-directory, so it is unlinked rather than entered. */
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir) {
            (void)unlinkat(dirfd(dir), name, 0);
            continue;
        }
        /* If the entry was swapped for a symbolic link after readdir, O_NOFOLLOW makes this open
           fail and the entry is skipped. */
        int childFd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0) {
            /* The recursive call owns childFd and closes it. Each level of depth holds one open
               descriptor. */
            RemoveTreeAt(childFd);
            (void)unlinkat(dirfd(dir), name, AT_REMOVEDIR);
        }
    }
    /* closedir also closes dirFd. */
    closedir(dir);
}

/* True when the last component of path, trailing slashes dropped, is a symbolic link or is
 * no longer the directory open on fd. A trailing slash makes open follow a link even with
 * O_NOFOLLOW, so the name is looked at once more without it. */
static int NamesOtherThanOpenDir(const char *path, int fd)
{
    size_t len = strlen(path);
    /* Length never drops below 1, so "/" stays "/"; for example, "a/b//" is cut to "a/b". */
    while (len > 1 && path[len - 1] == '/') {
        --len;
    }
    /* A copy is needed because path is const. An allocation failure counts as a mismatch, so
       tsRmdir refuses to go on. */
    char *name = strndup(path, len);
    if (name == NULL) {
        return 1;
    }
    struct stat named;
    struct stat opened;
    /* The name and the open directory are the same only when device and inode match; any stat
       failure also counts as a mismatch. */
    int other = lstat(name, &named) != 0 || fstat(fd, &opened) != 0 || S_ISLNK(named.st_mode) ||
                named.st_dev != opened.st_dev || named.st_ino != opened.st_ino;
    free(name);
    return other;
}

int tsRmdir(const char *path)
{
    if (path == NULL) {
        return TS_INVALID_PARAM;
    }
    /* Links inside the path resolve as usual, but the named directory must not itself be a
     * link: emptying it would delete whatever it points to. */
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        /* A final component that is a link without a trailing slash fails here, because of
           O_NOFOLLOW. */
        return TS_INVALID_PARAM;
    }
    /* Catches "link/": the trailing slash made open follow the link, but lstat on the trimmed name
       sees the link itself. */
    if (NamesOtherThanOpenDir(path, fd)) {
        close(fd);
        return TS_INVALID_PARAM;
    }
    /* RemoveTreeAt closes fd on every path, so it is not closed again here. */
    RemoveTreeAt(fd);
    /* rmdir fails, giving TS_ERROR, if any entry survived the walk. */
    return rmdir(path) == 0 ? TS_OK : TS_ERROR;
}

int tsUnlink(const char *path)
{
    if (path == NULL) {
        return TS_INVALID_PARAM;
    }
    /* Returns unlink's own 0 or -1, not TS_ERROR. */
    return unlink(path);
}

int tsChmod(const char *path, uint32_t mode)
{
    if (path == NULL) {
        return TS_INVALID_PARAM;
    }
    return chmod(path, (mode_t)mode);
}

int tsChdir(const char *path)
{
    if (path == NULL) {
        return TS_INVALID_PARAM;
    }
    return chdir(path);
}

int tsGetCwd(char *buf, int size)
{
    if (buf == NULL || size < 0) {
        return TS_INVALID_PARAM;
    }
    /* A size of 0 passes the check; getcwd then fails and the result is TS_ERROR. */
    return getcwd(buf, (size_t)size) == NULL ? TS_ERROR : TS_OK;
}

int tsGetRealPath(const char *path, char *buf)
{
    if (path == NULL || buf == NULL) {
        return TS_INVALID_PARAM;
    }
    /* realpath writes up to PATH_MAX bytes into buf. */
    return realpath(path, buf) == NULL ? TS_ERROR : TS_OK;
}

int tsRealPath(const char *path, char *buf, int size)
{
    /* The size is only checked against PATH_MAX and is not passed on, since realpath takes no
       size. */
    if (path == NULL || buf == NULL || size < PATH_MAX) {
        return TS_INVALID_PARAM;
    }
    return tsGetRealPath(path, buf);
}

char *tsDirName(char *path)
{
    /* POSIX dirname may modify path and may return a pointer into it or into static storage. */
    return path == NULL ? NULL : dirname(path);
}

char *tsBaseName(char *path)
{
    return path == NULL ? NULL : basename(path);
}

int tsScandir(const char *dir, struct dirent ***list, tsScandirFilter filter,
    tsScandirCompare compare)
{
    if (dir == NULL || list == NULL) {
        return TS_INVALID_PARAM;
    }
    int n = scandir(dir, list, filter, compare);
    /* On success it returns the entry count. The array and entries are allocated by scandir and
       are released with tsScandirFree. */
    return n < 0 ? TS_ERROR : n;
}

int tsScandir2(const char *dir, struct dirent ***list, tsScandirFilter filter,
    tsScandirCompare compare)
{
    return tsScandir(dir, list, filter, compare);
}

void tsScandirFree(struct dirent **list, int count)
{
    if (list == NULL) {
        return;
    }
    /* Frees count entries and clears each slot, then frees the array itself. */
    for (int i = 0; i < count; ++i) {
        if (list[i] != NULL) {
            free(list[i]);
            list[i] = NULL;
        }
    }
    free(list);
}

void tsScandirFree2(struct dirent **list, int count)
{
    tsScandirFree(list, count);
}
