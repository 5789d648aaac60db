#!/bin/sh
# Fails when a file includes a header from a layer above its own (see ARCHITECTURE.md):
#   base/, platform/, include/, tier3/ and the MIME library include nothing from Ostrel/ or Brondel/;
#   Ostrel/shared/ includes only itself below the engine; Brondel/client/ includes only Ostrel/shared/.
# Usage: layers_check.sh SOURCE_DIR
cd "${1:-.}" || exit 2
status=0
check() {  # check PATTERN FOLDER... : report every include line in the folders that matches PATTERN
  pattern=$1; shift
  found=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' --include='*.inl' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($pattern)" "$@" 2>/dev/null)
  if [ -n "$found" ]; then
    echo "$found"
    status=1
  fi
}
check 'Ostrel/|Brondel/' base platform include tier3 Ostrel/delivery/mime
check 'Ostrel/(server|delivery|services)/|Brondel/' Ostrel/shared
check 'Ostrel/(server|delivery|services)/' Brondel/client
if [ $status -ne 0 ]; then
  echo "layers_check: the includes above reach into a higher layer" >&2
fi
exit $status
