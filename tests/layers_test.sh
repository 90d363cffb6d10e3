#!/bin/sh
# The layout's rule, checked over every source: a folder includes only from the folders below
# it, never from one beside it or above it, so the include graph of the folders has no edge back
# up and no circle. Lowest first:
#   lib     the platform: HTTP, JSON, logging, SQLite and MariaDB, locks
#   kuma    Kuma's event, its decoder and the webhook's admission
#   core    the record, the record book, the store's face, the counters
#   desk    the desk's rules and texts: routing, titles, templates, the rules file
#   glpi    the GLPI client and the steps that bring GLPI in line with a record
#   stores  the stores: the row codec, memory, SQLite, MariaDB
#   cmd     the program: settings, the bridge, the routes, the check, main
# glpi and stores stand side by side: neither includes the other.
set -eu
root="${1:-$(dirname "$0")/..}"
cd "$root"

rank() {
  case "$1" in
    lib) echo 0 ;; kuma) echo 1 ;; core) echo 2 ;; desk) echo 3 ;;
    glpi | stores) echo 4 ;; cmd) echo 5 ;; *) echo "" ;;
  esac
}

bad=0
checked=0
for folder in lib kuma core desk glpi stores cmd; do
  [ -d "$folder" ] || { echo "layers: no folder $folder"; exit 1; }
  mine=$(rank "$folder")
  for file in $(find "$folder" -name '*.cpp' -o -name '*.hpp' | sort); do
    checked=$((checked + 1))
    for included in $(sed -n 's|^#include "\([a-z]*\)/.*"|\1|p' "$file"); do
      [ "$included" = "$folder" ] && continue
      theirs=$(rank "$included")
      [ -n "$theirs" ] || continue
      if [ "$theirs" -ge "$mine" ]; then
        echo "layers: $file includes from $included/, which is not below $folder/"
        bad=1
      fi
    done
  done
done
[ "$bad" -eq 0 ] || exit 1
echo "layers: $checked files, every include from a folder below"
