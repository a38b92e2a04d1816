#!/usr/bin/env bash
# Builds everything and runs the most end-to-end program the project has
# today: a graph of 100,000 vectors built by single inserts and searched at a
# range of beam widths, beside hnswlib on the same data in the same run
# (recall@10, queries per second, insert throughput). The data set is made
# once by shared/bench/make_dataset.py.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
python3 bench/hnsw_compare.py --data build/bench-data/synth1m --n "${KELVARA_MAIN_N:-100000}" \
  --binary build/release/bench/bench_hnsw
