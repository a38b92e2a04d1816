#!/usr/bin/env bash
# Builds and installs the Python module, then runs the quickstart: a
# database on disk written with records and metadata, searched with and
# without a filter, closed, reopened and searched again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
python3 -m pip install -q .
python3 scripts/quickstart.py "$@"
