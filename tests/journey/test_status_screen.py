"""The status screen in the real window against the real Syncthing pair: it
says up to date only when the server's Syncthing holds the whole folder,
follows the server's side while it receives, and says the synchronisation
is stopped while the agent's own Syncthing does not answer."""

import json
import os
import signal
import time
import unittest

from agent_world import WorldTestCase, wait_until
from pelmor_webdriver import WebDriverError  # noqa: E402

import syncthing_home  # noqa: E402

BIG = 50 * 1024 * 1024
# The agent's Syncthing sends at most this many KiB/s, so the big file
# takes about 25 s.
SEND_KBPS = 2048


class StatusScreen(WorldTestCase):
    def setUp(self):
        super().setUp()
        w = self.world
        # The agent's Syncthing dials the server again within seconds, not
        # after Syncthing's default minute, and sends at a limited rate.
        tree = syncthing_home.load(w.syncthing_home)
        options = tree.getroot().find("options")
        for name, value in (("reconnectionIntervalS", "2"), ("maxSendKbps", str(SEND_KBPS)),
                            ("limitBandwidthInLan", "true")):
            syncthing_home.set_child(options, name, value)
        syncthing_home.save(tree, w.syncthing_home)
        w.start_agent()

    def shown(self):
        """What the status screen shows now."""
        return self.world.page.execute("""
            const text = (id) => document.getElementById(id).textContent;
            return {
              connected: text('status-connected'), state: text('status-state'),
              files: text('status-files'), need_files: text('status-need-files'),
              need_bytes: text('status-need-bytes'), eta: text('status-eta'),
              width: document.getElementById('progress-fill').style.width,
              header: document.querySelector('header .dot').className,
              error: text('status-error'),
            };""")

    @staticmethod
    def says_up_to_date(shown):
        return (shown["state"] == "à jour" or shown["eta"] == "À jour" or shown["width"] == "100%"
                or shown["header"] == "dot ok")

    def wait_shown(self, check, what, timeout=60):
        def matching():
            now = self.shown()
            return now if check(now) else None
        return wait_until(matching, timeout, step=0.2, what=f"{what} (shows {self.shown()!r})")

    def status(self):
        state, text = self.world.invoke_text("get_sync_status")
        self.assertEqual(state, "resolved", text)
        return json.loads(text)

    def at_server(self, name, size):
        path = os.path.join(self.world.cloud_info["server_syncthing"]["folder"], name)
        try:
            return os.path.getsize(path) == size
        except OSError:
            return False

    def watch_until_at_server(self, name, size, timeout):
        """Samples the screen until it says up to date; every sample that
        says so must come after the file reached the server. The samples."""
        samples = []
        deadline = time.monotonic() + timeout
        while True:
            shown = self.shown()
            arrived = self.at_server(name, size)  # read after the screen: never ahead of it
            samples.append((shown, arrived))
            if self.says_up_to_date(shown):
                self.assertTrue(arrived, f"up to date while the server lacks {name}: {shown!r}")
                if shown["state"] == "à jour" and shown["eta"] == "À jour" and shown["header"] == "dot ok":
                    return samples
            self.assertLess(time.monotonic(), deadline, f"never up to date; last {samples[-1]!r}")
            time.sleep(0.2)

    def enroll_and_show_status(self):
        w = self.world
        self.assertEqual(w.invoke("login", {"username": "alice", "password": "correct horse",
                                            "deviceName": "Laptop"})[0], "resolved")
        folder = w.folder("Pelmor")
        self.assertEqual(w.invoke("set_sync_folder", {"folderPath": folder})[0], "resolved")
        w.page.execute("setTimeout(() => location.reload(), 0);")  # the page starts on its status screen

        def on_status_screen():
            try:
                return w.screen() == "status-screen"
            except WebDriverError:  # asked while the page unloads
                return False
        wait_until(on_status_screen, 30, what="the status screen")
        self.wait_shown(lambda s: s["state"] == "à jour" and s["header"] == "dot ok", "the empty folder up to date")
        return folder

    def test_up_to_date_only_once_the_server_holds_the_files(self):
        w = self.world
        folder = self.enroll_and_show_status()

        # The server's Syncthing stopped, a new file here: it waits for the server.
        w.cloud_control("POST", "/server-syncthing/stop", {})
        self.wait_shown(lambda s: s["connected"] == "Hors ligne", "offline", 30)
        letter = b"Bonjour Camille\n"
        with open(os.path.join(folder, "lettre.txt"), "wb") as f:
            f.write(letter)
        # Not left to the file-system watcher, which a busy machine may lack.
        self.assertEqual(w.invoke("force_rescan"), ["resolved", None])
        waiting = self.wait_shown(lambda s: s["need_files"] == "1", "the new file counted as missing", 30)
        self.assertEqual((waiting["state"], waiting["eta"], waiting["files"], waiting["header"]),
                         ("en attente", "en attente", "0 / 1", "dot error"), waiting)
        status = self.status()
        self.assertLess(status["server_completion"], 100, status)
        self.assertEqual((status["server_need_files"], status["server_need_bytes"]), (1, len(letter)), status)
        # The answer keeps its first eleven members, in their order.
        self.assertEqual(list(status)[:11], ["enrolled", "has_folder", "folder_path", "state", "connected",
                                             "global_bytes", "in_sync_bytes", "need_bytes", "global_files",
                                             "in_sync_files", "need_files"])
        self.assertEqual((status["state"], status["global_files"], status["in_sync_files"]), ("idle", 1, 1))
        for _ in range(15):  # several polls: it stays so
            time.sleep(0.4)
            self.assertFalse(self.says_up_to_date(self.shown()), self.shown())

        # The server back: up to date only once the file is there.
        w.cloud_control("POST", "/server-syncthing/start", {})
        self.watch_until_at_server("lettre.txt", len(letter), 90)
        self.assertEqual(self.shown()["files"], "1 / 1")

        # A large file at a limited rate: the screen follows the server's side.
        with open(os.path.join(folder, "film.bin"), "wb") as f:
            f.write(os.urandom(BIG))
        # Until Syncthing has scanned it, nothing knows of the file.
        self.assertEqual(w.invoke("force_rescan"), ["resolved", None])
        self.wait_shown(lambda s: s["files"].endswith(" / 2"), "the big file counted", 60)
        samples = self.watch_until_at_server("film.bin", BIG, 180)
        moving = [s for s, arrived in samples if not arrived and s["state"] == "synchronisation"]
        self.assertTrue(moving, samples[:5])
        self.assertTrue(all(s["need_files"] == "1" and s["files"] == "1 / 2" and s["header"] == "dot"
                            for s in moving), moving)
        widths = {int(s["width"].rstrip("%")) for s in moving}
        self.assertTrue(all(w < 100 for w in widths), widths)
        self.assertGreater(len(widths), 2, f"the bar did not move: {widths}")
        remaining = [s["need_bytes"] for s in moving]
        self.assertGreater(len(set(remaining)), 2, f"the remaining data did not shrink: {remaining}")
        estimates = [s["eta"] for s in moving if s["eta"] not in ("Calcul en cours…",)]
        self.assertTrue(estimates and all(e.endswith((" s", " min")) or e == "quelques secondes"
                                          for e in estimates), [s["eta"] for s in moving])
        self.assertEqual(self.shown()["files"], "2 / 2")
        self.assertEqual(self.status()["server_completion"], 100)

    def test_the_synchronisation_is_stopped_while_the_agents_syncthing_is_down(self):
        w = self.world
        self.enroll_and_show_status()
        old = w.only_syncthing().pid
        # Frozen first, so that it stays down for longer than a poll (a read
        # waits 10 s for it), then killed: the agent starts it again.
        frozen = w.agent_syncthings()
        for p in frozen:
            os.kill(p.pid, signal.SIGSTOP)
        self.addCleanup(lambda: [os.kill(p.pid, signal.SIGCONT) for p in w.agent_syncthings()])
        stopped = self.wait_shown(lambda s: s["state"] == "synchronisation arrêtée", "the stopped text", 40)
        self.assertEqual({k: stopped[k] for k in ("connected", "files", "need_files", "need_bytes", "eta",
                                                   "width", "header")},
                         {"connected": "Hors ligne", "files": "— / —", "need_files": "—", "need_bytes": "—",
                          "eta": "—", "width": "0%", "header": "dot error"})
        self.assertTrue(stopped["error"].startswith("error sending request for url (http://127.0.0.1:8384"),
                        stopped)
        for _ in range(15):  # while it does not answer, it stays so
            time.sleep(0.4)
            self.assertEqual(self.shown(), stopped)
        w.kill_agent_syncthings()
        # The agent starts its Syncthing again: the figures come back.
        self.assertNotEqual(w.only_syncthing(60).pid, old)
        back = self.wait_shown(lambda s: s["state"] == "à jour", "the figures again", 90)
        self.assertEqual((back["files"], back["eta"], back["width"], back["header"], back["error"]),
                         ("0 / 0", "À jour", "100%", "dot ok", ""))


if __name__ == "__main__":
    unittest.main()
