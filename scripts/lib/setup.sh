# Sourced by the scripts: installs with apt-get the Debian packages that the build, the tests and the
# runs need, when some are missing. Changes nothing when all are installed.

quorvane_packages=(build-essential cmake ninja-build pkg-config libpqxx-dev libpq-dev nlohmann-json3-dev libspdlog-dev
                   libfmt-dev libicu-dev libeigen3-dev libcurl4-openssl-dev libgtest-dev postgresql postgresql-common
                   postgresql-15 jq procps time)

install_missing_packages() {
  local missing=() p sudo_cmd=""
  for p in "${quorvane_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
}
