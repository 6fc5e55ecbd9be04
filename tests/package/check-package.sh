#!/usr/bin/env bash
# Checks the Debian package that `make package` left in BUILD/packages without
# installing it on this machine: the package is unpacked into a throw-away
# root (dpkg-deb -x), its control data is read with dpkg-deb --info, apt only
# simulates its installation, and the unpacked programs, manual pages and bash
# completion are used from there.
# `cmake --install` into a throw-away prefix must lay out the same files.
# Usage: tests/package/check-package.sh BUILD_DIR
set -uo pipefail

build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/check-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; shift; for line in "$@"; do echo "     $line"; done; }
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

programs=(Updater vorlestan-sim update-server birdtool)

# What must be installed, as paths below the prefix, from the source tree.
expected=()
for p in "${programs[@]}"; do expected+=("bin/$p"); done
for page in "$source_dir"/man/*.1; do expected+=("share/man/man1/${page##*/}.gz"); done
expected+=("share/bash-completion/completions/Updater")
rules=("$source_dir"/udev/*.rules)
if [ -e "${rules[0]}" ]; then
    for rule in "${rules[@]}"; do expected+=("lib/udev/rules.d/${rule##*/}"); done
else
    echo "note: no udev/*.rules in the source tree yet; no rule is expected in the package"
fi
mapfile -t expected < <(printf '%s\n' "${expected[@]}" | sort)

# The source file an installed file must equal (empty for built programs).
source_of() {
    case $1 in
    share/man/man1/*.gz) name=${1##*/}; echo "$source_dir/man/${name%.gz}" ;;
    share/bash-completion/completions/Updater) echo "$source_dir/completion/Updater" ;;
    lib/udev/rules.d/*) echo "$source_dir/udev/${1##*/}" ;;
    esac
}

# --- the package file and its control data --------------------------------
mapfile -t debs < <(ls -t "$build"/packages/*.deb 2>/dev/null)
if [ ${#debs[@]} -eq 0 ]; then
    fail "package built" "no .deb in $build/packages: run make package first"
    finish
fi
deb=${debs[0]}
pass "package built: ${deb##*/}"

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$(field Package)" = vorlestan-updater ] && pass "control: Package" || fail "control: Package" "$(field Package)"
[ "$(field Version)" = "$version" ] && pass "control: Version $version" || fail "control: Version" "$(field Version) != $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] && pass "control: Architecture" \
    || fail "control: Architecture" "$(field Architecture)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] && pass "control: Maintainer and Description" \
    || fail "control: Maintainer and Description" "$info"

# --- unpack into a throw-away root -----------------------------------------
root=$work/root
mkdir -p "$root"
if dpkg-deb -x "$deb" "$root"; then pass "dpkg-deb -x into a temporary root"; else fail "dpkg-deb -x"; finish; fi

# Every expected file is there, nothing else is, and copied files are unchanged.
mapfile -t packaged < <(cd "$root/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)
missing=$(comm -23 <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "${packaged[@]}"))
extra=$(comm -13 <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "${packaged[@]}"))
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
if [ -z "$missing" ] && [ -z "$extra" ] && [ -z "$outside" ]; then
    pass "package holds exactly the ${#expected[@]} expected files below /usr"
else
    fail "package file list" "missing: ${missing:-none}" "unexpected: ${extra:-none} ${outside}"
fi
copies=0
for f in "${expected[@]}"; do
    src=$(source_of "$f")
    [ -n "$src" ] && [ -f "$root/usr/$f" ] || continue
    installed_file=$root/usr/$f
    [[ $f == *.gz ]] && { gzip -dc "$installed_file" >"$work/unpacked" || fail "/usr/$f is gzip data"; installed_file=$work/unpacked; }
    if cmp -s "$src" "$installed_file"; then copies=$((copies + 1)); else fail "/usr/$f equals $src"; fi
done
[ "$copies" -gt 0 ] && pass "$copies installed pages, completion and rules equal their sources"
for p in "${programs[@]}"; do
    [ -x "$root/usr/bin/$p" ] || fail "/usr/bin/$p is executable"
done

# --- runtime dependencies: every library the programs load is declared ----
depends=$(field Depends)
declared() { printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx "$1"; }
owner() {
    local path=$1 alt
    case $path in /usr/*) alt=${path#/usr} ;; *) alt=/usr$path ;; esac
    for candidate in "$path" "$alt" "$(readlink -f "$path")"; do
        dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1 && return
    done
}
needed_packages=()
dep_problems=()
for p in "${programs[@]}"; do
    libs=$(env -u LD_LIBRARY_PATH ldd "$root/usr/bin/$p" 2>&1)
    if grep -q "not found" <<<"$libs"; then dep_problems+=("$p: $(grep 'not found' <<<"$libs" | tr -s ' \t' ' ')"); fi
    # The libraries the program names itself (NEEDED); those they pull in are
    # their own packages' dependencies.
    while read -r soname; do
        lib=$(awk -v so="$soname" '$1 == so && $2 == "=>" { print $3 }' <<<"$libs")
        pkg=""
        [ -n "$lib" ] && pkg=$(owner "$lib")
        if [ -z "$pkg" ]; then dep_problems+=("$p: no Debian package owns $soname (${lib:-not resolved})"); continue; fi
        needed_packages+=("$pkg")
    done < <(objdump -p "$root/usr/bin/$p" | awk '$1 == "NEEDED" && $2 !~ /^ld-linux/ { print $2 }')
done
mapfile -t needed_packages < <(printf '%s\n' "${needed_packages[@]}" | sort -u)
for pkg in "${needed_packages[@]}"; do
    declared "$pkg" || dep_problems+=("Depends lacks $pkg")
done
if [ ${#dep_problems[@]} -eq 0 ] && [ ${#needed_packages[@]} -gt 0 ]; then
    pass "Depends names all ${#needed_packages[@]} packages of the linked libraries (${needed_packages[*]})"
else
    fail "runtime dependencies" "Depends: $depends" "${dep_problems[@]}"
fi

# apt would install it here: every dependency is satisfiable on this machine.
# Only simulated (-s): nothing is installed.
apt_out=$(apt-get -s install "$deb" 2>&1)
rc=$?
if [ $rc -eq 0 ] && grep -q "^Inst vorlestan-updater " <<<"$apt_out"; then
    pass "apt-get -s install of the package resolves"
else
    fail "apt-get -s install (status $rc)" "$(tail -n 15 <<<"$apt_out")"
fi

# --- the unpacked programs run from the root -------------------------------
out=$(cd "$work" && env -u LD_LIBRARY_PATH "$root/usr/bin/Updater" --help 2>&1)
rc=$?
if [ $rc -eq 0 ] && grep -q "^Application Usage:" <<<"$out" && grep -q -- "-U  *- Update the firmware" <<<"$out"; then
    pass "unpacked Updater --help"
else
    fail "unpacked Updater --help (status $rc)" "$out"
fi
for p in vorlestan-sim update-server birdtool; do
    out=$(env -u LD_LIBRARY_PATH "$root/usr/bin/$p" --help 2>&1)
    rc=$?
    if [ $rc -eq 0 ] && grep -q "^usage: $p" <<<"$out"; then pass "unpacked $p --help"; else fail "unpacked $p --help (status $rc)" "$out"; fi
done

# --- manual pages: valid roff, no warnings, found by man -------------------
for page in "$root"/usr/share/man/man1/*.1.gz; do
    name=${page##*/}
    warnings=$( { gzip -dc "$page" | groff -ww -z -man -Tutf8; } 2>&1)
    [ -z "$warnings" ] && pass "groff -ww $name" || fail "groff -ww $name" "$warnings"
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err")
    if [ ! -s "$work/man.err" ] && grep -q "^NAME" <<<"$rendered" && grep -q "^SYNOPSIS" <<<"$rendered"; then
        pass "man --warnings $name"
    else
        fail "man --warnings $name" "$(cat "$work/man.err")"
    fi
done
found=$(MANPATH="$root/usr/share/man" man -w Updater 2>&1)
first=$(MANPATH="$root/usr/share/man" MANWIDTH=80 man Updater 2>&1 | head -n 8)
if [ "$found" = "$root/usr/share/man/man1/Updater.1.gz" ] && grep -q "Updater - firmware update" <<<"$first"; then
    pass "man Updater finds and renders the installed page"
else
    fail "man Updater from the installed tree" "$found" "$first"
fi

# --- bash completion from the installed file -------------------------------
completion=$root/usr/share/bash-completion/completions/Updater
store=$work/store
mkdir -p "$store/updater/40F5849A" "$store/updater/2181F0EE" "$store/updater/40F5849A.old" "$store/updater/notes" \
    "$work/home/.quenmark/updater/D272031D" "$work/files"
touch "$store/updater/40F5849A/1234.bird" "$store/updater/40F5849A/1300.bird" "$store/updater/40F5849A/.settings" \
    "$store/updater/40F5849A/notes.txt" "$work/files/fw.bird" "$work/files/other.bin"
# complete LINE: the candidates bash would offer for the last word of LINE
# (a LINE ending in a blank completes an empty word).
complete_line() {
    HOME=$work/home bash --norc --noprofile -c '
        source "$1" || exit 1
        read -r -a COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _updater
        printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "' sh "$completion" "$1"
}
while IFS='|' read -r shown want; do
    line=${shown//STORE/$store}
    line=${line//FILES/$work/files}
    want=${want//FILES/$work/files}
    got=$(complete_line "$line")
    [ "$got" = "$want" ] && pass "completion: '$shown' -> $want" \
        || fail "completion of '$line'" "want: '$want'" "got:  '$got'"
done <<'EOF'
Updater -t |RECOVER TCP USB
Updater -D -t T|TCP
Updater -i STORE -d |2181F0EE 40F5849A
Updater -i STORE -U -d 4|40F5849A
Updater -i STORE -d = 2|2181F0EE
Updater -i STORE -D -r |2181F0EE 40F5849A
Updater -d |D272031D
Updater -i STORE -d 40F5849A -b |1234 1300
Updater -i STORE -d 0x40f5849a -b 13|1300
Updater -C -f FILES/fw|FILES/fw.bird
Updater --ht|--http --https
Updater --ver|--verify --verify-timeout
Updater --hi|--history
Updater -OV|-OVERRIDE
Updater -o 11|115200
EOF

# --- cmake --install lays out the same files under any prefix ---------------
prefix=$work/prefix
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    mapfile -t installed < <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
    diff_out=$(diff <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "${installed[@]}"))
    [ -z "$diff_out" ] && pass "cmake --install --prefix lays out the same ${#installed[@]} files" \
        || fail "cmake --install file list" "$diff_out"
else
    fail "cmake --install --prefix" "$(cat "$work/install.log")"
fi

finish
