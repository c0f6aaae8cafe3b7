"""The updater end to end with real AppImages: the installed program is this
release as an AppImage, the test cloud offers the next release (the AppImage
that build_packages.sh made as the next patch version) signed with the
development key; the page's button installs it over the installed file and
the agent restarts into the new release.

Release builds have no WebDriver: the button is found on a picture of the
window and clicked with xdotool, under Xvfb on a private bus."""

import base64
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from packages import (APPIMAGE_AGENT, CLOUD_PORT, NEXT_TREE, NEXT_VERSION, VERSION, appimage,
                      build_dir)
from test_contents import build_id
from test_start import children, environ, fuse_unusable, mounted

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "support", "webdriver"))

from pelmor_webdriver import Desktop, stop_pids  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "journey"))
from agent_world import wait_until as poll_until  # noqa: E402

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

CLOUD_SERVER = os.path.join(ROOT, "tools", "cloud_server", "cloud_server.py")
DEV_KEY = os.path.join(ROOT, "tests", "update", "dev_key.sec")
ACCENT = (0xE8, 0x95, 0x68)  # the page's accent colour: the update banner's border
MANIFEST = "/downloads/updater/latest.json"


def wait_until(predicate, timeout=60.0, what="condition"):
    """The journeys' wait, with the longer default a release build's start needs."""
    return poll_until(predicate, timeout, 0.2, what)


def become_subreaper():
    # The restarted agent is a grandchild that outlives its parent: it comes
    # back to this process, which can then end it.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def agents_of(installed):
    """Pids of the agents running from the AppImage file `installed`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if not os.readlink(f"/proc/{entry}/exe").endswith("/" + APPIMAGE_AGENT):
                continue
            if environ(int(entry)).get("APPIMAGE") == installed:
                found.append(int(entry))
        except OSError:
            continue
    return found


def user_agent(request):
    return next(value for name, value in request["headers"] if name.lower() == "user-agent")


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def sign(path, scratch):
    copy = os.path.join(scratch, os.path.basename(path))
    shutil.copyfile(path, copy)
    subprocess.run(["minisign", "-S", "-s", DEV_KEY, "-m", copy, "-t", "pelmor appimage test"],
                   check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    with open(copy + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def update_button(desktop, window, scratch):
    """Where to click the update banner's button in `window`, or None while
    the banner is not shown: the banner is the first box framed in the accent
    colour, its button sits at its right end."""
    picture = os.path.join(scratch, "window.png")
    subprocess.run(["import", "-window", window, picture], env=desktop.env, check=True,
                   capture_output=True, timeout=30)
    image = GdkPixbuf.Pixbuf.new_from_file(picture)
    width, height = image.get_width(), image.get_height()
    stride, channels = image.get_rowstride(), image.get_n_channels()
    pixels = image.get_pixels()

    def accent(x, y):
        at = y * stride + x * channels
        return all(abs(pixels[at + i] - ACCENT[i]) <= 12 for i in range(3))

    def long_run(y):
        return sum(accent(x, y) for x in range(width)) > width // 2

    # A framed box, not a filled one (the login button is filled with the
    # accent colour): a long top edge, then rows with only the side edges.
    rows = [y for y in range(height) if long_run(y)]
    top = next((y for y in rows if y + 5 < height and not long_run(y + 5)), None)
    if top is None:
        return None
    bottom = next((y for y in rows if y > top + 5), None)
    if bottom is None:
        return None
    middle = (top + bottom) // 2
    if long_run(middle):
        return None
    right = max(x for x in range(width) if accent(x, middle))
    # The banner's padding is 12 pixels; the button is wider than 40.
    return right - 12 - 20, middle


class AppImageUpdate(unittest.TestCase):
    def setUp(self):
        become_subreaper()
        self.scratch = tempfile.mkdtemp(prefix="pelmor appimage update ")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.installed = os.path.join(self.scratch, "mes programmes", "Pelmor Rododor.AppImage")
        os.makedirs(os.path.dirname(self.installed))
        shutil.copyfile(appimage(), self.installed)
        os.chmod(self.installed, 0o755)
        self.release = appimage(NEXT_TREE)

        self.cloud = subprocess.Popen(
            ["/usr/bin/python3", CLOUD_SERVER, "--state-dir", os.path.join(self.scratch, "cloud"),
             "--port", str(CLOUD_PORT), "--exit-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.stop_cloud)
        line = self.cloud.stdout.readline()
        self.assertTrue(line, "the cloud server did not start")
        self.cloud_info = json.loads(line)
        path = "/downloads/" + os.path.basename(self.release)
        self.control("/files", {"path": path, "file": self.release})
        self.control("/release", {"manifest": {
            "version": NEXT_VERSION, "notes": "Corrections",
            "platforms": {"linux-x86_64-appimage": {"url": self.cloud_info["url"] + path,
                                                    "signature": sign(self.release, self.scratch)}}}})

    def stop_cloud(self):
        self.cloud.stdin.close()
        try:
            self.cloud.wait(15)
        except subprocess.TimeoutExpired:
            self.cloud.kill()
            self.cloud.wait()
        self.cloud.stdout.close()

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.cloud_info["control"] + path, data=data,
                                         method="POST" if body is not None else "GET",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def manifest_requests(self):
        return [r for r in self.control("/requests") if r["path_only"] == MANIFEST]

    def end_agents(self):
        for pid in agents_of(self.installed):
            try:
                runtime = parent_of(pid)
            except OSError:
                continue
            stop_pids([runtime, pid])
        for pid in children(os.getpid()):
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass

    def test_unpacked_the_pages_button_installs_the_next_release_and_the_agent_restarts_into_it(self):
        self.check_update({"APPIMAGE_EXTRACT_AND_RUN": "1"})

    def test_mounted_the_pages_button_installs_the_next_release_and_the_agent_restarts_into_it(self):
        reason = fuse_unusable()
        if reason:
            self.skipTest(f"this machine cannot mount through FUSE ({reason}); "
                          "the unpacked AppImage's update covers the rest")
        self.check_update({})

    def check_update(self, mode):
        self.assertEqual(os.path.basename(self.release), f"pelmor-connect-{NEXT_VERSION}-x86_64.AppImage")
        with Desktop() as desktop:
            self.addCleanup(self.end_agents)
            log_path = os.path.join(desktop.tmp, "agent.log")
            env = dict(mode, SSL_CERT_FILE=self.cloud_info["ca_file"])
            with open(log_path, "w") as log:
                runtime = desktop.start([self.installed], env=env, stdout=log, stderr=subprocess.STDOUT)

            def agent_log():
                with open(log_path) as log:
                    return log.read()[-3000:]

            windows = desktop.find_windows("Pelmor Rododor", timeout=60)
            self.assertTrue(windows, f"no window; the AppImage wrote: {agent_log()}")
            [old_agent] = children(runtime.pid)
            old_appdir = environ(old_agent)["APPDIR"]
            # This release asked the cloud, which offers the next one.
            [check] = wait_until(self.manifest_requests, what="the update check")
            self.assertEqual(user_agent(check), f"pelmor-connect-updater/{VERSION}")

            button = wait_until(lambda: update_button(desktop, windows[0], self.scratch),
                                what="the update banner")
            desktop.x("xdotool", "mousemove", "--window", windows[0], str(button[0]), str(button[1]),
                      "click", "1")

            # The old agent ends for its restart; its runtime removes its AppDir
            # (an unmounted one is gone from the mount table too).
            self.assertEqual(runtime.wait(90), 0, agent_log())
            self.assertFalse(os.path.exists(old_appdir))
            self.assertFalse(mounted(old_appdir))
            with open(self.installed, "rb") as f, open(self.release, "rb") as g:
                self.assertTrue(f.read() == g.read(), "the installed file is the next release")
            self.assertEqual(os.stat(self.installed).st_mode & 0o777, 0o755)
            self.assertEqual(sorted(os.listdir(os.path.dirname(self.installed))),
                             ["Pelmor Rododor.AppImage"])

            # The restarted agent runs from the new AppImage: its program is
            # the next release's, it shows its window, and it tells the cloud
            # its new version.
            [new_agent] = wait_until(lambda: agents_of(self.installed), what="the restarted agent")
            self.assertNotEqual(new_agent, old_agent)
            self.assertEqual(build_id(f"/proc/{new_agent}/exe"),
                             build_id(os.path.join(build_dir("appimage", NEXT_TREE), "pelmor-connect")))
            self.assertTrue(desktop.find_windows("Pelmor Rododor", timeout=60), agent_log())
            agents = wait_until(lambda: [user_agent(r) for r in self.manifest_requests()][1:],
                                what="the restarted agent's update check")
            self.assertEqual(agents, [f"pelmor-connect-updater/{NEXT_VERSION}"])

            # Ended, it leaves no AppDir behind either.
            new_appdir = environ(new_agent)["APPDIR"]
            new_runtime = parent_of(new_agent)
            os.kill(new_runtime, signal.SIGTERM)
            wait_until(lambda: not os.path.exists(new_appdir) and not mounted(new_appdir),
                       what="the new AppDir to go")


if __name__ == "__main__":
    unittest.main()
