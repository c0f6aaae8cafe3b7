"""The agent on a metered network or saving power, and the conflicts it
tells of, with the real Syncthing pair (the agent's and the cloud server's
own): a scripted NetworkManager on a private system bus says whether the
connection is metered (GIO's network monitor reads it), a scripted
power-profiles-daemon beside it whether the desktop saves power (GIO's
power-profile monitor reads it), the tray item is read as a
StatusNotifier host reads it, and the notifications as a notification
service receives them."""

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
PAUSED = ("En pause : connexion limitée", ICON_PREFIX + "paused")
POWER_PAUSED = ("En pause : économie d'énergie", ICON_PREFIX + "paused")
UP_TO_DATE = ("À jour", ICON_PREFIX + "up-to-date")
PAUSE_NOTICE = "En pause : connexion limitée"
CONFLICT_NOTICE = "Conflit de synchronisation"


def rest_post(api_key, path, base=REST):
    request = urllib.request.Request(base + path, data=b"", method="POST", headers={"X-API-Key": api_key})
    with urllib.request.urlopen(request, timeout=10) as answer:
        answer.read()


class MeteredNetworkAndConflicts(WorldTestCase):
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
        # The system bus the agent reads NetworkManager on, and that manager.
        self.system_bus = SecretServiceBus(workdir=os.path.join(w.tmp, f"system-{time.monotonic_ns()}"),
                                           keyring=False).__enter__()
        self.addCleanup(self.system_bus.stop)
        self.network = w.desktop.start(["/usr/bin/python3", os.path.join(SUPPORT, "network_manager.py")],
                                       env={"DBUS_SESSION_BUS_ADDRESS": self.system_bus.address},
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(stop_watcher, self.network)
        self.assertEqual(self.network.stdout.readline().strip(), b"ready")
        self.power = w.desktop.start(["/usr/bin/python3", os.path.join(SUPPORT, "power_profiles.py")],
                                     env={"DBUS_SESSION_BUS_ADDRESS": self.system_bus.address},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(stop_watcher, self.power)
        self.assertEqual(self.power.stdout.readline().strip(), b"ready")
        # The agent's Syncthing dials the server again within seconds.
        tree = syncthing_home.load(w.syncthing_home)
        syncthing_home.set_child(tree.getroot().find("options"), "reconnectionIntervalS", "2")
        syncthing_home.save(tree, w.syncthing_home)
        self.agent_env = {"DBUS_SYSTEM_BUS_ADDRESS": self.system_bus.address,
                          "GIO_USE_NETWORK_MONITOR": "networkmanager"}
        self.memory = os.path.join(w.config_dir, "network-pause")

    # ---------------------------------------------------------------- helpers

    def set_metered(self, metered):
        self.network.stdin.write(b"metered yes\n" if metered else b"metered no\n")
        self.network.stdin.flush()
        self.assertEqual(self.network.stdout.readline().strip(), b"ok")

    def set_profile(self, profile):
        self.power.stdin.write(f"profile {profile}\n".encode())
        self.power.stdin.flush()
        self.assertEqual(self.power.stdout.readline().strip(), b"ok")

    def start_agent(self):
        agent = Agent(self.world, env=self.agent_env)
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

    def notified(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def summaries(self):
        return [n["summary"] for n in self.notified()]

    def key(self):
        return self.world.config()["syncthing_api_key"]

    def server_paused(self):
        """Whether the agent's Syncthing has the server's device paused, read over REST."""
        server = self.world.config()["server_device_id"]
        return rest_get(self.key(), "/rest/config/devices/" + server)["paused"]

    def server_paused_once_up(self):
        """As server_paused, None while the agent's Syncthing does not answer yet."""
        try:
            return self.server_paused()
        except OSError:
            return None

    def paused_in_home(self, server=None):
        """The server device's "paused" in the agent's Syncthing home, while none runs."""
        server = server or self.world.config()["server_device_id"]
        root = syncthing_home.load(self.world.syncthing_home).getroot()
        return [d.findtext("paused") for d in root.findall("device") if d.get("id") == server]

    def server_file(self, name):
        return os.path.join(self.world.cloud_info["server_syncthing"]["folder"], name)

    def enroll_with_folder(self, agent, files):
        w = self.world
        self.assertEqual(agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                                     "deviceName": "Laptop"})[0], "resolved")
        folder = w.folder(f"Pelmor-{time.monotonic_ns()}")
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        self.assertEqual(agent.page.invoke("set_sync_folder", {"folderPath": folder})[0], "resolved")
        for name in files:
            wait_until(lambda: os.path.exists(self.server_file(name)), 120, what=f"{name} on the server")
        self.wait_shown(UP_TO_DATE, "up to date", 60)
        self.to_status_screen(agent)
        return folder

    def to_status_screen(self, agent):
        agent.page.execute("setTimeout(() => location.reload(), 0);")  # it starts on its status screen

        def on_status_screen():
            try:
                return agent.page.execute("return document.querySelector('.screen.active')?.id") == "status-screen"
            except Exception:
                return False  # between two documents
        wait_until(on_status_screen, 20, what="the status screen")

    def add_file(self, folder, name, text):
        """Writes a new file and waits until Syncthing has scanned it here."""
        before = self.local_files()[0]
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
        rest_post(self.key(), "/rest/db/scan?folder=" + self.world.config()["folder_id"])
        wait_until(lambda: self.local_files() == (before + 1, "idle"), 20,
                   what=f"{name} scanned (shows {self.local_files()!r}, had {before})")

    def page_texts(self, agent):
        return agent.page.execute(
            "return ['status-state', 'status-connected'].map((id) => document.getElementById(id).textContent)"
            ".concat([!document.getElementById('sync-anyway-btn').classList.contains('hidden')]);")

    def local_files(self):
        status = rest_get(self.key(), "/rest/db/status?folder=" + self.world.config()["folder_id"])
        return status.get("localFiles"), status.get("state")

    # ---------------------------------------------------------------- tests

    def test_a_metered_network_pauses_the_server_device_and_only_the_agents_pause_is_undone(self):
        w = self.world
        agent = self.start_agent()
        folder = self.enroll_with_folder(agent, {"a.txt": "avant"})

        # Metered: the server's device paused, said by the tray, one
        # notification and the status screen.
        self.set_metered(True)
        self.wait_shown(PAUSED, "paused")
        self.assertTrue(self.server_paused())
        self.assertTrue(os.path.exists(self.memory))
        wait_until(lambda: PAUSE_NOTICE in self.summaries(), 10, what="the pause notice")
        wait_until(lambda: self.page_texts(agent) == ["En pause : connexion limitée", "En pause", True], 10,
                   what=f"the page's pause (shows {self.page_texts(agent)!r})")
        self.assertIs(agent.page.invoke("get_sync_status")[1]["paused_metered"], True)

        # A new file is scanned here and does not move.
        self.add_file(folder, "b.txt", "pendant")
        time.sleep(3)
        self.assertFalse(os.path.exists(self.server_file("b.txt")))
        self.assertEqual(self.shown(), PAUSED)

        # "Synchroniser quand même": resumed until the network changes again.
        agent.page.execute("document.getElementById('sync-anyway-btn').click();")
        wait_until(lambda: not self.server_paused(), 10, what="the device resumed")
        wait_until(lambda: os.path.exists(self.server_file("b.txt")), 60, what="b.txt on the server")
        self.wait_shown(UP_TO_DATE, "up to date on the metered network")
        wait_until(lambda: self.page_texts(agent)[2] is False, 10, what="the button hidden")
        self.assertFalse(os.path.exists(self.memory))

        # The network changes: not metered, then metered again: a new pause
        # and its notice; not metered: resumed, and what waited arrives.
        self.set_metered(False)
        self.set_metered(True)
        self.wait_shown(PAUSED, "paused again")
        self.assertTrue(self.server_paused())
        self.add_file(folder, "c.txt", "encore")
        self.assertFalse(os.path.exists(self.server_file("c.txt")))
        self.set_metered(False)
        wait_until(lambda: not self.server_paused(), 10, what="the device resumed")
        wait_until(lambda: os.path.exists(self.server_file("c.txt")), 60, what="c.txt on the server")
        self.wait_shown(UP_TO_DATE, "up to date, not metered")
        wait_until(lambda: self.page_texts(agent) == ["à jour", "Connecté", False], 10,
                   what=f"the page up to date (shows {self.page_texts(agent)!r})")
        self.assertEqual(self.summaries().count(PAUSE_NOTICE), 2, self.notified())

        # At quit the agent's pause stays; the next start, no longer
        # metered, undoes it.
        self.set_metered(True)
        self.wait_shown(PAUSED, "paused before quitting")
        agent.stop()  # its Syncthing goes with it here
        self.assertEqual(self.paused_in_home(), ["true"])
        self.assertTrue(os.path.exists(self.memory))
        self.set_metered(False)
        agent = self.start_agent()
        wait_until(lambda: self.server_paused_once_up() is False, 60, what="the pause undone at start")
        # Forgotten once Syncthing has answered the resume, a moment after
        # Syncthing shows the device resumed.
        wait_until(lambda: not os.path.exists(self.memory), 10, what="the remembered pause forgotten")
        self.wait_shown(UP_TO_DATE, "up to date after the start")

        # A pause the agent did not make is never undone, nor shown as its own.
        server = w.config()["server_device_id"]
        rest_post(self.key(), "/rest/system/pause?device=" + server)
        self.wait_shown(("Hors ligne", ICON_PREFIX + "offline"), "the user's pause")
        self.set_metered(True)
        self.set_metered(False)
        time.sleep(3)
        self.assertTrue(self.server_paused())
        self.assertFalse(os.path.exists(self.memory))
        self.assertEqual(self.shown(), ("Hors ligne", ICON_PREFIX + "offline"))
        rest_post(self.key(), "/rest/system/resume?device=" + server)
        self.wait_shown(UP_TO_DATE, "up to date once resumed")

        # A disconnect undoes the agent's pause before Syncthing goes.
        self.set_metered(True)
        self.wait_shown(PAUSED, "paused before the disconnect")
        self.assertEqual(agent.page.invoke("disconnect")[0], "resolved")
        w.wait_syncthing_gone()
        self.assertFalse(os.path.exists(self.memory))
        self.assertEqual(self.paused_in_home(server), ["false"])
        self.assertEqual(self.summaries().count(PAUSE_NOTICE), 4, self.notified())
        self.assertNotIn("network pause:", agent.stderr())

    def test_power_saving_pauses_like_a_metered_network_until_neither_holds(self):
        agent = self.start_agent()
        # Names of its own: the server's folder keeps the other cases' files.
        folder = self.enroll_with_folder(agent, {"p-a.txt": "avant"})

        # Power saving: the server's device paused, in its own words.
        self.set_profile("power-saver")
        self.wait_shown(POWER_PAUSED, "paused for power saving")
        self.assertTrue(self.server_paused())
        wait_until(lambda: self.page_texts(agent) == ["En pause : économie d'énergie", "En pause", True], 10,
                   what=f"the page's pause (shows {self.page_texts(agent)!r})")
        self.assertEqual(agent.page.invoke("get_sync_status")[1]["paused_power_saver"], True)
        wait_until(lambda: "En pause : économie d'énergie" in self.summaries(), 10, what="the pause notice")
        self.add_file(folder, "p-b.txt", "pendant")
        time.sleep(3)
        self.assertFalse(os.path.exists(self.server_file("p-b.txt")))

        # Metered too: one pause, said as the metered one; power saving ends,
        # the network is still metered: it holds.
        self.set_metered(True)
        self.wait_shown(PAUSED, "paused for both")
        self.set_profile("balanced")
        time.sleep(3)
        self.assertTrue(self.server_paused())
        self.assertEqual(self.shown(), PAUSED)
        self.assertFalse(os.path.exists(self.server_file("p-b.txt")))
        # Neither: resumed, and what waited arrives.
        self.set_metered(False)
        wait_until(lambda: not self.server_paused(), 10, what="the device resumed")
        wait_until(lambda: os.path.exists(self.server_file("p-b.txt")), 60, what="p-b.txt on the server")
        self.wait_shown(UP_TO_DATE, "up to date")

        # "Synchroniser quand même" under power saving, until it changes.
        self.set_profile("power-saver")
        self.wait_shown(POWER_PAUSED, "paused for power saving again")
        agent.page.execute("document.getElementById('sync-anyway-btn').click();")
        wait_until(lambda: not self.server_paused(), 10, what="the device resumed anyway")
        self.wait_shown(UP_TO_DATE, "up to date while saving power")
        self.set_profile("balanced")
        time.sleep(2)
        self.assertFalse(self.server_paused())
        self.assertFalse(os.path.exists(self.memory))
        self.assertEqual(self.summaries().count("En pause : économie d'énergie"), 2, self.notified())

    def test_a_conflict_of_both_sides_is_told_once_and_its_action_opens_the_folder(self):
        w = self.world
        # The desktop's default handler for folders writes what it was given.
        env = w.desktop.env
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        opened = os.path.join(w.tmp, f"opened-{time.monotonic_ns()}")
        with open(os.path.join(apps, "probe-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Probe opener\n"
                    f"Exec=sh -c 'echo \"$1\" > {opened}' sh %f\nMimeType=inode/directory;\n")
        os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=probe-opener.desktop\n")

        agent = self.start_agent()
        folder = self.enroll_with_folder(agent, {"notes.txt": "v0\n", "autre.txt": "x\n"})
        self.assertNotIn(CONFLICT_NOTICE, self.summaries())

        # Both sides change the same file while the server's device is paused.
        self.set_metered(True)
        self.wait_shown(PAUSED, "paused")
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("ici\n")
        rest_post(self.key(), "/rest/db/scan?folder=" + w.config()["folder_id"])
        time.sleep(1.5)  # the server's edit is the newer one
        with open(self.server_file("notes.txt"), "w") as f:
            f.write("sur le serveur\n")
        server = w.cloud_info["server_syncthing"]
        rest_post(server["apikey"], "/rest/db/scan?folder=" + w.config()["folder_id"], base=server["gui"])

        # Resumed: Syncthing keeps both; one notice names the file.
        self.set_metered(False)
        notices = wait_until(lambda: [n for n in self.notified() if n["summary"] == CONFLICT_NOTICE], 90,
                             what="the conflict notice")
        copies = [n for n in os.listdir(folder) if ".sync-conflict-" in n]
        self.assertEqual(len(copies), 1, os.listdir(folder))
        time.sleep(3)
        notices = [n for n in self.notified() if n["summary"] == CONFLICT_NOTICE]
        self.assertEqual(len(notices), 1, self.notified())
        self.assertEqual(notices[0]["body"],
                         "« notes.txt » a été modifié des deux côtés ; les deux versions sont gardées.")
        self.assertIn("Ouvrir le dossier", notices[0]["actions"])

        # Its action opens the synchronised folder.
        self.notifications.stdin.write(f"invoke {notices[0]['id']} open\n".encode())
        self.notifications.stdin.flush()
        self.assertEqual(self.notifications.stdout.readline().strip(), b"ok")
        def opened_path():
            try:
                with open(opened) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return None
        self.assertEqual(wait_until(opened_path, 10, what="the folder opened"), folder)

        # A conflict copy that was there before watching started is no news;
        # several at once are told together with their count.
        agent.stop()
        agent = self.start_agent()
        self.wait_shown(UP_TO_DATE, "up to date after the start", 60)
        time.sleep(3)
        self.assertEqual(len([n for n in self.notified() if n["summary"] == CONFLICT_NOTICE]), 1)
        for name in ("un", "deux", "trois"):
            with open(os.path.join(folder, name + ".sync-conflict-20261217-120000-ABCDEF7.txt"), "w") as f:
                f.write(name)
        rest_post(self.key(), "/rest/db/scan?folder=" + w.config()["folder_id"])
        notices = wait_until(lambda: [n for n in self.notified() if n["summary"] == CONFLICT_NOTICE][1:], 30,
                             what="the notice of three")
        self.assertEqual([n["body"] for n in notices],
                         ["3 fichiers ont été modifiés des deux côtés ; les deux versions de chacun sont gardées."])


if __name__ == "__main__":
    unittest.main()
