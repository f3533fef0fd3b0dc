#!/usr/bin/env bash
# Installs, builds and starts the suite on this machine.
#   ./run.sh        install dependencies, build, install the runtime tree, start
#   ./run.sh stop   stop what ./run.sh started
set -euo pipefail
cd "$(dirname "$0")"

SUITE_DIR=${SUITE_DIR:-$PWD/var/suite}
BUILD_DIR=${BUILD_DIR:-build}

if [ "${1:-}" = "stop" ]; then
  echo "run.sh: no servers are built yet; nothing to stop."
  exit 0
fi

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEX_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
cmake --install "$BUILD_DIR" --prefix "$SUITE_DIR"

echo "run.sh: runtime tree installed under $SUITE_DIR"
servers=$(ls "$SUITE_DIR/bin" 2>/dev/null | grep -E '^vo[a-z]+server$' || true)
if [ -z "$servers" ]; then
  echo "run.sh: the shared libraries are built; no server executable exists yet, so nothing is started."
else
  echo "run.sh: built servers: $servers"
fi
