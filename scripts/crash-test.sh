#!/usr/bin/env bash
# Long runs of the crash harness: N trials of each kind (SIGKILL at a random
# instant, SIGKILL at the Nth durable operation, simulated power loss).
#   scripts/crash-test.sh [N] [SEED] [CALLS]
# BUILD_DIR selects the build (default build/release; build/asan for the
# sanitizer build). The databases go to TMPDIR (a tmpfs such as /dev/shm
# makes the syncs cheap; the power-loss trials simulate the disk anyway).
# Odd seeds run the main database as an SQ8 one.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-2000}
SEED=${2:-$RANDOM}
CALLS=${3:-40}
BUILD_DIR=${BUILD_DIR:-build/release}
cmake --build "$BUILD_DIR" --target kelvara_crash_runner >/dev/null
RUNNER="$BUILD_DIR/tests/cpp/crash/kelvara_crash_runner"
status=0
for mode in kill seam power; do
  "$RUNNER" "$mode" "$N" "$SEED" "$CALLS" || status=1
done
exit $status
