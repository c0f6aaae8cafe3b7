"""The whole journey in the real window, as a person makes it: log in, pick
the folder in GTK's own folder dialog, watch a file reach the server's
Syncthing, disconnect."""

import os
import time
import unittest

from agent_world import DEFAULT_CONFIG_TEXT, AgentWorld, wait_until

CONFIRM = "Déconnecter cet appareil ? La synchronisation s'arrêtera."


class Journey(unittest.TestCase):
    def setUp(self):
        self.world = AgentWorld().__enter__()
        self.addCleanup(self.world.__exit__, None, None, None)

    def text(self, element_id):
        return self.world.page.execute("return document.getElementById(arguments[0]).textContent", element_id)

    def wait_text(self, element_id, expected, timeout=30):
        wait_until(lambda: self.text(element_id) == expected, timeout, step=0.2,
                   what=f"#{element_id} to read {expected!r} (it reads {self.text(element_id)!r})")

    def pick_in_folder_dialog(self, path):
        """Clicks "Choisir…" and chooses `path` in the folder dialog with the keyboard."""
        w = self.world
        before = set(w.desktop.visible_windows())
        w.page.click("#choose-folder-btn")

        def dialog():
            shown = w.desktop.visible_windows("^pelmor-connect$")
            return [x for x in shown if x not in before]
        [window] = wait_until(dialog, 15, what="the folder dialog")
        key = lambda *keys: w.desktop.x("xdotool", "key", "--delay", "50", *keys)  # noqa: E731
        w.desktop.x("xdotool", "windowfocus", "--sync", window)
        time.sleep(0.3)
        key("alt+Home")  # from the home folder, not the empty "Recent" view, "Open" can accept
        time.sleep(0.3)
        key("ctrl+l")
        time.sleep(0.2)
        w.desktop.x("xdotool", "type", "--delay", "20", path)
        time.sleep(0.5)
        key("Delete")  # the inline completion
        key("Return")
        wait_until(lambda: window not in w.desktop.visible_windows(),
                   10, what="the folder dialog to close")

    def test_login_choose_folder_sync_a_file_and_disconnect(self):
        w = self.world
        page = w.start_agent()
        self.assertEqual(w.screen(), "login-screen")
        page.type("#username", "alice")
        page.type("#password", "correct horse")
        page.type("#device-name", "  Laptop  ")
        page.click("#login-btn")
        wait_until(lambda: w.screen() == "folder-screen", 30, what="the folder screen")
        self.assertEqual(w.config()["device_name"], "Laptop")

        # The home folder is refused silently: the field stays empty, no message.
        self.pick_in_folder_dialog(w.home)
        time.sleep(0.5)
        self.assertEqual(page.execute("return document.getElementById('folder-path').value"), "")
        self.assertEqual(self.text("folder-error"), "")
        self.assertTrue(page.execute("return document.getElementById('start-sync-btn').disabled"))

        folder = w.folder("Pelmor Sync")
        self.pick_in_folder_dialog(folder)
        wait_until(lambda: page.execute("return document.getElementById('folder-path').value") == folder,
                   10, what="the chosen folder in the field")
        page.click("#start-sync-btn")
        wait_until(lambda: w.screen() == "status-screen", 30, what="the status screen")
        self.assertEqual(self.text("status-folder"), folder)
        self.wait_text("status-connected", "Connecté", timeout=60)

        with open(os.path.join(folder, "bonjour.txt"), "w", encoding="utf-8") as f:
            f.write("Bonjour depuis ce PC\n")
        page.click("#rescan-btn")
        arrived = os.path.join(w.cloud_info["server_syncthing"]["folder"], "bonjour.txt")

        def on_the_server():
            try:
                with open(arrived, encoding="utf-8") as f:
                    return f.read() == "Bonjour depuis ce PC\n"
            except OSError:
                return False
        wait_until(on_the_server, 90, step=0.5, what="the file on the server's side")
        self.wait_text("status-state", "à jour")
        self.wait_text("status-eta", "À jour")
        self.wait_text("status-files", "1 / 1")
        self.assertEqual(self.text("status-error"), "")

        page.click("#disconnect-btn")
        self.assertEqual(wait_until(self.alert_text, 10, what="the confirmation"), CONFIRM)
        page.accept_alert()
        wait_until(lambda: w.screen() == "login-screen", 30, what="the login screen")
        w.wait_syncthing_gone()
        self.assertEqual(w.config_text(), DEFAULT_CONFIG_TEXT)
        self.assertEqual(w.agent_token_items(), [])
        self.assertTrue(os.path.exists(os.path.join(folder, "bonjour.txt")))

    def alert_text(self):
        try:
            return self.world.page.alert_text()
        except Exception:
            return None


if __name__ == "__main__":
    unittest.main()
