// Callers bind to the wrappers by name, from shared libraries built with hidden default
// visibility; every name must survive that, with C linkage.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(OsalExports, EveryNameIsVisibleFromASharedLibrary)
{
    void* lib = dlopen(TOSL_EXPORT_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const std::vector<std::string> names = {
        // threads, locks, conditions, keys, priorities, names, processes
        "tsCreateTask", "tsCreateTaskWithDetach", "tsCreateTaskWithAttr",
        "tsCreateTaskWithThreadAttr", "tsJoinTask", "tsCreateProcess", "tsMutexInit",
        "tsMutexLock", "tsMutexTryLock", "tsMutexUnLock", "tsMutexDestroy", "tsCondLockInit",
        "tsCondLock", "tsCondUnLock", "tsCondLockDestroy", "tsRWLockInit", "tsRWLockRDLock",
        "tsRWLockTryRDLock", "tsRWLockWRLock", "tsRWLockTryWRLock", "tsRDLockUnLock",
        "tsWRLockUnLock", "tsRWLockDestroy", "tsCondInit", "tsCondWait", "tsCondTimedWait",
        "tsCondNotify", "tsCondNotifyAll", "tsCondDestroy", "tsTlsCreate", "tsTlsSet",
        "tsTlsGet", "tsTlsDelete", "tsGetProcessPrio", "tsSetProcessPrio", "tsGetThreadPrio",
        "tsSetThreadPrio", "tsSetThreadName", "tsGetThreadName", "tsSetCurrentThreadName",
        "tsGetCurrentThreadName",
        // files, descriptors, mappings, paths, directories
        "tsWrite", "tsRead", "tsWriteFile", "tsReadFile", "tsOpenFile", "tsCloseFile", "tsLseek",
        "tsFtruncate", "tsDup", "tsDup2", "tsFileno", "tsFsync", "tsFsync2", "tsIoctl", "tsMmap",
        "tsMunMap", "tsShmOpen", "tsShmUnlink", "tsStatGet", "tsStat64Get", "tsFStatGet",
        "tsGetFileSize", "tsIsDir", "tsAccess2", "tsAccess", "tsMkdir", "tsRmdir", "tsUnlink",
        "tsChmod", "tsChdir", "tsGetCwd", "tsGetRealPath", "tsRealPath", "tsDirName",
        "tsBaseName", "tsScandir", "tsScandir2", "tsScandirFree", "tsScandirFree2",
        // time
        "tsGetLocalTime", "tsGetSystemTime", "tsLocalTimeR", "tsGetTimeOfDay", "tsGetTickCount",
        "tsSleep",
        // the stand-ins linked beside them
        "tsClose", "memset_s", "snprintf_s",
    };
    for (const std::string& n : names) {
        EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    }
    // Helpers stay private to their object.
    EXPECT_EQ(dlsym(lib, "LocalSetSchedAttr"), nullptr);
    EXPECT_EQ(dlsym(lib, "LocalSetThreadAttr"), nullptr);
    EXPECT_EQ(dlsym(lib, "RemoveTreeAt"), nullptr);
    dlclose(lib);
}

}  // namespace
