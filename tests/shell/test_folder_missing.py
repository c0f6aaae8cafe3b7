"""The synchronised folder gone (its drive unmounted, or renamed away), with
the real Syncthing pair: the server keeps every file, the tray (read as a
StatusNotifier host reads it), one notification and the status screen say
where the folder was and never "à jour", nothing recreates the folder, and
once it is back the sync goes on by itself."""

import json
import os
import sys
import time
import unittest

from resident import (  # noqa: E402
    Agent, bus, start_notifications, start_watcher, stop_watcher, tray_item_of, wait_until)
from agent_world import WorldTestCase  # noqa: E402

import syncthing_home  # noqa: E402

ICON_PREFIX = "cloud_pelmor_connect_tray-"
UP_TO_DATE = ("À jour", ICON_PREFIX + "up-to-date")
MISSING_NOTICE = "Dossier introuvable"


class FolderGone(WorldTestCase):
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
        tree = syncthing_home.load(w.syncthing_home)
        syncthing_home.set_child(tree.getroot().find("options"), "reconnectionIntervalS", "2")
        syncthing_home.save(tree, w.syncthing_home)

    def notified(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def test_a_folder_renamed_away_is_said_and_the_sync_resumes_when_it_is_back(self):
        w = self.world
        agent = Agent(w, env={"PELMOR_TEST_FOLDER_LOOK_MS": "500"})
        self.addCleanup(agent.stop)
        self.addCleanup(lambda: sys.stderr.write("agent's stderr:\n" + agent.stderr()))
        item = tray_item_of(self.bus, agent.pid)

        def shown():
            props = item.properties()
            return str(props["Title"]), str(props["IconName"])

        self.assertEqual(agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                                     "deviceName": "Laptop"})[0], "resolved")
        folder = w.folder(f"Pelmor-{time.monotonic_ns()}")
        names = [f"doc-{n}.txt" for n in range(30)]
        for name in names:
            with open(os.path.join(folder, name), "w") as f:
                f.write(name)
        self.assertEqual(agent.page.invoke("set_sync_folder", {"folderPath": folder})[0], "resolved")
        server = w.cloud_info["server_syncthing"]["folder"]
        wait_until(lambda: all(os.path.exists(os.path.join(server, n)) for n in names), 120,
                   what="the files on the server")
        wait_until(lambda: shown() == UP_TO_DATE, 60, what=f"up to date (shows {shown()!r})")

        # Renamed away, as an unmounted drive leaves its mount point.
        away = folder + "-away"
        os.rename(folder, away)
        missing = ("Dossier introuvable : " + folder, ICON_PREFIX + "folder-missing")
        wait_until(lambda: shown() == missing, 30, step=0.2, what=f"the folder said missing (shows {shown()!r})")
        notices = wait_until(lambda: [n for n in self.notified() if n["summary"] == MISSING_NOTICE], 10,
                             what="the notice")
        self.assertIn(folder, notices[0]["body"])
        self.assertIn("Rien ne sera supprimé sur le serveur", notices[0]["body"])
        status = agent.page.invoke("get_sync_status")[1]
        self.assertIs(status["folder_missing"], True)
        agent.page.execute("setTimeout(() => location.reload(), 0);")

        def page_state():
            try:
                return agent.page.execute(
                    "return [document.querySelector('.screen.active')?.id,"
                    " document.getElementById('status-state').textContent,"
                    " document.getElementById('status-error').textContent];")
            except Exception:
                return None
        wait_until(lambda: (page_state() or [None])[0] == "status-screen"
                   and page_state()[1] == "dossier introuvable", 20, what=f"the page (shows {page_state()!r})")
        self.assertIn("introuvable", page_state()[2])
        time.sleep(12)  # Syncthing's watcher delay, and a few of the agent's looks
        self.assertTrue(all(os.path.exists(os.path.join(server, n)) for n in names), "the server lost files")
        self.assertFalse(os.path.exists(folder), "the folder was made again")
        self.assertEqual(shown(), missing)
        self.assertEqual([n["summary"] for n in self.notified()].count(MISSING_NOTICE), 1, self.notified())

        # Back: the sync goes on by itself.
        os.rename(away, folder)
        wait_until(lambda: shown() == UP_TO_DATE, 60, step=0.2, what=f"up to date again (shows {shown()!r})")
        with open(os.path.join(folder, "après.txt"), "w") as f:
            f.write("de retour\n")
        wait_until(lambda: os.path.exists(os.path.join(server, "après.txt")), 60, what="the new file on the server")
        self.assertTrue(all(os.path.exists(os.path.join(server, n)) for n in names))


if __name__ == "__main__":
    unittest.main()
