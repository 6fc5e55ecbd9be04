#!/usr/bin/env bash
# Shows that the ABI check sees layouts: plants, one at a time, a change
# that breaks programs built against the release into a scratch copy of the
# tree, builds the library there and expects scripts/abi-check.sh to fail
# against abi/libvorlestan.abi; the unchanged copy must pass. Slow (four
# library builds); `make abi-plants` runs it, CI too.
# Usage: scripts/abi-plants.sh [SCRATCH_DIR]
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
    scratch=$1
    mkdir -p "$scratch"
else
    scratch=$(mktemp -d /tmp/abi-plants.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
fi
tree=$scratch/src
build=$scratch/build
headers=$scratch/include

copy_tree() {
    rm -rf "$tree"
    mkdir -p "$tree"
    (cd "$source_dir" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$tree")
}

# plant NAME FILE SED-EXPRESSION [FILE SED-EXPRESSION]...: applied to the copy.
plant() {
    local file expr
    while [ $# -ge 2 ]; do
        file=$1 expr=$2
        shift 2
        cp "$tree/$file" "$tree/$file.orig"
        sed -i "$expr" "$tree/$file"
        cmp -s "$tree/$file" "$tree/$file.orig" && { echo "plant did not apply to $file"; return 1; }
        rm "$tree/$file.orig"
    done
}

check() {
    cmake --build "$build" --target vorlestan -j2 >"$scratch/build.log" 2>&1 || { tail -n 20 "$scratch/build.log"; return 2; }
    rm -rf "$headers" && mkdir -p "$headers"
    (cd "$tree" && sed -n '/^set(VORLESTAN_PUBLIC_\(C\|CXX\)_HEADERS/,/^)/p' cmake/library.cmake | grep -o 'src/[^ ]*\.h' \
        | xargs cp -t "$headers" && cp src/api/vorlestan.h "$headers")
    "$source_dir/scripts/abi-check.sh" "$build/libvorlestan.so.2" "$headers" "$source_dir/abi/libvorlestan.abi" >"$scratch/abidiff.txt" 2>&1
}

failed=0
copy_tree
cmake -S "$tree" -B "$build" -G Ninja -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null || exit 2
if check; then echo "ok   the release passes"; else echo "FAIL the release itself"; cat "$scratch/abidiff.txt"; failed=1; fi

while IFS='|' read -r name changes; do
    copy_tree
    eval "plant $changes" || { failed=1; continue; }
    check
    rc=$?
    if [ $rc -eq 1 ]; then
        echo "ok   abidiff fails on: $name"
        grep -E "size changed|type changed|value changed|return type|enumerator" "$scratch/abidiff.txt" | sed 's/^/       /' | head -n 4
    else
        echo "FAIL abidiff passes (status $rc) on: $name"
        failed=1
    fi
done <<'EOF_PLANTS'
a return type (aLink_GetStatus gives 16 bits)|src/common/aLink.h 's/^uint32_t aLink_GetStatus(int32_t id);/uint16_t aLink_GetStatus(int32_t id);/' src/common/aLink.cpp 's/^uint32_t aLink_GetStatus(int32_t id)/uint16_t aLink_GetStatus(int32_t id)/'
a field added to aFluxConfig|src/api/aFluxConfig.h 's/^    bool localOnly = true;/    bool localOnly = true;\n    uint32_t reserved[3] = {};/'
a member added to Module|src/api/Module.h 's/^    std::unique_ptr<impl> m_impl;/    std::unique_ptr<impl> m_impl;\n    uint8_t m_spare[32] = {};/'
a renumbered error code (aErrTimeout)|src/common/aError.h 's/aErrTimeout = 18,/aErrTimeout = 40,/'
EOF_PLANTS
exit $failed
