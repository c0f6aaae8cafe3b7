"""The real agent's tray icon, read and clicked as a StatusNotifier host does
it on a private session bus, and its window hidden by a close request."""

import ctypes
import ctypes.util
import json
import os
import re
import secrets
import signal
import string
import subprocess
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from resident import (  # noqa: E402
    ICON, Agent, bus, count_polls, send_close_request, start_watcher, stop_watcher, tray_item_of,
    tray_items, tree_windows, wait_until, web_processes, window_state)
from agent_world import WorldTestCase, rest_status  # noqa: E402


def mapped_windows(desktop, pid):
    return tree_windows(desktop, pid, "--onlyvisible", "--name", ".")

NO_LIBRARY = "[pelmor-connect] tray: no AppIndicator library;"
NO_HOST = "[pelmor-connect] tray: no StatusNotifier host on the session bus; no tray icon"
IN_X_TRAY = "[pelmor-connect] tray: no StatusNotifier host on the session bus; the icon is in the X tray\n"
ICONS = os.path.dirname(ICON)


def new_key():
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))


def pixels(path):
    image = GdkPixbuf.Pixbuf.new_from_file(path)
    return (image.get_width(), image.get_height(), image.get_has_alpha(),
            image.get_pixels())


class Resident(WorldTestCase):
    def setUp(self):
        super().setUp()
        self.bus = bus(self.world.keyring.address)
        self.addCleanup(self.bus.close)

    def start_agent(self, **env):
        agent = Agent(self.world, env=env)
        self.addCleanup(agent.stop)
        return agent

    def enrolled_agent(self, **env):
        """An enrolled agent whose resume starts Syncthing and a fast heartbeat."""
        w = self.world
        w.write_config(syncthing_api_key=new_key(), sync_folder_path=w.folder("Pelmor"))
        self.token = secrets.token_urlsafe(24)
        w.store_token(self.token)
        agent = self.start_agent(PELMOR_TEST_HEARTBEAT_MS="1500", **env)
        w.wait_heartbeat(self.token)
        return agent


class WithTrayHost(Resident):
    """A scripted StatusNotifier host on the agent's bus."""

    def setUp(self):
        super().setUp()
        self.watcher = start_watcher(self.world)
        self.addCleanup(stop_watcher, self.watcher)


class Tray(WithTrayHost):
    """The menu and the window; the icon's states are in test_sync_state."""

    def test_one_icon_with_the_window_icon_and_the_two_item_menu(self):
        agent = self.start_agent()
        item = tray_item_of(self.bus, agent.pid)
        # A device that is not enrolled shows the "not set up" state at once.
        def not_set_up():
            props = item.properties()
            return props if props["IconName"].endswith("-not-set-up") else None
        props = wait_until(not_set_up, what="the not-set-up icon")
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(props["Title"], "Non configuré")
        icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
        self.assertEqual(pixels(icon), pixels(os.path.join(os.path.dirname(ICON), "tray-not-set-up.png")))
        self.assertEqual([label for _, label in item.menu()], ["Afficher", "Quitter"])
        # Only the agent's icon: the settings' menu-less tray entry makes none.
        time.sleep(1)
        self.assertEqual(len(tray_items(self.bus)), 1)
        self.assertNotIn("tray:", agent.stderr())

    def test_afficher_shows_the_hidden_window_and_quitter_ends_with_0_leaving_syncthing(self):
        w = self.world
        agent = self.enrolled_agent()
        syncthing = w.only_syncthing()
        self.assertEqual(syncthing.ppid, agent.pid)
        item = tray_item_of(self.bus, agent.pid)
        window = agent.window()
        self.assertEqual(agent.page.execute("return document.querySelector('.screen.active').id"),
                         "status-screen")
        agent.page.click("#report-toggle-btn")
        agent.page.type("#report-message", "à moitié écrit")
        count_polls(agent.page)

        send_close_request(w.desktop, window)
        wait_until(lambda: window_state(w.desktop, window) == "IsUnMapped", what="the window hidden")
        # Hidden, the page goes on polling.
        wait_until(lambda: agent.page.execute("return window.polls") >= 2, 15, what="polls while hidden")
        item.click("Afficher")
        wait_until(lambda: window_state(w.desktop, window) == "IsViewable", what="the window shown")
        self.assertEqual(agent.page.execute("return document.querySelector('.screen.active').id"),
                         "status-screen")
        self.assertEqual(agent.page.execute("return document.getElementById('report-message').value"),
                         "à moitié écrit")
        self.assertEqual(agent.page.execute("return document.activeElement.id"), "report-message")
        polls = agent.page.execute("return window.polls")
        wait_until(lambda: agent.page.execute("return window.polls") > polls, 10, what="polls once shown")

        # Quitter while a command waits for the cloud, and another holds the
        # main thread in the modal folder picker.
        w.script_cloud(method="POST", path="/connect/report-issue", delay=20, times=1)
        agent.page.execute("invoke('report_issue', {message: 'lent'}); return 1")
        wait_until(lambda: w.cloud_requests("/connect/report-issue"), what="the report in flight")
        agent.page.execute("setTimeout(() => invoke('choose_sync_folder'), 0); return 1")
        wait_until(lambda: len(mapped_windows(w.desktop, agent.pid)) == 2, what="the folder picker")
        item.click("Quitter")
        self.assertEqual(agent.proc.wait(10), 0)
        time.sleep(1)
        self.assertEqual([p.pid for p in w.agent_syncthings() if p.ppid not in
                          {q.pid for q in w.agent_syncthings()}], [syncthing.pid])
        self.assertEqual(rest_status(syncthing.api_key), 200)
        w.kill_agent_syncthings()


class WithoutTray(Resident):
    def test_the_agent_runs_and_says_why_once(self):
        cases = [
            ("no tray library", {"PELMOR_TEST_TRAY_LIBRARIES": "libnot-there.so.1"}, NO_LIBRARY),
            ("no host on the bus", {}, NO_HOST),
        ]
        for name, env, line in cases:
            with self.subTest(name):
                agent = self.start_agent(**env)
                self.assertEqual(agent.page.invoke("get_local_state")[0], "resolved")
                wait_until(lambda: line in agent.stderr(), what="the tray line")
                time.sleep(1)
                self.assertEqual(agent.stderr().count("[pelmor-connect] tray:"), 1, agent.stderr())
                self.assertEqual(tray_items_or_none(self.bus), None)
                agent.stop()


def x_tray_owner(desktop):
    """The X window holding the system tray selection of screen 0, or 0."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(desktop.display.encode())
    assert display, "cannot open the test display"
    try:
        return x11.XGetSelectionOwner(display, x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0))
    finally:
        x11.XCloseDisplay(display)


def visible_windows(desktop, pid, name="."):
    return tree_windows(desktop, pid, "--onlyvisible", "--name", name)


def window_type(desktop, wid):
    return desktop.x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE").strip()


def nearest_icon(desktop, wid, tmp):
    """Of the tray images, the one the window's picture is closest to; None
    while the window cannot be read (an icon docked again goes away)."""
    shot = os.path.join(tmp, f"x-tray-{time.monotonic_ns()}.png")
    try:
        subprocess.run(["import", "-window", wid, shot], env=desktop.env, capture_output=True, timeout=5,
                       check=True)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
        return None
    seen = GdkPixbuf.Pixbuf.new_from_file(shot).add_alpha(False, 0, 0, 0)
    width, height = seen.get_width(), seen.get_height()
    got = seen.get_pixels()
    distances = {}
    for name in ("tray", "tray-not-set-up", "tray-syncing", "tray-up-to-date", "tray-offline", "tray-error"):
        image = GdkPixbuf.Pixbuf.new_from_file(os.path.join(ICONS, name + ".png"))
        side = min(width, height)
        scaled = image.scale_simple(side, side, GdkPixbuf.InterpType.BILINEAR)
        want = scaled.get_pixels()
        x0, y0 = (width - side) // 2, (height - side) // 2
        total = 0
        for y in range(side):
            for x in range(side):
                w = (y * scaled.get_rowstride()) + x * 4
                if want[w + 3] < 200:
                    continue  # the tray's background shows through
                g = ((y + y0) * seen.get_rowstride()) + (x + x0) * 4
                total += sum(abs(want[w + c] - got[g + c]) for c in range(3))
        distances[name] = total
    return min(distances, key=distances.get)


class InTheXTray(Resident):
    """A panel that hosts only the older X tray (XEmbed), here trayer, and no
    StatusNotifier watcher on the bus: the AppIndicator library falls back
    to that tray."""

    def setUp(self):
        super().setUp()
        desktop = self.world.desktop
        tray = desktop.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                              "--height", "32", "--transparent", "false", "--SetDockType", "false",
                              "--SetPartialStrut", "false"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (tray.kill(), tray.wait()))
        wait_until(lambda: x_tray_owner(desktop), what="the X tray's selection")

    def test_the_icon_and_its_tooltip_follow_the_state_and_its_menu_shows_the_window(self):
        w = self.world
        agent = self.start_agent()
        # Not enrolled: the not-set-up look, in place of the plain icon. An
        # icon left unpainted by the tray is docked again, as a new window.
        def painted(look, title):
            icons = visible_windows(w.desktop, agent.pid, title)
            return icons if len(icons) == 1 and nearest_icon(w.desktop, icons[0], w.tmp) == look else None
        [icon] = wait_until(lambda: painted("tray-not-set-up", "^Non configuré$"), 20,
                            what="the X tray icon titled Non configuré, with the not-set-up image")
        self.assertEqual(agent.stderr().count("[pelmor-connect] tray:"), 1, agent.stderr())
        self.assertIn(IN_X_TRAY, agent.stderr())

        # Its tooltip: the pointer rests on the icon.
        w.desktop.x("xdotool", "mousemove", "--window", icon, "8", "8")
        wait_until(lambda: any("TOOLTIP" in window_type(w.desktop, t)
                               for t in visible_windows(w.desktop, agent.pid)), 10, what="the icon's tooltip")

        # Enrolled with an empty folder: up to date, the same icon window.
        self.assertEqual(agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                                     "deviceName": "Laptop"})[0], "resolved")
        self.assertEqual(agent.page.invoke("set_sync_folder", {"folderPath": w.folder("Vide")})[0], "resolved")
        wait_until(lambda: visible_windows(w.desktop, agent.pid, "^À jour$") == [icon], 60,
                   what="the X tray icon titled À jour")
        wait_until(lambda: nearest_icon(w.desktop, icon, w.tmp) == "tray-up-to-date", 10,
                   what="the up-to-date image in the X tray")

        # Its menu: a click opens it, and its first item, Afficher, shows
        # the hidden window.
        window = agent.window()
        send_close_request(w.desktop, window)
        wait_until(lambda: window_state(w.desktop, window) == "IsUnMapped", what="the window hidden")
        w.desktop.x("xdotool", "mousemove", "--window", icon, "8", "8", "click", "1")
        menu = wait_until(lambda: [m for m in visible_windows(w.desktop, agent.pid)
                                   if "POPUP_MENU" in window_type(w.desktop, m)], 10, what="the tray menu")
        self.assertTrue(menu)
        # The menu holds the keyboard: keys from the keyboard itself reach it.
        w.desktop.x("xdotool", "key", "Down", "Return")
        wait_until(lambda: window_state(w.desktop, window) == "IsViewable", what="the window shown")
        self.assertEqual(agent.stderr().count("[pelmor-connect] tray:"), 1, agent.stderr())
        w.kill_agent_syncthings()


class OnWayland(Resident):
    """Under a Wayland compositor (weston, headless) with no StatusNotifier
    watcher: there is no X tray to fall back to, and the library is not
    asked for one."""

    def test_no_tray_is_said_once_and_nothing_critical(self):
        w = self.world
        runtime = w.desktop.env["XDG_RUNTIME_DIR"]
        socket = f"pelmor-wayland-{time.monotonic_ns()}"
        weston = w.desktop.start(["weston", "--backend=headless-backend.so", "--socket=" + socket,
                                  "--idle-time=0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (weston.terminate(), weston.wait()))
        wait_until(lambda: os.path.exists(os.path.join(runtime, socket)), what="weston's socket")
        agent = self.start_agent(GDK_BACKEND="wayland", WAYLAND_DISPLAY=socket)
        self.assertEqual(agent.page.invoke("get_local_state")[0], "resolved")
        wait_until(lambda: NO_HOST in agent.stderr(), what="the tray line")
        # The library's fallback comes from a timer after its watcher lookup.
        time.sleep(3)
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.stderr().count("[pelmor-connect] tray:"), 1, agent.stderr())
        # A headless weston has no input seat: GTK's complaints about the
        # missing seat and its devices are the compositor's, not the tray's.
        criticals = [line for line in agent.stderr().splitlines() if "CRITICAL" in line
                     and not re.search(r"gdk_(seat|device)_\w+: assertion 'GDK_IS_(SEAT|DEVICE)", line)]
        self.assertEqual(criticals, [], agent.stderr())


# What the page shows and holds, as a user would see it again.
PAGE_STATE = """
    const field = document.activeElement;
    return JSON.stringify({
      screen: document.querySelector('.screen.active').id,
      username: document.getElementById('username').value,
      password: document.getElementById('password').value,
      report: document.getElementById('report-message').value,
      reportOpen: !document.getElementById('report-form').classList.contains('hidden'),
      focus: field.id,
      selection: [field.selectionStart ?? null, field.selectionEnd ?? null],
      scrollY: Math.round(window.scrollY),
    })"""


class PageRelease(WithTrayHost):
    """A window left hidden gives up its page's web process; shown again, the
    page comes back as it was."""

    RELEASE_MS = 1500

    def hide_and_show(self, agent, item, window, released):
        w = self.world
        before = agent.page.execute(PAGE_STATE)
        old = web_processes(agent.pid)
        self.assertEqual(len(old), 1)
        send_close_request(w.desktop, window)
        wait_until(lambda: window_state(w.desktop, window) == "IsUnMapped", what="the window hidden")
        if released:
            wait_until(lambda: not web_processes(agent.pid), 15, what="the web process ended")
        else:
            time.sleep(self.RELEASE_MS * 3 / 1000)
            self.assertEqual(web_processes(agent.pid), old)
        item.click("Afficher")
        # Released, the page came back in a new window process, with a window of its own.
        agent.shown_window()
        wait_until(lambda: len(web_processes(agent.pid)) == 1, 15, what="a web process for the page")
        if released:
            agent.reattach()  # the old page's WebDriver session ended with it
        wait_until(lambda: agent.page.execute(PAGE_STATE) == before, 15,
                   what=f"the page as before ({before})")
        return before

    def test_the_status_screen_comes_back_with_its_text_focus_and_poll(self):
        agent = self.enrolled_agent(PELMOR_TEST_PAGE_RELEASE_MS=str(self.RELEASE_MS))
        item = tray_item_of(self.bus, agent.pid)
        window = agent.window()
        agent.page.click("#report-toggle-btn")
        agent.page.type("#report-message", "à moitié écrit")
        agent.page.execute("document.getElementById('report-message').setSelectionRange(2, 6); return 1")
        state = self.hide_and_show(agent, item, window, released=True)
        self.assertEqual(json.loads(state)["selection"], [2, 6])
        # The new page polls the core again.
        count_polls(agent.page)
        wait_until(lambda: agent.page.execute("return window.polls") >= 1, 10, what="polls once shown")
        # Until the new page has loaded, a picture of the old one covers the
        # view; then a real click reaches the page again.
        x, y = agent.page.execute("""
            const box = document.getElementById('report-toggle-btn').getBoundingClientRect();
            return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]""")
        window = agent.shown_window()  # the new window process's

        def click_reaches_the_page():
            self.world.desktop.x("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")
            return agent.page.execute(
                "return document.getElementById('report-form').classList.contains('hidden')")
        wait_until(click_reaches_the_page, 10, step=0.5, what="a click on the page")
        self.world.kill_agent_syncthings()

    def test_a_command_in_flight_holds_the_page_until_answered(self):
        w = self.world
        agent = self.enrolled_agent(PELMOR_TEST_PAGE_RELEASE_MS=str(self.RELEASE_MS))
        item = tray_item_of(self.bus, agent.pid)
        window = agent.window()
        w.script_cloud(method="POST", path="/connect/report-issue", delay=5, times=1)
        agent.page.click("#report-toggle-btn")
        agent.page.type("#report-message", "lent")
        agent.page.click("#report-send-btn")
        wait_until(lambda: w.cloud_requests("/connect/report-issue"), what="the report in flight")
        send_close_request(w.desktop, window)
        page = web_processes(agent.pid)
        time.sleep(self.RELEASE_MS * 2 / 1000)
        self.assertEqual(web_processes(agent.pid), page, "the page ended with its report unanswered")
        wait_until(lambda: not web_processes(agent.pid), 20, what="the web process ended once answered")
        item.click("Afficher")
        agent.shown_window()
        agent.reattach()
        self.assertEqual(agent.page.execute("""return [
            document.getElementById('report-message').value,
            document.getElementById('report-success').classList.contains('hidden'),
            document.getElementById('report-send-btn').disabled]"""), ["", False, False])
        w.kill_agent_syncthings()

    def test_a_typed_password_keeps_the_page_until_it_is_cleared(self):
        agent = self.start_agent(PELMOR_TEST_PAGE_RELEASE_MS=str(self.RELEASE_MS))
        item = tray_item_of(self.bus, agent.pid)
        window = agent.window()
        wait_until(lambda: agent.page.execute("return document.querySelector('.screen.active')?.id ?? ''")
                   == "login-screen", what="the login screen")
        agent.page.type("#username", "alice")
        agent.page.type("#password", "correct horse")
        self.hide_and_show(agent, item, window, released=False)
        agent.page.execute("document.getElementById('password').value = ''; return 1")
        agent.page.execute("document.getElementById('username').focus(); return 1")
        self.hide_and_show(agent, item, window, released=True)


def tray_items_or_none(connection):
    try:
        return tray_items(connection)
    except Exception:
        return None


class CloseHides(Resident):
    def test_close_request_hides_and_the_agent_goes_on(self):
        w = self.world
        agent = self.enrolled_agent()
        window = agent.window()
        self.assertEqual(window_state(w.desktop, window), "IsViewable")
        send_close_request(w.desktop, window)
        wait_until(lambda: window_state(w.desktop, window) == "IsUnMapped", what="the window hidden")
        w.clear_cloud_requests()
        w.wait_heartbeat(self.token)
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.page.execute("return document.querySelector('.screen.active').id"),
                         "status-screen")
        w.kill_agent_syncthings()


if __name__ == "__main__":
    unittest.main()
