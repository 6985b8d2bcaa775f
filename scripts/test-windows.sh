#!/usr/bin/env bash
# Cross-builds the Windows programs and tests with mingw-w64 and runs the whole
# test suite under Wine. Usage: scripts/test-windows.sh (from anywhere).
# Exits with ctest's status. QM_JOBS=N caps the parallel build and test jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-win"
jobs=${QM_JOBS:-8}

# --- tools (installed only when missing) ----------------------------------------
need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-windres >/dev/null || need+=(binutils-mingw-w64-x86-64)
command -v wine >/dev/null || need+=(wine64 wine)
command -v xmllint >/dev/null || need+=(libxml2-utils)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
[ -d /usr/src/googletest ] || need+=(googletest)
[ -d /usr/include/nlohmann ] || need+=(nlohmann-json3-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}"
fi

# --- Wine: one detached server for the whole run -----------------------------------
# The test programs already run under Wine while the build lists their tests.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# A server that inherits the caller's stdout/stderr would hold them open and
# the run would never finish, so its stdio goes to /dev/null.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1 || true   # already running: keep that one
wineboot --init </dev/null >/dev/null 2>&1

# --- build -------------------------------------------------------------------------
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
cmake --build "$build" -j"$jobs"

# --- test --------------------------------------------------------------------------
status=0
# Under load Wine now and then fails to start a test program at all (no output,
# 0.01 s); such a test is run once more. A test that fails twice fails the run.
# The tests labelled long wait minutes on a timer; the native run has them.
ctest --test-dir "$build" -j"$jobs" -LE long --output-on-failure --repeat until-pass:2 || status=$?
exit "$status"
