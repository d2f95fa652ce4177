// SPDX-License-Identifier: Apache-2.0
#include "support/failing_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace ovt::testing {
namespace {

// The switches are atomic because a test may flip them while SQLite writes on another thread.
std::atomic<bool> failing{false};
std::atomic<bool> dying{false};
std::atomic<bool> diskFull{false};
sqlite3_vfs* real = nullptr;
sqlite3_vfs shim;

// A file of the real file system, with the shim's methods in front.
struct ShimFile {
  // SQLite sees only a sqlite3_file pointer, which the shim casts back to ShimFile, so base has to
  // stay the first member.
  sqlite3_file base;
  sqlite3_file* real;  // allocated behind this struct
};

sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }

int shimClose(sqlite3_file* f) {
  const int rc = inner(f)->pMethods ? inner(f)->pMethods->xClose(inner(f)) : SQLITE_OK;
  return rc;
}
int shimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); }
int shimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  // The switches are checked in this order: dying, failing, full. SIGKILL cannot be caught, so the
  // process ends without cleanup and this write never reaches the file.
  if (dying) std::raise(SIGKILL);
  if (failing) return SQLITE_IOERR_WRITE;
  sqlite3_int64 size = 0;
  // With a file of 4096 bytes, writing 4096 bytes at offset 0 ends at 4096 and passes, while the
  // same write at offset 4096 would end at 8192 and gets SQLITE_FULL. A failed size query counts
  // as full too.
  if (diskFull && (inner(f)->pMethods->xFileSize(inner(f), &size) != SQLITE_OK || o + n > size)) return SQLITE_FULL;
  return inner(f)->pMethods->xWrite(inner(f), b, n, o);
}
// The switches act in shimWrite alone; truncating, syncing and shared memory still reach the real
// file.
int shimTruncate(sqlite3_file* f, sqlite3_int64 s) { return inner(f)->pMethods->xTruncate(inner(f), s); }
int shimSync(sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); }
int shimFileSize(sqlite3_file* f, sqlite3_int64* s) { return inner(f)->pMethods->xFileSize(inner(f), s); }
int shimLock(sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); }
int shimUnlock(sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); }
int shimCheckReservedLock(sqlite3_file* f, int* r) { return inner(f)->pMethods->xCheckReservedLock(inner(f), r); }
int shimFileControl(sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); }
int shimSectorSize(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int shimDeviceCharacteristics(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int shimShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return inner(f)->pMethods->xShmMap(inner(f), i, s, e, p);
}
int shimShmLock(sqlite3_file* f, int o, int n, int flags) { return inner(f)->pMethods->xShmLock(inner(f), o, n, flags); }
void shimShmBarrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int shimShmUnmap(sqlite3_file* f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); }

// Version 2 covers the shared memory methods that WAL needs. The last two entries, for
// memory-mapped pages, belong to version 3 and stay null.
const sqlite3_io_methods kMethods = {
    2,           shimClose,     shimRead,   shimWrite,    shimTruncate,     shimSync,     shimFileSize,
    shimLock,    shimUnlock,    shimCheckReservedLock, shimFileControl, shimSectorSize, shimDeviceCharacteristics,
    shimShmMap,  shimShmLock,   shimShmBarrier, shimShmUnmap, nullptr, nullptr};

int shimOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shimFile = reinterpret_cast<ShimFile*>(file);
  // The real file's state starts right behind the ShimFile; there is room because the constructor
  // adds both sizes into szOsFile.
  shimFile->real = reinterpret_cast<sqlite3_file*>(shimFile + 1);
  std::memset(shimFile->real, 0, static_cast<std::size_t>(real->szOsFile));
  const int rc = real->xOpen(real, name, shimFile->real, flags, outFlags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so the shim's table is
  // set exactly when the real file has one. The zeroed memory above makes that test reliable.
  file->pMethods = shimFile->real->pMethods ? &kMethods : nullptr;
  return rc;
}

}  // namespace

FailingVfs::FailingVfs() {
  sqlite3_initialize();
  real = sqlite3_vfs_find(nullptr);
  // The copy keeps the real file system's other functions, such as deleting and checking files;
  // only the name, file size and xOpen are replaced.
  shim = *real;
  shim.zName = "ovt-failing";
  shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + real->szOsFile;
  shim.xOpen = shimOpen;
  sqlite3_vfs_register(&shim, 1);
}

FailingVfs::~FailingVfs() {
  failing = false;
  diskFull = false;
  sqlite3_vfs_unregister(&shim);
  sqlite3_vfs_register(real, 1);
}

void FailingVfs::failWrites(bool fail) { failing = fail; }
void FailingVfs::fillDisk(bool full) { diskFull = full; }
// Nothing clears this switch, so use it only in a process that is meant to die.
void FailingVfs::killAtNextWrite() { dying = true; }

}  // namespace ovt::testing
