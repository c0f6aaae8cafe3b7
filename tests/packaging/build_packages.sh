#!/usr/bin/env bash
# Copies the source tree as a checkout would have it (tracked and new files,
# nothing ignored: no build directory, no dist/) and runs the package command
# in the copy. Then builds the AppImage once more from a second copy as the
# next patch release, for the update test: only what the version reaches is
# compiled again, ccache serves the rest.
# Usage: build_packages.sh SOURCE_DIR WORK_DIR SERVER_URL
# The packages talk to SERVER_URL (the update test's cloud on loopback).
set -euo pipefail
source=$1
work=$2
server_url=$3

copy_tree() {
  mkdir -p "$1"
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" &&
      git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do
        if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
      done |
      cpio --quiet -pdm0 "$1")
  else
    tar -C "$source" --exclude='./build*' --exclude=./dist -cf - . | tar -C "$1" -xf -
  fi
}

rm -rf "$work"
copy_tree "$work/tree"
export PELMOR_CMAKE_ARGS="-DPELMOR_SERVER_URL=$server_url"
"$work/tree/scripts/package.sh"

current=$(sed -n 's/^set(PELMOR_VERSION \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' "$work/tree/CMakeLists.txt")
next=${current%.*}.$((${current##*.} + 1))
copy_tree "$work/next"
PELMOR_CMAKE_ARGS="$PELMOR_CMAKE_ARGS -DPELMOR_VERSION=$next" "$work/next/scripts/package.sh" appimage
