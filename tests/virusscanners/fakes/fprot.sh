#!/bin/sh
# Fake F-Prot scanner: FILE -old -packed -nobreak -list -report=REPORT.
. "$(dirname "$0")/common.sh"
file="$1"
for a in "$@"; do
  case "$a" in -report=*) report="${a#-report=}" ;; esac
done
if infected "$file"; then n=1; found="$file  Infection: EICAR_Test_File"; else n=0; found=""; fi
write_report "$report" "F-PROT ANTIVIRUS" "" "$found" "" "Results of virus scanning:" "" "Files: 1" \
  "Infected: $n" "Suspicious: 0"
