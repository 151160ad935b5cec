#!/usr/bin/env bash
# The whole job in one command. Builds in Release mode, starts a PostgreSQL 15 cluster of its own
# under var/pg (or /var/lib/quorvane-run-HASH when the server user cannot enter var/), fills a
# synthetic ERP reporting database with erpsim, creates the forecast store with sql/ applied and the
# roles of the configuration, writes a configuration for them into var/run, runs the programs in an
# operator's order, showing each one's progress (its whole output goes to var/logs/), and ends with a
# summary. It never asks a question and exits non-zero when a program fails or is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib/setup.sh

programs=(ledgerpull hebdorun mensalrun trimrun annualrun diurnalrun freshpull)
# Built beside them, for the README's maintenance jobs; the run starts none of them.
maintenance=(inactivity_sweep tunewipe cutoff_bump)

usage() {
  cat <<'EOF'
usage: scripts/run.sh [--model prophet|chronos] [--keep] [--fresh] [--verbose] [--var DIR]
                      [--customers N] [--materials N] [--groups N] [--offices N] [--years X] [--seed N]
  --model      forecast model of the run (default: the sample configuration's)
  --keep       leave the cluster running and print how to connect with psql
  --fresh      start from an empty data folder (a new cluster and newly generated ERP data)
  --verbose    show every log line of the programs instead of their progress
  --var        folder of the cluster (DIR/pg), the programs' run folder (DIR/run) and the logs
               (default var); when run as root and the server user cannot enter DIR, the
               cluster's data folder is /var/lib/quorvane-run-HASH instead (HASH from DIR's path)
  The scale of the generated ERP data (default: 200 customers, 80 materials in 12 groups, all 10
  sales offices, 3 years, seed 42). Kept ERP data is reused; another scale needs --fresh.
EOF
}

missing_value() { echo "run.sh: $1 needs a value ($2)" >&2; usage >&2; exit 2; }

model="" keep=0 fresh=0 verbose=0 var="$root/var"
declare -A scale=([customers]=200 [materials]=80 [groups]=12 [offices]=10 [years]=3 [seed]=42)
while [ $# -gt 0 ]; do
  case "$1" in
    --model) [ $# -ge 2 ] || missing_value "$1" "prophet or chronos"; model=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --fresh) fresh=1; shift ;;
    --verbose) verbose=1; shift ;;
    --var) [ $# -ge 2 ] || missing_value "$1" "a folder"; var=$2; shift 2 ;;
    --customers|--materials|--groups|--offices|--years|--seed)
      [ $# -ge 2 ] || missing_value "$1" "a number"; scale[${1#--}]=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$model" in ""|prophet|chronos) ;; *) echo "run.sh: --model takes prophet or chronos" >&2; exit 2 ;; esac
for key in "${!scale[@]}"; do
  pattern='^[0-9]+$'
  [ "$key" = years ] && pattern='^[0-9]+(\.[0-9]+)?$'
  [[ "${scale[$key]}" =~ $pattern ]] || { echo "run.sh: --$key takes a number, not '${scale[$key]}'" >&2; exit 2; }
done
[ -n "$var" ] || { echo "run.sh: --var takes a folder" >&2; exit 2; }

# ---- one run per var/ at a time ----------------------------------------------------------------------
# A second run on the same var/ would share this one's cluster, configuration and role passwords: it
# stops here, before it touches any of them. The lock is held on an open file of this shell (and of
# the programs that it starts), so it ends with them, however they end; the file keeps the process id
# of its holder for the second run's message.
mkdir -p "$var"
var=$(cd "$var" && pwd)
lock_file="$var/run.sh.lock"
exec {lock_fd}>>"$lock_file"
if ! flock -n "$lock_fd"; then
  echo "run.sh: another scripts/run.sh (process $(cat "$lock_file")) is running on $var; it must end first" >&2
  exit 2
fi
echo "$$" >"$lock_file"

# Only this script's own cluster is used, whatever the environment names.
unset PGHOST PGHOSTADDR PGPORT PGUSER PGPASSWORD PGDATABASE PGSERVICE PGSERVICEFILE PGPASSFILE PGOPTIONS

# ---- set-up: packages and the Release build ---------------------------------------------------------
install_missing_packages
build="${QUORVANE_BUILD_DIR:-$root/build-release}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF >/dev/null
fi
known_targets=$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
targets=(erpsim)
for name in "${programs[@]}" "${maintenance[@]}"; do
  grep -qx "$name" <<<"$known_targets" && targets+=("$name")
done
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"
binary_of() { find "$build" -type f -name "$1" -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1; }
erpsim=$(binary_of erpsim)

# ---- the cluster -------------------------------------------------------------------------------------
pg_bin=/usr/lib/postgresql/15/bin
runroot="$var/run"
# initdb refuses root: the server then runs as the system user "postgres" (from /, as it may not
# enter the current folder).
as_server() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}
# The cluster's data folder is var/pg, unless the server user cannot enter var/ (a clone in root's
# home folder, or below any folder of mode 0700): then it is /var/lib/quorvane-run-HASH, HASH taken
# from var/'s path, so that each var/ keeps a cluster of its own between runs.
pgdata="$var/pg"
if [ "$(id -u)" -eq 0 ] && ! as_server test -x "$var"; then
  pgdata="/var/lib/quorvane-run-$(printf '%s' "$var" | sha256sum | cut -c 1-12)"
  echo "The server user cannot enter $var: the cluster's data folder is $pgdata"
fi
cluster_running() { [ -f "$pgdata/PG_VERSION" ] && as_server "$pg_bin/pg_ctl" status -D "$pgdata" >/dev/null 2>&1; }
stop_cluster() { cluster_running && as_server "$pg_bin/pg_ctl" stop -D "$pgdata" -m fast -w >/dev/null || true; }
# The end of the run stops the cluster (unless --keep) once the run owns it: it started the cluster,
# or found it running and passed its checks. A run that stops on them leaves a running cluster running.
owns_cluster=0
stop_own_cluster() { [ "$owns_cluster" -eq 0 ] || stop_cluster; }
# A run that is interrupted stops the cluster too.
trap "exit 130" INT
trap "exit 143" TERM
[ "$keep" -eq 1 ] || trap stop_own_cluster EXIT

if [ "$fresh" -eq 1 ]; then
  stop_cluster
  rm -rf "$pgdata" "$var/erpsim.options"
fi
if [ ! -f "$pgdata/PG_VERSION" ]; then
  mkdir -p "$pgdata"
  chmod 700 "$pgdata"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$pgdata"
  as_server test -w "$pgdata" || { echo "run.sh: the server user cannot reach $pgdata" >&2; exit 1; }
  as_server "$pg_bin/initdb" -D "$pgdata" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 >/dev/null
  # The socket lives in the data folder (mode 0700), so only its owner reaches the trusted socket;
  # the programs connect over 127.0.0.1 with their passwords. No statement text reaches the server
  # log, so no password does either.
  as_server tee -a "$pgdata/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '${pgdata//\'/\'\'}'
log_min_error_statement = panic
EOF
fi

free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 40); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}
if ! cluster_running; then
  started=0
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    # The server must not hold the run's lock after the run.
    if as_server "$pg_bin/pg_ctl" start -D "$pgdata" -w -t 60 -l "$pgdata/server.log" -o "-p $port" >/dev/null \
         {lock_fd}>&-; then
      started=1 owns_cluster=1
      break
    fi
  done
  [ "$started" -eq 1 ] || { echo "run.sh: the cluster did not start; see $pgdata/server.log" >&2; exit 1; }
fi
port=$(sed -n 4p "$pgdata/postmaster.pid")
export PGHOST="$pgdata" PGPORT="$port" PGUSER=postgres

# Only warnings and errors of the server reach the console (not the notices of a resumed set-up).
admin_sql() { PGOPTIONS='-c client_min_messages=warning' psql -X -q -v ON_ERROR_STOP=1 -d "$1" "${@:2}"; }
admin_value() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$1" -c "$2"; }

# ---- databases, roles and rights ---------------------------------------------------------------------
sample="$root/config/schema-base.json"
sample_value() { jq -r "$1" "$sample"; }
store_db=$(sample_value .DBConnectionConfig.DB_NAME)
source_db=$(sample_value .DBConnectionConfig.SOURCE_DB_NAME)
table=$(sample_value .TransactionsTable.name)
store_roles=$(sample_value '.DBConnectionConfig | [.DB_USERNAME, .UPLOAD_DB_USERNAME, .LOGS_DB_USERNAME] | unique | .[]')
source_role=$(sample_value .DBConnectionConfig.SOURCE_DB_USERNAME)
for name in "$store_db" "$source_db" "$table" $store_roles "$source_role"; do
  [[ "$name" =~ ^[a-z_][a-z0-9_]*$ ]] || { echo "run.sh: $sample: '$name' is not a plain lower-case name" >&2; exit 1; }
done

database_exists() { [ "$(admin_value postgres "SELECT 1 FROM pg_database WHERE datname = '$1'")" = 1 ]; }
database_exists "$store_db" || admin_sql postgres -c "CREATE DATABASE $store_db"
new_source=0
database_exists "$source_db" || { admin_sql postgres -c "CREATE DATABASE $source_db"; new_source=1; }
for file in sql/*.sql; do admin_sql "$store_db" -f "$file"; done

erpsim_options=(--customers "${scale[customers]}" --materials "${scale[materials]}" --groups "${scale[groups]}"
                --offices "${scale[offices]}" --years "${scale[years]}" --seed "${scale[seed]}")
if [ "$new_source" -eq 1 ] || [ ! -f "$var/erpsim.options" ]; then
  echo "Generating the ERP reporting database: ${erpsim_options[*]}"
  "$erpsim" --dbname "$source_db" "${erpsim_options[@]}"
  echo "${erpsim_options[*]}" >"$var/erpsim.options"
elif [ "$(cat "$var/erpsim.options")" != "${erpsim_options[*]}" ]; then
  echo "run.sh: the kept ERP data was generated with $(cat "$var/erpsim.options"); add --fresh for another scale" >&2
  exit 2
else
  echo "Keeping the ERP reporting database ($(cat "$var/erpsim.options"))"
fi
# Past its checks: from here on the run uses the cluster as its own.
owns_cluster=1

# Every run gives each role a new password; they reach only the configuration and the pgpass file.
declare -A password
for role in $store_roles $source_role; do
  password[$role]=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  admin_sql postgres <<EOF
SELECT 'CREATE ROLE $role' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$role') \gexec
ALTER ROLE $role LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD '${password[$role]}';
EOF
done
# Exactly the rights of the README's "Setting up a store", so that every run shows they are enough.
for role in $store_roles; do
  admin_sql "$store_db" -c "GRANT SELECT, INSERT, UPDATE, DELETE ON $table, model_parameters TO $role; GRANT SELECT, INSERT, UPDATE ON lock_fences, sync_progress TO $role"
done
admin_sql "$source_db" <<EOF
GRANT USAGE ON SCHEMA "SD1", "MD_BP", "MD_General", "ORG_SD", "ORG_General", "DATE_DIM" TO $source_role;
GRANT SELECT ON ALL TABLES IN SCHEMA "SD1", "MD_BP", "MD_General", "ORG_SD", "ORG_General", "DATE_DIM" TO $source_role;
EOF

# ---- the run folder: configuration, lists and logs, laid out as the repository root -----------------
mkdir -p "$runroot/config" "$runroot/Data" "$runroot/logs"
chmod 700 "$runroot/config"
config="$runroot/config/schema-base.json"
lead_times=$(admin_value "$source_db" \
  "SELECT json_object_agg(sodescen, json_build_object('Lead Time', lead_time_days)) FROM erpsim.office_lead_times")
secrets="{"
for role in "${!password[@]}"; do secrets+="\"$role\":\"${password[$role]}\","; done
secrets="${secrets%,}}"
(
  umask 077
  jq --argjson port "$port" --arg model "$model" --argjson leads "$lead_times" \
     --slurpfile secrets <(printf '%s' "$secrets") '
    .DBConnectionConfig |= (. as $c | reduce ("DB", "UPLOAD_DB", "SOURCE_DB", "LOGS_DB") as $p (.;
        .[$p + "_HOST"] = "127.0.0.1" | .[$p + "_PORT"] = $port
        | .[$p + "_PASSWORD"] = $secrets[0][$c[$p + "_USERNAME"]]))
    | .LeadTimePerLocation = $leads
    | if $model != "" then .ForecastModel = $model else . end' "$sample" >"$config.tmp"
  mv -f "$config.tmp" "$config"
)
chmod 600 "$config"
model=$(jq -r .ForecastModel "$config")
segment_column=$(jq -r .SegmentColumn "$config")
for list in ignored_segments_weekly ignored_segments_monthly ignored_segments_quarterly ignored_segments_yearly \
            blacklist_segments customers_whitelist; do
  target="$runroot/Data/$list.csv"
  [ -f "$target" ] && continue
  if [ -f "$root/Data/$list.csv" ]; then cp "$root/Data/$list.csv" "$target"
  elif [ "$list" = customers_whitelist ]; then echo "Customer" >"$target"
  else echo "Customer,\"$segment_column\"" >"$target"
  fi
done

# ---- the runs ------------------------------------------------------------------------------------------
# Each program's whole output goes to var/logs/<program>.log. scripts/lib/console.awk reads it as it
# comes: the console shows the program's progress (every line with --verbose), then one line with
# its outcome; the counts of the summary come from the same log lines.
logs="$var/logs"
mkdir -p "$logs"
terminal=0
[ -t 1 ] && [ "${TERM:-}" != dumb ] && terminal=1
kind_of() { case "$1" in ledgerpull|freshpull) echo sync ;; diurnalrun) echo daily ;; *) echo forecast ;; esac; }

# CPU seconds of this script's finished children, and of the cluster (the server and its backends,
# finished or running); the benchmark reads them from var/figures.tsv.
# children_cpu runs in this shell (not in a command substitution, whose children are its own) and
# leaves its figure in children_seconds.
children_cpu() {
  times >"$var/times.out"
  children_seconds=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
                                    printf "%.2f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$var/times.out")
}
# cluster_cpu gives "-" once the server is gone.
cluster_cpu() {
  local pid ticks
  pid=$(head -n 1 "$pgdata/postmaster.pid" 2>/dev/null) || true
  if [ -z "$pid" ] || [ ! -r "/proc/$pid/stat" ]; then echo -; return; fi
  ticks=$(getconf CLK_TCK)
  { cat "/proc/$pid/stat"; for child in $(pgrep -P "$pid"); do cat "/proc/$child/stat" 2>/dev/null || true; done; } |
    awk -v hz="$ticks" '{ sub(/^.*\) /, ""); total += $12 + $13 }
                         NR == 1 { total += $14 + $15 } END { printf "%.2f", total / hz }'
}

# The seconds from $1 to $2, "-" when either is not known.
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f", b - a }'; }

# Runs one program in the run folder with its output through the console; leaves its exit status in
# code and its counts in var/counts.out.
run_program() {
  local name=$1 binary=$2
  rm -f "$var/peak.out" "$var/counts.out"
  code=0
  # GNU time keeps the program's exit status and writes its peak resident memory (KiB) to a file.
  if (cd "$runroot" && exec /usr/bin/time -f %M -o "$var/peak.out" "$binary") 2>&1 | tee "$logs/$name.log" |
     mawk -W interactive -v name="$name" -v kind="$(kind_of "$name")" -v verbose="$verbose" \
          -v terminal="$terminal" -v counts="$var/counts.out" -f "$root/scripts/lib/console.awk"; then
    :
  else
    code=${PIPESTATUS[0]}
  fi
}

# The outcome line of a program; a failed one's last lines and its log follow.
show_outcome() {
  local name=$1 total forecast skipped failed rows
  read -r total forecast skipped failed rows <<<"${counts[$name]}"
  [ "$terminal" -eq 1 ] && [ "$verbose" -eq 0 ] && printf '\r\033[K'
  if [ "${status[$name]}" != ok ]; then
    echo "$name: ${status[$name]} after ${wall[$name]} s; its last lines:"
    tail -n 15 "$logs/$name.log" 2>/dev/null | sed 's/^/  | /' || true
    echo "  whole log: $logs/$name.log"
  elif [ "$(kind_of "$name")" = sync ]; then
    echo "$name: ok in ${wall[$name]} s, $rows rows copied"
  else
    echo "$name: ok in ${wall[$name]} s, $total segments: $forecast forecast, $skipped skipped, $failed failed"
  fi
}

declare -A counts wall status skips
failures=0
printf 'program\tsegments\twall\tcpu\tserver_cpu\tpeak_mb\n' >"$var/figures.tsv"
# The rows that the programs store carry the time of their writing, by the same clock as this one.
run_began=$(date '+%F %T.%6N')
for name in "${programs[@]}"; do
  binary=$(binary_of "$name")
  if [ -z "$binary" ]; then
    echo "$name: not built (no such program in $build)" >&2
    status[$name]="not built" wall[$name]="-" counts[$name]="- 0 0 0 0"
    failures=$((failures + 1))
    continue
  fi
  [ "$verbose" -eq 1 ] && echo "==== $name"
  children_cpu
  cpu_before=$children_seconds server_before=$(cluster_cpu)
  started=$EPOCHREALTIME
  run_program "$name" "$binary"
  wall[$name]=$(seconds_between "$started" "$EPOCHREALTIME")
  counts[$name]="- 0 0 0 0" skips[$name]=""
  if [ -f "$var/counts.out" ]; then
    counts[$name]=$(head -n 1 "$var/counts.out")
    skips[$name]=$(tail -n +2 "$var/counts.out" | LC_ALL=C sort -t $'\t' -k1,1nr -k2,2)
  fi
  children_cpu
  segments=${counts[$name]%% *}
  [ "$(kind_of "$name")" = sync ] && segments=-
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$segments" "${wall[$name]}" \
    "$(seconds_between "$cpu_before" "$children_seconds")" "$(seconds_between "$server_before" "$(cluster_cpu)")" \
    "$(awk 'END { printf "%.1f", $1 / 1024 }' "$var/peak.out" 2>/dev/null || echo -)" >>"$var/figures.tsv"
  if [ "$code" -eq 0 ]; then status[$name]="ok"; else status[$name]="failed (exit $code)"; failures=$((failures + 1)); fi
  show_outcome "$name"
done

# ---- summary -------------------------------------------------------------------------------------------
shell_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
# A store that cannot be read (the server failed) leaves its part of the summary to its reason.
store_error=""
if ! store_report=$(admin_sql "$store_db" -A -t -F '|' -v table="$table" -v segment_column="$segment_column" \
                      -v run_began="$run_began" -f scripts/lib/summary.sql 2>"$var/summary.err"); then
  store_report="" store_error=$(head -n 1 "$var/summary.err")
fi
echo
echo "==== Summary"
printf '%-12s %8s %9s %8s %7s %9s  %s\n' program segments forecast skipped failed "wall s" status
for name in "${programs[@]}"; do
  read -r total forecast skipped failed _ <<<"${counts[$name]}"
  [ "$(kind_of "$name")" = sync ] && total=- forecast=- skipped=- failed=-
  printf '%-12s %8s %9s %8s %7s %9s  %s\n' "$name" "$total" "$forecast" "$skipped" "$failed" "${wall[$name]}" \
    "${status[$name]}"
done
skipped_rows=$(for name in "${programs[@]}"; do
  [ -n "${skips[$name]:-}" ] || continue
  while IFS=$'\t' read -r n reason; do printf '%-12s %8s  %s\n' "$name" "$n" "$reason"; done <<<"${skips[$name]}"
done)
if [ -n "$skipped_rows" ]; then
  echo
  printf '%-12s %8s  %s\n' skipped segments reason
  echo "$skipped_rows"
fi
# The frequencies whose program failed or did not run: their stored rows are an earlier run's.
frequency_of() {
  case "$1" in hebdorun) echo Weekly ;; mensalrun) echo Monthly ;; trimrun) echo Quarterly ;;
               annualrun) echo Yearly ;; diurnalrun) echo Daily ;; esac
}
not_this_run=""
for name in "${programs[@]}"; do
  [ "${status[$name]}" = ok ] || not_this_run+=" $(frequency_of "$name")"
done
store_part() {
  awk -v part="$1" -v earlier="$not_this_run" -f "$root/scripts/lib/summary.awk" <<<"$store_report"
}
echo
if [ -n "$store_error" ]; then
  echo "the store could not be read, so its rows, accuracy and labels are not shown: $store_error"
else
  printf '%-32s %12s\n' "label family" rows
  store_part families | LC_ALL=C sort
  echo
  printf '%-12s %8s %8s %8s %8s   (model %s)\n' accuracy segments periods "sMAPE %" MASE "$model"
  echo "  Running forecast against Test actuals, over the periods after each segment's training history;" \
       "MASE below 1: smaller errors than the previous period's value gave as forecast in that history"
  store_part accuracy
  echo
  echo "forecasts in table $table of database $store_db, under the labels:"
  store_part labels
fi
echo
printf '%-12s %s\n' logs "(each program's whole output)"
for name in "${programs[@]}"; do
  if [ -f "$logs/$name.log" ]; then printf '%-12s %s\n' "$name" "$logs/$name.log"; fi
done
echo
echo "data folder  $pgdata ($(du -sh "$pgdata" 2>/dev/null | cut -f 1), kept for the next run)"
echo "remove it with: rm -rf $(shell_quote "$pgdata")$([ "$keep" -eq 1 ] && echo "   (once the cluster is stopped)")"

if [ "$keep" -eq 1 ]; then
  pgpass="$var/pgpass"
  (umask 077; : >"$pgpass")
  for role in "${!password[@]}"; do printf '127.0.0.1:%s:*:%s:%s\n' "$port" "$role" "${password[$role]}" >>"$pgpass"; done
  store_user=$(jq -r .DBConnectionConfig.DB_USERNAME "$config")
  psql_command="PGPASSFILE=$(shell_quote "$pgpass") psql -h 127.0.0.1 -p $port -U $store_user $store_db"
  echo
  echo "The cluster keeps running on port $port. Connect with:"
  echo "  $psql_command"
  IFS='|' read -r _ customer segment query < <(grep '^weekly|' <<<"$store_report") || true
  if [ -n "${query:-}" ]; then
    echo "The weekly forecast of one segment (customer $customer, $segment_column $segment):"
    printf '  %s <<'"'"'SQL'"'"'\n%s;\nSQL\n' "$psql_command" "$query"
  fi
  echo "Stop it with:"
  if [ "$(id -u)" -eq 0 ]; then echo "  runuser -u postgres -- $pg_bin/pg_ctl stop -D $(shell_quote "$pgdata")"
  else echo "  $pg_bin/pg_ctl stop -D $(shell_quote "$pgdata")"; fi
fi
[ "$failures" -eq 0 ]
