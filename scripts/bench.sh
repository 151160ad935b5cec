#!/usr/bin/env bash
# Installs what is missing, then runs one benchmark, built in Release mode, against its own throwaway
# PostgreSQL 15 cluster.
#   scripts/bench.sh upload | demand | ledgerpull | freshpull | weekly | daily | rerun | sparse | accuracy [FOLDER] | e2e [prophet|chronos [TIMES]]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
name="${1:-}"
shift || true
case "$name" in
  upload) target=bench_upload ;;
  demand) target=bench_demand ;;
  ledgerpull) target=bench_ledgerpull ;;
  freshpull) target=bench_freshpull ;;
  weekly) target=bench_weekly ;;
  daily) target=bench_daily ;;
  rerun) target=bench_rerun ;;
  sparse) target=bench_sparse ;;
  accuracy) target=forecast_accuracy ;;
  e2e) target="" ;;
  *) echo "usage: scripts/bench.sh upload|demand|ledgerpull|freshpull|weekly|daily|rerun|sparse|accuracy [FOLDER]|e2e [prophet|chronos [TIMES]]" >&2; exit 2 ;;
esac

source scripts/lib/setup.sh
install_missing_packages
build="${BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The end-to-end benchmark runs scripts/run.sh on a cluster of its own, with this build.
[ "$name" = e2e ] && exec bash scripts/lib/bench-e2e.sh "$build" "${1:-}" "${2:-}"
cmake --build "$build" --parallel "$(nproc)" --target "$target" >/dev/null
binary=$(find "$build/bench" -type f -name "$target" -perm -u+x | head -n 1)

if [ "$name" = accuracy ]; then
  # Without a folder the benchmark reads both development folders.
  exec "$binary" "$@"
fi
# The benchmarks take the cluster from the PG* variables that pg_virtualenv exports; the weekly run
# also reports its costliest statements.
options=()
[ "$name" = weekly ] && options=(-o shared_preload_libraries=pg_stat_statements)
exec pg_virtualenv -t -v 15 "${options[@]}" "$binary" "$@"
