"""An enrolled device going back to work when the real agent starts: its
Syncthing with the saved key, its heartbeat with the stored token, and one
Syncthing only however the previous run ended."""

import json
import os
import secrets
import string
import time
import unittest

from agent_world import Impostor, WorldTestCase, copy_agent, gui_address_taken


def new_key():
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))


class Resume(WorldTestCase):
    def enroll_on_disk(self, token=True):
        """An enrolled record in config.json and, optionally, its token in the keyring."""
        w = self.world
        w.write_config(syncthing_api_key=new_key())
        self.config_text = w.config_text()
        self.token = secrets.token_urlsafe(24)
        if token:
            w.store_token(self.token)
        return w.config()["syncthing_api_key"]

    def test_enrolled_with_token_runs_one_syncthing_however_the_last_run_ended(self):
        w = self.world
        key = self.enroll_on_disk()
        # A Syncthing that an earlier run left running with the saved key is shut down.
        leftover = w.start_leftover_syncthing(key)
        w.start_agent()
        w.wait_heartbeat(self.token)
        first = w.only_syncthing()
        self.assertEqual((first.ppid, first.api_key), (w.agent_pid(), key))
        self.assertIsNotNone(leftover.poll())
        self.assertEqual(set(w.cloud_paths()), {"/connect/heartbeat"})
        self.assertEqual(w.screen(), "folder-screen")
        self.assertEqual(w.config_text(), self.config_text)

        # Quit, or killed, and started again at once: exactly one, the new agent's.
        w.stop_agent()
        w.start_agent()
        second = w.only_syncthing()
        self.assertEqual((second.ppid, second.api_key), (w.agent_pid(), key))
        w.kill_agent()
        w.start_agent()
        third = w.only_syncthing()
        self.assertEqual(third.ppid, w.agent_pid())
        self.assertEqual(len({first.pid, second.pid, third.pid}), 3)
        time.sleep(2)  # anything left over would show up by now
        self.assertEqual(w.only_syncthing().pid, third.pid)

        self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        w.wait_syncthing_gone()

    def test_enrolled_without_token_starts_nothing(self):
        w = self.world
        self.enroll_on_disk(token=False)
        w.start_agent()
        self.assertEqual(w.screen(), "folder-screen")
        time.sleep(3)
        self.assertEqual(w.agent_syncthings(), [])
        self.assertFalse(gui_address_taken())
        self.assertEqual(w.cloud_paths(), [])
        self.assertEqual(w.config_text(), self.config_text)

    def test_without_a_syncthing_executable_the_heartbeat_still_runs(self):
        w = self.world
        bare = os.path.join(w.tmp, "bare")
        os.makedirs(bare, exist_ok=True)
        exe = copy_agent(os.path.join(bare, "pelmor-connect"))
        self.enroll_on_disk()
        w.start_agent(exe=exe)
        w.wait_heartbeat(self.token)
        time.sleep(1)
        self.assertEqual(w.agent_syncthings(), [])
        self.assertFalse(gui_address_taken())

        # A login on such an agent shows the launcher's error.
        self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        self.assertEqual(w.invoke("login", {"username": "alice", "password": "correct horse", "deviceName": ""}),
                         ["rejected", "No such file or directory (os error 2)"])

    @unittest.skipUnless(os.geteuid() == 0, "runs the other program as another user")
    def test_a_program_that_calls_itself_our_syncthing_gets_neither_the_key_nor_a_signal(self):
        w = self.world
        key = self.enroll_on_disk()
        # Before the agent starts, another program takes the address and
        # names our home on its command line, as a leftover Syncthing would.
        with Impostor(w.syncthing_home, w.tmp) as impostor:
            w.start_agent()
            w.wait_heartbeat(self.token)
            # The start-up waits 10 s for the address, then starts ours, which
            # finds the address taken and goes; tried again after a pause.
            time.sleep(14)
            received = impostor.entries()
            self.assertEqual([e for e in received if key in json.dumps(e)], [])
            self.assertEqual(received, [])  # no request at all, no SIGTERM
            self.assertTrue(impostor.running())
            self.assertEqual(w.agent_syncthings(), [])
            self.assertEqual(w.config_text(), self.config_text)
        w.stop_agent()


if __name__ == "__main__":
    unittest.main()
