#!/usr/bin/env bash
# Runs every test: a Release build with warnings as errors and its tests, the
# Python module installed with pip and its pytest suite (which runs the
# README's examples), the repaired wheel installed into a fresh virtual
# environment and run (scripts/wheel.sh --check), a mypy check of a user's
# script and of the README's examples against the module's stubs, then the
# C++ tests and the pytest suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the store's tests under ThreadSanitizer;
# both sanitizer trees repeat the contention and concurrency tests side by
# side.
# Installs whatever the machine is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
PY=${PYTHON:-python3}

# pytest exits 5 when it collected nothing: that is a failure here too.
run_pytest() {
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -eq 5 ]; then echo "pytest collected no tests" >&2; fi
  return "$rc"
}

echo "== Release build (-Werror)"
# The module is built in the same tree as the tests, and pip installs it from
# there, so the engine compiles once.
release_defs=(-DCMAKE_BUILD_TYPE=Release -DKELVARA_WERROR=ON -DKELVARA_BUILD_PYTHON=ON
  -DKELVARA_BUILD_TESTS=ON -DKELVARA_BUILD_BENCH=ON)
cmake -S . -B build/release -G Ninja "${release_defs[@]}" \
  -DPython_EXECUTABLE="$("$PY" -c 'import sys; print(sys.executable)')" >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== Python module (pip install .) and its tests"
pip_defs=()
for d in "${release_defs[@]#-D}"; do pip_defs+=(-C "cmake.define.${d%%=*}=${d#*=}"); done
"$PY" -m pip install -q --no-build-isolation -C build-dir=build/release "${pip_defs[@]}" .
run_pytest "$PY" -m pytest -q -p no:cacheprovider tests/python

echo "== Wheel: built from the Release tree, repaired, installed into a fresh venv, quickstart and ldd checked"
PYTHON="$PY" bash scripts/wheel.sh --out build/wheel/dist --check -- \
  --no-build-isolation -C build-dir=build/release "${pip_defs[@]}"

echo "== Type check of a user's script and the README's examples against the installed stubs (mypy --strict)"
"$PY" scripts/readme_blocks.py build/readme
"$PY" -m mypy --strict --cache-dir build/mypy tests/python/typing_user_script.py build/readme/readme_block_*.py

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
# Line tables only: less compile time than full debug information, and stack
# traces still name file and line.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARA_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DKELVARA_SANITIZE=ON -DKELVARA_BUILD_BENCH=OFF -DKELVARA_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure
echo "-- the contention and concurrency tests, repeated side by side"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -R '^(Contention|Concurrency)\.' -j "$jobs" --repeat until-fail:3 --output-on-failure

echo "== Python tests under AddressSanitizer + UndefinedBehaviorSanitizer"
# The sanitized module from the build tree, loaded into the ordinary
# interpreter with the ASan runtime preloaded (and the C++ runtime, whose
# exception entry points ASan must find at start-up); the interpreter's own
# allocations are not leak-checked.
cxx=${CXX:-c++}
asan_env=(env PYTHONPATH="$PWD/build/asan/python"
  LD_PRELOAD="$($cxx -print-file-name=libasan.so) $($cxx -print-file-name=libstdc++.so)"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
"${asan_env[@]}" "$PY" -c "import kelvara; assert '/build/asan/' in kelvara.__file__, kelvara.__file__"
run_pytest "${asan_env[@]}" "$PY" -m pytest -q -p no:cacheprovider tests/python
echo "== ThreadSanitizer build of the store's tests"
# Writers, readers, flushes and compactions on one store at once, and every
# other store test (a race can hide in any of them). The worker pool runs on
# plain threads in this build (the prebuilt oneTBB is not instrumented); no
# suppressions. The contention tests run several times side by side, so that
# their timing varies.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARA_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DKELVARA_TSAN=ON -DKELVARA_BUILD_BENCH=OFF -DKELVARA_BUILD_PYTHON=OFF >/dev/null
store_suites=(store_tests store_search_tests store_text_tests store_write_tests store_concurrency_tests
  store_contention_tests)
cmake --build build/tsan -j "$jobs" --target "${store_suites[@]}"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Only the store's suites are built in this tree, and only their directory's
# tests run.
ctest --test-dir build/tsan/tests/cpp/store -j "$jobs" --output-on-failure
echo "-- the contention and concurrency tests, repeated side by side"
ctest --test-dir build/tsan/tests/cpp/store -R '^(Contention|Concurrency)\.' -j "$jobs" --repeat until-fail:3 --output-on-failure
