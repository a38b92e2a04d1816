#!/usr/bin/env bash
# A newcomer's first command: installs what the module needs, builds and
# installs it (pip install ., the engine and the binding only: no C++ tests,
# no benchmarks), then runs the quickstart: a database on disk written with
# records and metadata, searched with and without a filter, closed, reopened
# and searched again. scripts/test.sh builds and runs everything else.
#
# Run inside a virtual environment, it installs there. Otherwise it creates
# (or reuses) the virtual environment .venv in the checkout and installs
# there: Debian's own Python refuses pip installs into the system
# (externally-managed-environment). Use it afterwards with
# `. .venv/bin/activate`.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

in_venv() { "$1" -c 'import sys; sys.exit(0 if sys.prefix != sys.base_prefix else 1)'; }
if ! in_venv "$PY"; then
  # python3-venv first: without it Debian's Python cannot make the venv.
  bash scripts/install-deps.sh --module --debian-only
  if [ ! -x .venv/bin/python ]; then
    echo "== Creating the virtual environment .venv"
    "$PY" -m venv .venv
  fi
  PY=$PWD/.venv/bin/python
fi
PYTHON="$PY" bash scripts/install-deps.sh --module

echo "== Building and installing the module into $("$PY" -c 'import sys; print(sys.prefix)') (pip install .; a few minutes the first time)"
mkdir -p build
log=build/pip-install.log
# The build's own progress lines ([12/80] Building CXX object ...) are shown;
# the whole output is kept in the log and shown in part if the build fails.
set +e
"$PY" -m pip install -v . 2>&1 | tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |^\*\*\* '
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "pip install failed; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit "$status"
fi

echo "== Quickstart"
"$PY" scripts/quickstart.py "$@"
case "$PY" in
  "$PWD"/.venv/*) echo "== kelvara is installed in .venv: run '. .venv/bin/activate' to use it" ;;
esac
