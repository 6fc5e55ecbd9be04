#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Does nothing when they are all present; never asks a question.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libusb-1.0-0-dev libcurl4-openssl-dev zlib1g-dev libhidapi-dev libudev-dev
  libzmq3-dev libczmq-dev libcpp-httplib-dev libssl-dev openssl nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-jsonschema iproute2 util-linux
  umockdev libumockdev-dev gir1.2-umockdev-1.0
  dpkg-dev file man-db groff-base doxygen jq abigail-tools lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
