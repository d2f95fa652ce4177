#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages from a copy of this tree: builds them (dpkg-buildpackage -us -uc -b,
# without tests), checks them with lintian (an error fails), installs them with apt,
# runs `ovt --version`, a simulated scan and an application of the -dev package, checks
# that the units run /usr/bin/ovt, and removes the packages again. As root (or with sudo);
# prints the packages' sizes and lintian's output. OVT_PACKAGE_JOBS (4) parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
fail() {
  echo "test-packages.sh: $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/ovt-packages-XXXXXX)
installed=0
cleanup() {
  if [ "${installed}" = 1 ]; then
    $sudo apt-get remove -y -q --purge ovt python3-orvelant liborvelant-dev liborvelant0 >/dev/null || true
  fi
  rm -rf "${work}"
}
trap cleanup EXIT

# The tracked files only, as a clone has them: no build directories, no node_modules.
mkdir "${work}/orvelant"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "${work}/orvelant"
echo "=== dpkg-buildpackage -us -uc -b ==="
# The copy is no git checkout: the revision ovt names comes from here.
OVT_GIT_REVISION=$(git describe --always --dirty --abbrev=12)
export OVT_GIT_REVISION
# The packages made here are checked and thrown away: built unoptimised (noopt), in half
# the time, which counts on CI's two cores.
(cd "${work}/orvelant" && DEB_BUILD_OPTIONS="nocheck noopt parallel=${OVT_PACKAGE_JOBS:-4}" \
  dpkg-buildpackage -us -uc -b >"${work}/build.log" 2>&1) || { tail -n 40 "${work}/build.log"; fail "the packages did not build"; }
ls -l "${work}"/*.deb | awk '{ printf "%10d  %s\n", $5, $NF }' | sed "s|${work}/||"

echo "=== lintian ==="
lintian --fail-on error "${work}"/*.changes || fail "lintian reports errors"

echo "=== apt install ==="
installed=1
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${work}"/*.deb >"${work}/install.log" 2>&1 ||
  { tail -n 20 "${work}/install.log"; fail "the packages did not install"; }
[ "$(command -v ovt)" = /usr/bin/ovt ] || fail "ovt is not /usr/bin/ovt"
ovt --version | tee "${work}/version"
grep -qx "ovt [0-9.]* (${OVT_GIT_REVISION})" "${work}/version" || fail "ovt --version does not name ${OVT_GIT_REVISION}"
ovt --home "${work}/home" scan --source simulate:3 --seed 1 --fast --duration 10 --format jsonl >"${work}/scan.jsonl"
grep -q '"event":"beacon"' "${work}/scan.jsonl" || fail "the simulated scan reported no sensor: $(head -c 300 "${work}/scan.jsonl")"
echo "simulated scan: $(wc -l <"${work}/scan.jsonl") lines"
for unit in ovt-gateway.service ovt-gateway@.service; do
  grep -q '^ExecStart=/usr/bin/ovt ' "/lib/systemd/system/${unit}" || fail "${unit} does not run /usr/bin/ovt"
done
systemd-analyze security --offline=yes /lib/systemd/system/ovt-gateway@.service | tail -n 1
for example in examples/ovt.toml examples/systemd/hci-monitor.conf examples/mosquitto/*; do
  [ -e "${example}" ] || continue
  [ -e "/usr/share/doc/ovt/examples/$(basename "${example}")" ] || fail "the ovt package lacks ${example}"
done
c++ -std=c++20 tests/install/consumer/core.cpp $(pkg-config --cflags --libs orvelant-core) -o "${work}/app"
"${work}/app"
# Debian's Python, whatever else is first on the PATH.
version=$(cd / && /usr/bin/python3 -c "import orvelant; print(orvelant.__version__)") || fail "python3 cannot import orvelant"
echo "python3: orvelant ${version}"

echo "=== apt remove ==="
$sudo apt-get remove -y -q --purge ovt python3-orvelant liborvelant-dev liborvelant0 >/dev/null
installed=0
[ ! -e /usr/bin/ovt ] || fail "/usr/bin/ovt is still there after removing the package"
echo "=== the packages build, pass lintian, install, run and go again ==="
