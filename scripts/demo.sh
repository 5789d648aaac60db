#!/usr/bin/env bash
# Runs the mail server on its demo site, in the foreground, until Ctrl-C.
#
# Everything lives below var/demo in this checkout (the installation root: registry store, key file,
# the site's mail folder and its runtime sockets), so nothing needs root. The site "vhDemo" serves
# the domain demo.test on 127.0.0.1: SMTP 2525, POP3 2110, administration 2417. A mailbox "demo" with
# the password "demo" is made on the first run; the first administration login, made here, sets the
# administration password kept in var/demo/admin-password. When that file is gone, the password the
# site stored is cleared before the site starts, so that this run's first login sets a new one.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja >/dev/null
targets=(ostrel qsite qreg pindrel quorvexctl qadmin)
# The console and the client kit when the build has them (Qt found).
known=$(ninja -C build -t targets all 2>/dev/null || true)
for program in brondel kettrane kettrane-exchange; do
  if grep -q "^$program:" <<<"$known"; then targets+=("$program"); fi
done
cmake --build build -j "$(nproc)" --target "${targets[@]}"

root="$PWD/var/demo"
mkdir -p "$root/run"
export QUORVEX_ROOT="$root"
export QUORVEX_RUNTIME="$root/run"
# The loader's administrators' group: the user's own, so that the control socket serves this user
# and no group has to be made on the machine.
QUORVEX_ADMIN_GROUP="$(id -gn)"
export QUORVEX_ADMIN_GROUP
bin="$PWD/build"
site='HKLM\SOFTWARE\Quorvex3\vhDemo'
ports=(2525 2110 2417)
pwfile="$root/admin-password"

fail() {
  echo "demo: $*" >&2
  exit 1
}

# A demo already running, or another program on one of the ports: stop before the site key is touched.
if "$bin/quorvexctl" list >/dev/null 2>&1; then
  fail "site vhDemo is already running (the demo's loader answers on $root/run/pindrel.sock); stop it first"
fi
for port in "${ports[@]}"; do
  if ! python3 - "$port" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
EOF
  then
    fail "port $port on 127.0.0.1 is taken by another program; the demo needs ports ${ports[*]} (free it and run the demo again)"
  fi
done

# The engine's classes, so that the loader and qsite find "Quorvex.ServerSite".
"$bin/ostrel" -RegServer >/dev/null

# The site key as the loader writes it. One address entry of 10 bytes, little-endian: 127.0.0.1
# (host order), SMTP 2525, POP3 2110, administration 2417.
"$bin/qreg" set "$site" DomainName sz demo.test
"$bin/qreg" set "$site" MailPath sz "$root/vhDemo"
"$bin/qreg" set "$site" Addresses binary 0100007fdd093e087109
"$bin/qreg" set "$site" Boot dword 0

# The administration password the site stored is known only from $pwfile: without the file it is
# cleared (the site is not running now), and the first login below sets a new one.
password_cleared=0
if [ ! -s "$pwfile" ] && "$bin/qreg" get "$site" BrondelAdminPassword >/dev/null 2>&1; then
  "$bin/qreg" delete "$site" BrondelAdminPassword
  password_cleared=1
fi

# The demo mailbox (kept when it exists: its password may have been changed since).
rc=0
said=$(QUORVEX_MAILBOX_PASSWORD=demo "$bin/qsite" add-mailbox vhDemo demo 2>&1) || rc=$?
if [ "$rc" -ne 0 ] && ! { [ "$rc" -eq 1 ] && [[ "$said" == *"mailbox demo exists"* ]]; }; then
  fail "cannot create the mailbox demo: $said"
fi
demo_made=$((rc == 0))

# The loader in the background, so that the demo can make the first administration login; Ctrl-C
# and SIGTERM reach it through the trap (a background job of a script ignores SIGINT). In the
# foreground it needs no registration (pindrel -Service): no unit file, no service manager, no group.
"$bin/pindrel" --foreground &
loader=$!
trap 'kill -TERM "$loader" 2>/dev/null || true' INT TERM

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 300); do
  port_answers 2417 && break
  kill -0 "$loader" 2>/dev/null || break
  sleep 0.1
done
if ! port_answers 2417; then
  kill -TERM "$loader" 2>/dev/null || true
  wait "$loader" || true
  fail "site vhDemo did not start (see the lines above and $root/vhDemo/LOG/)"
fi

# The first login from this machine sets the administration password: a random one, kept owner-only.
if [ ! -s "$pwfile" ]; then
  (umask 077 && head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$pwfile")
fi
mailboxes=""
password_refused=0
if ! mailboxes=$("$bin/qadmin" --port 2417 --password-file "$pwfile" mailbox-list 2>/dev/null); then
  password_refused=1
fi
has_mailbox() { printf '%s\n' "$mailboxes" | cut -f1 | grep -qix "$1"; }

# The banner says of the demo mailbox what this run knows of it.
if [ "$demo_made" -eq 1 ]; then
  demo_line="mailbox demo, password demo"
else
  demo_line="mailbox demo (made by an earlier run with the password demo, and kept as it is)"
fi
# The mailbox to suggest adding: the first of these names that the site does not have yet.
new_box=""
for name in alice bob carol dave erin frank grace; do
  if ! has_mailbox "$name"; then new_box=$name; break; fi
done
case " ${targets[*]} " in
  *" brondel "*) console="brondel --host 127.0.0.1 --port 2417 --key-file $root/quorvex.keys" ;;
  *) console="(brondel is not built: Qt 6 is missing)" ;;
esac

echo "demo: site vhDemo for demo.test on 127.0.0.1 (SMTP 2525, POP3 2110, administration 2417)"
echo "demo: $demo_line; trace log in $root/vhDemo/LOG/"
if [ "$password_refused" -eq 1 ]; then
  echo "demo: the administration password in $pwfile is refused: the site has another one (changed with" \
    "qadmin admin-password?). To set a new one, stop the demo, remove $pwfile and run the demo again." >&2
elif [ "$password_cleared" -eq 1 ]; then
  echo "demo: administration password: $(cat "$pwfile") (kept in $pwfile; $pwfile was missing, so the" \
    "password stored before was cleared and the first login from this machine set this one)"
else
  echo "demo: administration password: $(cat "$pwfile") (kept in $pwfile; the first login from this machine set it)"
fi
echo "demo: in another shell, from $PWD:"
echo "  export QUORVEX_ROOT=$root QUORVEX_RUNTIME=$root/run PATH=$PWD/build:\$PATH"
if [ -n "$new_box" ]; then
  echo "  add a mailbox:   QUORVEX_MAILBOX_PASSWORD=secret qadmin --port 2417 --password-file $pwfile mailbox-add $new_box"
  echo "  send a message:  swaks --server 127.0.0.1:2525 --from demo@demo.test --to $new_box@demo.test"
  echo "  read it:         curl -s --user $new_box:secret pop3://127.0.0.1:2110/1"
else
  echo "  the mailboxes:   qadmin --port 2417 --password-file $pwfile mailbox-list"
fi
echo "  the sites:       quorvexctl list"
echo "  the console:     $console"
echo "                   (the administration password as above; a site has one administration session:"
echo "                   while the console is connected, qadmin cannot log in)"
echo "demo: stop with Ctrl-C (or kill -TERM $$)"

# Below the free-space low-water mark (DiskFreespaceRatio, 5% unless changed) SMTP refuses every
# connection with "421 Storage is full": say so now rather than leave it to the first message.
free=$(python3 -c 'import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_bavail * 10000 // s.f_blocks)' "$root")
if [ "$free" -lt 500 ]; then
  echo "demo: warning: the disk of $root has $((free / 100)).$(printf %02d $((free % 100)))% free, below the" \
    "5% low-water mark: SMTP refuses mail (421 Storage is full) until space is freed or the mark is" \
    "lowered (qadmin --port 2417 --password-file $pwfile settings-set DiskFreespaceRatio=100, then" \
    "restart the demo)" >&2
fi

status=0
while kill -0 "$loader" 2>/dev/null; do
  status=0
  wait "$loader" || status=$?
done
exit "$status"
