#!/usr/bin/env bash
# Unpacks Postfix's load generator smtp-source (and smtp-sink, the peer server of the SMTP benchmark)
# from Debian's postfix package into a folder of the build, without installing or running Postfix.
# Prints the folder that holds the two programs; their libraries are in its ../lib/postfix.
#   bench/fetch-smtp-source.sh [BUILD_DIR]
set -euo pipefail
build="${1:-$(dirname "$0")/../build}"
tools="$(cd "$build" && pwd)/bench-tools"
if [ ! -x "$tools/usr/sbin/smtp-source" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download postfix >/dev/null 2>&1)
  mkdir -p "$tools"
  dpkg-deb -x "$work"/postfix_*.deb "$tools"
fi
echo "$tools/usr/sbin"
