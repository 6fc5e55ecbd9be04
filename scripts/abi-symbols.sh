#!/usr/bin/env bash
# Prints the interface of a built libvorlestan: its SONAME line, then every
# symbol it exports, mangled, one per line, sorted. Weak copies of standard
# library templates that the compiler happened to emit are left out: they
# are not the library's interface and come and go with the optimiser.
# Usage: scripts/abi-symbols.sh LIBRARY  (e.g. build/libvorlestan.so.1)
# The checked-in list is made with:
#   scripts/abi-symbols.sh build/libvorlestan.so.1 > abi/libvorlestan.symbols
set -euo pipefail
lib=${1:?usage: abi-symbols.sh LIBRARY}
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
echo "# SONAME $soname"
nm -D --defined-only "$lib" | awk '{ print $2, $3 }' | while read -r kind name; do
    case $kind in
    [WVu]) demangled=$(c++filt "$name")
           case $demangled in *Quenmark::*) ;; *) continue ;; esac
           case $demangled in std::* | "typeinfo for std::"* | "typeinfo name for std::"* | "vtable for std::"* | "void std::"*) continue ;; esac ;;
    esac
    echo "$name"
done | LC_ALL=C sort -u
