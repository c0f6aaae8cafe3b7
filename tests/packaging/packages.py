"""The packages that build_packages.sh made, and their contents unpacked.

PELMOR_PACKAGING_WORK names the work directory: work/tree is the clean copy
of the source tree, work/tree/dist holds the .deb, the .rpm and the AppImage,
and work/tree/build-release-<kind> the release build each came from.
work/next is a second copy built as the next patch release, for the
AppImage's update test (its AppImage in work/next/dist).
"""

import glob
import os
import shutil
import subprocess
import tempfile

WORK = os.environ["PELMOR_PACKAGING_WORK"]
TREE = os.path.join(WORK, "tree")
KINDS = ("deb", "rpm")
APP_ID = "cloud.pelmor.connect"
VERSION = "0.3.0"
# The second AppImage that build_packages.sh makes: the next patch release.
NEXT_VERSION = "%s.%d" % (VERSION.rsplit(".", 1)[0], int(VERSION.rsplit(".", 1)[1]) + 1)
NEXT_TREE = os.path.join(WORK, "next")
# The packages are built to talk to the update test's cloud at this address.
CLOUD_PORT = int(os.environ["PELMOR_PACKAGING_CLOUD_PORT"])
# Inside the AppImage: the agent and its Syncthing side by side.
APPIMAGE_AGENT = "usr/bin/pelmor-connect"
APPIMAGE_WINDOW = "usr/bin/pelmor-connect-window"
APPIMAGE_WEBVIEW = "usr/bin/webview/pelmor-connect-webview.so"
APPIMAGE_SIDECAR = "usr/bin/syncthing"
AGENT = "usr/lib/pelmor-connect/pelmor-connect"
WINDOW = "usr/lib/pelmor-connect/pelmor-connect-window"
WEBVIEW = "usr/lib/pelmor-connect/webview/pelmor-connect-webview.so"
SIDECAR = "usr/lib/pelmor-connect/syncthing"
ON_PATH = "usr/bin/pelmor-connect"

# Every file and link either package installs (directories aside).
SHIPPED = {
    "usr/bin/pelmor-connect",
    "usr/lib/pelmor-connect/pelmor-connect",
    "usr/lib/pelmor-connect/pelmor-connect-window",
    "usr/lib/pelmor-connect/webview/pelmor-connect-webview.so",
    "usr/lib/pelmor-connect/syncthing",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    f"usr/share/icons/hicolor/32x32/apps/{APP_ID}.png",
    f"usr/share/icons/hicolor/128x128/apps/{APP_ID}.png",
    f"usr/share/icons/hicolor/256x256/apps/{APP_ID}.png",
    "usr/share/man/man1/pelmor-connect.1.gz",
    "usr/share/doc/pelmor-connect/changelog.gz",
    "usr/share/doc/pelmor-connect/copyright",
}


def run(*argv, **kwargs):
    """Runs a tool; its standard output. Fails the test on a non-zero exit."""
    kwargs.setdefault("check", True)
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs).stdout


def package(kind):
    [path] = glob.glob(os.path.join(TREE, "dist", f"*.{kind}"))
    return path


def build_dir(kind, tree=TREE):
    return os.path.join(tree, f"build-release-{kind}")


def appimage(tree=TREE):
    [path] = glob.glob(os.path.join(tree, "dist", "*.AppImage"))
    return path


class Unpacked:
    """Each package's contents in a scratch directory, unpacked once."""

    _dirs = {}
    _root = None

    @classmethod
    def root(cls, kind):
        if kind not in cls._dirs:
            if cls._root is None:
                cls._root = tempfile.mkdtemp(prefix="pelmor-packages-")
            target = os.path.join(cls._root, kind)
            os.makedirs(target)
            if kind == "deb":
                run("dpkg-deb", "-x", package(kind), target)
            elif kind == "appimage":
                run(appimage(), "--appimage-extract", cwd=target)
                target = os.path.join(target, "squashfs-root")
            else:
                with open(package(kind), "rb") as f:
                    archive = subprocess.run(["rpm2cpio"], stdin=f, capture_output=True,
                                             check=True).stdout
                subprocess.run(["cpio", "--quiet", "-idm", "--no-absolute-filenames"],
                               input=archive, cwd=target, check=True)
            cls._dirs[kind] = target
        return cls._dirs[kind]

    @classmethod
    def path(cls, kind, relative):
        return os.path.join(cls.root(kind), relative)

    @classmethod
    def remove_all(cls):
        if cls._root:
            shutil.rmtree(cls._root, ignore_errors=True)
        cls._dirs, cls._root = {}, None
