"""The real agent's tray icon, read and clicked as a StatusNotifier host does
it on a private session bus, and its window hidden by a close request."""

import json
import os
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
    tray_items, wait_until, web_processes, window_state)
from agent_world import WorldTestCase, rest_status  # noqa: E402


def mapped_windows(desktop, pid):
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "."],
                         env=desktop.env, capture_output=True, text=True).stdout
    return out.split()

NO_LIBRARY = "[pelmor-connect] tray: no AppIndicator library;"
NO_HOST = "[pelmor-connect] tray: no StatusNotifier host on the session bus;"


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
        wait_until(lambda: window_state(w.desktop, window) == "IsViewable", what="the window shown")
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
        wait_until(lambda: window_state(w.desktop, window) == "IsViewable", what="the window shown")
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
