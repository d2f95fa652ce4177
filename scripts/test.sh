#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite, three ways: a plain build, AddressSanitizer+UndefinedBehaviorSanitizer
# and ThreadSanitizer, each built from scratch into build-test-<kind>/ and run with ctest
# (every test case in a process of its own); then a clang build of the library and its fuzz
# targets only, each target run for OVT_FUZZ_SECONDS (30) from its corpus in fuzz/corpus/,
# all at once. Set OVT_SKIP_DEPS=1 to skip the apt-get step, and OVT_CLEAN_PASSED_BUILDS=1
# to delete each build once its tests pass (a failed one stays for its logs).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${OVT_SKIP_DEPS:-0}" = 1 ] || ./scripts/install-deps.sh

# The four builds take about 3 GiB together, under 2 GiB one at a time: a full disk
# would otherwise show up as a linker error far down the log.
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
echo "free disk: $((free_kib / 1024)) MiB"
if [ "${free_kib}" -lt $((4 * 1024 * 1024)) ]; then
  echo "warning: less than 4 GiB free here; the builds may run out of disk" >&2
fi

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Optimised, with line tables only: all that a sanitizer's or a test's stack trace needs.
# Full debug info would make the builds four times the size and a third slower.
line_tables="-O2 -g1 -DNDEBUG"
# The sanitized builds at -O1, as the sanitizers' own guides suggest: they compile in
# little more than half the time, which counts on CI's two cores.
sanitized_line_tables="-O1 -g1 -DNDEBUG"

# suite KIND FLAGS CMAKE-OPTIONS...
suite() {
  local kind=$1 flags=$2
  shift 2
  echo "=== ${kind} build ==="
  cmake -S . -B "build-test-${kind}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${flags}" \
    -DOVT_WARNINGS_AS_ERRORS=ON "$@"
  cmake --build "build-test-${kind}" -j"${jobs}"
  (cd "build-test-${kind}" && ctest -j"${jobs}" --output-on-failure --timeout 300)
  [ "${OVT_CLEAN_PASSED_BUILDS:-0}" != 1 ] || rm -rf "build-test-${kind}"
}

# A crash, a broken property or undefined behaviour in any target fails the run; its log
# and the input that did it are left in build-test-fuzz/runs/<target>/.
fuzz() {
  local seconds=${OVT_FUZZ_SECONDS:-30}
  echo "=== fuzz build: every target for ${seconds} s ==="
  CXX=clang++-14 cmake -S . -B build-test-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${line_tables}" \
    -DOVT_WARNINGS_AS_ERRORS=ON \
    -DOVT_BUILD_FUZZERS=ON -DOVT_BUILD_TESTS=OFF -DOVT_BUILD_BENCHMARKS=OFF -DOVT_BUILD_TOOLS=OFF
  cmake --build build-test-fuzz -j"${jobs}"
  local names=() pids=()
  for target in build-test-fuzz/fuzz/*_fuzz; do
    local name run
    name=$(basename "${target}" _fuzz)
    run="build-test-fuzz/runs/${name}"
    rm -rf "${run}" && mkdir -p "${run}/corpus"
    local seeds=()
    if [ -d "fuzz/corpus/${name}" ]; then seeds=("fuzz/corpus/${name}"); fi
    "${target}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="${run}/" \
      "${run}/corpus" "${seeds[@]}" >"${run}/log" 2>&1 &
    names+=("${name}")
    pids+=($!)
  done
  local failed=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "${names[$i]}: $(grep -o 'stat::number_of_executed_units: [0-9]*' "build-test-fuzz/runs/${names[$i]}/log" | grep -o '[0-9]*$' || echo '?') runs, no crash"
    else
      echo "${names[$i]}: FAILED (build-test-fuzz/runs/${names[$i]}/)"
      tail -n 40 "build-test-fuzz/runs/${names[$i]}/log"
      failed=1
    fi
  done
  [ "${failed}" = 1 ] || [ "${OVT_CLEAN_PASSED_BUILDS:-0}" != 1 ] || rm -rf build-test-fuzz
  return "${failed}"
}

suite plain "${line_tables}" -DOVT_WITH_WEB=ON -DOVT_WITH_PYTHON=ON
suite asan "${sanitized_line_tables}" -DOVT_SANITIZE=address,undefined -DOVT_BUILD_BENCHMARKS=OFF
suite tsan "${sanitized_line_tables}" -DOVT_SANITIZE=thread -DOVT_BUILD_BENCHMARKS=OFF
fuzz
echo "=== all four builds passed ==="
