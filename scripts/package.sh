#!/usr/bin/env bash
# Builds the release packages into dist/: a hardened Release build per package
# kind (PELMOR_AUTOMATION off, no tests), packaged by CPack, or for the
# AppImage by the build's own `appimage` target (packaging/appimage/).
#
#   ./scripts/package.sh                # the .deb, the .rpm and the AppImage
#   ./scripts/package.sh deb            # one kind only (deb, rpm or appimage)
#
# Every kind gets a fresh build directory (build-release-<kind>/), so nothing
# of an earlier configuration reaches a package; ccache, when present, keeps
# the second build short. Cache variables in PELMOR_CMAKE_ARGS go to every
# build, e.g. PELMOR_CMAKE_ARGS="-DPELMOR_SERVER_URL=https://... -DPELMOR_UPDATER_PUBKEY=...".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/install-deps.sh

kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(deb rpm appimage)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths under the tree are hashed relative to it: the two kinds' builds and
  # copies of the tree elsewhere share their cached objects.
  export CCACHE_BASEDIR="$root"
fi
read -r -a extra <<<"${PELMOR_CMAKE_ARGS:-}"

mkdir -p dist
for kind in "${kinds[@]}"; do
  case "$kind" in
    deb) cpack_generator=DEB ;;
    rpm) cpack_generator=RPM ;;
    appimage) cpack_generator="" ;;
    *) echo "unknown package kind: $kind (deb, rpm or appimage)" >&2; exit 2 ;;
  esac
  build="build-release-$kind"
  rm -rf "$build"
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPELMOR_PACKAGE_KIND="$kind" -DPELMOR_AUTOMATION=OFF -DBUILD_TESTING=OFF "${extra[@]}"
  if [ "$kind" = appimage ]; then
    cmake --build "$build" --target appimage
    rm -f dist/*.AppImage
    cp "$build"/*.AppImage dist/
  else
    cmake --build "$build"
    (cd "$build" && cpack -G "$cpack_generator")
    rm -f dist/*."$kind"
    cp "$build"/*."$kind" dist/
  fi
done
ls -l dist
