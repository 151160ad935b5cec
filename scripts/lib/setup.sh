# Sourced by the scripts: installs with apt-get the Debian packages that the build, the tests and the
# runs need, when some are missing. Changes nothing when all are installed. Installing needs root or
# sudo; without either it names the missing packages and the command that installs them, and fails.

quorvane_packages=(build-essential cmake ninja-build pkg-config libpqxx-dev libpq-dev nlohmann-json3-dev libspdlog-dev
                   libfmt-dev libicu-dev libeigen3-dev libcurl4-openssl-dev libgtest-dev postgresql postgresql-common
                   postgresql-15 jq mawk procps time)

install_missing_packages() {
  local missing=() p sudo_cmd=""
  for p in "${quorvane_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "${0##*/}: these Debian packages are missing: ${missing[*]}" >&2
      echo "Installing them needs root (or sudo). As root, run:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
    sudo_cmd="sudo"
  fi
  echo "Installing: ${missing[*]}"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Runs a command inside a throwaway PostgreSQL 15 cluster (pg_virtualenv exports PGHOST, PGPORT,
# PGUSER, PGPASSWORD and PGDATABASE for it). Two clusters created at the same moment on one machine
# can both be given the same free port, and the later one then fails to start: a cluster that did
# not start is created again, a few times, while a failure of the command itself is returned as it is.
in_test_cluster() {
  local started attempt status
  started=$(mktemp)
  for attempt in 1 2 3 4 5; do
    rm -f "$started"
    status=0
    pg_virtualenv -t -v 15 sh -c 'touch "$0"; exec "$@"' "$started" "$@" || status=$?
    if [ -e "$started" ] || [ "$attempt" -eq 5 ]; then
      rm -f "$started"
      return "$status"
    fi
    echo "The test cluster did not start; creating it again (attempt $((attempt + 1)) of 5)." >&2
  done
}
