#!/bin/sh
# Fails when a file includes a header of a layer it may not use (ARCHITECTURE.md's table of libraries):
# every library's folders are checked against every other layer, for headers included by path
# ("Ostrel/server/VirtualAgent.h") and by name ("POBox.h" from include/, "MIMEPart.h" from the MIME
# library). The programs (tools/, bench/, the main.cpp files) may use any layer and are not checked.
# Usage: layers_check.sh SOURCE_DIR
cd "${1:-.}" || exit 2

# What each layer may include (its own headers always). "plugin" is the antivirus plug-ins' interface,
# which the engine loads them through.
rules='
base     base
mime     base mime
tier3    base mime tier3
shared   base mime tier3 shared
core     base mime tier3 shared core plugin
client   base mime tier3 shared client
gui      base mime tier3 shared client gui
kcore    kcore
kgui     kcore kgui
scanners scanners plugin
harnwick base harnwick
pindrel  base mime tier3 shared core plugin pindrel
'
# The layer of a path: the longest prefix that matches decides; "program" is not checked.
folders='
base/                  base
platform/              base
platform/xbase/        tier3
Ostrel/delivery/mime/  mime
tier3/                 tier3
Ostrel/shared/         shared
Ostrel/                core
Ostrel/main.cpp        program
Brondel/client/        client
Brondel/               gui
Brondel/main.cpp       program
Brondel/gallery/main.cpp program
Kettrane/core/         kcore
Kettrane/              kgui
Kettrane/main.cpp      program
Kettrane/exchange/     program
Kettrane/gallery/      program
VirusScanners/         scanners
VirusScanners/VirusScannerApi.h plugin
Harnwick/              harnwick
Pindrel/               pindrel
Pindrel/main.cpp       program
tools/                 program
bench/                 program
'
# include/ holds the headers of two layers: a header is the data tier's when tier3/ has its source,
# the foundation's when base/ has it; the header-only ones are named here.
headers_only='
POP3MsgList.h      tier3
SystemFlags.h      base
AccountHelperApi.h base
DigestSorted.h     base
'

sources=$(find base platform include tier3 Ostrel Brondel Kettrane VirusScanners Harnwick Pindrel \
  -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' -o -name '*.inl' \) | sort)

# include/'s headers with their layer, one "name layer" a line ("?" when none can be told).
include_layers=$(for h in include/*; do
  name=${h#include/}
  stem=${name%.*}
  layer=$(printf '%s\n' "$headers_only" | awk -v n="$name" '$1 == n { print $2 }')
  if [ -z "$layer" ]; then
    if [ -e "tier3/$stem.cpp" ]; then layer=tier3
    elif [ -e "base/$stem.cpp" ]; then layer=base
    else layer='?'
    fi
  fi
  echo "$name $layer"
done)

printf '%s\n' "$sources" | xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' /dev/null |
awk -v rules="$rules" -v folders="$folders" -v includes="$include_layers" -v files="$sources" '
  BEGIN {
    n = split(rules, lines, "\n")
    for (i = 1; i <= n; ++i) {
      k = split(lines[i], w, " ")
      for (j = 2; j <= k; ++j) allowed[w[1] " " w[j]] = 1
    }
    n = split(folders, lines, "\n")
    for (i = 1; i <= n; ++i) if (split(lines[i], w, " ") == 2) folder[w[1]] = w[2]
    n = split(includes, lines, "\n")
    for (i = 1; i <= n; ++i) if (split(lines[i], w, " ") == 2) incl[w[1]] = w[2]
    status = 0
    for (h in incl)
      if (incl[h] == "?") {
        print "include/" h ": belongs to no layer (name it in tests/layers_check.sh)"
        status = 1
      }
    n = split(files, lines, "\n")
    for (i = 1; i <= n; ++i) exists[lines[i]] = 1
  }
  function layer_of(path,    p, best) {
    best = ""
    for (p in folder)
      if (substr(path, 1, length(p)) == p && length(p) > length(best)) best = p
    return best == "" ? "" : folder[best]
  }
  function dir_of(path) { return sub(/\/[^\/]*$/, "", path) ? path : "." }
  {
    # file:line:#include "target"
    first = index($0, ":"); file = substr($0, 1, first - 1)
    rest = substr($0, first + 1); second = index(rest, ":")
    text = substr(rest, second + 1)
    match(text, /["<][^">]+[">]/)
    target = substr(text, RSTART + 1, RLENGTH - 2)
    quoted = substr(text, RSTART, 1) == "\""
    if (file ~ /^include\//) from = incl[substr(file, 9)]
    else from = layer_of(file)
    if (from == "" || from == "program" || from == "?") next
    if (index(target, "/")) {
      to = layer_of(target)
    } else if (quoted && dir_of(file) != "include" && ((dir_of(file) "/" target) in exists)) {
      next  # a header beside the file: its own layer
    } else if (target in incl) {
      to = incl[target]
    } else if (("Ostrel/delivery/mime/" target) in exists) {
      to = "mime"
    } else {
      next  # a system header or a generated one
    }
    if (to == "" || to == from) next
    if (to != "?" && !((from " " to) in allowed)) {
      print $0 "    (" from " includes " to ")"
      status = 1
    }
  }
  END { exit status }
'
status=$?
if [ $status -ne 0 ]; then
  echo "layers_check: the includes above reach into a layer their own may not use" >&2
fi
exit $status
