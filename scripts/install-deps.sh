#!/usr/bin/env bash
# Brings a fresh Debian machine to a state where kelvara builds, tests and
# benchmarks. Does nothing when everything is already present.
set -euo pipefail

DEB_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libroaring-dev libtbb-dev nlohmann-json3-dev libxxhash-dev libxapian-dev libicu-dev zlib1g-dev
  clang libclang-rt-14-dev
  python3-dev
)
PY_PACKAGES=(numpy pytest hnswlib faiss-cpu usearch)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
py_missing=()
for p in "${PY_PACKAGES[@]}"; do
  mod=${p//-/_}
  [ "$p" = faiss-cpu ] && mod=faiss
  "$PY" -c "import $mod" 2>/dev/null || py_missing+=("$p")
done
if [ ${#py_missing[@]} -gt 0 ]; then
  "$PY" -m pip install -q "${py_missing[@]}"
fi
