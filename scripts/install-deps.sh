#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsodium-dev libarchive-dev libxml2-dev
  libgtest-dev libgmock-dev
  imagemagick
  # packages
  rpm file
  # the AppImage: its runtime (SquashFS through FUSE, statically linked) and its image
  libsquashfuse-dev libfuse3-dev fuse3 squashfs-tools
  zlib1g-dev liblzma-dev liblz4-dev liblzo2-dev libzstd-dev
  # checked builds (sanitizers, libFuzzer) and the formatter
  clang-19 libclang-rt-19-dev clang-format-19
  # run
  syncthing ca-certificates libayatana-appindicator3-1 dbus xdg-utils
  # test and demo
  xvfb xauth webkit2gtk-driver xdotool
  # the window and the tray under a window manager (openbox), an X tray host (trayer) and Wayland (weston, sway headless)
  openbox weston sway trayer
  # a real crash of the page's web process in its test
  gdb
  gnome-keyring python3 python3-dbus python3-gi gir1.2-gdkpixbuf-2.0
  # the window as a screen reader reads it: the accessibility bus and its client library
  at-spi2-core gir1.2-atspi-2.0
  openssl nodejs procps iproute2 util-linux
  minisign
  lintian desktop-file-utils appstream devscripts rpm2cpio cpio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
