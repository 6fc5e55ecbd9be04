#!/usr/bin/env bash
# Body of the demo; runs inside the namespace made by demo.sh.
set -euo pipefail
build=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

show() {
  echo
  echo "\$ Updater $*"
  "$build/Updater" "$@" -i "$work/quenmark" || echo "(exit status $?)"
}

show --help
show -D -t TCP
