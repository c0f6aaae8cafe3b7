"""The demo cloud's own Syncthing (tools/cloud_server/server_syncthing.py)
under supervision, as the demo runs it: killed by hand, it is reaped, what
it left in its session goes, and it answers again on its address; stopped on purpose (the control port's stop), it stays down.
A real, quiet, loopback-only Syncthing on free ports."""
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
import urllib.error

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(ROOT, "tools", "cloud_server"))
from server_syncthing import ServerSyncthing  # noqa: E402


def state_of(pid):
    """The /proc state letter of `pid` ("Z" a zombie), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def session_of(pid):
    """The session id of `pid`, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[3])
    except OSError:
        return None


def running(pid):
    """Whether `pid` runs (is neither gone nor a zombie)."""
    return state_of(pid) not in (None, "Z")


def running_in_session(sid):
    """The pids still running in session `sid`."""
    return [int(name) for name in os.listdir("/proc")
            if name.isdigit() and running(int(name)) and session_of(int(name)) == sid]


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class SupervisedServerSyncthing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pelmor-server-syncthing-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.server = ServerSyncthing(self.dir, os.path.join(self.dir, "folders"))
        self.server.start()
        self.addCleanup(self.server.stop)
        self.server.supervise(first_pause=0.2)

    def answers(self):
        try:
            return self.server.rest("GET", "/rest/system/status")["myID"] == self.server.device_id
        except (OSError, urllib.error.URLError):
            return False

    def test_killed_by_hand_it_comes_back_and_leaves_no_zombie(self):
        for how in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(how.name):
                old = self.server.process.pid
                os.kill(old, how)
                first = wait_until(lambda: self.server.process.pid != old and self.server.process.pid, 20,
                                   "a new Syncthing")

                # Up: the supervisor's current one runs and answers, and still
                # runs once it answered (one that ends at once is not up).
                def up():
                    pid = self.server.process.pid
                    return running(pid) and self.answers() and self.server.process.pid == pid and running(pid)
                wait_until(up, 30, "the new Syncthing answering")
                self.assertIsNone(state_of(old), "the old one left as a zombie")
                # Nothing of the old one runs (its serving process would
                # answer in the new one's place and hold its ports), and the
                # first one started again is the one that answers.
                self.assertEqual(running_in_session(old), [], "the old one's processes left running")
                self.assertEqual(self.server.process.pid, first, "the first restart did not hold")

    def test_stopped_on_purpose_it_stays_down_until_started(self):
        monitor = self.server.process.pid
        self.server.stop()
        time.sleep(1.5)
        self.assertIs(self.server.process.pid, monitor)
        self.assertFalse(self.answers())
        self.server.start()
        self.assertTrue(self.answers())


if __name__ == "__main__":
    unittest.main()
