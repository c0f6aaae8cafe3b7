#!/usr/bin/env bash
# Copies the source tree as a checkout would have it (tracked and new files,
# nothing ignored: no build directory, no dist/) and runs the package command
# in the copy. Usage: build_packages.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1
work=$2
rm -rf "$work"
mkdir -p "$work/tree"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" &&
    git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done |
    cpio --quiet -pdm0 "$work/tree")
else
  tar -C "$source" --exclude='./build*' --exclude=./dist -cf - . | tar -C "$work/tree" -xf -
fi
"$work/tree/scripts/package.sh"
