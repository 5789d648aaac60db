#!/usr/bin/env bash
# Installs every build and test dependency of Quorvex with apt-get (Debian 12). Idempotent: it only
# calls apt-get when a package is missing, and refreshes the package lists once before installing.
# When another apt run holds the package lock (on a fresh machine, usually its automatic updates),
# it says so and waits for it, up to 10 minutes.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # libraries
  libboost-regex-dev libicu-dev libsqlite3-dev
  # the account helper (PAM), and its tests under nss_wrapper/pam_wrapper
  libpam0g-dev libnss-wrapper libpam-wrapper
  # the MIME fuzz target (libFuzzer)
  clang libclang-rt-dev
  # the console and the client kit (Qt 6 Widgets, translations; fonts for the offscreen screenshots)
  qt6-base-dev qt6-tools-dev qt6-l10n-tools fonts-dejavu-core
  # tests
  libgtest-dev libgmock-dev python3 sqlite3
  # real protocol peers for the loopback tests
  swaks fetchmail curl python3-aiosmtpd
  # the client kit's menu files are checked with desktop-file-validate
  desktop-file-utils
  # xBase fixture tables of the console's 2.x import are written by an independent implementation
  python3-dbf
)

# The wait for the package lock: up to LOCK_TRIES tries, each waiting up to LOCK_PAUSE seconds
# (QV_APT_LOCK_TRIES, for tests: another number of tries).
LOCK_PAUSE=5
LOCK_TRIES=${QV_APT_LOCK_TRIES:-120}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

# apt-get with the arguments, waiting while another apt run holds the package lock. apt-get waits
# for the dpkg lock itself (DPkg::Lock::Timeout), not for the lock of the package lists: a run
# refused for either is tried again after a pause, having said once what it waits for. apt-get's
# messages are read in the C locale.
apt_get() {
  local errors holder tries=0 told=""
  errors=$(mktemp)
  while :; do
    if "${SUDO[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout="$LOCK_PAUSE" "$@" 2>"$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return 0
    fi
    tries=$((tries + 1))
    if ! grep -q -e "Could not get lock" -e "Unable to lock" -e "Unable to acquire the dpkg frontend lock" "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    if [ "$tries" -ge "$LOCK_TRIES" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      echo "install-deps: the package lock is still held by another apt run; run this again once it has ended" >&2
      return 1
    fi
    if [ -z "$told" ]; then
      # apt-get names the holder: "It is held by process 2332 (apt-get)".
      holder=$(sed -n '/It is held by process/{s/.*It is held by process \([0-9]*\) (\(.*\)).*/process \1, \2; /p;q}' "$errors")
      echo "install-deps: waiting for the package lock held by another apt run (${holder}on a fresh machine usually its automatic updates)"
      told=yes
    fi
    sleep "$LOCK_PAUSE"
  done
}

echo "install-deps: installing ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
