// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace ovt::testing {

// SQLite's default file system with two switches: while failing, every write fails with
// an I/O error (a broken disk); while full, a write that would make a file longer fails
// with SQLITE_FULL, as on a full disk, and a write within a file's length goes through.
// Installed as the default for the whole process while the object lives; one at a time.
class FailingVfs {
 public:
  FailingVfs();
  ~FailingVfs();
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  void failWrites(bool fail);
  void fillDisk(bool full);
};

}  // namespace ovt::testing
