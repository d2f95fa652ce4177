// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace ovt::testing {

// SQLite's default file system with three switches: while failing, every write fails
// with an I/O error (a broken disk); while full, a write that would make a file longer
// fails with SQLITE_FULL, as on a full disk, and a write within a file's length goes
// through; once dying, the process kills itself (SIGKILL) at its next write. Installed as
// the default for the whole process while the object lives; one at a time.
class FailingVfs {
 public:
  FailingVfs();
  ~FailingVfs();
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  void failWrites(bool fail);
  void fillDisk(bool full);
  // A crash in the middle of a transaction.
  void killAtNextWrite();
};

}  // namespace ovt::testing
