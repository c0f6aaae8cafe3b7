"""The status screen as a screen reader reads it: the agent's own window with
the accessibility bus on (NO_AT_BRIDGE unset, at-spi-bus-launcher started
here), its page read through AT-SPI (GObject introspection's Atspi), with
the scripted `invoke` of page_behaviour_test in place of the core.

Needs PELMOR_EXE: an executable built with PELMOR_AUTOMATION=ON.
"""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "webdriver"))

from pelmor_webdriver import Browser, Desktop  # noqa: E402

BINARY = os.environ.get("PELMOR_EXE", "")
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

desktop = None
browser = None
Atspi = None


def a11y_bus_address(env):
    """The accessibility bus's address, once the launcher serves org.a11y.Bus."""
    deadline = time.monotonic() + 20
    while True:
        answer = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"], env=env, capture_output=True, text=True)
        if answer.returncode == 0 and answer.stdout.strip():
            return answer.stdout.strip()
        if time.monotonic() > deadline:
            raise RuntimeError("the accessibility bus did not start: " + answer.stderr)
        time.sleep(0.1)


def setUpModule():
    global desktop, browser, Atspi
    if not BINARY:
        raise unittest.SkipTest("PELMOR_EXE is not set")
    desktop = Desktop()
    # This desktop, and only it, has the accessibility bridge on.
    del desktop.env["NO_AT_BRIDGE"]
    desktop.env.pop("GTK_A11Y", None)
    desktop.__enter__()
    try:
        desktop.start([BUS_LAUNCHER, "--launch-immediately"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        address = a11y_bus_address(desktop.env)
        # Atspi reads these once, when it is first imported.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = desktop.bus_address
        os.environ["AT_SPI_BUS_ADDRESS"] = address
        os.environ["DISPLAY"] = desktop.display
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi as atspi
        Atspi = atspi
        Atspi.init()
        browser = Browser(desktop, BINARY, env={
            "PELMOR_TEST_INVOKE_SCRIPT": os.path.join(HERE, "scripted_invoke.js"),
        }).__enter__()
    except BaseException:
        desktop.stop()
        raise


def tearDownModule():
    if browser:
        browser.close()
    if desktop:
        desktop.stop()


def status(**fields):
    answer = {
        "enrolled": True, "has_folder": True, "folder_path": "/home/camille/Pelmor",
        "state": "idle", "connected": True,
        "global_bytes": 0, "in_sync_bytes": 0, "need_bytes": 0,
        "global_files": 0, "in_sync_files": 0, "need_files": 0,
        "server_completion": 100, "server_need_files": 0, "server_need_bytes": 0,
    }
    answer.update(fields)
    return answer


def walk(node, depth=0):
    """Every accessible under `node`, itself included."""
    yield node
    if depth > 40:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def text_of(node):
    text = node.get_text_iface()
    return text.get_text(0, text.get_character_count()) if text else ""


class StatusScreenThroughAtspi(unittest.TestCase):
    def page(self):
        """The accessible of the page's document in the agent's window."""
        def find():
            root = Atspi.get_desktop(0)
            for i in range(root.get_child_count()):
                app = root.get_child_at_index(i)
                if app is None:
                    continue
                for node in walk(app):
                    if node.get_role() == Atspi.Role.DOCUMENT_WEB:
                        return node
            return None
        return self.wait(find, "the page's document on the accessibility bus")

    def wait(self, check, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.2)

    def start(self, enrolled=False, folder=""):
        browser.execute("window.name = '';")
        browser.call("POST", "/refresh", {})
        self.assertTrue(browser.wait_for(
            "return !!window.__test && window.__calls.some((c) => c.cmd === 'get_local_state');"))
        browser.execute("__test.answer('check_for_update', {value: null});")
        browser.execute("__test.answer('get_local_state', arguments[0]);",
                        {"value": {"enrolled": enrolled, "sync_folder_path": folder}})

    def answer_status(self, value):
        browser.execute("__test.answer('get_sync_status', arguments[0]);", {"value": value})
        browser.execute("__test.advance(3000);")

    def read_panel(self):
        """{name: (role, text)} of the named accessibles of the status screen."""
        found = {}
        for node in walk(self.page()):
            name = node.get_name()
            if name:
                found.setdefault(name, (node.get_role(), text_of(node), node))
        return found

    def test_each_value_reads_with_its_caption_and_the_bar_with_its_value(self):
        self.start(enrolled=True, folder="/home/camille/Pelmor")
        self.answer_status(status(global_files=7, in_sync_files=3, need_files=4, need_bytes=5_000_000,
                                  state="syncing", server_completion=None))
        browser.wait_for("return document.getElementById('status-files').textContent === '3 / 7';")
        expected = {
            "Dossier": "/home/camille/Pelmor",
            "Connexion": "Connecté",
            "État": "synchronisation",
            "Fichiers synchronisés": "3 / 7",
            "Fichiers restants": "4",
            "Données restantes": "4.8 Mo",
            "Temps estimé restant": "Calcul en cours…",
        }

        def named():
            panel = self.read_panel()
            got = {name: panel[name][1].strip() for name in expected if name in panel}
            return panel if got == expected else None
        panel = self.wait(named, f"the named values {expected} (read: {self.read_panel_texts()})")
        for name in expected:
            self.assertEqual(panel[name][0], Atspi.Role.STATUS_BAR, name)
        # Only the state is announced when it changes.
        attributes = {name: panel[name][2].get_attributes() or {} for name in expected}
        self.assertEqual({n: a.get("live") for n, a in attributes.items()},
                         {n: "polite" if n == "État" else "off" for n in expected})

        role, _, bar = panel["Progression"]
        self.assertEqual(role, Atspi.Role.PROGRESS_BAR)
        value = bar.get_value_iface()
        self.assertEqual((value.get_minimum_value(), value.get_maximum_value(), value.get_current_value()),
                         (0, 100, 43))

    def read_panel_texts(self):
        return {name: text for name, (_, text, _) in self.read_panel().items()}

    def test_the_login_screen_has_the_keyboard_in_the_user_name_field(self):
        self.start()

        def focused_field():
            for node in walk(self.page()):
                states = node.get_state_set()
                if node.get_role() == Atspi.Role.ENTRY and states.contains(Atspi.StateType.FOCUSED):
                    return node.get_name()
            return None
        self.assertEqual(self.wait(focused_field, "a focused field"), "Identifiant")


if __name__ == "__main__":
    unittest.main()
