#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what is missing, builds,
# and renders the built-in HDR scene and its contact sheet of the six views
# into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRENIT_BENCH=ON
cmake --build build/release -j"$jobs"

mkdir -p out
build/release/tools/brenit-render -o out/scene.exr --contact-sheet out/contact-sheet.png
build/release/tools/brenit-render -o out/scene.png
echo "Wrote out/scene.exr, out/scene.png and out/contact-sheet.png"
