#!/bin/sh
# Fake Sophos 3.x sweep: -nc -nb -archive -nrec -p=REPORT FILE.
. "$(dirname "$0")/common.sh"
for a in "$@"; do
  case "$a" in -p=*) report="${a#-p=}" ;; *) file="$a" ;; esac
done
if infected "$file"; then
  write_report "$report" "SWEEP virus detection utility" ">>> Virus 'EICAR-AV-Test' found in file $file" \
    "1 virus was discovered."
else
  write_report "$report" "SWEEP virus detection utility" "No viruses were discovered."
fi
