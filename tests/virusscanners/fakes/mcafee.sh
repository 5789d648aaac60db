#!/bin/sh
# Fake McAfee VirusScan 4.x scanner: /SILENT ... /CHECKLIST LIST /REPORT REPORT.
. "$(dirname "$0")/common.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    /CHECKLIST) list="$2"; shift ;;
    /REPORT) report="$2"; shift ;;
  esac
  shift
done
file=$(cat "$list")
if infected "$file"; then n=1; found="$file  Found the EICAR test file NOT a virus."; else n=0; found=""; fi
write_report "$report" "Scan started" "$found" "Summary report on $file" "File(s)" \
  "    Total files:...........     1" "    Clean:.................     $((1 - n))" \
  "    Possibly Infected:.....     $n"
