#!/usr/bin/env bash
# Builds the segment-directory fuzzer with clang (libFuzzer + ASan + UBSan) in
# its own build directory and runs it.
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...]   (default 60 s)
#   FUZZ_JOBS=N runs N fuzzing processes (-fork); FUZZ_BUILD_DIR overrides
#   the build directory (default build/fuzz).
# New inputs go to <build>/corpus; the seed corpus tests/fuzz/corpus/segment
# is read but never written. Crashes are saved as <build>/crash-*.
# Replaying the seeds without clang: the ctest test "segment_fuzz_replay".
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD_DIR:-build/fuzz}"
CC=clang CXX=clang++ cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVARA_FUZZ=ON >/dev/null
cmake --build "$build" --target segment_fuzz
mkdir -p "$build/corpus"
cd "$build"
parallel=()
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then parallel=(-fork="$FUZZ_JOBS"); fi
./segment_fuzz -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 -print_final_stats=1 \
  "${parallel[@]}" "$@" corpus "$root/tests/fuzz/corpus/segment"
