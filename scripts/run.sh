#!/usr/bin/env bash
# Builds the agent and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target pelmor-connect
exec ./build/pelmor-connect
