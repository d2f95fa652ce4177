#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a gateway unit's ExecStart line with the unit's restrictions applied where systemd
# itself does not run, as far as a root shell can apply them:
#   DynamicUser=yes              an unprivileged uid and gid of its own (setpriv), no groups
#   NoNewPrivileges=yes          setpriv --no-new-privs
#   CapabilityBoundingSet=, AmbientCapabilities=   none bounded, none inherited
#   UMask=0077                   umask 077
#   ProtectSystem=strict         every mount read-only but the state directory (a mount namespace)
#   ProtectHome=yes              /home, /root and /run/user empty and read-only
#   PrivateTmp=yes               a /tmp of its own
#   StateDirectory=, LoadCredential=mqtt:   STATE and CREDENTIALS, as $STATE_DIRECTORY and
#                                $CREDENTIALS_DIRECTORY/mqtt (readable by the service's user only)
# The unit must say each of these as written here, or this refuses to run it. What it
# cannot apply (the system call filter, RestrictAddressFamilies, MemoryDenyWriteExecute,
# PrivateDevices, the Protect{Kernel*,Clock,Hostname,Proc} and Restrict* settings) it
# leaves out.
# usage (as root): run_like_unit.sh UNIT INSTANCE OVT ETC_DIR CREDENTIALS STATE
#   UNIT: the unit file; INSTANCE: what %i stands for; OVT: the ovt binary for the
#   ExecStart's; ETC_DIR: a directory standing for /etc/orvelant; CREDENTIALS: the file
#   LoadCredential=mqtt: names; STATE: the state directory (it will belong to the uid).
set -euo pipefail
readonly uid=61874  # within systemd's range of dynamic users
unit=$1 instance=$2 ovt=$3 etc_dir=$4 credentials=$5 state=$6

fail() {
  echo "run_like_unit.sh: $*" >&2
  exit 1
}

if [ "${OVT_RUN_LIKE_UNIT_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || fail "needs root (a mount namespace and setpriv)"
  for line in DynamicUser=yes NoNewPrivileges=yes CapabilityBoundingSet= AmbientCapabilities= UMask=0077 \
      ProtectSystem=strict ProtectHome=yes PrivateTmp=yes; do
    grep -qx -- "${line}" "${unit}" || fail "${unit} does not say ${line}, which this applies"
  done
  grep -q '^StateDirectory=.' "${unit}" || fail "${unit} has no StateDirectory="
  grep -q '^LoadCredential=mqtt:' "${unit}" || fail "${unit} loads no mqtt credential"
  chown -R "${uid}:${uid}" "${state}"
  # The mount namespace is this process's (no fork): a signal to it reaches ovt.
  OVT_RUN_LIKE_UNIT_INSIDE=1 exec unshare --mount -- "$0" "$@"
fi

# Inside a mount namespace of its own: nothing here reaches the machine's mounts.
# The ExecStart line, continuation lines joined, read before /tmp is replaced (the unit may lie there).
exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "${unit}" | sed 's/\\$//' | tr '\n' ' ' | sed 's/^ExecStart=//')
# The build tree ovt runs from (its libraries beside it) stays visible where it is, also
# when it lies under /tmp, as a package's files would under /usr.
build_tree=$(readlink -f "$(dirname "${ovt}")/../..")
mount --make-rprivate /
mount -t tmpfs -o mode=0755 ovt-unit /mnt
mkdir /mnt/etc /mnt/credentials /mnt/state
cp -r "${etc_dir}/." /mnt/etc/
install -o "${uid}" -g "${uid}" -m 0400 "${credentials}" /mnt/credentials/mqtt
mount --bind "${state}" /mnt/state
if [[ "${build_tree}/" == /tmp/* ]]; then
  mkdir /mnt/build && mount --bind "${build_tree}" /mnt/build
fi
mount -t tmpfs -o mode=1777 ovt-unit-tmp /tmp
if [ -d /mnt/build ]; then
  mkdir -p "${build_tree}" && mount --bind /mnt/build "${build_tree}"
fi
for dir in /home /root /run/user; do
  if [ -d "${dir}" ]; then mount -t tmpfs -o ro,mode=0755 ovt-unit-home "${dir}"; fi
done
# ProtectSystem=strict: every mount read-only, but the API file systems and what the
# service may write.
awk '{ print $5 }' /proc/self/mountinfo | sort -u | while read -r point; do
  case "${point}" in
    /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | /tmp | /mnt/state) ;;
    *) mount -o remount,bind,ro "${point}" 2>/dev/null || [ "${point}" != / ] || fail "cannot make / read-only" ;;
  esac
done

exec_start=${exec_start//'%i'/${instance}}
exec_start=${exec_start//'${STATE_DIRECTORY}'/\/mnt\/state}
exec_start=${exec_start//'${CREDENTIALS_DIRECTORY}'/\/mnt\/credentials}
exec_start=${exec_start//\/etc\/orvelant\//\/mnt\/etc\/}
read -r -a command <<<"${exec_start}"
[ "$(basename "${command[0]}")" = ovt ] || fail "ExecStart runs ${command[0]}, not ovt"
command[0]=${ovt}

umask 077
exec env -i PATH=/usr/bin:/bin HOME=/ LANG=C.UTF-8 STATE_DIRECTORY=/mnt/state CREDENTIALS_DIRECTORY=/mnt/credentials \
  setpriv --reuid="${uid}" --regid="${uid}" --clear-groups --no-new-privs --bounding-set=-all --inh-caps=-all \
  -- "${command[@]}"
