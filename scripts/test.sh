#!/usr/bin/env bash
# Builds and runs every test, three times over:
#   build-test   the test build (WebDriver support on), warnings as errors:
#                every test, the window tests included;
#   build-asan   AddressSanitizer and UndefinedBehaviorSanitizer, unoptimised:
#                the unit and integration tests (the window tests stay on
#                build-test);
#   build-fuzz   clang-19 with libFuzzer: each reader of outside input for a
#                fixed number of inputs.
# Everything a test needs is installed here or started by the test itself.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
jobs="$(nproc)"

step() {
  local started=$SECONDS
  echo "=== $1"
  shift
  "$@"
  echo "=== took $((SECONDS - started)) s"
}

tests() {  # <build dir> [ctest options]
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900 "$@")
}

step "test build" cmake -S . -B build-test -G Ninja -DPELMOR_AUTOMATION=ON -DBUILD_TESTING=ON \
  -DPELMOR_WERROR=ON "${launcher[@]}"
step "test build: compile" cmake --build build-test
step "test build: tests" tests build-test

step "sanitized build" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
  -DPELMOR_SANITIZE=address,undefined -DPELMOR_WERROR=ON "${launcher[@]}"
step "sanitized build: compile" cmake --build build-asan
# The packaging tests make their own release builds from a copy of the tree;
# they have run above. The update's mapping attack needs the attacker to open
# the downloader's descriptors through /proc, which a sanitized downloader
# refuses it (EPERM); it has run above on the test build.
step "sanitized build: tests" tests build-asan -E '^packaging_|^Swap\.a_writable_mapping_taken_before_the_seal'

step "fuzz build" cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DPELMOR_FUZZ=ON -DPELMOR_SANITIZE=address,undefined "${launcher[@]}"
step "fuzz build: compile" cmake --build build-fuzz --target fuzz
step "fuzz build: runs" tests build-fuzz
