#!/usr/bin/env bash
# Builds the agent and runs it. With PELMOR_SERVER_URL set, against that cloud
# server; without it, against the local demo cloud (tools/demo/demo.py), which
# prints a demo account and where the synchronised files arrive.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ -n "${PELMOR_SERVER_URL:-}" ]; then
  cmake -S . -B build -G Ninja -DPELMOR_SERVER_URL="$PELMOR_SERVER_URL"
  cmake --build build --target pelmor-connect
  exec ./build/pelmor-connect
fi
exec /usr/bin/python3 tools/demo/demo.py "$@"
