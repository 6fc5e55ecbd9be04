#!/usr/bin/env bash
# Checks the Debian packages that `make package` left in BUILD/packages
# without installing any of them on this machine: each package is unpacked
# into a throw-away root (dpkg-deb -x), its control data is read with
# dpkg-deb, apt only simulates its installation, and the unpacked programs,
# library, headers, manual pages and bash completion are used from there.
# The examples of the development package (C++ and C) are built against its
# unpacked tree with CMake and with pkg-config, and run against the simulated
# device. The library's exported symbols must equal what its installed
# headers declare, its ABI must match the stored baseline (abidiff), and
# lintian must pass the four packages.
# `cmake --install` into a throw-away prefix must lay out the same files.
# Runs inside the private network namespace (make check-package).
# Usage: tests/package/check-package.sh BUILD_DIR
set -uo pipefail

build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/check-package.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; shift; for line in "$@"; do echo "     $line"; done; }
note() { echo "note $1"; }
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
# The top-level CMakeLists.txt builds RelWithDebInfo unless told otherwise.
build_type=$(cache CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')
build_type=${build_type:-relwithdebinfo}
version_part() { sed -n "s/^#define VORLESTAN_VERSION_$1 \([0-9]*\)$/\1/p" "$source_dir/src/common/aVersion.h"; }
lib_version=$(version_part MAJOR).$(version_part MINOR).$(version_part PATCH)
soversion=$(version_part MAJOR)
header_list() {
    sed -n "/^set($1/,/^)/p" "$source_dir/cmake/library.cmake" | sed -n 's|^ *src/.*/\([^/]*\.h\)$|\1|p'
}
mapfile -t c_headers < <(header_list VORLESTAN_PUBLIC_C_HEADERS)
mapfile -t public_headers < <(header_list VORLESTAN_PUBLIC_C_HEADERS; header_list VORLESTAN_PUBLIC_CXX_HEADERS; echo vorlestan.h)
lib_package=libvorlestan$soversion
docs_html=$build/docs/html
packages=(vorlestan-updater "$lib_package" libvorlestan-dev vorlestan-updater-doubles)
doubles=(vorlestan-sim update-server lpc-rom sdp-rom birdtool)

# What each package must hold, as paths below /usr, from the source tree.
expected_files() {
    case $1 in
    vorlestan-updater)
        echo bin/Updater
        [ -f "$source_dir/man/Updater.1" ] && echo share/man/man1/Updater.1.gz
        echo share/bash-completion/completions/Updater
        echo share/doc/vorlestan-updater/copyright
        echo share/doc/vorlestan-updater/changelog.gz
        for rule in "$source_dir"/udev/*.rules; do [ -e "$rule" ] && echo "lib/udev/rules.d/${rule##*/}"; done ;;
    "$lib_package")
        echo "$libdir/libvorlestan.so.$soversion"
        echo "$libdir/libvorlestan.so.$lib_version"
        echo "share/doc/$lib_package/copyright" "share/doc/$lib_package/changelog.gz" | tr ' ' '\n' ;;
    libvorlestan-dev)
        for h in "${public_headers[@]}"; do echo "include/vorlestan/$h"; done
        echo "$libdir/libvorlestan.so"
        echo "$libdir/pkgconfig/vorlestan.pc"
        for f in VorlestanConfig.cmake VorlestanConfigVersion.cmake VorlestanTargets.cmake \
            "VorlestanTargets-$build_type.cmake"; do echo "$libdir/cmake/Vorlestan/$f"; done
        (cd "$source_dir/examples" && find . -type f | sed 's|^\./|share/doc/libvorlestan-dev/examples/|')
        (cd "$docs_html" && find . -type f | sed 's|^\./|share/doc/libvorlestan-dev/html/|')
        echo share/doc/libvorlestan-dev/copyright share/doc/libvorlestan-dev/changelog.gz | tr ' ' '\n' ;;
    vorlestan-updater-doubles)
        for p in "${doubles[@]}"; do
            echo "bin/$p"
            [ -f "$source_dir/man/$p.1" ] && echo "share/man/man1/$p.1.gz"
        done
        echo share/doc/vorlestan-updater-doubles/copyright share/doc/vorlestan-updater-doubles/changelog.gz | tr ' ' '\n' ;;
    esac | sort
}

# The source file an installed file must equal (empty for built files).
source_of() {
    case $1 in
    share/man/man1/*.gz) name=${1##*/}; echo "$source_dir/man/${name%.gz}" ;;
    share/bash-completion/completions/Updater) echo "$source_dir/completion/Updater" ;;
    lib/udev/rules.d/*) echo "$source_dir/udev/${1##*/}" ;;
    include/vorlestan/*) for f in "$source_dir"/src/*/"${1##*/}"; do echo "$f"; break; done ;;
    share/doc/libvorlestan-dev/examples/*) echo "$source_dir/examples/${1#share/doc/libvorlestan-dev/examples/}" ;;
    share/doc/*/copyright) echo "$source_dir/cmake/debian/copyright" ;;
    share/doc/*/changelog.gz) echo "$source_dir/cmake/debian/changelog" ;;
    esac
}

# unpack ROOT PACKAGE...: only these packages, unpacked into ROOT.
unpack() {
    local root=$1 p
    shift
    mkdir -p "$root"
    for p in "$@"; do dpkg-deb -x "${deb[$p]}" "$root" || return 1; done
}

# --- the package files and their control data -----------------------------
declare -A deb
for p in "${packages[@]}"; do
    f=$(ls -t "$build"/packages/"${p}"_*.deb 2>/dev/null | head -n1)
    if [ -z "$f" ]; then fail "package $p built" "no ${p}_*.deb in $build/packages: run make package first"; continue; fi
    deb[$p]=$f
    field() { dpkg-deb --field "$f" "$1"; }
    problems=()
    [ "$(field Package)" = "$p" ] || problems+=("Package: $(field Package)")
    [ "$(field Version)" = "$version" ] || problems+=("Version: $(field Version) != $version")
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || problems+=("Architecture: $(field Architecture)")
    [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || problems+=("no Maintainer or Description")
    [ ${#problems[@]} -eq 0 ] && pass "$p: control data (${f##*/})" || fail "$p: control data" "${problems[@]}"
done
[ ${#deb[@]} -eq ${#packages[@]} ] || finish
shlibs=$(dpkg-deb --ctrl-tarfile "${deb[$lib_package]}" | tar -xO ./shlibs 2>/dev/null)
[ "$shlibs" = "libvorlestan $soversion $lib_package (>= $version)" ] && pass "$lib_package: shlibs '$shlibs'" \
    || fail "$lib_package: shlibs file" "got: '$shlibs'"

# --- each package alone: exactly its files, copies equal their sources ----
for p in "${packages[@]}"; do
    root=$work/alone/$p
    if ! unpack "$root" "$p"; then fail "$p: dpkg-deb -x"; continue; fi
    mapfile -t want < <(expected_files "$p")
    mapfile -t got < <(cd "$root/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)
    missing=$(comm -23 <(printf '%s\n' "${want[@]}") <(printf '%s\n' "${got[@]}"))
    extra=$(comm -13 <(printf '%s\n' "${want[@]}") <(printf '%s\n' "${got[@]}"))
    outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
    if [ -z "$missing" ] && [ -z "$extra" ] && [ -z "$outside" ]; then
        pass "$p: holds exactly its ${#want[@]} files below /usr"
    else
        fail "$p: file list" "missing: ${missing:-none}" "unexpected: ${extra:-none} ${outside}"
    fi
    differ=()
    for f in "${want[@]}"; do
        src=$(source_of "$f")
        [ -n "$src" ] && [ -f "$root/usr/$f" ] || continue
        installed_file=$root/usr/$f
        if [[ $f == *.gz ]]; then gzip -dc "$installed_file" >"$work/unpacked" || differ+=("/usr/$f is not gzip data"); installed_file=$work/unpacked; fi
        cmp -s "$src" "$installed_file" || differ+=("/usr/$f differs from $src")
    done
    [ ${#differ[@]} -eq 0 ] && pass "$p: copied files equal their sources" || fail "$p: copied files" "${differ[@]}"
done

# --- Depends: every library an ELF file of a package needs is declared ----
owner() {
    local path=$1 alt
    case $path in /usr/*) alt=${path#/usr} ;; *) alt=/usr$path ;; esac
    for candidate in "$path" "$alt" "$(readlink -f "$path")"; do
        dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1 && return
    done
}
libroot=$work/alone/$lib_package
for p in "${packages[@]}"; do
    root=$work/alone/$p
    depends=$(dpkg-deb --field "${deb[$p]}" Depends)
    declared() { printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx "$1"; }
    needed=()
    problems=()
    while read -r elf; do
        libs=$(env LD_LIBRARY_PATH="$libroot/usr/$libdir" ldd "$elf" 2>&1)
        grep -q "not found" <<<"$libs" && problems+=("${elf#$root}: $(grep 'not found' <<<"$libs" | tr -s ' \t' ' ')")
        # The libraries the file names itself (NEEDED); those they pull in
        # are their own packages' dependencies.
        while read -r soname; do
            if [ "$soname" = "libvorlestan.so.$soversion" ]; then needed+=("$lib_package"); continue; fi
            lib=$(awk -v so="$soname" '$1 == so && $2 == "=>" { print $3 }' <<<"$libs")
            pkg=""
            [ -n "$lib" ] && pkg=$(owner "$lib")
            if [ -z "$pkg" ]; then problems+=("${elf#$root}: no Debian package owns $soname (${lib:-not resolved})"); continue; fi
            needed+=("$pkg")
        done < <(objdump -p "$elf" | awk '$1 == "NEEDED" && $2 !~ /^ld-linux/ { print $2 }')
    done < <(find "$root/usr" -type f -exec sh -c 'head -c4 "$1" | grep -q "ELF"' sh {} \; -print)
    mapfile -t needed < <(printf '%s\n' "${needed[@]}" | sed '/^$/d' | sort -u)
    for pkg in "${needed[@]}"; do declared "$pkg" || problems+=("Depends lacks $pkg"); done
    # Packages only a double needs stay out of the tool's and the library's
    # packages, and the library needs nothing of the tool's.
    case $p in
    vorlestan-updater) banned=(libumockdev0 libglib2.0-0) ;;
    "$lib_package") banned=(libumockdev0 libglib2.0-0 libcurl4 libhidapi-hidraw0) ;;
    *) banned=() ;;
    esac
    for b in "${banned[@]}"; do declared "$b" && problems+=("Depends names $b"); done
    if [ ${#problems[@]} -eq 0 ]; then
        pass "$p: Depends names the ${#needed[@]} packages of its linked libraries${needed:+ (${needed[*]})}"
    else
        fail "$p: runtime dependencies" "Depends: $depends" "${problems[@]}"
    fi
done

# --- apt would install each here, with the packages of this set it needs --
# Only simulated (-s): nothing is installed.
for p in "${packages[@]}"; do
    with=("${deb[$p]}")
    [ "$p" = "$lib_package" ] || with+=("${deb[$lib_package]}")
    apt_out=$(apt-get -s install "${with[@]}" 2>&1)
    rc=$?
    if [ $rc -eq 0 ] && grep -q "^Inst $p " <<<"$apt_out"; then
        pass "$p: apt-get -s install resolves"
    else
        fail "$p: apt-get -s install (status $rc)" "$(tail -n 15 <<<"$apt_out")"
    fi
done

# --- the ABI ----------------------------------------------------------------
# Every symbol of the symbols file is exported, and nothing else: a symbol
# that goes breaks programs built against libvorlestan.so.N and may go only
# with a new SONAME and a new file (scripts/abi-symbols.sh).
library=$libroot/usr/$libdir/libvorlestan.so.$soversion
symbols=$source_dir/abi/libvorlestan.symbols
shipped=$(dpkg-deb --ctrl-tarfile "${deb[$lib_package]}" | tar -xO ./symbols 2>/dev/null)
[ "$shipped" = "$(cat "$symbols")" ] && pass "$lib_package: symbols file is abi/libvorlestan.symbols" \
    || fail "$lib_package: symbols file differs from abi/libvorlestan.symbols"
exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | LC_ALL=C sort -u)
listed=$(sed -n 's/^ \([^ ]*\)@Base .*/\1/p' "$symbols" | LC_ALL=C sort -u)
if [ "$(head -n1 "$symbols" | cut -d' ' -f1)" = "libvorlestan.so.$soversion" ] && [ "$exported" = "$listed" ]; then
    pass "ABI: libvorlestan.so.$soversion exports exactly the $(wc -l <<<"$listed") symbols of abi/libvorlestan.symbols"
else
    fail "ABI: exported symbols differ from abi/libvorlestan.symbols" \
        "gone: $(comm -13 <(echo "$exported") <(echo "$listed") | c++filt | tr '\n' ' ')" \
        "new:  $(comm -23 <(echo "$exported") <(echo "$listed") | c++filt | tr '\n' ' ')"
fi

# What the installed headers declare (clang names each declaration's
# symbol) is what the library exports, besides the type data of its
# classes; constructors and destructors compare in their complete form.
declared=$("$source_dir/scripts/public-symbols.py" "$work/alone/libvorlestan-dev/usr/include/vorlestan" 2>&1)
functions=$(grep -v '^_ZT[VIS]' <<<"$exported" | sed -E 's/^(_ZN.*)C2E/\1C1E/; s/D[02]Ev$/D1Ev/' | LC_ALL=C sort -u)
typedata=$(grep '^_ZT[VIS]' <<<"$exported" | grep -v '^_ZT[VIS]N8Quenmark9Vorlestan')
if [ "$functions" = "$(LC_ALL=C sort -u <<<"$declared")" ] && [ -z "$typedata" ]; then
    pass "ABI: exported symbols equal the $(wc -l <<<"$declared") declarations of the installed headers"
else
    fail "ABI: exported symbols and header declarations differ" \
        "exported, not declared: $(comm -23 <(echo "$functions") <(LC_ALL=C sort -u <<<"$declared") | c++filt | tr '\n' ' ') $typedata" \
        "declared, not exported: $(comm -13 <(echo "$functions") <(LC_ALL=C sort -u <<<"$declared") | c++filt | tr '\n' ' ')"
fi

# Layouts, enumerators and signatures against the release's baseline: the
# build tree's library carries the debug information abidiff reads.
if out=$("$source_dir/scripts/abi-check.sh" "$build/libvorlestan.so.$soversion" \
    "$work/alone/libvorlestan-dev/usr/include/vorlestan" "$source_dir/abi/libvorlestan.abi" 2>&1); then
    pass "ABI: abidiff finds no change against abi/libvorlestan.abi"
else
    fail "ABI: abidiff against abi/libvorlestan.abi" "$out"
fi

# --- Updater from the unpacked vorlestan-updater alone ----------------------
app=$work/app
unpack "$app" vorlestan-updater
run_app() { (cd "$work" && "$app/usr/bin/Updater" "$@"); }
out=$(run_app --help 2>&1)
rc=$?
if [ $rc -eq 0 ] && grep -q "^Application Usage:" <<<"$out" && grep -q -- "-U  *- Update the firmware" <<<"$out"; then
    pass "unpacked Updater --help"
else
    fail "unpacked Updater --help (status $rc)" "$out"
fi

# --- the doubles, from their package alone ---------------------------------
sims=$work/doubles
unpack "$sims" vorlestan-updater-doubles
for p in "${doubles[@]}"; do
    out=$("$sims/usr/bin/$p" --help 2>&1)
    rc=$?
    if [ $rc -eq 0 ] && grep -q "^usage: $p" <<<"$out"; then pass "unpacked $p --help"; else fail "unpacked $p --help (status $rc)" "$out"; fi
done
sim() { "$sims/usr/bin/vorlestan-sim" "$@"; }

# A simulated device on TCP/IP in the namespace, for Updater and the examples.
tcp_serial=2181F0EE
# Started without the function, so $! is the simulator itself and the
# clean-up ends it rather than a subshell that would leave it running.
"$sims/usr/bin/vorlestan-sim" -t 10.200.0.2:0 -n 10.200.0.2 -s $tcp_serial -m 19 \
    --version 2.10.4 >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
out=$(run_app -D -t TCP -i "$work/store" -u http://127.0.0.1:9 2>&1)
rc=$?
if [ $rc -eq 0 ] && grep -q "$tcp_serial" <<<"$out"; then
    pass "unpacked Updater -D -t TCP finds the simulated device"
else
    fail "unpacked Updater -D -t TCP (status $rc)" "$out"
fi

# --- libvorlestan-dev: headers, CMake package, pkg-config, examples --------
dev=$work/dev
unpack "$dev" libvorlestan-dev "$lib_package"
include=$dev/usr/include
bad_headers=()
for h in "${public_headers[@]}"; do
    for form in "vorlestan/$h" "$h"; do
        out=$(printf '#include <%s>\n' "$form" | c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only \
            -I"$include" -I"$include/vorlestan" -x c++ - 2>&1) || bad_headers+=("$form: $(head -n 3 <<<"$out")")
    done
done
[ ${#bad_headers[@]} -eq 0 ] && pass "every installed header compiles alone as <vorlestan/H> and <H> (C++17)" \
    || fail "installed headers compile alone" "${bad_headers[@]}"
bad_headers=()
for h in "${c_headers[@]}" vorlestan.h; do
    out=$(printf '#include <vorlestan/%s>\ntypedef int translation_unit_not_empty;\n' "$h" | cc -std=c11 -Wall -Wextra -Werror -pedantic -fsyntax-only \
        -I"$include" -x c - 2>&1) || bad_headers+=("$h: $(head -n 3 <<<"$out")")
done
[ ${#bad_headers[@]} -eq 0 ] && pass "the ${#c_headers[@]} procedural headers and vorlestan.h compile as C11" \
    || fail "procedural headers as C11" "${bad_headers[@]}"
# Only what the declarations need: no socket headers, no tuning constants.
leaked=$(printf '#include <vorlestan/vorlestan.h>\n' | c++ -std=c++17 -dM -E -I"$include" -x c++ - \
    | awk '$1 == "#define" { print $2 }' | grep -E '^(AF_INET|INADDR_LOOPBACK|htonl|aLINK_[A-Z_]*|aSOCKET_[A-Z_]*|aSERIAL_[A-Z_]*|SERVER_[A-Z_]*|aDISCOVERY_[A-Z_]*|aPACKETFIFO_[A-Z_]*)$')
[ -z "$leaked" ] && pass "vorlestan.h brings in no socket headers and no tuning constants" \
    || fail "installed headers define" $leaked
[ -f "$dev/usr/share/doc/libvorlestan-dev/html/index.html" ] && pass "libvorlestan-dev holds the API reference (html/index.html)" \
    || fail "libvorlestan-dev: no html/index.html"

examples=$dev/usr/share/doc/libvorlestan-dev/examples
declare -A example_bin
for ex in list-devices read-entity c-device; do
    b=$work/cmake-$ex
    if cmake -S "$examples/$ex" -B "$b" -G Ninja -DCMAKE_PREFIX_PATH="$dev/usr" >"$b.log" 2>&1 \
        && cmake --build "$b" >>"$b.log" 2>&1; then
        pass "example $ex: find_package(Vorlestan $soversion.0) and build with CMake"
        example_bin[cmake-$ex]=$b/$ex
    else
        fail "example $ex with CMake" "$(tail -n 20 "$b.log")"
    fi
    # The .pc names /usr; the unpacked tree stands in for it.
    flags=$(PKG_CONFIG_PATH="$dev/usr/$libdir/pkgconfig" PKG_CONFIG_LIBDIR= \
        pkg-config --define-variable=prefix="$dev/usr" --cflags --libs vorlestan 2>&1)
    if [ -f "$examples/$ex/$ex.c" ]; then
        compile=(cc -std=c11 -Wall -Wextra -Werror -o "$work/pc-$ex" "$examples/$ex/$ex.c")
    else
        compile=(c++ -std=c++17 -o "$work/pc-$ex" "$examples/$ex/$ex.cpp")
    fi
    if "${compile[@]}" $flags >"$work/pc-$ex.log" 2>&1; then
        pass "example $ex: build with pkg-config ($flags)"
        example_bin[pc-$ex]=$work/pc-$ex
    else
        fail "example $ex with pkg-config" "$flags" "$(tail -n 20 "$work/pc-$ex.log")"
    fi
done
# The version file refuses a release the tree is not compatible with.
mkdir -p "$work/too-new"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(too-new C)\nfind_package(Vorlestan %s.0 REQUIRED)\n' \
    $((soversion + 1)) >"$work/too-new/CMakeLists.txt"
if cmake -S "$work/too-new" -B "$work/too-new/b" -DCMAKE_PREFIX_PATH="$dev/usr" >"$work/too-new.log" 2>&1; then
    fail "find_package(Vorlestan $((soversion + 1)).0) is refused" "$(tail -n 5 "$work/too-new.log")"
else
    grep -q "version: $lib_version" "$work/too-new.log" && pass "find_package(Vorlestan $((soversion + 1)).0) is refused by the version file" \
        || fail "find_package(Vorlestan $((soversion + 1)).0) refused for the wrong reason" "$(tail -n 8 "$work/too-new.log")"
fi

# The examples against the simulated devices: the TCP/IP one above, and one
# on the emulated USB bus that runs the example as its command.
usb_serial=40F5849A
for kind in cmake pc; do
    list=${example_bin[$kind-list-devices]:-}
    read_entity=${example_bin[$kind-read-entity]:-}
    [ -n "$list" ] && [ -n "$read_entity" ] || continue
    run_ex() { env LD_LIBRARY_PATH="$dev/usr/$libdir" "$@"; }
    out=$(sim --usb -s $usb_serial -m 17 -- env LD_LIBRARY_PATH="$dev/usr/$libdir" "$list" 2>&1)
    rc=$?
    if [ $rc -eq 0 ] && grep -q "^USB    serial $usb_serial  model 17" <<<"$out" \
        && grep -q "^TCP/IP serial $tcp_serial  model 19" <<<"$out" && grep -q "^2 device(s)" <<<"$out"; then
        pass "example list-devices ($kind) lists the USB and the TCP/IP device"
    else
        fail "example list-devices ($kind) (status $rc)" "$out"
    fi
    out=$(run_ex "$read_entity" $tcp_serial 2>&1)
    rc=$?
    [ $rc -eq 0 ] && [ "$out" = "$tcp_serial firmware 2.10.4" ] && pass "example read-entity ($kind) over TCP/IP: $out" \
        || fail "example read-entity ($kind) $tcp_serial (status $rc)" "$out"
    out=$(sim --usb -s $usb_serial -m 17 --version 1.2.3 -- env LD_LIBRARY_PATH="$dev/usr/$libdir" "$read_entity" $usb_serial 2>&1)
    rc=$?
    [ $rc -eq 0 ] && grep -qx "$usb_serial firmware 1.2.3" <<<"$out" && pass "example read-entity ($kind) over USB" \
        || fail "example read-entity ($kind) $usb_serial on USB (status $rc)" "$out"
    out=$(run_ex "$read_entity" 0BADF00D 2>&1)
    rc=$?
    [ $rc -eq 1 ] && grep -q "^0BADF00D: cannot connect" <<<"$out" && pass "example read-entity ($kind) reports an absent device" \
        || fail "example read-entity ($kind) of an absent device (status $rc)" "$out"

    # The C program: lists both devices, reads serial number and version
    # over TCP/IP and over USB, and names the error of an absent device.
    c_device=${example_bin[$kind-c-device]:-}
    [ -n "$c_device" ] || continue
    out=$(sim --usb -s $usb_serial -m 17 --version 1.2.3 -- env LD_LIBRARY_PATH="$dev/usr/$libdir" "$c_device" $usb_serial 2>&1)
    rc=$?
    if [ $rc -eq 0 ] && grep -q "^libvorlestan $lib_version, protocol 2.12.4$" <<<"$out" \
        && grep -q "^USB    serial $usb_serial model 17" <<<"$out" && grep -q "^TCP/IP serial $tcp_serial model 19" <<<"$out" \
        && grep -qx "$usb_serial firmware 1.2.3" <<<"$out"; then
        pass "example c-device ($kind) lists both devices and reads the USB one"
    else
        fail "example c-device ($kind) on USB (status $rc)" "$out"
    fi
    out=$(run_ex "$c_device" $tcp_serial 2>&1)
    rc=$?
    [ $rc -eq 0 ] && grep -qx "$tcp_serial firmware 2.10.4" <<<"$out" && pass "example c-device ($kind) over TCP/IP" \
        || fail "example c-device ($kind) $tcp_serial (status $rc)" "$out"
    out=$(run_ex "$c_device" 0BADF00D 2>&1)
    rc=$?
    [ $rc -eq 1 ] && grep -qx "0BADF00D: cannot connect: aErrNotFound" <<<"$out" \
        && pass "example c-device ($kind) names the error of an absent device" \
        || fail "example c-device ($kind) of an absent device (status $rc)" "$out"
done

# --- lintian: no error and no warning on any package -----------------------
# The packages need no override.
lintian_out=$(lintian --fail-on error,warning --display-level '>=warning' \
    "${deb[@]}" 2>&1)
rc=$?
[ $rc -eq 0 ] && pass "lintian: no error or warning on the ${#packages[@]} packages" \
    || fail "lintian (status $rc)" "$lintian_out"

# --- all four packages together: manual pages and completion --------------
root=$work/all
unpack "$root" "${packages[@]}"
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
Updater -U --all --rec|--recover --recovery-ports
Updater -OV|-OVERRIDE
Updater -o 11|115200
EOF

# --- cmake --install lays out the same files under any prefix ---------------
prefix=$work/prefix
mapfile -t expected < <(for p in "${packages[@]}"; do expected_files "$p"; done | sort)
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    mapfile -t installed < <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
    diff_out=$(diff <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "${installed[@]}"))
    [ -z "$diff_out" ] && pass "cmake --install --prefix lays out the same ${#installed[@]} files as the four packages" \
        || fail "cmake --install file list" "$diff_out"
else
    fail "cmake --install --prefix" "$(cat "$work/install.log")"
fi

finish
