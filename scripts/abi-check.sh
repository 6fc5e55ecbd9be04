#!/usr/bin/env bash
# Compares the ABI of a built libvorlestan (with its debug information) with
# a stored baseline made by abidw: function and variable signatures, the
# layout of every type the public headers declare and that the library's
# interface reaches, enumerator values, removed symbols. New symbols are
# allowed; anything else abidiff reports fails, with its report.
# Usage: scripts/abi-check.sh LIBRARY PUBLIC_HEADERS_DIR BASELINE.abi
# The baseline of a release is written with:
#   scripts/abi-check.sh --dump build/libvorlestan.so.2 INCLUDE/vorlestan abi/libvorlestan.abi
set -euo pipefail
dump=false
if [ "${1:-}" = --dump ]; then dump=true; shift; fi
lib=${1:?usage: abi-check.sh [--dump] LIBRARY PUBLIC_HEADERS_DIR BASELINE}
headers=${2:?usage: abi-check.sh [--dump] LIBRARY PUBLIC_HEADERS_DIR BASELINE}
baseline=${3:?usage: abi-check.sh [--dump] LIBRARY PUBLIC_HEADERS_DIR BASELINE}
abidw_options=(--exported-interfaces-only --headers-dir "$headers" --drop-private-types --no-corpus-path --no-show-locs)
if $dump; then
    abidw "${abidw_options[@]}" --out-file "$baseline" "$lib"
    exit
fi
current=$(mktemp /tmp/abi-check.XXXXXX)
trap 'rm -f "$current"' EXIT
abidw "${abidw_options[@]}" --out-file "$current" "$lib"
if report=$(abidiff --no-added-syms "$baseline" "$current" 2>&1); then
    exit 0
fi
echo "$report"
exit 1
