#!/usr/bin/env bash
# The fuzz targets of fuzz/, built with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build-fuzz.
#   scripts/fuzz.sh                builds them and runs each for its fixed
#                                  number of inputs on its seed corpus
#                                  (what the test command runs)
#   scripts/fuzz.sh NAME SECONDS   fuzzes NAME for SECONDS; new inputs are kept
#                                  in build-fuzz/fuzz/long/NAME, a failing one
#                                  as build-fuzz/fuzz/long/NAME-crash-*: once
#                                  the fault is mended, copy it into
#                                  fuzz/corpus/NAME so that every run tries it.
# QM_JOBS caps the parallel jobs (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-fuzz"
jobs=${QM_JOBS:-$(nproc)}

if [ $# -ne 0 ] && [ $# -ne 2 ]; then
  sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQM_FUZZ=ON -DQM_SANITIZE=address,undefined -DBUILD_TESTING=OFF
cmake --build "$build" -j"$jobs"

if [ $# -eq 0 ]; then
  exec ctest --test-dir "$build" -j"$jobs" --output-on-failure
fi

name=$1 seconds=$2
if [ ! -x "$build/bin/fuzz_$name" ]; then
  echo "no fuzz target $name; there are: $(cd "$build/bin" && ls fuzz_* | sed 's/^fuzz_//' | tr '\n' ' ')" >&2
  exit 2
fi
long="$build/fuzz/long"
mkdir -p "$long/$name"
exec "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$long/$name-" "$long/$name" "$root/fuzz/corpus/$name"
