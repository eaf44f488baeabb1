// Descriptor, file, path, directory and mapping wrappers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osal_test_util.h"
#include "tosl_linux_file.h"

namespace {

using osal_test::ReadWhole;
using osal_test::TempDir;
using osal_test::WriteWhole;

// Owns one raw descriptor for the test's scope and closes it on the way out, so an ASSERT that
// returns early leaves nothing open; a negative value from a failed open is skipped.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Each row calls one wrapper with a single bad argument and expects TS_INVALID_PARAM, or TS_ERROR
// for the three calls the layer does not offer; the other arguments are valid so that only the bad
// one can cause the refusal.
TEST(OsalFile, ArgumentChecksRefuseWithoutCalling)
{
    TempDir dir;
    Fd file(open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(file.fd, 0);
    char buf[8] = {};
    int value = 0;
    // A record with a null data pointer, so the inner pointer check is tested apart from the
    // null-record row.
    tsIoctlBuffer noData = {nullptr};
    tsIoctlBuffer withData = {&value};
    struct Row {
        const char* what;
        std::function<int64_t()> call;
        int64_t expected;
    };
    // Every result is widened to int64_t so wrappers with different return types share one
    // expected column. The 2^31 rows pass one past INT_MAX, so the length limit and not the 8-byte
    // buf must reject them. Descriptor 0 is refused by lseek, ftruncate, fsync, fsync2 and as the
    // dup2 source, while the next test shows dup and the dup2 target taking it.
    const std::vector<Row> rows = {
        {"write fd -1", [&] { return tsWrite(-1, buf, 1); }, TS_INVALID_PARAM},
        {"write null", [&] { return tsWrite(file.fd, nullptr, 1); }, TS_INVALID_PARAM},
        {"read fd -1", [&] { return tsRead(-1, buf, 1); }, TS_INVALID_PARAM},
        {"read null", [&] { return tsRead(file.fd, nullptr, 1); }, TS_INVALID_PARAM},
        {"writeFile 2^31", [&] { return tsWriteFile(file.fd, buf, 2147483648u); }, TS_INVALID_PARAM},
        {"readFile 2^31", [&] { return tsReadFile(file.fd, buf, 2147483648u); }, TS_INVALID_PARAM},
        {"close -1", [&] { return tsCloseFile(-1); }, TS_INVALID_PARAM},
        {"lseek fd 0", [&] { return tsLseek(0, 0, SEEK_CUR); }, TS_INVALID_PARAM},
        {"lseek fd -1", [&] { return tsLseek(-1, 0, SEEK_CUR); }, TS_INVALID_PARAM},
        {"ftruncate fd 0", [&] { return tsFtruncate(0, 0); }, TS_INVALID_PARAM},
        {"dup -1", [&] { return tsDup(-1); }, TS_INVALID_PARAM},
        {"dup2 source 0", [&] { return tsDup2(0, file.fd); }, TS_INVALID_PARAM},
        {"dup2 target -1", [&] { return tsDup2(file.fd, -1); }, TS_INVALID_PARAM},
        {"fileno null", [&] { return tsFileno(nullptr); }, TS_INVALID_PARAM},
        {"fsync fd 0", [&] { return tsFsync(0); }, TS_INVALID_PARAM},
        {"fsync2 fd 0", [&] { return tsFsync2(0); }, TS_INVALID_PARAM},
        {"ioctl fd -1", [&] { return tsIoctl(-1, FIONREAD, &withData); }, TS_INVALID_PARAM},
        {"ioctl null record", [&] { return tsIoctl(file.fd, FIONREAD, nullptr); }, TS_INVALID_PARAM},
        {"ioctl null data", [&] { return tsIoctl(file.fd, FIONREAD, &noData); }, TS_INVALID_PARAM},
        {"munmap null", [&] { return tsMunMap(nullptr, 4096); }, TS_INVALID_PARAM},
        {"munmap size 0", [&] { return tsMunMap(buf, 0); }, TS_INVALID_PARAM},
        {"stat null path", [&] { struct stat st; return tsStatGet(nullptr, &st); }, TS_INVALID_PARAM},
        {"stat null out", [&] { return tsStatGet("/", nullptr); }, TS_INVALID_PARAM},
        {"stat64 null out", [&] { return tsStat64Get("/", nullptr); }, TS_INVALID_PARAM},
        {"fstat null out", [&] { return tsFStatGet(file.fd, nullptr); }, TS_INVALID_PARAM},
        {"file size null", [&] { return tsGetFileSize("/", nullptr); }, TS_INVALID_PARAM},
        {"isdir null", [&] { return tsIsDir(nullptr); }, TS_INVALID_PARAM},
        {"access null", [&] { return tsAccess(nullptr); }, TS_INVALID_PARAM},
        {"mkdir null", [&] { return tsMkdir(nullptr, 0700); }, TS_INVALID_PARAM},
        {"rmdir null", [&] { return tsRmdir(nullptr); }, TS_INVALID_PARAM},
        {"unlink null", [&] { return tsUnlink(nullptr); }, TS_INVALID_PARAM},
        {"chmod null", [&] { return tsChmod(nullptr, 0600); }, TS_INVALID_PARAM},
        {"chdir null", [&] { return tsChdir(nullptr); }, TS_INVALID_PARAM},
        {"getcwd null", [&] { return tsGetCwd(nullptr, 64); }, TS_INVALID_PARAM},
        {"getcwd size -1", [&] { return tsGetCwd(buf, -1); }, TS_INVALID_PARAM},
        {"realpath 4095", [&] { char out[4096]; return tsRealPath("/", out, 4095); }, TS_INVALID_PARAM},
        {"realpath null", [&] { char out[4096]; return tsGetRealPath(nullptr, out); }, TS_INVALID_PARAM},
        {"scandir null dir", [&] { struct dirent** l; return tsScandir(nullptr, &l, nullptr, nullptr); },
            TS_INVALID_PARAM},
        {"scandir2 null list", [&] { return tsScandir2("/", nullptr, nullptr, nullptr); }, TS_INVALID_PARAM},
        // Not offered by this layer at all.
        {"open", [&] { return tsOpenFile((dir / "g").c_str(), O_RDWR | O_CREAT, 0600); }, TS_ERROR},
        {"shm open", [&] { return tsShmOpen("/vexo", O_RDWR | O_CREAT, 0600); }, TS_ERROR},
        {"shm unlink", [&] { return tsShmUnlink("/vexo"); }, TS_ERROR},
    };
    // The row's label goes with any mismatch, so a failing row names itself.
    for (const Row& r : rows) {
        EXPECT_EQ(r.call(), r.expected) << r.what;
    }
    // A TS_ERROR result alone would not show that O_CREAT had no effect, so the file's absence is
    // checked too.
    EXPECT_NE(access((dir / "g").c_str(), F_OK), 0) << "tsOpenFile created a file";
}

TEST(OsalFile, DescriptorZeroRulesDifferPerCall)
{
    // dup accepts standard input; dup2 accepts it as a target only.
    int copy = tsDup(0);
    // The duplicate keeps the real standard input so it can be put back once the pipe test is
    // done.
    ASSERT_GE(copy, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Descriptor 0 now reads from the pipe; reading back the 'z' written to the other end proves
    // the redirect took place.
    EXPECT_EQ(tsDup2(fds[0], 0), TS_OK);
    EXPECT_EQ(write(fds[1], "z", 1), 1);
    char c = 0;
    EXPECT_EQ(read(0, &c, 1), 1);
    EXPECT_EQ(c, 'z');
    // Puts the saved standard input back on 0 before the copy is closed; otherwise fd 0 would stay
    // on the pipe for every later test in the process.
    dup2(copy, 0);
    close(copy);
    close(fds[0]);
    close(fds[1]);

    // fsync leaves negative descriptors to the system.
    errno = 0;
    // errno is cleared first, so EBADF shows that -1 reached the system instead of being refused
    // as fd 0 was.
    EXPECT_EQ(tsFsync(-1), TS_ERROR);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(tsFsync2(-1), TS_ERROR);
}

TEST(OsalFile, ReadWriteSeekTruncateRoundTrip)
{
    TempDir dir;
    const std::string path = dir / "data";
    Fd file(open(path.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(file.fd, 0);
    // The file now holds "hello world!" (12 bytes); seeking to 6 leaves "world!", 6 bytes, for the
    // read, and the zeroed buf ends the string for STREQ.
    EXPECT_EQ(tsWriteFile(file.fd, "hello world", 11), 11);
    EXPECT_EQ(tsWrite(file.fd, "!", 1), 1);
    EXPECT_EQ(tsFsync(file.fd), TS_OK);
    EXPECT_EQ(tsLseek(file.fd, 6, SEEK_SET), 6);
    char buf[16] = {};
    EXPECT_EQ(tsReadFile(file.fd, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "world!");
    // At end of file a read gives 0, not an error.
    EXPECT_EQ(tsRead(file.fd, buf, sizeof(buf)), 0);
    // A negative absolute offset is passed through and fails in the system.
    EXPECT_EQ(tsLseek(file.fd, -1, SEEK_SET), TS_ERROR);

    EXPECT_EQ(tsFtruncate(file.fd, 5), 0);
    struct stat st;
    EXPECT_EQ(tsFStatGet(file.fd, &st), TS_OK);
    // Truncating to 5 leaves "hello".
    EXPECT_EQ(st.st_size, 5);
    uint64_t size = 0;
    EXPECT_EQ(tsGetFileSize(path.c_str(), &size), TS_OK);
    EXPECT_EQ(size, 5u);
    // A negative descriptor reaches fstat and fails there, giving TS_ERROR rather than
    // TS_INVALID_PARAM.
    EXPECT_EQ(tsFStatGet(-1, &st), TS_ERROR);

    // The stream wraps a duplicate, so fclose closes that copy and not the descriptor Fd still
    // owns.
    FILE* stream = fdopen(tsDup(file.fd), "r");
    ASSERT_NE(stream, nullptr);
    // The duplicate takes the lowest free number, which lies above 0, 1 and 2 while the standard
    // descriptors are open.
    EXPECT_GT(tsFileno(stream), 2);
    fclose(stream);

    int closeMe = tsDup(file.fd);
    EXPECT_EQ(tsCloseFile(closeMe), TS_OK);
    // Nothing has reused the number in between, so the second close of the same number fails.
    EXPECT_EQ(tsCloseFile(closeMe), TS_ERROR);
}

// FIONREAD writes the unread byte count through the record's data pointer: three bytes written
// gives 3.
TEST(OsalFile, IoctlHandsOverItsDataPointer)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    int pending = -1;
    tsIoctlBuffer req = {&pending};
    EXPECT_EQ(tsIoctl(fds[0], FIONREAD, &req), 0);
    EXPECT_EQ(pending, 3);
    // A request code the pipe does not support fails in the system and comes back as TS_ERROR.
    EXPECT_EQ(tsIoctl(fds[0], 0xdeadu, &req), TS_ERROR);
    close(fds[0]);
    close(fds[1]);
}

TEST(OsalFile, MmapGivesNullNotMapFailed)
{
    TempDir dir;
    const std::string path = dir / "m";
    WriteWhole(path, "mapped text");
    Fd file(open(path.c_str(), O_RDONLY));
    ASSERT_GE(file.fd, 0);

    // A zero length fails in mmap; the wrapper hands back null rather than MAP_FAILED.
    EXPECT_EQ(tsMmap(file.fd, 0, 0, nullptr, PROT_READ, MAP_PRIVATE), nullptr);
    // A bad descriptor without MAP_ANONYMOUS makes the system refuse.
    EXPECT_EQ(tsMmap(-1, 4096, 0, nullptr, PROT_READ, MAP_SHARED), nullptr);
    // An offset that is not page aligned is refused too.
    EXPECT_EQ(tsMmap(file.fd, 4096, 1, nullptr, PROT_READ, MAP_PRIVATE), nullptr);

    // 11 is the length of "mapped text", so the mapping at offset 0 covers the whole file.
    void* p = tsMmap(file.fd, 11, 0, nullptr, PROT_READ, MAP_PRIVATE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(p), 11), "mapped text");
    EXPECT_EQ(tsMunMap(p, 11), TS_OK);
}

TEST(OsalFile, StatusCallsFollowLinksOnlyWhereTheySay)
{
    TempDir dir;
    ASSERT_EQ(tsMkdir((dir / "d").c_str(), 0700), TS_OK);
    // The directory exists now, so a second mkdir fails.
    EXPECT_EQ(tsMkdir((dir / "d").c_str(), 0700), TS_ERROR);
    WriteWhole(dir / "f", "0123456789");
    ASSERT_EQ(symlink((dir / "d").c_str(), (dir / "ld").c_str()), 0);
    // A relative link resolved inside dir; its own text is the single byte "f".
    ASSERT_EQ(symlink("f", (dir / "lf").c_str()), 0);

    struct Row {
        const char* name;
        int isDir;
    };
    // tsIsDir does not follow ld, so a link to a directory counts as not a directory, whereas
    // tsStatGet below follows the same link.
    for (const Row& r : {Row{"d", TS_OK}, Row{"f", TS_ERROR}, Row{"ld", TS_ERROR}, Row{"missing", TS_ERROR}}) {
        EXPECT_EQ(tsIsDir((dir / r.name).c_str()), r.isDir) << r.name;
    }

    struct stat st;
    EXPECT_EQ(tsStatGet((dir / "ld").c_str(), &st), TS_OK);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    struct stat64 st64;
    // stat64 follows lf to f and reports f's 10 bytes.
    EXPECT_EQ(tsStat64Get((dir / "lf").c_str(), &st64), TS_OK);
    EXPECT_EQ(st64.st_size, 10);
    EXPECT_EQ(tsStatGet((dir / "missing").c_str(), &st), TS_ERROR);

    // The size of the link itself (its target text "f"), not of the file it names.
    uint64_t size = 99;
    EXPECT_EQ(tsGetFileSize((dir / "lf").c_str(), &size), TS_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(tsGetFileSize((dir / "missing").c_str(), &size), TS_ERROR);

    EXPECT_EQ(tsAccess((dir / "f").c_str()), TS_OK);
    EXPECT_EQ(tsAccess((dir / "missing").c_str()), TS_ERROR);
    EXPECT_EQ(tsAccess2((dir / "f").c_str(), R_OK | W_OK), TS_OK);
    // WriteWhole creates the file with no execute bit, so X_OK fails even for the super-user.
    EXPECT_EQ(tsAccess2((dir / "f").c_str(), X_OK), TS_ERROR);

    // tsChmod and tsUnlink pass on the system's 0 and -1 instead of TS_ codes.
    EXPECT_EQ(tsChmod((dir / "f").c_str(), 0640), 0);
    EXPECT_EQ(tsStatGet((dir / "f").c_str(), &st), TS_OK);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(tsChmod((dir / "missing").c_str(), 0640), -1);
    EXPECT_EQ(tsUnlink((dir / "lf").c_str()), 0);
    // The link is gone after the first unlink; f itself stays.
    EXPECT_EQ(tsUnlink((dir / "lf").c_str()), -1);
}

TEST(OsalFile, PathsResolveAndSplit)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    char canon[PATH_MAX];
    // canon is the fully resolved temp directory, so the expectations hold even if its path runs
    // through a link.
    ASSERT_NE(realpath(dir.path().c_str(), canon), nullptr);

    char out[4096];
    // alias resolves to real before ".." applies, then alias resolves again, so the result is
    // canon/real.
    EXPECT_EQ(tsRealPath((dir / "alias/../alias").c_str(), out, 4096), TS_OK);
    EXPECT_EQ(std::string(out), std::string(canon) + "/real");
    EXPECT_EQ(tsGetRealPath((dir / "nothing").c_str(), out), TS_ERROR);

    char cwd[PATH_MAX];
    // The working directory belongs to the whole process, so it is saved here and restored after
    // the chdir checks.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(tsChdir((dir / "alias").c_str()), 0);
    char here[PATH_MAX];
    EXPECT_EQ(tsGetCwd(here, sizeof(here)), TS_OK);
    EXPECT_EQ(std::string(here), std::string(canon) + "/real");
    // Two bytes cannot hold the path, so the call fails.
    EXPECT_EQ(tsGetCwd(here, 2), TS_ERROR);  // does not fit
    EXPECT_EQ(tsChdir((dir / "nothing").c_str()), -1);
    ASSERT_EQ(chdir(cwd), 0);

    struct Split {
        const char* path;
        const char* dir;
        const char* base;
    };
    // The trailing-slash row tells the POSIX base name ("b") from the GNU one ("").
    const Split splits[] = {
        {"/a/b/c", "/a/b", "c"}, {"/a/b/", "/a", "b"}, {"c", ".", "c"}, {"/", "/", "/"},
    };
    // dirname and basename may write into their argument, so each one gets its own copy of the
    // path.
    for (const Split& s : splits) {
        std::string d = s.path;
        std::string b = s.path;
        EXPECT_STREQ(tsDirName(d.data()), s.dir) << s.path;
        EXPECT_STREQ(tsBaseName(b.data()), s.base) << s.path;
    }
    EXPECT_EQ(tsDirName(nullptr), nullptr);
    EXPECT_EQ(tsBaseName(nullptr), nullptr);
}

// Returns nonzero to keep an entry, dropping "." and "..".
int NoDots(const struct dirent* e)
{
    return std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
}

TEST(OsalFile, ScandirFiltersSortsAndFrees)
{
    TempDir dir;
    for (const char* n : {"b", "c", "a"}) {
        WriteWhole(dir / n, n);
    }
    struct dirent** list = nullptr;
    // The filter leaves three files, and alphasort puts them in name order whatever order they
    // were created in.
    int n = tsScandir(dir.path().c_str(), &list, NoDots, alphasort);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(list[0]->d_name, "a");
    EXPECT_STREQ(list[1]->d_name, "b");
    EXPECT_STREQ(list[2]->d_name, "c");
    // Entries the caller already freed and cleared are skipped.
    free(list[1]);
    list[1] = nullptr;
    // Frees the entries that remain and then the array; the cleared slot must be passed over, not
    // freed twice.
    tsScandirFree(list, n);

    n = tsScandir2(dir.path().c_str(), &list, nullptr, nullptr);
    EXPECT_EQ(n, 5);  // with "." and ".."
    tsScandirFree2(list, n);
    // A null list with a nonzero count must do nothing.
    tsScandirFree(nullptr, 3);
    EXPECT_EQ(tsScandir((dir / "missing").c_str(), &list, nullptr, nullptr), TS_ERROR);
}

// The tree holds nested directories, 255-byte names (the longest one name can be), an empty
// directory, a plain file, links to a directory and to a file outside, and a dangling link.
TEST(OsalFile, RmdirRemovesTreeButNeverFollowsLinksOut)
{
    TempDir outside;
    WriteWhole(outside / "sentinel", "keep me");
    TempDir scratch;
    const std::string root = scratch / "tree";
    const std::string longName(255, 'n');
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/a/b/c").c_str(), 0700), 0);
    WriteWhole(root + "/a/b/c/deep", "x");
    ASSERT_EQ(mkdir((root + "/a/" + longName).c_str(), 0700), 0);
    WriteWhole(root + "/a/" + longName + "/" + longName, "x");
    ASSERT_EQ(mkdir((root + "/empty").c_str(), 0700), 0);
    WriteWhole(root + "/top", "x");
    // Removing the tree must unlink this link, never descend through it into outside.
    ASSERT_EQ(symlink(outside.path().c_str(), (root + "/a/b/out").c_str()), 0);
    ASSERT_EQ(symlink((outside / "sentinel").c_str(), (root + "/filelink").c_str()), 0);
    ASSERT_EQ(symlink((root + "/nowhere").c_str(), (root + "/dangling").c_str()), 0);

    EXPECT_EQ(tsRmdir(root.c_str()), TS_OK);
    EXPECT_NE(access(root.c_str(), F_OK), 0);
    // An intact sentinel shows that neither the directory link nor the file link was followed.
    EXPECT_EQ(ReadWhole(outside / "sentinel"), "keep me");
}

TEST(OsalFile, RmdirHandlesTreesDeeperThanAPath)
{
    // 30 levels of 200-character names: more than PATH_MAX from the top.
    TempDir scratch;
    const std::string root = scratch / "deep";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    const std::string name(200, 'd');
    // The tree is built with mkdirat and openat from an open descriptor, so no call ever takes
    // more than one name, whereas a full path of 30 times 201 bytes would exceed PATH_MAX.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        // Each parent is closed once its child is open, so only one descriptor is held at a time.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaf, 0);
    close(leaf);
    close(fd);

    // tsRmdir must get through a depth that no single path from the top can name.
    EXPECT_EQ(tsRmdir(root.c_str()), TS_OK);
    EXPECT_NE(access(root.c_str(), F_OK), 0);
}

TEST(OsalFile, RmdirReportsAnEntryLeftBehind)
{
    // An entry the caller may not remove stays, so the final removal fails; the walk goes
    // on past it. Permissions bind only a user other than the super-user, hence the child.
    int code = osal_test::RunInChild([] {
        // setgid comes before setuid because once the user id is dropped the group can no longer
        // be changed; codes 10 to 13 mark setup failures, kept apart from the checks 1 to 3.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 10;
        }
        char tmpl[] = "/tmp/vexo_osal_rm_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return 11;
        }
        const std::string root = std::string(tmpl) + "/tree";
        const std::string locked = root + "/a-locked";
        if (mkdir(root.c_str(), 0700) != 0 || mkdir(locked.c_str(), 0700) != 0) {
            return 12;
        }
        WriteWhole(locked + "/kept", "x");
        WriteWhole(root + "/z-gone", "x");
        // Without write permission on a-locked, its entry kept cannot be unlinked even though the
        // owner runs the walk.
        if (chmod(locked.c_str(), 0500) != 0) {
            return 13;
        }
        int result = 0;
        // 1 means the removal did not report failure, 2 that kept was deleted anyway, 3 that
        // z-gone survived, that is, the walk stopped at the locked directory.
        if (tsRmdir(root.c_str()) != TS_ERROR) {
            result = 1;
        } else if (access((locked + "/kept").c_str(), F_OK) != 0) {
            result = 2;
        } else if (access((root + "/z-gone").c_str(), F_OK) == 0) {
            result = 3;
        }
        // Write permission is restored first; without it unlinking kept and the rmdir calls after
        // it would fail and leave the temp tree behind.
        chmod(locked.c_str(), 0700);
        unlink((locked + "/kept").c_str());
        unlink((root + "/z-gone").c_str());
        rmdir(locked.c_str());
        rmdir(root.c_str());
        rmdir(tmpl);
        return result;
    });
    EXPECT_EQ(code, 0);
}

TEST(OsalFile, RmdirRefusesALinkToADirectoryAndDeletesNothing)
{
    TempDir target;
    ASSERT_EQ(mkdir((target / "sub").c_str(), 0700), 0);
    WriteWhole(target / "sub/kept", "keep me");
    WriteWhole(target / "top", "keep me too");
    TempDir scratch;
    const std::string link = scratch / "link";
    ASSERT_EQ(symlink(target.path().c_str(), link.c_str()), 0);

    // A trailing slash makes the system follow the link even when told not to.
    for (const std::string& path : {link, link + "/", link + "//"}) {
        SCOPED_TRACE(path);
        // All three spellings are refused before anything is removed.
        EXPECT_EQ(tsRmdir(path.c_str()), TS_INVALID_PARAM);
        EXPECT_EQ(ReadWhole(target / "sub/kept"), "keep me");
        EXPECT_EQ(ReadWhole(target / "top"), "keep me too");
        struct stat st;
        // lstat shows the link itself is still there and still a link.
        EXPECT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }

    // A link further up the path resolves as usual, and a trailing slash on a real
    // directory is still that directory.
    ASSERT_EQ(mkdir((target / "gone").c_str(), 0700), 0);
    WriteWhole(target / "gone/x", "x");
    // Only the last component is checked for a link, so gone is reached through link and removed
    // inside target.
    EXPECT_EQ(tsRmdir((link + "/gone").c_str()), TS_OK);
    EXPECT_NE(access((target / "gone").c_str(), F_OK), 0);
    // A trailing slash on a real directory still removes that directory, while top beside it
    // stays.
    EXPECT_EQ(tsRmdir((target / "sub/").c_str()), TS_OK);
    EXPECT_NE(access((target / "sub").c_str(), F_OK), 0);
    EXPECT_EQ(ReadWhole(target / "top"), "keep me too");
}

TEST(OsalFile, RmdirRefusesWhatIsNotADirectory)
{
    TempDir dir;
    WriteWhole(dir / "file", "x");
    // A missing path and a plain file both give TS_INVALID_PARAM, and the file is left as it was.
    EXPECT_EQ(tsRmdir((dir / "missing").c_str()), TS_INVALID_PARAM);
    EXPECT_EQ(tsRmdir((dir / "file").c_str()), TS_INVALID_PARAM);
    EXPECT_EQ(ReadWhole(dir / "file"), "x");
}

}  // namespace
