"""A mass deletion in the synchronised folder, with the real Syncthing pair
(the agent's and the cloud server's own): held before Syncthing sends it,
said by the tray (read as a StatusNotifier host reads it), one notification
(as a notification service receives it) and the status screen, kept across
a restart of the agent, and answered either way.

The hold is proven by Syncthing's own state rather than by a minute's wait:
the folder is receive-only with the deletions recorded as local changes, a
forced scan and Syncthing's watcher delay have passed, and the server still
has every file."""

import hashlib
import json
import os
import shutil
import sys
import time
import unittest
import urllib.request

from resident import (  # noqa: E402
    Agent, bus, start_notifications, start_watcher, stop_watcher, tray_item_of, wait_until)
from agent_world import REST, WorldTestCase, rest_get  # noqa: E402

import syncthing_home  # noqa: E402

ICON_PREFIX = "cloud_pelmor_connect_tray-"
HELD = ("Suppressions en attente", ICON_PREFIX + "deletions-held")
UP_TO_DATE = ("À jour", ICON_PREFIX + "up-to-date")
HELD_NOTICE = "Suppressions en attente"
# Syncthing's watcher waits this long before it scans what changed.
WATCHER_DELAY_S = 10


def rest_post(api_key, path, base=REST, timeout=60):
    request = urllib.request.Request(base + path, data=b"", method="POST", headers={"X-API-Key": api_key})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        answer.read()


def checksums(folder):
    """sha256 of every file of the user's below `folder`, by relative path."""
    sums = {}
    for top, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != ".stversions"]
        for name in files:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder)
            if relative in (".stfolder", ".stignore") or name.startswith(".syncthing."):
                continue
            try:
                with open(path, "rb") as f:
                    sums[relative] = hashlib.sha256(f.read()).hexdigest()
            except FileNotFoundError:
                pass  # deleted while read
    return sums


class MassDeletionHeld(WorldTestCase):
    def setUp(self):
        super().setUp()
        w = self.world
        for name in ("deletion-hold", "held-files"):
            path = os.path.join(w.config_dir, name)
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else (
                os.unlink(path) if os.path.lexists(path) else None)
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
        self.memory = os.path.join(w.config_dir, "deletion-hold")

    # ---------------------------------------------------------------- helpers

    def start_agent(self):
        agent = Agent(self.world)
        self.addCleanup(agent.stop)
        self.addCleanup(lambda: sys.stderr.write("agent's stderr:\n" + agent.stderr()))
        self.item = tray_item_of(self.bus, agent.pid)
        return agent

    def shown(self):
        props = self.item.properties()
        return str(props["Title"]), str(props["IconName"])

    def wait_shown(self, look, what, timeout=60):
        return wait_until(lambda: self.shown() == look, timeout, step=0.2,
                          what=f"{what} (shows {self.shown()!r})")

    def summaries(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line)["summary"] for line in f]
        except FileNotFoundError:
            return []

    def key(self):
        return self.world.config()["syncthing_api_key"]

    def folder_id(self):
        return self.world.config()["folder_id"]

    def server_folder(self):
        return self.world.cloud_info["server_syncthing"]["folder"]

    def folder_type(self):
        return rest_get(self.key(), "/rest/config/folders/" + self.folder_id())["type"]

    def local_status(self):
        return rest_get(self.key(), "/rest/db/status?folder=" + self.folder_id())

    def to_status_screen(self, agent):
        agent.page.execute("setTimeout(() => location.reload(), 0);")

        def on_status_screen():
            try:
                return agent.page.execute("return document.querySelector('.screen.active')?.id") == "status-screen"
            except Exception:
                return False
        wait_until(on_status_screen, 20, what="the status screen")

    def held_block(self, agent):
        return agent.page.execute(
            "const block = document.getElementById('deletions-held');"
            "return [!block.classList.contains('hidden'), document.getElementById('deletions-held-text').textContent,"
            " document.getElementById('status-state').textContent];")

    def enroll_with_files(self, agent, count):
        w = self.world
        self.assertEqual(agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                                     "deviceName": "Laptop"})[0], "resolved")
        folder = w.folder(f"Pelmor-{time.monotonic_ns()}")
        os.makedirs(os.path.join(folder, "docs"))
        for n in range(count):
            sub = "docs" if n % 2 else ""
            with open(os.path.join(folder, sub, f"file-{n:03}.txt"), "w") as f:
                f.write(f"contenu {n} " * (n + 1))
        self.assertEqual(agent.page.invoke("set_sync_folder", {"folderPath": folder})[0], "resolved")
        wait_until(lambda: len(checksums(self.server_folder())) == count, 180, what=f"{count} files on the server")
        self.wait_shown(UP_TO_DATE, "up to date", 60)
        self.to_status_screen(agent)
        return folder

    def delete_all_but_the_marker(self, folder):
        for entry in os.listdir(folder):
            path = os.path.join(folder, entry)
            if entry == ".stfolder":
                continue
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)

    def prove_held(self, agent, expected, directories):
        """The deletions are recorded and kept here: the folder receive-only,
        a scan forced from the page, Syncthing's watcher delay passed, and
        the server has every file still."""
        self.assertEqual(self.folder_type(), "receiveonly")
        self.assertEqual(agent.page.invoke("force_rescan")[0], "resolved")
        time.sleep(WATCHER_DELAY_S + 2)
        rest_post(self.key(), "/rest/db/scan?folder=" + self.folder_id())
        wait_until(lambda: self.local_status().get("receiveOnlyChangedDeletes") == len(expected) + directories, 30,
                   what=f"the deletions recorded (status {self.local_status()!r})")
        self.assertEqual(checksums(self.server_folder()), expected)
        self.assertEqual(self.shown(), HELD)

    # ---------------------------------------------------------------- tests

    def test_a_mass_deletion_is_held_across_a_restart_and_restored_or_sent_as_the_user_says(self):
        agent = self.start_agent()
        folder = self.enroll_with_files(agent, 120)

        # One file deleted: ordinary work, gone at the server as usual.
        os.unlink(os.path.join(folder, "file-000.txt"))
        wait_until(lambda: not os.path.exists(os.path.join(self.server_folder(), "file-000.txt")), 60,
                   what="one deletion at the server")
        self.assertEqual(self.folder_type(), "sendreceive")
        expected = checksums(self.server_folder())
        self.assertEqual(len(expected), 119)

        # All the rest at once, the marker kept: held.
        self.delete_all_but_the_marker(folder)
        self.wait_shown(HELD, "the deletions held", 30)
        self.assertTrue(os.path.exists(self.memory))
        self.prove_held(agent, expected, directories=1)
        wait_until(lambda: self.held_block(agent)[0], 10, what="the status screen's block")
        shown, text, state = self.held_block(agent)
        self.assertIn("119 fichiers supprimés", text)
        self.assertEqual(state, "Suppressions en attente")
        status = agent.page.invoke("get_sync_status")[1]
        self.assertEqual((status["deletions_held"], status["held_deletions"]), (True, 119))

        # A file made while held stays local, and is kept through the restore.
        with open(os.path.join(folder, "nouveau.txt"), "w") as f:
            f.write("écrit pendant l'attente\n")

        # The agent restarts: still held, still not sent.
        agent.stop()
        agent = self.start_agent()
        self.wait_shown(HELD, "held after the restart", 60)
        self.assertEqual(self.folder_type(), "receiveonly")
        self.to_status_screen(agent)
        wait_until(lambda: self.held_block(agent)[0], 20, what="the block after the restart")
        self.assertEqual(checksums(self.server_folder()), expected)
        self.assertEqual(self.summaries().count(HELD_NOTICE), 2, self.summaries())  # one per run

        # "Restaurer les fichiers": every file back, identical to the server's.
        agent.page.execute("document.getElementById('restore-deletions-btn').click();")
        wait_until(lambda: agent.page.invoke("get_sync_status")[1]["deletions_held"] is False, 120,
                   what="the restore")
        local = checksums(folder)
        self.assertEqual({k: v for k, v in local.items() if k != "nouveau.txt"}, expected)
        self.assertIn("nouveau.txt", local)
        self.assertFalse(os.path.exists(self.memory))
        self.assertEqual(self.folder_type(), "sendreceive")
        wait_until(lambda: os.path.exists(os.path.join(self.server_folder(), "nouveau.txt")), 60,
                   what="the file made while held on the server")
        self.wait_shown(UP_TO_DATE, "up to date after the restore", 60)
        wait_until(lambda: not self.held_block(agent)[0], 10, what="the block gone")

        # A second time, "Supprimer aussi sur le serveur": they go at the server.
        expected = checksums(self.server_folder())
        self.delete_all_but_the_marker(folder)
        self.wait_shown(HELD, "held again", 30)
        self.assertEqual(checksums(self.server_folder()), expected)
        wait_until(lambda: self.held_block(agent)[0], 20, what="the block again")
        agent.page.execute("document.getElementById('confirm-deletions-btn').click();")
        wait_until(lambda: checksums(self.server_folder()) == {}, 90, what="the deletions at the server")
        self.assertEqual(self.folder_type(), "sendreceive")
        self.assertFalse(os.path.exists(self.memory))
        self.wait_shown(UP_TO_DATE, "up to date once sent", 60)
        self.assertEqual(self.summaries().count(HELD_NOTICE), 3, self.summaries())
        self.assertNotIn("deletion hold:", agent.stderr())


if __name__ == "__main__":
    unittest.main()
