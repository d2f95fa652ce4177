// SPDX-License-Identifier: Apache-2.0
// Arbitrary first bytes of a store file through the store's header check: the verdict
// follows from the magic text, the two header fields and the page count alone.
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_check.h"
#include "store/managed_object_model.h"

using ovt::ManagedObjectModel;
using ovt::detail::StoreFileIdentity;
using ovt::fuzz::check;

namespace {

std::int32_t field(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A file is judged from its first bytes only.
  const std::span<const std::uint8_t> bytes(data, std::min(size, ovt::detail::kStoreHeaderSize));
  const StoreFileIdentity identity = ovt::detail::identifyStoreHeader(bytes);
  using Verdict = StoreFileIdentity::Verdict;
  if (bytes.empty()) {
    check(identity.verdict == Verdict::Empty);
  } else if (bytes.size() < ovt::detail::kStoreHeaderSize || std::memcmp(data, "SQLite format 3", 16) != 0) {
    check(identity.verdict == Verdict::NotSqlite);
  } else {
    check(identity.applicationId == field(data + 68) && identity.version == field(data + 60));
    // One page, unstamped: a store whose creation stopped after its first commit.
    const bool blank = field(data + 68) == 0 && field(data + 60) == 0 && field(data + 28) == 1;
    const bool ours = identity.applicationId == ManagedObjectModel::kApplicationId;
    const bool current = identity.version == ManagedObjectModel::kVersion;
    check(identity.verdict ==
          (blank ? Verdict::Blank : !ours ? Verdict::OtherModel : current ? Verdict::ThisModel : Verdict::OtherVersion));
  }
  return 0;
}
