"""The synchronisation state outside the window, with the real Syncthing pair
(the agent's and the cloud server's own): the tray item's title and icon as
a StatusNotifier host reads them, and the desktop notifications as a
notification service receives them, on a private session bus."""

import json
import os
import re
import shutil
import signal
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from resident import (  # noqa: E402
    Agent, bus, start_notifications, start_watcher, stop_watcher, tray_history, tray_item_of, wait_until)
from agent_world import REST, StalledListener, WorldTestCase  # noqa: E402

import syncthing_home  # noqa: E402

# Without a figure while the folder's first scan still counts.
SYNCING = re.compile(r"^Synchronisation…( \d{1,2} %)?$")
STOPPED = "Synchronisation arrêtée"
ICON_PREFIX = "cloud_pelmor_connect_tray-"
SIZE = 12 * 1024 * 1024
# The shortened connection-lost delay. The server's Syncthing stays away
# longer than this; the agent's own Syncthing, killed and started again, must
# reach the server within it, which took more than 3 s on a loaded machine.
LOST_MS = 10000
# The agent starts its killed Syncthing again after this pause, so that the
# window polls at least once while it is down.
RESTART_MS = 7000

# Every answer of get_sync_status the page receives, with the time it came.
RECORD_POLLS = """
    window.pollLog = [];
    const invoke = window.invoke;
    window.invoke = (cmd, args) => {
      const answer = invoke(cmd, args);
      if (cmd === 'get_sync_status') {
        answer.then((s) => window.pollLog.push([Date.now() / 1000, s.state]),
                    (e) => window.pollLog.push([Date.now() / 1000, null]));
      }
      return answer;
    };
    return 1"""

# The folder is chosen, and its status read again and again from that
# moment, as the page reads it after a click; each answer with whether the
# status screen would say up to date.
CHOOSE_AND_READ = """
    const folderPath = arguments[0];
    import('./format.js').then(({ statusView }) => {
      window.race = [];
      const read = () => invoke('get_sync_status').then(
        (s) => window.race.push([statusView(s).upToDate, s.state, s.scanned ?? null, s.server_completion]),
        (e) => window.race.push([false, String(e), null, null]));
      invoke('set_sync_folder', { folderPath }).then(() => {
        for (let i = 0; i < 30; i++) setTimeout(read, i * 10);
      });
      done(1);
    });"""


APP_ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons", "32x32.png")


def pixels(path):
    image = GdkPixbuf.Pixbuf.new_from_file(path)
    return (image.get_width(), image.get_height(), image.get_has_alpha(), image.get_pixels())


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

    def at_server(self, name, size):
        path = os.path.join(self.world.cloud_info["server_syncthing"]["folder"], name)
        try:
            return os.path.getsize(path) == size
        except OSError:
            return False

    def test_the_tray_and_the_notices_follow_syncthing_from_login_to_disconnect(self):
        w = self.world
        agent = Agent(w, env={"PELMOR_TEST_CONNECTION_LOST_MS": str(LOST_MS),
                              "PELMOR_TEST_RESTART_FIRST_MS": str(RESTART_MS)})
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
        # Its return is told once.
        wait_until(lambda: "Connexion rétablie" in self.summaries(), 10, what="the connection-back notice")

        # Syncthing dies and the agent starts it again: the new one's watcher
        # is the one that sees what follows. The window (on its status screen,
        # polling) and the tray say it is stopped together, and come back
        # together.
        agent.page.execute("setTimeout(() => location.reload(), 0); return 1")

        def on_status_screen():
            try:
                return agent.page.execute("return document.querySelector('.screen.active')?.id") == "status-screen"
            except Exception:  # asked while the page reloads
                return False
        wait_until(on_status_screen, 30, what="the status screen")
        agent.page.execute(RECORD_POLLS)
        wait_until(lambda: agent.page.execute("return window.pollLog.length") >= 1, 10, what="a poll")
        old = w.only_syncthing().pid
        for p in w.agent_syncthings():
            os.kill(p.pid, signal.SIGKILL)
        tray = []  # (time, title), sampled
        deadline = time.monotonic() + RESTART_MS / 1000 + 60
        while True:
            tray.append((time.time(), shown()[0]))
            titles = [t for _, t in tray]
            if STOPPED in titles and titles[-1] == "À jour":
                after = [t for t, state in agent.page.execute("return window.pollLog")
                         if state is not None and t > tray[-1][0]]
                if after:
                    break
            self.assertLess(time.monotonic(), deadline, f"the tray showed {titles[-20:]}")
            time.sleep(0.05)
        polls = agent.page.execute("return window.pollLog")
        stopped_polls = [t for t, state in polls if state is None]
        self.assertTrue(stopped_polls, f"no poll while Syncthing was down: {polls}")
        # Each poll says what the tray said around it; one that met a change
        # of the tray within a sampling step or two counts as the same poll.
        checked = 0
        for at, state in polls:
            around = {title == STOPPED for t, title in tray if abs(t - at) <= 0.3}
            if len(around) != 1:
                continue
            checked += 1
            self.assertEqual(state is None, around.pop(),
                             f"a poll at {at:.2f} said {state!r} while the tray said otherwise: {polls} {tray}")
        self.assertGreaterEqual(checked, 2, (polls, tray))
        restarted = w.only_syncthing(30)
        self.assertNotEqual(restarted.pid, old)
        key = restarted.api_key

        # The folder's path disappears: the folder stops with Syncthing's
        # error, said as the folder gone, with its path.
        shutil.move(folder, folder + " (ailleurs)")
        rescan(key, w.config()["folder_id"])
        title, icon = wait_shown(lambda t, i: t.startswith("Dossier introuvable : "), "the folder gone", 30)
        self.assertEqual((title, icon), ("Dossier introuvable : " + folder, ICON_PREFIX + "folder-missing"))
        wait_until(lambda: "Dossier introuvable" in self.summaries(), 10, what="the folder's notice")
        rescan(key, w.config()["folder_id"])
        time.sleep(2)
        self.assertEqual(self.summaries().count("Dossier introuvable"), 1, self.notified())
        self.assertTrue(shown()[0].startswith("Dossier introuvable : "))
        self.assertEqual(sorted(self.summaries()),
                         ["Connexion perdue", "Connexion rétablie", "Dossier introuvable", "Dossier synchronisé"],
                         self.notified())
        self.assertTrue(all(n["app_name"] == "Pelmor Rododor" and n["desktop_entry"] == "cloud.pelmor.connect"
                            for n in self.notified()), self.notified())
        # Each carries the application's icon, as a file the service can read.
        [icon] = {n["app_icon"] for n in self.notified()}
        self.assertTrue(icon.startswith("file:///"), icon)
        self.assertEqual(pixels(urllib.parse.unquote(icon[len("file://"):])), pixels(APP_ICON))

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


    def test_the_first_sync_is_told_once_the_file_is_at_the_server(self):
        """A new folder sits idle for a moment before its first scan, with the
        server connected: read then, it looked up to date. The race is short,
        so the choice is made several times, each with reads from that moment."""
        w = self.world
        agent = Agent(w)
        self.addCleanup(agent.stop)
        self.addCleanup(lambda: sys.stderr.write("agent's stderr:\n" + agent.stderr()))
        item = tray_item_of(self.bus, agent.pid)
        size = 256 * 1024
        for round_ in range(4):
            with self.subTest(round=round_):
                told = self.summaries().count("Dossier synchronisé")
                self.assertEqual(agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                                             "deviceName": "Laptop"})[0], "resolved")
                folder = w.folder(f"Premier {round_}")
                name = f"premier-{round_}.bin"
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(os.urandom(size))
                agent.page.execute_async(CHOOSE_AND_READ, folder)
                deadline = time.monotonic() + 90
                while True:
                    title = str(item.properties()["Title"])
                    notices = self.summaries().count("Dossier synchronisé")
                    race = agent.page.execute("return window.race")
                    arrived = self.at_server(name, size)  # read after the rest: never ahead of it
                    said = {"tray": title == "À jour", "notice": notices > told,
                            "status": any(up for up, *_ in race)}
                    for who, up_to_date in said.items():
                        self.assertTrue(arrived or not up_to_date,
                                        f"{who} says up to date before the file is at the server: {title!r} {race}")
                    if said["tray"] and said["notice"]:
                        break
                    self.assertLess(time.monotonic(), deadline, f"never up to date: {title!r} {race}")
                    time.sleep(0.02)
                # Every read made from the moment of the choice was answered (the
                # ones that came after the file reached the server may say up to date).
                wait_until(lambda: len(agent.page.execute("return window.race")) == 30, 60,
                           what="the answers of the reads made at the choice")
                self.assertEqual(agent.page.invoke("disconnect")[0], "resolved")
                w.wait_syncthing_gone()
        self.assertEqual(self.summaries().count("Dossier synchronisé"), 4, self.notified())


if __name__ == "__main__":
    unittest.main()
