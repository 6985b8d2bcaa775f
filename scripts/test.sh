#!/usr/bin/env bash
# Builds everything and runs every test: natively, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build -j8 --output-on-failure
if [ -f scripts/test-windows.sh ]; then
  bash scripts/test-windows.sh
fi
