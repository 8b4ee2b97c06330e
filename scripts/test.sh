#!/usr/bin/env bash
# Builds the collector, lints it (scripts/lint.sh) and runs every test: unit tests (release preset with gcc, asan
# preset with clang and its thread-safety analysis), the end-to-end tests that drive the built binary, and a bounded
# run of every fuzz target (scripts/fuzz.sh). Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh || { echo "SUMMARY: FAILED (dependencies)"; exit 1; }

jobs=$(nproc)
results=()
status=0

step() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then results+=("$name ok"); else results+=("$name FAILED"); status=1; fi
}

step "layering" ./scripts/check-layering.sh
# Warnings fail the build in CI; the presets leave them as warnings for work in progress.
step "release build" bash -c "cmake --preset release -DQUORV_WERROR=ON >/dev/null && cmake --build --preset release -j $jobs"
step "lint" ./scripts/lint.sh
# A test that fails is run once more before it counts (ctest reports it either way).
step "release unit tests" ctest --preset release -j "$jobs" --repeat until-pass:2
# Every test starts its own collector and peers on ports of its own, so the files run side by side.
e2e_workers=$((jobs < 6 ? jobs : 6))
step "end-to-end tests" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$e2e_workers" tests/e2e
# The asan preset is clang's: its -Wthread-safety checks the lock annotations, and -Werror makes them fail the build.
step "asan build" bash -c "cmake --preset asan -DQUORV_WERROR=ON >/dev/null && cmake --build --preset asan -j $jobs"
step "asan unit tests" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j "$jobs" --repeat until-pass:2
step "fuzz" env FUZZ_BUILD_JOBS="$jobs" ./scripts/fuzz.sh

echo
if [ $status -eq 0 ]; then
  echo "SUMMARY: PASSED ($(IFS=,; echo "${results[*]}"))"
else
  echo "SUMMARY: FAILED ($(IFS=,; echo "${results[*]}"))"
fi
exit $status
