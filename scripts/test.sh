#!/usr/bin/env bash
# The whole test suite, three ways: a plain build, AddressSanitizer+UndefinedBehaviorSanitizer
# and ThreadSanitizer, each built from scratch into build-test-<kind>/ and run with ctest
# (every test case in a process of its own). Set OVT_SKIP_DEPS=1 to skip the apt-get step.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${OVT_SKIP_DEPS:-0}" = 1 ] || ./scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

suite() {
  local kind=$1
  shift
  echo "=== ${kind} build ==="
  cmake -S . -B "build-test-${kind}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVT_WARNINGS_AS_ERRORS=ON "$@"
  cmake --build "build-test-${kind}" -j"${jobs}"
  (cd "build-test-${kind}" && ctest -j"${jobs}" --output-on-failure --timeout 300)
}

suite plain -DOVT_WITH_WEB=ON
suite asan -DOVT_SANITIZE=address,undefined -DOVT_BUILD_BENCHMARKS=OFF
suite tsan -DOVT_SANITIZE=thread -DOVT_BUILD_BENCHMARKS=OFF
echo "=== all three builds passed ==="
