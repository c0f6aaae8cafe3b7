"""The synchronisation state outside the window, with the real Syncthing pair
(the agent's and the cloud server's own): the tray item's title and icon as
a StatusNotifier host reads them, and the desktop notifications as a
notification service receives them, on a private session bus."""

import json
import os
import re
import shutil
import sys
import time
import unittest
import urllib.error
import urllib.request

from resident import (  # noqa: E402
    Agent, bus, start_notifications, start_watcher, stop_watcher, tray_history, tray_item_of, wait_until)
from agent_world import REST, StalledListener, WorldTestCase  # noqa: E402

import syncthing_home  # noqa: E402

SYNCING = re.compile(r"^Synchronisation… \d{1,2} %$")
ICON_PREFIX = "cloud_pelmor_connect_tray-"
SIZE = 12 * 1024 * 1024
# The shortened connection-lost delay. The server's Syncthing stays away
# longer than this; the agent's own Syncthing, killed and started again, must
# reach the server within it, which took more than 3 s on a loaded machine.
LOST_MS = 10000


def rescan(api_key, folder_id):
    """Asks Syncthing to scan the folder now; a folder in error refuses with 500."""
    request = urllib.request.Request(REST + "/rest/db/scan?folder=" + folder_id, data=b"", method="POST",
                                     headers={"X-API-Key": api_key})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()
    except urllib.error.HTTPError:
        pass


class SyncStateOutsideTheWindow(WorldTestCase):
    def setUp(self):
        super().setUp()
        w = self.world
        self.bus = bus(w.keyring.address)
        self.addCleanup(self.bus.close)
        self.host = start_watcher(w)
        self.addCleanup(stop_watcher, self.host)
        self.record = os.path.join(w.tmp, f"notifications-{time.monotonic_ns()}.jsonl")
        self.notifications = start_notifications(w, self.record)
        self.addCleanup(stop_watcher, self.notifications)
        # The agent's Syncthing dials the server again within seconds, not
        # after Syncthing's default minute, and sends at 4 MB/s, so that a
        # sync lasts long enough for a host to see it.
        tree = syncthing_home.load(w.syncthing_home)
        options = tree.getroot().find("options")
        for name, value in (("reconnectionIntervalS", "2"), ("maxSendKbps", "4096"),
                            ("limitBandwidthInLan", "true")):
            syncthing_home.set_child(options, name, value)
        syncthing_home.save(tree, w.syncthing_home)

    def notified(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def summaries(self):
        return [n["summary"] for n in self.notified()]

    def test_the_tray_and_the_notices_follow_syncthing_from_login_to_disconnect(self):
        w = self.world
        agent = Agent(w, env={"PELMOR_TEST_CONNECTION_LOST_MS": str(LOST_MS)})
        self.addCleanup(agent.stop)
        self.addCleanup(lambda: sys.stderr.write("agent's stderr:\n" + agent.stderr()))
        item = tray_item_of(self.bus, agent.pid)

        def shown():
            props = item.properties()
            return str(props["Title"]), str(props["IconName"])

        def wait_shown(check, what, timeout=60):
            def matching():
                now = shown()
                return now if check(*now) else None
            return wait_until(matching, timeout, step=0.2, what=f"{what} (shows {shown()!r})")

        # Not enrolled: not set up, at once.
        wait_shown(lambda t, i: (t, i) == ("Non configuré", ICON_PREFIX + "not-set-up"), "not set up")
        self.assertEqual(agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                                     "deviceName": "Laptop"})[0], "resolved")

        # A folder holding a file: its first full sync goes through "syncing".
        folder = w.folder("Pelmor")
        with open(os.path.join(folder, "photos.bin"), "wb") as f:
            f.write(os.urandom(SIZE))
        self.assertEqual(agent.page.invoke("set_sync_folder", {"folderPath": folder})[0], "resolved")
        arrived = os.path.join(w.cloud_info["server_syncthing"]["folder"], "photos.bin")
        wait_shown(lambda t, i: SYNCING.match(t) is not None, "syncing")
        wait_shown(lambda t, i: (t, i) == ("À jour", ICON_PREFIX + "up-to-date"), "up to date", 120)
        # Up to date means the server has it all: not before its Syncthing
        # has announced the file.
        self.assertTrue(os.path.exists(arrived) and os.path.getsize(arrived) == SIZE,
                        "the tray says up to date while the server lacks the file")
        history = tray_history(self.bus, item)
        titles = [t for t, _ in history]
        first_syncing = next((n for n, t in enumerate(titles) if SYNCING.match(t)), None)
        self.assertIsNotNone(first_syncing, history)
        self.assertIn("Non configuré", titles[:first_syncing], history)
        self.assertIn("À jour", titles[first_syncing:], history)
        self.assertTrue(all(i == ICON_PREFIX + "syncing" for t, i in history if SYNCING.match(t)), history)
        wait_until(lambda: "Dossier synchronisé" in self.summaries(), 10, what="the first-sync notice")

        # The server's Syncthing goes away: offline, and after the delay one notice.
        w.cloud_control("POST", "/server-syncthing/stop", {})
        wait_shown(lambda t, i: (t, i) == ("Hors ligne", ICON_PREFIX + "offline"), "offline", 30)
        wait_until(lambda: "Connexion perdue" in self.summaries(), LOST_MS / 1000 + 10,
                   what="the connection-lost notice")
        time.sleep(LOST_MS / 1000 + 1)
        self.assertEqual(self.summaries().count("Connexion perdue"), 1, self.notified())
        w.cloud_control("POST", "/server-syncthing/start", {})
        wait_shown(lambda t, i: (t, i) == ("À jour", ICON_PREFIX + "up-to-date"), "up to date again", 60)

        # Syncthing dies and the agent starts it again: the new one's watcher
        # is the one that sees what follows.
        old = w.only_syncthing().pid
        w.kill_agent_syncthings()
        restarted = w.only_syncthing(30)
        self.assertNotEqual(restarted.pid, old)
        key = restarted.api_key

        # The folder's path disappears: the folder stops with Syncthing's error.
        shutil.move(folder, folder + " (ailleurs)")
        rescan(key, w.config()["folder_id"])
        title, icon = wait_shown(lambda t, i: t.startswith("Erreur : "), "the folder's error", 30)
        self.assertEqual(icon, ICON_PREFIX + "error")
        self.assertIn("path", title)
        wait_until(lambda: "Synchronisation arrêtée" in self.summaries(), 10, what="the error notice")
        rescan(key, w.config()["folder_id"])
        time.sleep(2)
        self.assertEqual(self.summaries().count("Synchronisation arrêtée"), 1, self.notified())
        self.assertTrue(shown()[0].startswith("Erreur : "))
        self.assertEqual(sorted(self.summaries()),
                         ["Connexion perdue", "Dossier synchronisé", "Synchronisation arrêtée"], self.notified())
        self.assertTrue(all(n["app_name"] == "Pelmor Rododor" for n in self.notified()))

        # Disconnect: not set up, and nothing asks Syncthing's address any more.
        self.assertEqual(agent.page.invoke("disconnect")[0], "resolved")
        wait_shown(lambda t, i: t == "Non configuré", "not set up after the disconnect", 30)
        w.wait_syncthing_gone()
        with StalledListener() as listener:
            time.sleep(5)
        self.assertEqual(listener.asking, 0)
        self.assertEqual(item.menu() and [label for _, label in item.menu()], ["Afficher", "Quitter"])
        self.assertNotIn("notifications:", agent.stderr())

        # Without a notification service, a notice costs one line and nothing else.
        stop_watcher(self.notifications)
        self.assertEqual(agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                                     "deviceName": "Laptop"})[0], "resolved")
        self.assertEqual(agent.page.invoke("set_sync_folder", {"folderPath": w.folder("Vide")})[0], "resolved")
        wait_shown(lambda t, i: t == "À jour", "the empty folder up to date", 60)
        wait_until(lambda: "notifications:" in agent.stderr(), 10, what="the line on stderr")
        self.assertEqual(agent.stderr().count("[pelmor-connect] notifications:"), 1, agent.stderr())
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.page.invoke("get_local_state")[0], "resolved")


if __name__ == "__main__":
    unittest.main()
