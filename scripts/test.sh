#!/usr/bin/env bash
# Builds the test build (WebDriver support on) and runs every test.
# Everything a test needs is installed here or started by the test itself.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-test -G Ninja -DPELMOR_AUTOMATION=ON -DBUILD_TESTING=ON "${launcher[@]}"
cmake --build build-test
cd build-test
ctest --output-on-failure -j"$(nproc)" --timeout 900
