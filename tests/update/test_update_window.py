"""The page's update flow in the real window against the real commands: the
test cloud offers a newer release signed at test time with the development
key; the installed agent is a copy of the agent in a scratch directory,
standing for an AppImage installation."""

import base64
import os
import shutil
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "journey"))

from agent_world import EXE, AgentWorld, _cmdline, _stat, copy_agent, wait_until  # noqa: E402
from pelmor_webdriver import Browser  # noqa: E402

DEV_KEY = os.path.join(HERE, "dev_key.sec")
BUTTON_LABEL = "Mettre à jour et redémarrer"


def sign(path, secret_key):
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-t", "pelmor window test"],
                   check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


class UpdateInWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = AgentWorld(server_syncthing=False).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.world.__exit__(None, None, None)

    def setUp(self):
        w = self.world
        w.reset()
        self.installed_dir = os.path.join(w.tmp, "installed")
        shutil.rmtree(self.installed_dir, ignore_errors=True)
        os.makedirs(self.installed_dir)
        self.installed = os.path.join(self.installed_dir, "Pelmor_Rododor.AppImage")
        copy_agent(self.installed)
        os.chmod(self.installed, 0o751)
        self.marker = os.path.join(w.tmp, "new-release-ran")
        if os.path.exists(self.marker):
            os.unlink(self.marker)
        # The new release: writes its arguments, one per line, and ends.
        self.release = os.path.join(w.tmp, "Pelmor_Rododor_99.0.0.AppImage")
        with open(self.release, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > %s.tmp && mv %s.tmp %s\n"
                    % (self.marker, self.marker, self.marker))

    def tearDown(self):
        w = self.world
        if w.page is not None:
            # The agent may have restarted away from its WebDriver session.
            if w.page.driver.poll() is not None or not w.page.app_pids():
                w.page.session = None
            w.stop_agent()

    def offer(self, secret_key=DEV_KEY):
        w = self.world
        signature = sign(self.release, secret_key)
        path = "/downloads/Pelmor_Rododor_99.0.0.AppImage"
        w.cloud_control("POST", "/files", {"path": path, "file": self.release})
        w.cloud_control("POST", "/release", {"manifest": {
            "version": "v99.0.0", "notes": "Corrections", "pub_date": "2025-01-02T03:04:05Z",
            "platforms": {"linux-x86_64": {"url": w.cloud_info["url"] + path, "signature": signature}}}})
        # Slow enough to see the busy button.
        w.script_cloud(method="GET", path=path, delay=1.5)

    def start_with_arguments(self, arguments):
        w = self.world
        w.page = Browser(w.desktop, self.installed, args=arguments).__enter__()
        wait_until(lambda: w.screen(), what="the first screen")
        return w.page

    def banner(self, page):
        return page.execute(
            "const b = document.getElementById('update-btn');"
            "return [document.getElementById('update-banner').classList.contains('hidden'),"
            " document.getElementById('update-text').textContent, b.disabled, b.textContent];")

    def test_banner_installs_and_the_restart_runs_the_new_release_with_the_same_arguments(self):
        w = self.world
        self.offer()
        page = self.start_with_arguments(["premier", "deux mots"])
        pid = w.agent_pid()
        arguments = _cmdline(pid)[1:]
        self.assertEqual(arguments[-2:], ["premier", "deux mots"])
        wait_until(lambda: not self.banner(page)[0], what="the update banner")
        self.assertEqual(self.banner(page), [False, "Version 99.0.0 disponible.", False, BUTTON_LABEL])

        page.click("#update-btn")
        self.assertEqual(self.banner(page)[2:], [True, "Téléchargement…"])

        wait_until(lambda: os.path.exists(self.marker), timeout=60, what="the new release to run")
        with open(self.marker) as f:
            self.assertEqual(f.read().splitlines(), arguments)
        wait_until(lambda: (_stat(pid) or ("Z",))[0] in "ZX", what="the old agent to end")
        with open(self.installed, "rb") as f, open(self.release, "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(stat.S_IMODE(os.stat(self.installed).st_mode), 0o751)
        # Nothing but the installation itself (and the window's files that,
        # in a real AppImage, are inside it) is left beside it.
        self.assertEqual(sorted(os.listdir(self.installed_dir)),
                         ["Pelmor_Rododor.AppImage", "pelmor-connect-window", "webview"])

    def test_a_release_signed_by_another_key_is_refused_and_the_installation_kept(self):
        w = self.world
        other_dir = os.path.join(w.tmp, "other-key")
        os.makedirs(other_dir, exist_ok=True)
        other = os.path.join(other_dir, "other.sec")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", os.path.join(other_dir, "other.pub"), "-s", other],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.offer(other)
        page = w.start_agent(exe=self.installed)
        wait_until(lambda: not self.banner(page)[0], what="the update banner")
        page.click("#update-btn")
        wait_until(lambda: not self.banner(page)[2], what="the button back")
        self.assertEqual(self.banner(page), [
            False, "Échec de la mise à jour : The signature was created with a different key than the one provided",
            False, BUTTON_LABEL])
        with open(self.installed, "rb") as f, open(EXE, "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertFalse(os.path.exists(self.marker))
        # The offer went with the failed attempt.
        self.assertEqual(w.invoke("install_update"), ["rejected", "no_pending_update"])


if __name__ == "__main__":
    unittest.main()
