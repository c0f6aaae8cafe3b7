"""The real agent's window under a window manager (openbox in Xvfb), beside
the bare Xvfb of the other window tests: its size and place across a page
release, and a clean start."""

import os
import secrets
import string
import subprocess
import time
import unittest

from resident import (  # noqa: E402
    Agent, bus, send_close_request, start_watcher, stop_watcher, tray_item_of, wait_until, web_processes,
    window_state)
from agent_world import WorldTestCase  # noqa: E402

VIEWPORT = "return [innerWidth, innerHeight]"


def geometry(desktop, wid):
    """(x, y, width, height) of the window's content on the screen."""
    info = desktop.x("xwininfo", "-id", wid)
    field = {line.split(":")[0].strip(): line.split(":")[1].strip() for line in info.splitlines() if ":" in line}
    return tuple(int(field[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def picture(desktop, wid, path):
    desktop.x("import", "-window", wid, path)
    return path


def differing_pixels(desktop, a, b):
    """Pixels of `b` that differ from `a` by more than a faint shade."""
    run = subprocess.run(["compare", "-metric", "AE", "-fuzz", "8%", a, b, "null:"], env=desktop.env,
                         capture_output=True, text=True, timeout=30)
    return int(float(run.stderr.split()[0]))


class Start:
    """Mixed into a class with a session: a start prints no GDK critical."""

    def test_start_prints_no_gdk_critical_and_the_page_is_440_by_640(self):
        agent = Agent(self.world)
        self.addCleanup(agent.stop)
        wid = agent.window()
        self.assertEqual(agent.page.execute(VIEWPORT), [440, 640])
        self.assertEqual(geometry(self.world.desktop, wid)[2:], (440, 640))
        time.sleep(1)
        self.assertNotIn("CRITICAL", agent.stderr())


class BareX(Start, WorldTestCase):
    session = "x11"


class OpenboxWithXTray(WorldTestCase):
    """An X tray (trayer) and no StatusNotifier host: the AppIndicator
    library falls back to an XEmbed icon in the tray."""

    session = "openbox"

    def test_the_fallback_icon_is_embedded_and_painted_without_a_gdk_critical(self):
        w = self.world
        w.desktop.start(["trayer", "--edge", "bottom", "--widthtype", "pixel", "--width", "200"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: "panel" in w.desktop.x("xwininfo", "-root", "-tree"), what="the X tray")
        agent = Agent(w)
        self.addCleanup(agent.stop)

        def icons():
            return [line.split()[0] for line in w.desktop.x("xwininfo", "-root", "-tree").splitlines()
                    if '("cloud_pelmor_connect_tray"' in line]

        def painted(icon):
            # An icon the tray left unpainted is docked again: its window
            # may go away while it is read.
            try:
                if window_state(w.desktop, icon) != "IsViewable":
                    return False
                colours = w.desktop.x("convert", picture(w.desktop, icon, os.path.join(w.tmp, "icon.png")),
                                      "-format", "%k", "info:")
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
                return False
            return int(colours) > 1

        wait_until(icons, what="the icon in the X tray")
        # The tray maps the icon, then the agent paints it: more than one colour.
        wait_until(lambda: any(painted(icon) for icon in icons()), 20, what="the icon painted")
        self.assertNotIn("CRITICAL", agent.stderr())


class Openbox(Start, WorldTestCase):
    session = "openbox"

    def setUp(self):
        super().setUp()
        self.bus = bus(self.world.keyring.address)
        self.addCleanup(self.bus.close)
        self.watcher = start_watcher(self.world)
        self.addCleanup(stop_watcher, self.watcher)

    def test_a_released_page_comes_back_at_the_same_size_and_place_painted_as_it_was(self):
        w = self.world
        w.write_config(syncthing_api_key="".join(secrets.choice(string.ascii_letters) for _ in range(32)),
                       sync_folder_path=w.folder("Pelmor"))
        w.store_token(secrets.token_urlsafe(24))
        agent = Agent(w, env={"PELMOR_TEST_PAGE_RELEASE_MS": "1500"})
        self.addCleanup(agent.stop)
        self.addCleanup(w.kill_agent_syncthings)
        item = tray_item_of(self.bus, agent.pid)
        wid = agent.window()
        wait_until(lambda: agent.page.execute("return document.querySelector('.screen.active').id")
                   == "status-screen", what="the status screen")
        # The agent's Syncthing answering, and a poll later the screen shows
        # its steady answer: what the page shows no longer changes by itself.
        w.only_syncthing(60)
        error = lambda: agent.page.execute("return document.getElementById('status-error').textContent")
        wait_until(lambda: "error sending request" not in error(), 20, what="the status read from our Syncthing")
        # The report form open fills the window to its last line (it fits
        # unscrolled): a window that took the page's size would now differ.
        agent.page.click("#report-toggle-btn")
        agent.page.execute("document.activeElement.blur(); return 1")
        self.assertGreaterEqual(agent.page.execute("return document.documentElement.scrollHeight"), 640)
        before = geometry(w.desktop, wid)
        time.sleep(0.5)
        shown = picture(w.desktop, wid, os.path.join(w.tmp, "before.png"))

        for cycle in range(2):
            with self.subTest(cycle=cycle):
                send_close_request(w.desktop, wid)
                wait_until(lambda: window_state(w.desktop, wid) == "IsUnMapped", what="the window hidden")
                wait_until(lambda: not web_processes(agent.pid), 15, what="the web process ended")
                item.click("Afficher")
                # A new window process, with a window of its own.
                wid = agent.shown_window()
                # At once: where it was, as large as it was, showing what it showed.
                self.assertEqual(geometry(w.desktop, wid), before)
                back = picture(w.desktop, wid, os.path.join(w.tmp, f"back-{cycle}.png"))
                self.assertLess(differing_pixels(w.desktop, shown, back), 440 * 640 // 100)
                # And once the page has loaded again behind the picture.
                agent.reattach()
                wait_until(lambda: agent.page.execute(
                    "return !document.getElementById('report-form').classList.contains('hidden')"),
                    what="the report form open again")
                time.sleep(1)
                self.assertEqual(geometry(w.desktop, wid), before)
                self.assertEqual(agent.page.execute(VIEWPORT), [440, 640])


if __name__ == "__main__":
    unittest.main()
