#!/usr/bin/env bash
# Builds everything (the C++ engine, its tests and benchmarks), installs the
# Python module, then runs the quickstart: a database on disk written with
# records and metadata, searched with and without a filter, closed, reopened
# and searched again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
python3 -m pip install -q .
python3 scripts/quickstart.py "$@"
