#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test against a throwaway
# PostgreSQL 15 cluster that pg_virtualenv starts and removes again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

packages=(build-essential cmake ninja-build pkg-config libpqxx-dev libpq-dev nlohmann-json3-dev libspdlog-dev
          libfmt-dev libicu-dev libeigen3-dev libcurl4-openssl-dev libgtest-dev postgresql postgresql-common)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"

# pg_virtualenv exports PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE for the cluster.
pg_virtualenv -t -v 15 ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
