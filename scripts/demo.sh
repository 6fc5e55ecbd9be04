#!/usr/bin/env bash
# The tool's main job against the bundled doubles, for a newcomer to watch.
# Everything runs in a private network namespace with a throw-away store.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
exec "$here/scripts/netns-run" bash "$here/scripts/demo-inside.sh" "$build"
