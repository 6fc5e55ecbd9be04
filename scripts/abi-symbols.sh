#!/usr/bin/env bash
# Prints the Debian symbols file of a built libvorlestan: every symbol it
# exports, mangled, one per line, sorted, each with the package version that
# first carried it. The checked-in file (the library package's control data,
# and what the package check compares the library with) is made with:
#   scripts/abi-symbols.sh build/libvorlestan.so.2 1.0.0 > abi/libvorlestan.symbols
# A new symbol is added with the version of the release that brings it; a
# symbol that goes needs a new SONAME, a new package name and a new file.
set -euo pipefail
lib=${1:?usage: abi-symbols.sh LIBRARY VERSION}
version=${2:?usage: abi-symbols.sh LIBRARY VERSION}
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
package=libvorlestan${soname##*.so.}
echo "$soname $package #MINVER#"
echo "* Build-Depends-Package: libvorlestan-dev"
nm -D --defined-only "$lib" | awk '{ print " " $3 "@Base '"$version"'" }' | LC_ALL=C sort -u
