#!/usr/bin/env bash
# Installs every build and test dependency of Quorvex with apt-get (Debian 12). Idempotent: it only
# calls apt-get when a package is missing, and refreshes the package lists once before installing.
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

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
