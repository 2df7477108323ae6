#!/usr/bin/env bash
# Installs what building needs on a fresh Debian machine; with "all", also
# what the test stages for other compilers and platforms need: clang, the
# aarch64 and MinGW-w64 cross compilers, qemu-user, wine64 and the GoogleTest
# sources the cross builds compile; with package names, just those.
set -euo pipefail
packages=(g++ cmake make clang-format libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libopenimageio-dev libopencolorio-dev libxml2-utils)
if [ "${1:-}" = all ]; then
    packages+=(clang-16 g++-aarch64-linux-gnu qemu-user g++-mingw-w64-x86-64-posix wine64 googletest)
elif (($#)); then
    packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
