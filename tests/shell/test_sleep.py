"""The agent and the machine's sleep, with the real Syncthing pair and a
scripted systemd-logind on a private system bus (tests/support/logind.py):
an idle inhibitor held while files move and let go once they are at the
server; at the wake, a heartbeat at once, the folder rescanned, and no
"Connexion perdue" for a connection that dropped while the machine slept."""

import json
import os
import subprocess
import sys
import time
import unittest
import urllib.request

from resident import (  # noqa: E402
    Agent, SUPPORT, bus, start_notifications, start_watcher, stop_watcher, tray_item_of, wait_until)
from agent_world import REST, WorldTestCase, rest_get  # noqa: E402
from secret_service import SecretServiceBus  # noqa: E402

import syncthing_home  # noqa: E402

ICON_PREFIX = "cloud_pelmor_connect_tray-"
UP_TO_DATE = ("À jour", ICON_PREFIX + "up-to-date")
OFFLINE = ("Hors ligne", ICON_PREFIX + "offline")
LOST = "Connexion perdue"
SEND_KBPS = 16384  # 80 MiB in about five seconds
BIG = 80 * 1024 * 1024
LOST_MS = 15000


def rest_post(api_key, path, base=REST):
    request = urllib.request.Request(base + path, data=b"", method="POST", headers={"X-API-Key": api_key})
    with urllib.request.urlopen(request, timeout=10) as answer:
        answer.read()


class SleepAndWake(WorldTestCase):
    def setUp(self):
        super().setUp()
        w = self.world
        self.bus = bus(w.keyring.address)
        self.addCleanup(self.bus.close)
        self.host = start_watcher(w)
        self.addCleanup(stop_watcher, self.host)
        self.notices = os.path.join(w.tmp, f"notifications-{time.monotonic_ns()}.jsonl")
        self.notifications = start_notifications(w, self.notices)
        self.addCleanup(stop_watcher, self.notifications)
        self.system_bus = SecretServiceBus(workdir=os.path.join(w.tmp, f"system-{time.monotonic_ns()}"),
                                           keyring=False).__enter__()
        self.addCleanup(self.system_bus.stop)
        self.locks = os.path.join(w.tmp, f"logind-{time.monotonic_ns()}.jsonl")
        self.logind = w.desktop.start(["/usr/bin/python3", os.path.join(SUPPORT, "logind.py"), self.locks],
                                      env={"DBUS_SESSION_BUS_ADDRESS": self.system_bus.address},
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(stop_watcher, self.logind)
        self.assertEqual(self.logind.stdout.readline().strip(), b"ready")
        # The agent's Syncthing dials the server again within seconds and
        # sends at a limited rate, so a big file takes a few seconds.
        tree = syncthing_home.load(w.syncthing_home)
        options = tree.getroot().find("options")
        for name, value in (("reconnectionIntervalS", "2"), ("maxSendKbps", str(SEND_KBPS)),
                            ("limitBandwidthInLan", "true")):
            syncthing_home.set_child(options, name, value)
        syncthing_home.save(tree, w.syncthing_home)

    # ---------------------------------------------------------------- helpers

    def start_agent(self, env=None):
        agent = Agent(self.world, env=dict({"DBUS_SYSTEM_BUS_ADDRESS": self.system_bus.address}, **(env or {})))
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

    def lock_events(self):
        try:
            with open(self.locks, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def summaries(self):
        try:
            with open(self.notices, encoding="utf-8") as f:
                return [json.loads(line)["summary"] for line in f]
        except FileNotFoundError:
            return []

    def tell_logind(self, word):
        self.logind.stdin.write(word.encode() + b"\n")
        self.logind.stdin.flush()
        self.assertEqual(self.logind.stdout.readline().strip(), b"ok")

    def server_file(self, name):
        return os.path.join(self.world.cloud_info["server_syncthing"]["folder"], name)

    def key(self):
        return self.world.config()["syncthing_api_key"]

    def enroll_with_folder(self, agent, name):
        w = self.world
        self.assertEqual(agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                                     "deviceName": "Laptop"})[0], "resolved")
        folder = w.folder(f"Pelmor-{time.monotonic_ns()}")
        with open(os.path.join(folder, name), "w") as f:
            f.write("premier")
        self.assertEqual(agent.page.invoke("set_sync_folder", {"folderPath": folder})[0], "resolved")
        wait_until(lambda: os.path.exists(self.server_file(name)), 120, what=f"{name} on the server")
        self.wait_shown(UP_TO_DATE, "up to date", 60)
        return folder

    def last_scan(self):
        return rest_get(self.key(), "/rest/stats/folder")[self.world.config()["folder_id"]]["lastScan"]

    # ---------------------------------------------------------------- tests

    def test_an_idle_inhibitor_is_held_while_a_big_file_goes_to_the_server(self):
        agent = self.start_agent()
        folder = self.enroll_with_folder(agent, "s-petit.txt")
        wait_until(lambda: all(any(r["event"] == "released" and r["id"] == e["id"] for r in self.lock_events())
                               for e in self.lock_events() if e["event"] == "inhibit"),
                   30, what="the first sync's inhibitor let go")
        before = len([e for e in self.lock_events() if e["event"] == "inhibit"])

        with open(os.path.join(folder, ".s-gros.tmp"), "wb") as f:
            f.write(os.urandom(BIG))
        os.rename(os.path.join(folder, ".s-gros.tmp"), os.path.join(folder, "s-gros.bin"))
        rest_post(self.key(), "/rest/db/scan?folder=" + self.world.config()["folder_id"])
        held = wait_until(lambda: [e for e in self.lock_events() if e["event"] == "inhibit"][before:], 30,
                          what="an inhibitor taken")
        self.assertEqual([(e["what"], e["who"], e["mode"]) for e in held], [("idle", "Pelmor Rododor", "block")])
        self.assertTrue(held[0]["why"])
        lock = held[0]["id"]
        # Held while the bytes go.
        self.assertNotIn(lock, [e["id"] for e in self.lock_events() if e["event"] == "released"])

        def arrived():
            path = self.server_file("s-gros.bin")
            return os.path.exists(path) and os.path.getsize(path) == BIG
        wait_until(arrived, 120, step=0.2, what="the big file at the server")
        arrived_at = time.monotonic()
        released = wait_until(lambda: [e for e in self.lock_events()
                                       if e["event"] == "released" and e["id"] == lock], 30,
                              what="the inhibitor let go")
        # Let go once the file was there (the test saw it within 0.2 s), not before.
        self.assertGreater(released[0]["at"], arrived_at - 1.0)
        self.assertEqual(len([e for e in self.lock_events() if e["event"] == "inhibit"]), before + 1)
        self.wait_shown(UP_TO_DATE, "up to date after the big file")

    def test_after_a_wake_a_heartbeat_at_once_a_rescan_and_no_lost_connection(self):
        w = self.world
        agent = self.start_agent({"PELMOR_TEST_HEARTBEAT_MS": "600000",
                                  "PELMOR_TEST_CONNECTION_LOST_MS": str(LOST_MS)})
        self.enroll_with_folder(agent, "r-a.txt")
        w.wait_heartbeat()
        scanned = self.last_scan()
        w.clear_cloud_requests()

        # The connection drops while the machine sleeps, longer than the
        # lost-connection delay.
        self.tell_logind("sleep")
        w.cloud_control("POST", "/server-syncthing/stop", {})
        self.wait_shown(OFFLINE, "offline while asleep", 30)
        time.sleep(LOST_MS / 1000 + 3)
        self.assertEqual(w.cloud_requests("/connect/heartbeat"), [])

        self.tell_logind("wake")
        woke = time.monotonic()
        w.cloud_control("POST", "/server-syncthing/start", {})
        w.wait_heartbeat(timeout=10)
        self.assertLess(time.monotonic() - woke, 10)
        wait_until(lambda: self.last_scan() != scanned, 20, what="the folder rescanned")
        self.wait_shown(UP_TO_DATE, "up to date once the server is back", 60)
        time.sleep(3)
        self.assertNotIn(LOST, self.summaries())
        self.assertEqual(len(w.cloud_requests("/connect/heartbeat")), 1)


if __name__ == "__main__":
    unittest.main()
