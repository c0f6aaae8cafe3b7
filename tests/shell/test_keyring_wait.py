"""An enrolled agent started at login before the desktop's keyring is
there, or while it is still locked: it waits for the Secret Service without
polling (its name on the bus, the collection's Locked), says so in the tray
and on the status screen, and resumes once, as soon as the token can be
read. The store comes on the same private bus: gnome-keyring stopped and
started again with its home, or the scripted service for a collection that
is unlocked later and for a store without any collection."""

import os
import secrets
import signal
import string
import sys
import time
import unittest

from resident import Agent, SUPPORT, bus, start_watcher, stop_watcher, tray_item_of, wait_until  # noqa: E402
from agent_world import WorldTestCase, rest_status  # noqa: E402

WAITING = "En attente du trousseau"
SCRIPTED = os.path.join(SUPPORT, "scripted_secret_service.py")
BEAT_MS = 1000


def new_key():
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))


class KeyringComesLate(WorldTestCase):
    def setUp(self):
        super().setUp()
        w = self.world
        self.bus = bus(w.keyring.address)
        self.addCleanup(self.bus.close)
        self.host = start_watcher(w)
        self.addCleanup(stop_watcher, self.host)
        # Whatever a test did to the store, the next one finds gnome-keyring.
        self.scripted = False
        self.addCleanup(self.keyring_back)

    def keyring_back(self):
        keyring = self.world.keyring
        if keyring.service_running() and not self.scripted:
            return
        if keyring.service_running():
            keyring.stop_service()
        keyring.start_service()

    def enroll_on_disk(self, token):
        w = self.world
        folder = w.folder(f"Pelmor-{time.monotonic_ns()}")
        w.write_config(syncthing_api_key=new_key(), sync_folder_path=folder)
        w.cloud_control("POST", "/tokens", {"token": token})
        return w.config()["syncthing_api_key"]

    def start_agent(self):
        agent = Agent(self.world, env={"PELMOR_TEST_HEARTBEAT_MS": str(BEAT_MS)}, args=("--background",),
                      attach_now=False)
        self.addCleanup(agent.stop)
        self.addCleanup(lambda: sys.stderr.write("agent's stderr:\n" + agent.stderr()))
        self.item = tray_item_of(self.bus, agent.pid)
        return agent

    def title(self):
        return str(self.item.properties()["Title"])

    def beats(self, token):
        return [r for r in self.world.cloud_requests("/connect/heartbeat")
                if dict(r["form"] or []).get("password") == token]

    def assert_resumed_once(self, agent, token, key):
        w = self.world
        w.wait_heartbeat(token, timeout=20)
        syncthing = w.only_syncthing()
        self.assertEqual((syncthing.ppid, syncthing.api_key), (agent.pid, key))
        wait_until(lambda: self.title() != WAITING, 20, what="the tray past the wait")
        # One heartbeat loop: beats at its own pace, not twice as often.
        first = len(self.beats(token))
        time.sleep(6 * BEAT_MS / 1000)
        self.assertLessEqual(len(self.beats(token)) - first, 7)
        time.sleep(1)
        self.assertEqual(w.only_syncthing().pid, syncthing.pid)

    def test_a_store_that_comes_late_and_goes_again_resumes_once(self):
        w = self.world
        token = secrets.token_urlsafe(24)
        key = self.enroll_on_disk(token)
        w.store_token(token)
        w.keyring.stop_service()

        agent = self.start_agent()
        wait_until(lambda: self.title() == WAITING, 20, what=f"the tray waiting (shows {self.title()!r})")
        # The window says it too.
        self.item.click("Afficher")
        agent.attach()
        wait_until(lambda: agent.page.execute("return document.getElementById('status-state').textContent")
                   == WAITING, 20, what="the status screen waiting")
        time.sleep(10)
        self.assertEqual(w.agent_syncthings(), [])
        self.assertEqual(self.beats(token), [])

        # The keyring comes, goes and comes again at once.
        w.keyring.start_service()
        w.keyring.stop_service()
        w.keyring.start_service()
        self.assert_resumed_once(agent, token, key)
        wait_until(lambda: agent.page.execute("return document.getElementById('status-state').textContent")
                   != WAITING, 20, what="the status screen past the wait")

    def test_a_store_that_answers_without_the_token_leaves_the_device_idle(self):
        w = self.world
        self.enroll_on_disk(secrets.token_urlsafe(24))
        self.start_agent()
        time.sleep(4)
        self.assertNotEqual(self.title(), WAITING)
        self.assertEqual(w.agent_syncthings(), [])
        self.assertEqual(w.cloud_paths(), [])

    def test_a_collection_unlocked_later_resumes(self):
        w = self.world
        token = "stored-token"
        key = self.enroll_on_disk(token)
        w.keyring.stop_service()
        self.scripted = True
        w.keyring.start_service(["/usr/bin/python3", SCRIPTED, "locked_until_signal"])

        agent = self.start_agent()
        wait_until(lambda: self.title() == WAITING, 20, what=f"the tray waiting (shows {self.title()!r})")
        time.sleep(3)
        self.assertEqual(w.agent_syncthings(), [])
        self.assertEqual(self.beats(token), [])
        # The desktop unlocks the keyring (PropertiesChanged on the collection).
        w.keyring.signal_service(signal.SIGUSR1)
        self.assert_resumed_once(agent, token, key)

    def test_login_makes_the_missing_default_collection_before_enrolling(self):
        w = self.world
        w.keyring.stop_service()
        self.scripted = True
        # Refused by the user: the login fails with the store's text, before
        # the cloud hears of the device.
        w.keyring.start_service(["/usr/bin/python3", SCRIPTED, "no_collection_refused"])
        agent = Agent(w)
        self.addCleanup(agent.stop)
        credentials = {"username": "alice", "password": "correct horse", "deviceName": "Laptop"}
        self.assertEqual(agent.page.invoke("login", credentials),
                         ["rejected", "Couldn't access platform secure storage: "
                                      "Secret Service: unlock prompt was dismissed"])
        self.assertEqual(w.cloud_paths(), [])
        self.assertIsNone(w.config())

        # Accepted: made, then the one enrollment, its token stored in it.
        w.keyring.stop_service()
        w.keyring.start_service(["/usr/bin/python3", SCRIPTED, "no_collection"])
        self.assertEqual(agent.page.invoke("login", credentials)[0], "resolved")
        self.assertEqual(len(w.cloud_requests("/connect/enroll")), 1)
        items = w.keyring_items()
        self.assertEqual([i["collection"] for i in items], ["/org/freedesktop/secrets/collection/made1"])
        self.assertTrue(rest_status(w.config()["syncthing_api_key"]) == 200)


if __name__ == "__main__":
    unittest.main()
