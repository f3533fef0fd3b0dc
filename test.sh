#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
WERROR=OFF
if [ -n "${CI:-}" ]; then WERROR=ON; fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEX_WERROR=$WERROR
cmake --build "$BUILD_DIR" -j "$JOBS"

SRC_DIR=$PWD
cd "$BUILD_DIR"

# The parsers' fuzz targets run for a fixed time each when clang built them.
if [ -x fuzz/fuzz_frame_parser ] && [ -z "${SKIP_FUZZ:-}" ]; then
  mkdir -p fuzz/corpus-run
  fuzz/fuzz_frame_parser -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
    fuzz/corpus-run "$SRC_DIR/fuzz/corpus"
fi
if [ -x fuzz/fuzz_xdtp_parser ] && [ -z "${SKIP_FUZZ:-}" ]; then
  mkdir -p fuzz/corpus-xdtp-run
  fuzz/fuzz_xdtp_parser -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
    fuzz/corpus-xdtp-run "$SRC_DIR/fuzz/corpus-xdtp"
fi
if [ -x fuzz/fuzz_wexcom_reply ] && [ -z "${SKIP_FUZZ:-}" ]; then
  mkdir -p fuzz/corpus-wexcom-run
  fuzz/fuzz_wexcom_reply -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
    fuzz/corpus-wexcom-run "$SRC_DIR/fuzz/corpus-wexcom"
fi

ctest --output-on-failure -j "$JOBS" --timeout 600 --no-tests=error
