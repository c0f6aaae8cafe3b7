"""The AppImage as shipped: a static runtime marked as a type-2 AppImage, the
SquashFS image where the runtime says it starts, the AppDir it unpacks with
its files, links and modes, and the desktop files inside passing their
validators. Run from paths with blanks in them, as users' paths may be."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from packages import (APP_ID, APPIMAGE_AGENT, APPIMAGE_SIDECAR, APPIMAGE_WEBVIEW, APPIMAGE_WINDOW, VERSION, Unpacked,
                      appimage, build_dir, run)
from test_contents import build_id, png_size

XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

# Every entry of the AppDir: a file with its mode, or a link with its target.
APPDIR = {
    "AppRun": ("file", 0o755),
    f"{APP_ID}.desktop": ("link", f"usr/share/applications/{APP_ID}.desktop"),
    f"{APP_ID}.png": ("link", f"usr/share/icons/hicolor/256x256/apps/{APP_ID}.png"),
    ".DirIcon": ("link", f"{APP_ID}.png"),
    APPIMAGE_AGENT: ("file", 0o755),
    APPIMAGE_WINDOW: ("file", 0o755),
    APPIMAGE_WEBVIEW: ("file", 0o644),
    APPIMAGE_SIDECAR: ("file", 0o755),
    f"usr/share/applications/{APP_ID}.desktop": ("file", 0o644),
    f"usr/share/metainfo/{APP_ID}.appdata.xml": ("file", 0o644),
    f"usr/share/icons/hicolor/32x32/apps/{APP_ID}.png": ("file", 0o644),
    f"usr/share/icons/hicolor/128x128/apps/{APP_ID}.png": ("file", 0o644),
    f"usr/share/icons/hicolor/256x256/apps/{APP_ID}.png": ("file", 0o644),
}


def tearDownModule():
    Unpacked.remove_all()


def elf_header(path):
    with open(path, "rb") as f:
        return f.read(64)


def image_offset(header):
    """Where the ELF file ends: the end of its section header table."""
    shoff, = struct.unpack_from("<Q", header, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", header, 0x3A)
    return shoff + shnum * shentsize


def tree(root):
    """Every entry under `root` but directories: path -> (kind, mode or target)."""
    found = {}
    for path, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(path, d))]:
            full = os.path.join(path, name)
            relative = os.path.relpath(full, root)
            if os.path.islink(full):
                found[relative] = ("link", os.readlink(full))
            else:
                found[relative] = ("file", os.stat(full).st_mode & 0o7777)
    return found


class Format(unittest.TestCase):
    def test_named_for_version_and_architecture_and_executable(self):
        self.assertEqual(os.path.basename(appimage()), f"pelmor-connect-{VERSION}-x86_64.AppImage")
        self.assertEqual(os.stat(appimage()).st_mode & 0o777, 0o755)

    def test_static_x86_64_elf_runtime_marked_as_type_2(self):
        header = elf_header(appimage())
        self.assertEqual(header[:4], b"\x7fELF")
        self.assertEqual(header[4:6], b"\x02\x01", "64-bit, little-endian")
        self.assertEqual(header[8:11], b"AI\x02")
        machine, = struct.unpack_from("<H", header, 0x12)
        self.assertEqual(machine, 62, "x86-64")
        program_headers = run("readelf", "-l", "-W", appimage())
        self.assertNotIn("INTERP", program_headers, "no dynamic loader: the runtime is static")
        self.assertNotIn("NEEDED", run("readelf", "-d", "-W", appimage()))

    def test_offset_points_at_the_squashfs_superblock_of_the_appdir(self):
        header = elf_header(appimage())
        offset = int(run(appimage(), "--appimage-offset").strip())
        self.assertEqual(offset, image_offset(header))
        with open(appimage(), "rb") as f:
            f.seek(offset)
            self.assertEqual(f.read(4), b"hsqs")
        # squashfs-tools reads the same image there and finds the AppDir.
        listing = run("unsquashfs", "-o", str(offset), "-l", appimage()).splitlines()
        self.assertIn("squashfs-root/AppRun", listing)
        self.assertIn("squashfs-root/" + APPIMAGE_AGENT, listing)

    def test_answers_its_own_options_before_the_programs(self):
        self.assertIn("--appimage-extract-and-run", run(appimage(), "--appimage-help"))
        self.assertIn("type 2", run(appimage(), "--appimage-version"))
        unknown = subprocess.run([appimage(), "--appimage-nonsense"], capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(unknown.returncode, 1)
        self.assertIn("--appimage-nonsense", unknown.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "hiding /dev/fuse in a mount namespace needs root")
    def test_without_fuse_says_so_in_one_line_and_suggests_extract_and_run(self):
        # A private /dev without the FUSE device, as on a machine without FUSE.
        result = subprocess.run(["unshare", "-m", "--", "sh", "-c", 'mount -t tmpfs none /dev && exec "$0"',
                                 appimage()], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn("FUSE", result.stderr)
        self.assertIn("--appimage-extract-and-run", result.stderr)


class Extraction(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="pelmor appimage ")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        # The AppImage under a name and in a directory with blanks.
        self.image = os.path.join(self.scratch, "mes programmes", "Pelmor Rododor.AppImage")
        os.makedirs(os.path.dirname(self.image))
        shutil.copy2(appimage(), self.image)
        self.cwd = os.path.join(self.scratch, "ici et là")
        os.makedirs(self.cwd)

    def test_extract_gives_the_appdir_with_its_files_links_and_modes(self):
        run(self.image, "--appimage-extract", cwd=self.cwd)
        root = os.path.join(self.cwd, "squashfs-root")
        self.assertEqual(tree(root), APPDIR)
        # The agent is this build's own, stripped; Syncthing is Debian's.
        self.assertEqual(build_id(os.path.join(root, APPIMAGE_AGENT)),
                         build_id(os.path.join(build_dir("appimage"), "pelmor-connect")))
        self.assertNotIn(".symtab", run("readelf", "-S", "-W", os.path.join(root, APPIMAGE_AGENT)))
        with open(os.path.join(root, APPIMAGE_SIDECAR), "rb") as inside, \
                open(os.path.realpath("/usr/bin/syncthing"), "rb") as debian:
            self.assertEqual(inside.read(), debian.read())

    def test_a_pattern_extracts_only_the_matching_paths(self):
        run(self.image, "--appimage-extract", "usr/share/metainfo/*", cwd=self.cwd)
        root = os.path.join(self.cwd, "squashfs-root")
        self.assertEqual(tree(root), {f"usr/share/metainfo/{APP_ID}.appdata.xml": ("file", 0o644)})

    def test_apprun_passes_arguments_and_sets_appdir_when_started_by_hand(self):
        # AppRun execs the agent; a stand-in agent shows what it was given.
        run(self.image, "--appimage-extract", cwd=self.cwd)
        root = os.path.join(self.cwd, "squashfs-root")
        agent = os.path.join(root, APPIMAGE_AGENT)
        os.chmod(os.path.dirname(agent), 0o755)
        os.unlink(agent)
        with open(agent, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$APPDIR" "$@"\n')
        os.chmod(agent, 0o755)
        env = {k: v for k, v in os.environ.items() if k != "APPDIR"}
        out = run(os.path.join(root, "AppRun"), "deux mots", "", env=env)
        self.assertEqual(out.split("\n"), [root, "deux mots", "", ""])


class RuntimeOnAFixture(unittest.TestCase):
    """The shipped runtime (the AppImage's bytes before the image) with a
    small AppDir of our own: what the agent's AppDir does not show."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="pelmor runtime ")
        self.addCleanup(self.remove_scratch)
        appdir = os.path.join(self.scratch, "AppDir")
        os.makedirs(os.path.join(appdir, "lecture seule"))
        self.report = os.path.join(self.scratch, "report")
        # AppRun writes where it runs from and its arguments, then runs the
        # shell command given as its first argument.
        with open(os.path.join(appdir, "AppRun"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$APPDIR" "$APPIMAGE" "$ARGV0" "$@" > "%s"\n'
                    'eval "$1"\n' % self.report)
        os.chmod(os.path.join(appdir, "AppRun"), 0o755)
        with open(os.path.join(appdir, "lecture seule", "secret"), "w") as f:
            f.write("contenu")
        os.chmod(os.path.join(appdir, "lecture seule", "secret"), 0o600)
        os.chmod(os.path.join(appdir, "lecture seule"), 0o555)
        os.symlink("lecture seule/secret", os.path.join(appdir, "lien"))
        image = os.path.join(self.scratch, "image.squashfs")
        run("mksquashfs", appdir, image, "-root-owned", "-noappend", "-quiet", "-no-progress")
        os.chmod(os.path.join(appdir, "lecture seule"), 0o755)
        offset = int(run(appimage(), "--appimage-offset").strip())
        self.image = os.path.join(self.scratch, "un essai.AppImage")
        with open(appimage(), "rb") as shipped, open(self.image, "wb") as out, open(image, "rb") as fs:
            out.write(shipped.read(offset))
            out.write(fs.read())
        os.chmod(self.image, 0o755)

    def remove_scratch(self):
        for path, dirs, _ in os.walk(self.scratch):
            for d in dirs:
                os.chmod(os.path.join(path, d), 0o755)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_extract_keeps_read_only_directories_private_files_and_links(self):
        run(self.image, "--appimage-extract", cwd=self.scratch)
        root = os.path.join(self.scratch, "squashfs-root")
        self.assertEqual(os.stat(os.path.join(root, "lecture seule")).st_mode & 0o7777, 0o555)
        self.assertEqual(tree(root), {
            "AppRun": ("file", 0o755),
            "lecture seule/secret": ("file", 0o600),
            "lien": ("link", "lecture seule/secret"),
        })
        with open(os.path.join(root, "lien")) as f:
            self.assertEqual(f.read(), "contenu")

    def test_ends_with_the_programs_status_and_removes_its_appdir(self):
        modes = [("unpacked", ["--appimage-extract-and-run"], {})]
        if os.access("/dev/fuse", os.R_OK | os.W_OK):
            modes.append(("mounted", [], {}))
        # (the program's last command, the runtime's exit status)
        cases = [("exit 0", 0), ("exit 7", 7), ("kill -TERM $$", 128 + 15)]
        for mode, option, env in modes:
            for command, status in cases:
                with self.subTest(mode=mode, command=command):
                    result = subprocess.run([self.image] + option + [command, "deux mots"],
                                            env=dict(os.environ, **env), capture_output=True,
                                            text=True, timeout=60)
                    if mode == "mounted" and "cannot mount" in result.stderr:
                        self.skipTest("this machine cannot mount through FUSE: " + result.stderr)
                    self.assertEqual(result.returncode, status, result.stderr)
                    with open(self.report) as f:
                        appdir, image, argv0, *args = f.read().split("\n")[:-1]
                    self.assertEqual((image, argv0, args), (self.image, self.image, [command, "deux mots"]))
                    self.assertTrue(os.path.isabs(appdir))
                    self.assertFalse(os.path.exists(appdir))


class DesktopFilesInside(unittest.TestCase):
    def path(self, relative):
        return Unpacked.path("appimage", relative)

    def test_desktop_entry_and_metainfo_pass_their_validators(self):
        run("desktop-file-validate", self.path(f"{APP_ID}.desktop"))
        run("appstreamcli", "validate", "--no-net", "--no-color",
            self.path(f"usr/share/metainfo/{APP_ID}.appdata.xml"))

    def test_one_desktop_entry_at_the_top_whose_icon_is_there_too(self):
        top = os.listdir(Unpacked.root("appimage"))
        self.assertEqual([name for name in top if name.endswith(".desktop")], [f"{APP_ID}.desktop"])
        with open(self.path(f"{APP_ID}.desktop")) as f:
            icon = [line.split("=", 1)[1].strip() for line in f if line.startswith("Icon=")]
        self.assertEqual(icon, [APP_ID])
        self.assertEqual(png_size(self.path(f"{APP_ID}.png")), (256, 256))
        self.assertEqual(png_size(self.path(".DirIcon")), (256, 256))

    def test_metainfo_states_the_host_libraries_it_relies_on(self):
        root = ET.parse(self.path(f"usr/share/metainfo/{APP_ID}.appdata.xml")).getroot()
        self.assertEqual(root.findtext("id"), APP_ID)
        for lang in (None, "fr"):
            with self.subTest(lang=lang):
                text = " ".join(" ".join(p.text.split()) for p in root.findall("description/p")
                                if p.get(XML_LANG) == lang)
                self.assertIn("GTK 3", text)
                self.assertIn("WebKitGTK 4.1", text)


if __name__ == "__main__":
    unittest.main()
