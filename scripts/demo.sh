#!/usr/bin/env bash
# Runs the mail server on its demo site, in the foreground, until Ctrl-C.
#
# Everything lives below var/demo in this checkout (the installation root: registry store, key file,
# the site's mail folder and its runtime sockets), so nothing needs root. The site "vhDemo" serves
# the domain demo.test on 127.0.0.1: SMTP 2525, POP3 2110, administration 2417. A mailbox "demo" with
# the password "demo" is made on the first run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target ostrel qsite qreg pindrel quorvexctl

root="$PWD/var/demo"
mkdir -p "$root/run"
export QUORVEX_ROOT="$root"
export QUORVEX_RUNTIME="$root/run"
bin="$PWD/build"
site='HKLM\SOFTWARE\Quorvex3\vhDemo'

# The engine's classes, so that the loader and qsite find "Quorvex.ServerSite".
"$bin/ostrel" -RegServer >/dev/null

# The site key as the loader writes it. One address entry of 10 bytes, little-endian: 127.0.0.1
# (host order), SMTP 2525, POP3 2110, administration 2417.
"$bin/qreg" set "$site" DomainName sz demo.test
"$bin/qreg" set "$site" MailPath sz "$root/vhDemo"
"$bin/qreg" set "$site" Addresses binary 0100007fdd093e087109
"$bin/qreg" set "$site" Boot dword 0

# The demo mailbox (kept when it exists).
rc=0
QUORVEX_MAILBOX_PASSWORD=demo "$bin/qsite" add-mailbox vhDemo demo 2>/dev/null || rc=$?
if [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ]; then
  echo "demo: cannot create the mailbox demo" >&2
  exit 1
fi

# The loader's registration, kept inside the demo root: its unit file goes to var/demo/units, the
# service manager is not asked to reload, and no group is made on this machine.
QUORVEX_SYSTEMD_UNIT_DIR="$root/units" QUORVEX_SYSTEMCTL= QUORVEX_GROUPADD=/bin/true \
  "$bin/pindrel" -Service >/dev/null

echo "demo: site vhDemo for demo.test on 127.0.0.1 (SMTP 2525, POP3 2110, administration 2417)"
echo "demo: mailbox demo, password demo"
echo "demo: trace log in $root/vhDemo/LOG/"
echo "demo: the loader runs the site; in another shell: QUORVEX_RUNTIME=$root/run $bin/quorvexctl list"
exec "$bin/pindrel" --foreground
