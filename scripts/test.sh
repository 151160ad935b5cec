#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test against a throwaway
# PostgreSQL 15 cluster that pg_virtualenv starts and removes again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source scripts/lib/setup.sh
install_missing_packages

build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"

in_test_cluster ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600

# The thread tests (label tsan: the connection pool, the completion-order pool, the daily worker) once
# more under ThreadSanitizer, in a build of their own that compiles only what those tests link.
tsan_build="${TSAN_BUILD_DIR:-$root/build-tsan}"
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TSAN=ON \
      -DQUORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan_build" --parallel "$(nproc)" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  in_test_cluster ctest --test-dir "$tsan_build" -L tsan --output-on-failure --parallel "$(nproc)" --timeout 900
