#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  clang-14 libclang-rt-14-dev
  libsqlite3-dev sqlite3
  libsdbus-c++-dev libsystemd-dev
  libfmt-dev nlohmann-json3-dev libcli11-dev libpcap-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-daemon python3-dbusmock python3-gi
  tshark
  mosquitto libmosquitto-dev libssl-dev openssl
  nodejs chromium
  pybind11-dev python3-dev python3-pytest python3-numpy dh-python
  debhelper dpkg-dev lintian
)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
# Debian's nodejs comes without npm; a Node.js that brings its own conflicts with the package.
command -v npm >/dev/null || $sudo apt-get install -y -q --no-install-recommends npm

# The web view's front-end packages (uPlot, and playwright-core for the browser tests),
# pinned by web/package-lock.json; the browser itself is Debian's chromium.
npm ci --prefix "$(dirname "$0")/../web" --no-audit --no-fund
