#!/usr/bin/env bash
# End-to-end benchmark: scripts/run.sh on a fresh cluster at about 2,000 segments (times the optional
# customer multiple), with the build of the benchmarks. Prints each program's peak memory, the speed
# of the weekly and the daily run in segments per second, the daily run's speed-up over one worker (the sum of its per-segment times over its wall time) and the share of
# the daily run's CPU time spent in PostgreSQL (the cluster's processes), in the models (the share of
# the forecast steps in the per-segment times) and in our own code (the rest).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1 model=${2:-} times=${3:-1}
[[ "$times" =~ ^[1-9][0-9]*$ ]] || { echo "e2e: the customer multiple is a whole number from 1, not '$times'" >&2; exit 2; }
customers=$((280 * times))
var="$build/e2e"
out="$build/e2e.out"
echo "e2e: scripts/run.sh at about $((2000 * times)) segments ($customers customers); its output is in $out"
status=0
QUORVANE_BUILD_DIR="$build" scripts/run.sh --fresh --var "$var" ${model:+--model "$model"} \
  --customers "$customers" --materials 80 --groups 12 --offices 10 --years 3 --seed 42 >"$out" 2>&1 || status=$?
sed -n '/^==== Summary/,$p' "$out"
[ "$status" -eq 0 ] || { echo "e2e: scripts/run.sh failed (exit $status)" >&2; exit "$status"; }

figures="$var/figures.tsv"
figure() { awk -F'\t' -v p="$1" -v c="$2" '$1 == p { print $c }' "$figures"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
daily_log=$(grep -a '\] diurnalrun: ' "$var/run/logs/quorvane.log")
serial=$(sed -n 's/.*Time taken for segment [0-9]*: \([0-9.]*\) seconds.*/\1/p' <<<"$daily_log" |
  awk '{ s += $1 } END { printf "%.2f", s }')
model_percent=$(sed -n 's/.*Average time for generate_\(car\|kg\)_forecast: [0-9.]* seconds (\([0-9.]*\)%).*/\2/p' <<<"$daily_log" |
  awk '{ s += $1 } END { printf "%.1f", s }')
read -r postgres models own < <(awk -v server="$(figure diurnalrun 5)" -v program="$(figure diurnalrun 4)" \
  -v m="$model_percent" 'BEGIN { t = server + program; if (t == 0) t = 1
    printf "%.1f %.1f %.1f\n", 100 * server / t, program * m / t, 100 * program * (1 - m / 100) / t }')

# Peak resident memory of each program, which must not grow with the number of segments.
awk -F'\t' -v customers="$customers" 'NR > 1 { line = line sprintf(" %s %s", $1, $6) }
  END { print "e2e peak-memory-mb at " customers " customers:" line }' "$figures"
echo "e2e weekly segments $(figure hebdorun 2) in $(figure hebdorun 3) s; daily segments $(figure diurnalrun 2) in $(figure diurnalrun 3) s"
echo "e2e daily-segments-per-second $(ratio "$(figure diurnalrun 2)" "$(figure diurnalrun 3)")"
echo "e2e daily-speedup-over-one-worker $(ratio "$serial" "$(figure diurnalrun 3)")"
echo "e2e daily-time-share postgres ${postgres}% models ${models}% own ${own}%"
echo "e2e weekly-segments-per-second $(ratio "$(figure hebdorun 2)" "$(figure hebdorun 3)")"
