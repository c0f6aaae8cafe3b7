"""Each package's contents, unpacked into a scratch directory, started through
the link on PATH under Xvfb on a private session bus, as a user starts it."""

import configparser
import os
import re
import subprocess
import sys
import unittest

from packages import AGENT, APP_ID, KINDS, ON_PATH, SIDECAR, Unpacked

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "webdriver"))

from pelmor_webdriver import Desktop  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
