"""Each package's contents, unpacked into a scratch directory, started through
the link on PATH under Xvfb on a private session bus, as a user starts it;
the AppImage started as a file, unpacked by its runtime or mounted."""

import configparser
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from packages import (AGENT, APP_ID, APPIMAGE_AGENT, KINDS, ON_PATH, SIDECAR, Unpacked, appimage)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "webdriver"))

from pelmor_webdriver import Desktop, process_tree  # noqa: E402


def tearDownModule():
    Unpacked.remove_all()


class UnpackedAgent(unittest.TestCase):
    def test_agent_opens_its_window_beside_a_working_syncthing(self):
        for kind in KINDS:
            with self.subTest(kind=kind), Desktop() as desktop:
                log_path = os.path.join(desktop.tmp, "agent.log")
                with open(log_path, "w") as log:
                    agent = desktop.start([Unpacked.path(kind, ON_PATH)],
                                          stdout=log, stderr=subprocess.STDOUT)
                windows = desktop.find_windows("Pelmor Rododor", timeout=60)
                if not windows:
                    with open(log_path) as log:
                        self.fail(f"no window; the agent wrote: {log.read()[-2000:]}")
                self.assertEqual(len(windows), 1)
                self.assertIsNone(agent.poll())
                if not page_loaded(agent.pid):
                    with open(log_path) as log:
                        self.fail(f"no page; the agent wrote: {log.read()[-2000:]}")
                # Docks and task switchers tie the window to its menu entry by
                # the window's class.
                entry = configparser.ConfigParser(interpolation=None)
                entry.optionxform = str
                entry.read(Unpacked.path(kind, f"usr/share/applications/{APP_ID}.desktop"))
                wm_class = re.findall(r'"([^"]*)"', desktop.x("xprop", "-id", windows[0], "WM_CLASS"))
                self.assertEqual(wm_class[0], entry["Desktop Entry"]["StartupWMClass"])
                # The agent finds its Syncthing beside its own executable as the
                # kernel names it, the real file behind the link it was started by.
                executable = os.readlink(f"/proc/{agent.pid}/exe")
                self.assertEqual(executable, Unpacked.path(kind, AGENT))
                sidecar = os.path.join(os.path.dirname(executable), "syncthing")
                self.assertEqual(sidecar, Unpacked.path(kind, SIDECAR))
                version = subprocess.run([sidecar, "--version"], capture_output=True, text=True,
                                         timeout=30, check=True).stdout
                self.assertRegex(version, r"^syncthing v\d+\.\d+")



def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().decode("utf-8", "replace").split("\0")
    return dict(entry.split("=", 1) for entry in entries if "=" in entry)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def page_loaded(pid, timeout=60):
    """Whether WebKit's web process for the page comes up under the agent
    `pid`: the window process found and loaded its page view."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for member in process_tree(pid):
            try:
                with open(f"/proc/{member}/comm") as f:
                    if f.read().strip() == "WebKitWebProces":
                        return True
            except OSError:
                pass
        time.sleep(0.2)
    return False


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        # Blanks in mount points are written as \040.
        return any(line.split()[4].replace("\\040", " ") == path for line in f)


def fuse_unusable():
    """Why this machine cannot mount an AppImage through FUSE; None when it can."""
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "no usable /dev/fuse"
    probe = subprocess.Popen([appimage(), "--appimage-mount"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        mount_point = probe.stdout.readline().strip()
        works = bool(mount_point) and os.path.isfile(os.path.join(mount_point, "AppRun"))
    finally:
        probe.terminate()
        _, errors = probe.communicate(timeout=30)
    return None if works else "mounting was refused: " + errors.strip()


class AppImageAgent(unittest.TestCase):
    """Started as users start it: the file itself, from a path with blanks."""

    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="pelmor appimage ")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        self.image = os.path.join(scratch, "mes programmes", "Pelmor Rododor.AppImage")
        os.makedirs(os.path.dirname(self.image))
        shutil.copy2(appimage(), self.image)

    def check_run(self, args, env, fuse):
        with Desktop() as desktop:
            log_path = os.path.join(desktop.tmp, "agent.log")
            with open(log_path, "w") as log:
                runtime = desktop.start([self.image] + args, env=env, stdout=log, stderr=subprocess.STDOUT)
            windows = desktop.find_windows("Pelmor Rododor", timeout=60)
            if not windows:
                with open(log_path) as log:
                    self.fail(f"no window; the AppImage wrote: {log.read()[-2000:]}")
            self.assertEqual(len(windows), 1)
            # AppRun execs the agent: it is the runtime's one child.
            [agent] = children(runtime.pid)
            if not page_loaded(agent):
                with open(log_path) as log:
                    self.fail(f"no page; the AppImage wrote: {log.read()[-2000:]}")
            seen = environ(agent)
            appdir = seen["APPDIR"]
            self.assertEqual(seen["APPIMAGE"], self.image)
            self.assertEqual(seen["ARGV0"], self.image)
            self.assertEqual(mounted(appdir), fuse)
            executable = os.readlink(f"/proc/{agent}/exe")
            self.assertEqual(executable, os.path.join(appdir, APPIMAGE_AGENT))
            # Syncthing runs from inside the image, beside the agent.
            version = subprocess.run([os.path.join(os.path.dirname(executable), "syncthing"), "--version"],
                                     capture_output=True, text=True, timeout=30, check=True).stdout
            self.assertRegex(version, r"^syncthing v\d+\.\d+")

            # The runtime hands the signal on, ends with the agent's status
            # and takes the AppDir away.
            os.kill(runtime.pid, signal.SIGTERM)
            self.assertEqual(runtime.wait(30), 128 + signal.SIGTERM)
            self.assertFalse(mounted(appdir))
            self.assertFalse(os.path.exists(appdir))

    def test_extract_and_run_when_asked_by_option_or_environment(self):
        for args, env in ((["--appimage-extract-and-run"], {}), ([], {"APPIMAGE_EXTRACT_AND_RUN": "1"})):
            with self.subTest(args=args, env=env):
                self.check_run(args, env, fuse=False)

    def test_mounted_through_fuse(self):
        reason = fuse_unusable()
        if reason:
            self.skipTest(f"this machine cannot mount through FUSE ({reason}); "
                          "the extract-and-run test covers the rest")
        self.check_run([], {}, fuse=True)


if __name__ == "__main__":
    unittest.main()
