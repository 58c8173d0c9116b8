#!/usr/bin/env bash
# libvorn.so against the ABI it promises (lib/abi/libvorn.abi, abidw's
# record of what 1.0 exports):
#   tests/lib/check_abi.sh LIBRARY            compare (abidiff)
#   tests/lib/check_abi.sh LIBRARY --update   write the record anew
# The comparison fails when an exported function goes, leaves its version
# node, or changes a type it takes or gives (a field moved, a size
# changed); a function added passes, and so does a field added at the end
# of vorn_options, vorn_entry or vorn_time (lib/abi/libvorn.suppr). The
# record keeps source paths relative to the tree, so that any checkout
# compares alike. Without abidiff (Debian's abigail-tools) it says so and
# ends with 77 (skipped), under CI=true with 1.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
library=${1:?usage: check_abi.sh LIBRARY [--update]}
record=$here/lib/abi/libvorn.abi
suppressions=$here/lib/abi/libvorn.suppr

if ! command -v abidiff >/dev/null || ! command -v abidw >/dev/null; then
  echo "check_abi.sh needs abidiff and abidw (apt-get install abigail-tools)" >&2
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
fi

if [[ "${2:-}" == --update ]]; then
  abidw --headers-dir "$here/include/vorn" --drop-private-types --drop-undefined-syms --no-comp-dir-path --no-corpus-path --no-show-locs "$library" |
    sed "s|$here/||g" >"$record"
  echo "wrote $record"
  exit 0
fi

# --no-added-syms: what is new is no change to what was promised.
if abidiff --no-added-syms --suppressions "$suppressions" "$record" "$library"; then
  echo "libvorn.so keeps the ABI of lib/abi/libvorn.abi"
  exit 0
fi
echo "libvorn.so changed the ABI of lib/abi/libvorn.abi (above). A change on purpose is a" \
  "new version node, not an edit of one; see lib/vorn.map." >&2
exit 1
