// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace ovt::testing {

// SQLite's default file system with a switch: while failing, every write fails with an
// I/O error (a full or broken disk), or the process dies at its next write. Installed as the default for the whole process
// while the object lives; one at a time.
class FailingVfs {
 public:
  FailingVfs();
  ~FailingVfs();
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  void failWrites(bool fail);
  // The process kills itself (SIGKILL) at its next write: a crash in the middle of a
  // transaction.
  void killAtNextWrite();
};

}  // namespace ovt::testing
