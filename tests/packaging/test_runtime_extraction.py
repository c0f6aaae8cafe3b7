"""The AppImage runtime's --appimage-extract on crafted images: entry names
that hold a slash or "..", and a link that an earlier entry leaves where a
later one expects a directory. Whoever made the image is the attacker; the
user who extracts it (an unprivileged user of its own, made by the test when
it runs as root) must find nothing written outside ./squashfs-root.

mksquashfs refuses such names, so the image is made with stand-in names of
the same length, its tables left uncompressed, and the names patched in.
The runtime comes from the test build (APPIMAGE_RUNTIME), the release's
runtime.c linked dynamically."""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

RUNTIME = os.environ.get("APPIMAGE_RUNTIME", "")
USER = "pelmor-extracttest"


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def as_user():
    """The argv prefix that runs a command as the test's unprivileged user
    (made when missing; the tests' own user when they do not run as root)."""
    if os.geteuid() != 0:
        return []
    try:
        user = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER],
                       check=True)
        user = pwd.getpwnam(USER)
    return ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", "--"]


class CraftedImages(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(RUNTIME, os.X_OK), "APPIMAGE_RUNTIME names no runtime")
        self.makings = tempfile.mkdtemp(prefix="pelmor-image-")
        self.addCleanup(shutil.rmtree, self.makings, ignore_errors=True)
        self.scratch = tempfile.mkdtemp(prefix="pelmor-extract-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.prefix = as_user()
        # The user's working directory, two levels down, and a directory
        # beside: all writable by the user, so what lands outside
        # squashfs-root shows.
        self.work = os.path.join(self.scratch, "a", "b", "work")
        self.outside = os.path.join(self.scratch, "outside")
        self.known = {self.scratch, os.path.join(self.scratch, "a"), os.path.join(self.scratch, "a", "b"),
                      self.work, self.outside}
        for d in sorted(self.known):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o777)
        os.chmod(self.makings, 0o755)

    def image(self, layout, patches):
        """An AppImage of `layout` ({path: text, or ("link", target)}) whose
        names are then patched ({stand-in: name}, same lengths)."""
        appdir = tempfile.mkdtemp(dir=self.makings)
        for path, content in layout.items():
            full = os.path.join(appdir, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if isinstance(content, tuple):
                os.symlink(content[1], full)
            else:
                with open(full, "w") as f:
                    f.write(content)
        squashfs = os.path.join(self.makings, "image.squashfs")
        subprocess.run(["mksquashfs", appdir, squashfs, "-root-owned", "-noappend", "-quiet", "-no-progress",
                        "-noI", "-noD", "-noF", "-noX"], check=True)
        with open(squashfs, "rb") as f:
            data = f.read()
        for stand_in, name in patches.items():
            self.assertEqual(len(stand_in), len(name))
            self.assertEqual(data.count(stand_in.encode()), 1, stand_in)
            data = data.replace(stand_in.encode(), name.encode())
        path = os.path.join(self.makings, "crafted.AppImage")
        with open(RUNTIME, "rb") as runtime, open(path, "wb") as out:
            out.write(runtime.read())
            out.write(data)
        os.chmod(path, 0o755)
        return path

    def extract(self, image):
        shutil.rmtree(os.path.join(self.work, "squashfs-root"), ignore_errors=True)
        return run(*self.prefix, image, "--appimage-extract", cwd=self.work)

    def written_outside(self):
        """Everything under the scratch directory but its own directories and squashfs-root."""
        root = os.path.join(self.work, "squashfs-root")
        found = []
        for path, dirs, files in os.walk(self.scratch):
            for name in dirs + files:
                full = os.path.join(path, name)
                if full in self.known or full == root or full.startswith(root + "/"):
                    continue
                found.append(os.path.relpath(full, self.scratch))
        return found

    def test_entry_names_that_lead_out_of_the_folder_are_refused(self):
        cases = [
            # squashfs-root/../../escape: two levels up from the working directory.
            ("a name with ..", {"AppRun": "#!/bin/sh\n", "escapeXXXXXX": "pris"}, {"escapeXXXXXX": "../../escape"}),
            # "l" links outside; an entry named "l/pwned" would be written through it.
            ("a name with a slash", {"AppRun": "#!/bin/sh\n", "l": ("link", self.outside), "lXpwned": "pris"},
             {"lXpwned": "l/pwned"}),
        ]
        for name, layout, patches in cases:
            with self.subTest(name):
                result = self.extract(self.image(layout, patches))
                self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("refusing an entry named", result.stderr)
                self.assertEqual(self.written_outside(), [])

    def test_a_link_left_by_an_earlier_entry_is_not_followed(self):
        # "link" points outside; a later directory of the same name (the
        # stand-in "linl" sorts after it) holds a file.
        image = self.image({"AppRun": "#!/bin/sh\n", "link": ("link", self.outside), "linl/payload": "pris"},
                           {"linl": "link"})
        result = self.extract(image)
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.written_outside(), [])

    def test_a_plain_image_still_extracts_whole_with_its_modes(self):
        image = self.image({"AppRun": "#!/bin/sh\n", "usr/share/doc/lisez-moi": "bonjour",
                            "lien": ("link", "usr/share/doc/lisez-moi")}, {})
        result = self.extract(image)
        self.assertEqual(result.returncode, 0, result.stderr)
        root = os.path.join(self.work, "squashfs-root")
        self.assertEqual(os.readlink(os.path.join(root, "lien")), "usr/share/doc/lisez-moi")
        with open(os.path.join(root, "lien")) as f:
            self.assertEqual(f.read(), "bonjour")
        self.assertEqual(os.stat(os.path.join(root, "usr", "share")).st_mode & 0o7777, 0o755)
        # With a pattern, the directories above a match are made on the way.
        result = run(*self.prefix, image, "--appimage-extract", "usr/share/doc/*", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.written_outside(), [])


if __name__ == "__main__":
    unittest.main()
