# Shared by the fake scanners: the behaviour chosen by QV_FAKE_MODE and the argument record.
#   QV_FAKE_ARGS    file that receives the arguments, each followed by a NUL
#   QV_FAKE_MODE    normal (default), hang, crash, leave, lf (LF-only report), silent (no report),
#                   report (the report is a copy of QV_FAKE_REPORT)
#   QV_FAKE_LOG     file that gets one line per scan (for counting runs)
#   QV_FAKE_GATE    the scan waits until this file exists
#   QV_FAKE_LEFT    mode leave: file that gets the pid of a sleeper the scan starts and leaves running
if [ -n "$QV_FAKE_ARGS" ]; then
  for a in "$@"; do printf '%s\0' "$a"; done > "$QV_FAKE_ARGS"
fi
if [ -n "$QV_FAKE_LOG" ]; then echo scan >> "$QV_FAKE_LOG"; fi
if [ -n "$QV_FAKE_GATE" ]; then
  while [ ! -e "$QV_FAKE_GATE" ]; do sleep 0.05; done
fi
case "$QV_FAKE_MODE" in
  hang) while :; do sleep 1; done ;;
  crash) kill -SEGV $$ ;;
  leave) sleep 600 & echo $! > "$QV_FAKE_LEFT" ;;
esac

# infected FILE: true when the file holds the EICAR test string.
infected() {
  grep -qF 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE' "$1" 2>/dev/null
}

# write_report REPORT LINE...: the lines with CR LF ends (LF only in mode lf; nothing in mode silent;
# the given file in mode report).
write_report() {
  out="$1"; shift
  case "$QV_FAKE_MODE" in
    silent) return 0 ;;
    report) cat "$QV_FAKE_REPORT" > "$out"; return 0 ;;
    lf) end='\n' ;;
    *) end='\r\n' ;;
  esac
  : > "$out"
  for line in "$@"; do printf "%s$end" "$line" >> "$out"; done
}
