// The kit's file layer: a thin SQLite file system over the platform's own that passes every call
// through, except that while a disk fault is set (SetDiskFault) every write, truncation and sync of a
// database, journal or log file fails with it, as a full or read-only disk fails them. Every
// connection of the kit opens through it, so a test sees SQLite's own answer to the fault (a
// transaction it rolls back by itself included), not a stand-in of the kit's.
#include <sqlite3.h>

#include <atomic>
#include <cstring>

#include "platform/xbase/XbaseInternal.h"

namespace XbaseEngine {
namespace detail {
namespace {

std::atomic<int> gDiskFault{0};
sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gVfs;

// The shim's file: its methods, followed in the same allocation by the real file.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->Real(); }
int Fault() { return gDiskFault.load(std::memory_order_relaxed); }

int Close(sqlite3_file* f) { return RealOf(f)->pMethods->xClose(RealOf(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return RealOf(f)->pMethods->xRead(RealOf(f), buf, n, at); }
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (const int fault = Fault()) return fault;
  return RealOf(f)->pMethods->xWrite(RealOf(f), buf, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int fault = Fault()) return fault;
  return RealOf(f)->pMethods->xTruncate(RealOf(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (const int fault = Fault()) return fault;
  return RealOf(f)->pMethods->xSync(RealOf(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return RealOf(f)->pMethods->xFileSize(RealOf(f), size); }
int Lock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xLock(RealOf(f), level); }
int Unlock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xUnlock(RealOf(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, arg); }
int SectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return RealOf(f)->pMethods->xShmMap(RealOf(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return RealOf(f)->pMethods->xShmLock(RealOf(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return RealOf(f)->pMethods->xShmUnmap(RealOf(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return RealOf(f)->pMethods->xFetch(RealOf(f), at, n, out); }
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) { return RealOf(f)->pMethods->xUnfetch(RealOf(f), at, page); }

// Version 1 methods for a real file of version 1 or 2, version 3 for one of version 3.
const sqlite3_io_methods kMethods1 = {1,    Close,      Read,        Write,   Truncate, Sync,        FileSize,
                                      Lock, Unlock,     CheckReservedLock, FileControl, SectorSize,
                                      DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const sqlite3_io_methods kMethods3 = {3,    Close,      Read,        Write,   Truncate, Sync,        FileSize,
                                      Lock, Unlock,     CheckReservedLock, FileControl, SectorSize,
                                      DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch};

// Files open through the process's default file system of the moment (a test may stand one of its
// own in), when its files fit in the room this one was registered with.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  FaultFile* file = reinterpret_cast<FaultFile*>(f);
  file->base.pMethods = nullptr;
  sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
  if (!under || under == &gVfs || under->szOsFile > gReal->szOsFile) under = gReal;
  const int rc = under->xOpen(under, name, file->Real(), flags, outFlags);
  const sqlite3_io_methods* real = file->Real()->pMethods;
  if (real) file->base.pMethods = real->iVersion >= 3 ? &kMethods3 : &kMethods1;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) { return gReal->xDelete(gReal, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return gReal->xAccess(gReal, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) { return gReal->xFullPathname(gReal, name, n, out); }
void* DlOpen(sqlite3_vfs*, const char* name) { return gReal->xDlOpen(gReal, name); }
void DlError(sqlite3_vfs*, int n, char* out) { gReal->xDlError(gReal, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return gReal->xDlSym(gReal, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { gReal->xDlClose(gReal, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return gReal->xRandomness(gReal, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return gReal->xSleep(gReal, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return gReal->xCurrentTime(gReal, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return gReal->xGetLastError ? gReal->xGetLastError(gReal, n, out) : 0; }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return gReal->xCurrentTimeInt64(gReal, out); }

}  // namespace

const char* FaultFileSystem() {
  static const char* name = [] {
    gReal = sqlite3_vfs_find(nullptr);
    std::memset(&gVfs, 0, sizeof gVfs);
    gVfs.iVersion = 2;
    gVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + gReal->szOsFile;
    gVfs.mxPathname = gReal->mxPathname;
    gVfs.zName = "quorvex-kit";
    gVfs.xOpen = Open;
    gVfs.xDelete = Delete;
    gVfs.xAccess = Access;
    gVfs.xFullPathname = FullPathname;
    gVfs.xDlOpen = DlOpen;
    gVfs.xDlError = DlError;
    gVfs.xDlSym = DlSym;
    gVfs.xDlClose = DlClose;
    gVfs.xRandomness = Randomness;
    gVfs.xSleep = Sleep;
    gVfs.xCurrentTime = CurrentTime;
    gVfs.xGetLastError = GetLastError;
    gVfs.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&gVfs, 0);
    return gVfs.zName;
  }();
  return name;
}

}  // namespace detail

void SetDiskFault(int sqliteResult) { detail::gDiskFault.store(sqliteResult, std::memory_order_relaxed); }

}  // namespace XbaseEngine
