"""Start at desktop login: login writes the autostart entry, the entry starts
the agent hidden and enrolled, disconnect removes it."""

import os
import subprocess
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from resident import EXE, TITLE, Agent, tree_windows, web_processes, window_state, wait_until  # noqa: E402
from agent_world import WorldTestCase  # noqa: E402
from pelmor_webdriver import stop_pids  # noqa: E402


def shown_windows(desktop, pid):
    return tree_windows(desktop, pid, "--onlyvisible", "--name", f"^{TITLE}$")


class StartAtLogin(WorldTestCase):
    def start_agent(self, exe=EXE, args=(), attach_now=True):
        agent = Agent(self.world, env={"PELMOR_TEST_HEARTBEAT_MS": "1500"}, exe=exe, args=args,
                      attach_now=attach_now)
        self.addCleanup(agent.stop)
        return agent

    def launch(self, argv):
        """A later launch of the agent; its exit status."""
        later = self.world.desktop.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return later.wait(30)
        except subprocess.TimeoutExpired:
            stop_pids([later.pid])
            raise

    def screen(self, agent):
        return agent.page.execute("return document.querySelector('.screen.active').id")

    def test_the_entry_follows_the_enrollment_and_starts_the_agent_hidden(self):
        w = self.world
        entry = os.path.join(w.desktop.env["XDG_CONFIG_HOME"], "autostart", "cloud.pelmor.connect.desktop")
        first = self.start_agent()
        self.assertEqual(window_state(w.desktop, first.window()), "IsViewable")
        self.assertFalse(os.path.exists(entry))
        state, _ = first.page.invoke("login", {"username": "alice", "password": "correct horse",
                                               "deviceName": "Laptop"})
        self.assertEqual(state, "resolved")

        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        info = Gio.DesktopAppInfo.new_from_filename(entry)
        _, argv = GLib.shell_parse_argv(info.get_commandline())
        self.assertEqual(argv, [os.path.realpath(EXE), "--background"])

        # The next desktop login: the agent comes back enrolled (its folder still
        # to choose), window hidden.
        first.stop()
        beats = len(w.cloud_requests("/connect/heartbeat"))
        # Hidden from the start, it has no window process and so no page
        # to drive until the first show.
        agent = self.start_agent(exe=argv[0], args=argv[1:], attach_now=False)
        wait_until(lambda: len(w.cloud_requests("/connect/heartbeat")) > beats, what="a heartbeat")
        self.assertEqual(w.only_syncthing().ppid, agent.pid)
        self.assertEqual(shown_windows(w.desktop, agent.pid), [])
        self.assertEqual(web_processes(agent.pid), [])

        # Launched again by the autostart (a second session start): still hidden.
        self.assertEqual(self.launch(argv), 0)
        time.sleep(1)  # a show would have been posted to the main loop by now
        self.assertEqual(shown_windows(w.desktop, agent.pid), [])
        # Launched by the user: shown, on the screen it had.
        self.assertEqual(self.launch([argv[0]]), 0)
        wait_until(lambda: shown_windows(w.desktop, agent.pid), what="the window shown")
        agent.attach()
        self.assertEqual(self.screen(agent), "folder-screen")

        self.assertEqual(agent.page.invoke("disconnect"), ["resolved", None])
        self.assertFalse(os.path.exists(entry))


if __name__ == "__main__":
    unittest.main()
