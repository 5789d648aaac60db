#!/bin/sh
# Fake AVG 6 command-line scanner: /NOSELF ... /@ LIST /REPORT REPORT.
. "$(dirname "$0")/common.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    /@) list="$2"; shift ;;
    /REPORT) report="$2"; shift ;;
  esac
  shift
done
file=$(cat "$list")
if infected "$file"; then n=1; found="$file  Virus identified EICAR_Test"; else n=0; found=""; fi
write_report "$report" "AVG Anti-Virus command line scanner" "Program version 6.0" "" "$found" \
  "Files scanned     : 1" "Files infected    : $n" "Files healed      : 0"
