#!/usr/bin/env bash
# Builds everything and runs the most end-to-end program the project has
# today: the distance kernel benchmark (every build this CPU supports beside a
# plain compiler-vectorised loop).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
./build/release/bench/bench_distance "$@"
