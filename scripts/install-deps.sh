#!/usr/bin/env bash
# Installs every Debian 12 package the suite needs to build, test and run.
# Idempotent: packages already present are left alone, and apt is only
# refreshed when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain and test tools
  build-essential cmake pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # libraries the code links
  libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-locale-dev libboost-regex-dev
  libboost-program-options-dev libboost-dev
  libtinyxml-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  libldap-dev nlohmann-json3-dev libcpp-httplib-dev
  libmariadb-dev unixodbc-dev odbc-mariadb libsqliteodbc
  # real servers the tests and the launcher start themselves
  slapd ldap-utils mariadb-server mariadb-client openssl
  # the quick start reads the HTTP API with it
  curl
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: run as root (or install sudo)" >&2; exit 1; fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The packaged slapd and mariadb-server would start system-wide daemons; the
# suite runs its own private instances, so keep the packaged ones from starting.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
