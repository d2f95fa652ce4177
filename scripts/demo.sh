#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library's main job on any machine, Bluetooth or not: builds ovt (Release, into
# build-demo/), scans a simulated fleet of sensors with the sensor log on, reads the log
# back, and names the next commands to try on it. Usage: scripts/demo.sh [--home DIR]
# (default: build-demo/home, emptied first; either is kept afterwards).
# Installs the Debian packages it needs first; OVT_SKIP_DEPS=1 skips that step.
set -euo pipefail
cd "$(dirname "$0")/.."

home=""
if [ "${1:-}" = "--home" ] && [ -n "${2:-}" ]; then
  home=$2
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--home DIR]" >&2
  exit 2
fi

[ "${OVT_SKIP_DEPS:-0}" = 1 ] || ./scripts/install-deps.sh >/dev/null

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S . -B build-demo "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DOVT_BUILD_TESTS=OFF -DOVT_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-demo --target ovt -j"$(nproc)"
ovt=build-demo/tools/ovt/ovt

if [ -z "$home" ]; then
  home=build-demo/home
  rm -rf "$home"
fi
mkdir -p "$home"

cat <<TEXT

A simulated fleet of 6 sensors, 60 s of its time at 4 times real speed, sensor log on.
A000 raises an emergency from 10 s to 16 s; A001 falls silent at 20 s, is lost 5 s
later (the exit time) and returns at 35 s; A002 leaves for good at 40 s.

TEXT
"$ovt" --home "$home" scan --source simulate:6 --seed 42 --speed 4 --duration 60 --log --format table

echo
echo "Rows in the sensor log: $("$ovt" --home "$home" log count)"
echo "Its first rows, one record a line (ovt log show):"
"$ovt" --home "$home" log show >"$home/rows.jsonl"
head -n 3 "$home/rows.jsonl"
"$ovt" --home "$home" log export --out "$home/export.json"

cat <<TEXT

ovt is $ovt, and the demo's home (the sensor log, ServiceModel.sqlite) stays in $home
(the whole log as the library's JSON text: $home/export.json). Next, try:

  # the live dashboard on http://127.0.0.1:8080, over the same simulated fleet
  $ovt --home $home serve --source simulate:6
  # the log as one HTML file of charts, for any browser, offline
  $ovt --home $home log plot --out $home/plot.html
  # a gateway publishing to a broker on this machine (apt install mosquitto)
  $ovt --home $home gateway --mqtt mqtt://127.0.0.1:1883/demo --source simulate:6
TEXT
