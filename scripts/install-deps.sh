#!/usr/bin/env bash
# Installs every build and test dependency of Quorvex with apt-get (Debian 12). Idempotent: it only
# calls apt-get when a package is missing, and refreshes the package lists once before installing.
# It needs root: run as another user it goes through sudo, and says so at once when there is no sudo
# or apt-get may not open its lock files. When another apt run holds the package lock (on a fresh
# machine, usually its automatic updates), it says so and waits for it, up to 10 minutes in all.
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

# The wait for the package lock: tries LOCK_PAUSE seconds apart (apt-get itself waits up to as long
# for the dpkg lock) until the lock is free, for up to LOCK_WAIT seconds from the start of the first
# refused run (QV_APT_LOCK_TRIES, for tests: at most that many tries).
LOCK_PAUSE=5
LOCK_WAIT=600
LOCK_TRIES=${QV_APT_LOCK_TRIES:-0}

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
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: ${missing[*]} must be installed, which needs root, and there is no sudo here: run" \
      "this as root" >&2
    exit 1
  fi
  SUDO=(sudo)
fi

# apt-get with the arguments, waiting while another apt run holds the package lock. apt-get waits
# for the dpkg lock itself (DPkg::Lock::Timeout), not for the lock of the package lists: a run
# refused for either is tried again after a pause, having said once what it waits for. A lock file
# that apt-get may not even open (permission denied: not root) is no lock held by another run: that
# ends it at once. apt-get's messages are read in the C locale.
waited_since=""
apt_get() {
  local errors holder began tries=0 told=""
  errors=$(mktemp)
  while :; do
    began=$(date +%s)
    if "${SUDO[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout="$LOCK_PAUSE" "$@" 2>"$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return 0
    fi
    tries=$((tries + 1))
    if grep -q -e "Could not open lock file" -e "are you root?" "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      echo "install-deps: apt-get may not open its lock files (permission denied): run this as root" >&2
      return 1
    fi
    if ! grep -q -e "Could not get lock" -e "Unable to lock" -e "Unable to acquire the dpkg frontend lock" "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    [ -n "$waited_since" ] || waited_since=$began
    if [ $(($(date +%s) + LOCK_PAUSE - waited_since)) -gt "$LOCK_WAIT" ] ||
        { [ "$LOCK_TRIES" -gt 0 ] && [ "$tries" -ge "$LOCK_TRIES" ]; }; then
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
