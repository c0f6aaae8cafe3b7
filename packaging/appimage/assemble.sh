#!/usr/bin/env bash
# Makes the AppImage: the AppDir laid out in a scratch directory, packed into
# a SquashFS image by mksquashfs, appended to the runtime whose ELF header
# carries the type-2 mark.
#
#   assemble.sh RUNTIME AGENT WINDOW WEBVIEW SYNCTHING METAINFO SOURCE_DIR WORK_DIR OUTPUT
#
# AppDir (everything else the agent needs is the host's GTK 3 and WebKitGTK
# 4.1, which are not bundled):
#   AppRun                                   starts usr/bin/pelmor-connect
#   cloud.pelmor.connect.desktop             -> usr/share/applications/...
#   cloud.pelmor.connect.png, .DirIcon       -> the 256x256 icon
#   usr/bin/pelmor-connect                   the agent, stripped
#   usr/bin/pelmor-connect-window            its window process, stripped
#   usr/bin/webview/pelmor-connect-webview.so   the page view it loads, stripped
#   usr/bin/syncthing                        Debian's static Syncthing
#   usr/share/applications/cloud.pelmor.connect.desktop
#   usr/share/metainfo/cloud.pelmor.connect.appdata.xml
#   usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/cloud.pelmor.connect.png
set -euo pipefail
runtime=$1 agent=$2 window=$3 webview=$4 syncthing=$5 metainfo=$6 source=$7 work=$8 output=$9
app_id=cloud.pelmor.connect

appdir=$work/AppDir
rm -rf "$work"
mkdir -p "$appdir/usr/bin" "$appdir/usr/share/applications" "$appdir/usr/share/metainfo"

install -m 0755 "$source/packaging/appimage/AppRun" "$appdir/AppRun"
strip -o "$appdir/usr/bin/pelmor-connect" "$agent"
chmod 0755 "$appdir/usr/bin/pelmor-connect"
strip -o "$appdir/usr/bin/pelmor-connect-window" "$window"
chmod 0755 "$appdir/usr/bin/pelmor-connect-window"
mkdir -p "$appdir/usr/bin/webview"
strip -o "$appdir/usr/bin/webview/pelmor-connect-webview.so" "$webview"
chmod 0644 "$appdir/usr/bin/webview/pelmor-connect-webview.so"
# The real program, not a link: the image must carry it.
install -m 0755 "$(readlink -f "$syncthing")" "$appdir/usr/bin/syncthing"

install -m 0644 "$source/packaging/$app_id.desktop" "$appdir/usr/share/applications/$app_id.desktop"
install -m 0644 "$metainfo" "$appdir/usr/share/metainfo/$app_id.appdata.xml"
for icon in 32x32:32x32 128x128:128x128 256x256:128x128@2x; do
  size=${icon%%:*} file=${icon#*:}
  mkdir -p "$appdir/usr/share/icons/hicolor/$size/apps"
  install -m 0644 "$source/icons/$file.png" "$appdir/usr/share/icons/hicolor/$size/apps/$app_id.png"
done
ln -s "usr/share/applications/$app_id.desktop" "$appdir/$app_id.desktop"
ln -s "usr/share/icons/hicolor/256x256/apps/$app_id.png" "$appdir/$app_id.png"
ln -s "$app_id.png" "$appdir/.DirIcon"

# Owned by root inside, no extended attributes, one time stamp: the image
# depends on the files alone.
mksquashfs "$appdir" "$work/image.squashfs" -root-owned -noappend -no-xattrs -comp zstd \
  -mkfs-time 0 -all-time 0 -quiet -no-progress >/dev/null

strip -o "$work/runtime" "$runtime"
# "AI" and the type, 2, at offset 8 of the ELF identification (its padding).
printf 'AI\002' | dd of="$work/runtime" bs=1 seek=8 conv=notrunc status=none
cat "$work/runtime" "$work/image.squashfs" >"$output.part"
chmod 0755 "$output.part"
mv "$output.part" "$output"
