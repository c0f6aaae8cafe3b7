"""The real agent's window under headless Wayland compositors: weston (GTK
draws the window's frame and shadows itself) and sway (it implements
xdg-activation and gives the focus only for a launcher's valid token).
A representative share of the window tests, not all of them: the page's
viewport, close and show, the second launch with and without a token, the
page release and the tray item's registration."""

import os
import subprocess
import time
import unittest

from resident import (  # noqa: E402
    EXE, SUPPORT, Agent, bus, gl_mappings, start_watcher, stop_watcher, tray_item_of, wait_until, web_processes)
from agent_world import WorldTestCase  # noqa: E402
from pelmor_webdriver import process_tree, stop_pids  # noqa: E402

VIEWPORT = "return [innerWidth, innerHeight, document.documentElement.clientWidth]"


class OnWayland(WorldTestCase):
    def start_agent(self, **env):
        agent = Agent(self.world, env=env)
        self.addCleanup(agent.stop)
        return agent

    def assert_viewport(self, agent):
        self.assertEqual(agent.page.execute(VIEWPORT), [440, 640, 440])


class Weston(OnWayland):
    session = "weston"

    def test_the_page_gets_440_by_640_inside_the_frame_gtk_draws(self):
        agent = self.start_agent()
        self.assert_viewport(agent)
        self.assertEqual(agent.page.execute("return document.getElementById('username').offsetWidth"), 392)


class Sway(OnWayland):
    session = "sway"

    def setUp(self):
        super().setUp()
        self.bus = bus(self.world.keyring.address)
        self.addCleanup(self.bus.close)

    def window(self, agent):
        """sway's node for the agent's window (its window process's), None
        while it is not shown."""
        tree = set(process_tree(agent.pid))
        found = [node for node in self.world.desktop.sway_windows() if node["pid"] in tree]
        return found[0] if found else None

    def close(self, agent):
        self.world.desktop.sway(f"[pid={self.window(agent)['pid']}]", "kill")
        wait_until(lambda: self.window(agent) is None, what="the window hidden")

    def second_launch(self, token=None):
        env = {"XDG_ACTIVATION_TOKEN": token} if token else {}
        second = self.world.desktop.start([EXE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, err = second.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            stop_pids([second.pid])
            raise
        self.assertEqual((second.returncode, err.decode()), (0, ""))

    def token(self):
        return subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "activation_token.py")],
                              env=self.world.desktop.env, capture_output=True, text=True, timeout=30,
                              check=True).stdout.strip()

    def test_a_second_launch_raises_the_window_only_with_the_launchers_token(self):
        w = self.world
        agent = self.start_agent()
        window = wait_until(lambda: self.window(agent), what="the agent's window")
        self.assert_viewport(agent)
        # A window that cannot be resized floats, at the page's size.
        self.assertEqual((window["type"], window["rect"]["width"], window["rect"]["height"]),
                         ("floating_con", 440, 640))

        # Closed, then brought back by a later launch.
        agent.page.type("#username", "camille")
        self.close(agent)
        self.second_launch(self.token())
        wait_until(lambda: (self.window(agent) or {}).get("focused"), what="the window shown with the focus")
        self.assertEqual(agent.page.execute("return document.getElementById('username').value"), "camille")
        self.assert_viewport(agent)

        # Shown behind another program's window: sway gives the focus only
        # for a token.
        other = w.desktop.start(["weston-flower"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: any(n["focused"] for n in w.desktop.sway_windows(other.pid)),
                   what="the other window with the focus")
        self.second_launch()
        time.sleep(1.5)
        self.assertFalse(self.window(agent)["focused"])
        self.assertEqual(agent.page.execute("return document.getElementById('username').value"), "camille")
        self.second_launch(self.token())
        wait_until(lambda: self.window(agent)["focused"], what="the window with the focus")
        # A token is good for one present only: a later launch without one
        # does not take the focus back from the other window.
        w.desktop.sway(f"[pid={other.pid}]", "focus")
        self.second_launch()
        time.sleep(1.5)
        self.assertFalse(self.window(agent)["focused"])

    def test_tray_item_page_release_and_afficher(self):
        watcher = start_watcher(self.world)
        self.addCleanup(stop_watcher, watcher)
        agent = self.start_agent(PELMOR_TEST_PAGE_RELEASE_MS="1500")
        item = tray_item_of(self.bus, agent.pid)
        self.assertEqual([label for _, label in item.menu()], ["Afficher", "Quitter"])
        wait_until(lambda: self.window(agent), what="the agent's window")
        agent.page.type("#username", "camille")
        # The core opens no GL or EGL display of its own, shown or released.
        self.assertEqual(gl_mappings(agent.pid), [])
        self.close(agent)
        wait_until(lambda: not web_processes(agent.pid), 15, what="the web process ended")
        self.assertEqual(gl_mappings(agent.pid), [])
        item.click("Afficher")
        wait_until(lambda: self.window(agent), what="the window shown")
        wait_until(lambda: len(web_processes(agent.pid)) == 1, 15, what="a web process for the page")
        agent.reattach()
        wait_until(lambda: agent.page.execute("return document.getElementById('username').value") == "camille",
                   what="the page as it was")
        self.assert_viewport(agent)
        window = self.window(agent)
        self.assertEqual((window["rect"]["width"], window["rect"]["height"]), (440, 640))


if __name__ == "__main__":
    unittest.main()
