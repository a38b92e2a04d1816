#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer + ASan + UBSan) in its own build
# directory and runs it.
#   scripts/fuzz.sh [TARGET] [SECONDS] [extra libFuzzer flags...]
#   TARGET: segment (default), metadata_index, kelv_file, wal or kelv_codec;
#   SECONDS defaults to 60.
#   FUZZ_JOBS=N runs N fuzzing processes (-fork); FUZZ_BUILD_DIR overrides
#   the build directory (default build/fuzz).
# New inputs go to <build>/corpus (segment) or <build>/corpus-TARGET; the seed
# corpus tests/fuzz/corpus/TARGET is read but never written. Crashes are saved
# as <build>/crash-*.
# Replaying the seeds without clang: the ctest tests "<TARGET>_fuzz_replay".
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
target=segment
if [ $# -gt 0 ] && ! [[ "$1" =~ ^[0-9]+$ ]]; then
  target="$1"
  shift
fi
if [ ! -d "tests/fuzz/corpus/$target" ]; then
  echo "unknown fuzz target '$target' (no tests/fuzz/corpus/$target)" >&2
  exit 2
fi
seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD_DIR:-build/fuzz}"
CC=clang CXX=clang++ cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVARA_FUZZ=ON >/dev/null
cmake --build "$build" --target "${target}_fuzz"
corpus=corpus
if [ "$target" != segment ]; then corpus="corpus-$target"; fi
mkdir -p "$build/$corpus"
cd "$build"
parallel=()
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then parallel=(-fork="$FUZZ_JOBS"); fi
"./${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 -print_final_stats=1 \
  "${parallel[@]}" "$@" "$corpus" "$root/tests/fuzz/corpus/$target"
