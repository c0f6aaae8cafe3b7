"""The cloud server's own Syncthing, on loopback only.

A real server must know an agent's device and folder before the agent dials
(otherwise it refuses the agent as an unknown device and retries only after
seconds), so enrollment adds both here before it answers. The home is made
quiet by tools/syncthing_home: no discovery, relays, NAT traversal, LAN
announcements or reporting; it listens on 127.0.0.1 only.
"""
import json
import os
import secrets
import signal
import string
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "syncthing_home"))
import syncthing_home  # noqa: E402


def _live_session(pid):
    """The session of `pid` while it runs; None once it ended (a zombie
    holds no port or file any more) or is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else int(fields[3])


def _live_in_session(sid):
    """The pids of the processes of session `sid` still running."""
    return [int(name) for name in os.listdir("/proc") if name.isdigit() and _live_session(int(name)) == sid]


def _end_session(sid, timeout=10.0):
    """Kills what is left of a Syncthing started as the leader of session
    `sid`, and returns once none of it runs. Its monitor puts the serving
    process in a process group of its own, so the monitor's group is not
    enough: killed alone, the monitor leaves the serving process holding
    the ports, the database and the home, and the next Syncthing would end
    at once. The kill takes effect asynchronously, hence the wait before
    anything is started again."""
    deadline = time.monotonic() + timeout
    while True:
        pids = _live_in_session(sid)
        if not pids:
            return
        if time.monotonic() > deadline:
            print("server syncthing: processes %s of the last one do not end" % pids, file=sys.stderr,
                  flush=True)
            return
        for pid in pids:
            try:
                # Through a pidfd, and only while it is still of that
                # session: a pid freed meanwhile may name another process.
                fd = os.pidfd_open(pid)
            except OSError:
                continue
            try:
                if _live_session(pid) == sid:
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
            except OSError:
                pass
            finally:
                os.close(fd)
        time.sleep(0.02)


class ServerSyncthing:
    def __init__(self, state_dir, folder_root):
        self.home = os.path.join(state_dir, "server-syncthing")
        self.folder_root = folder_root
        self.gui_port = syncthing_home.free_port()
        self.listen_port = syncthing_home.free_port()
        self.apikey = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))
        self.device_id = syncthing_home.make(self.home, "127.0.0.1:%d" % self.gui_port, self.listen_port,
                                             self.apikey)
        self.addresses = ["tcp://127.0.0.1:%d" % self.listen_port]
        self.process = None
        # Guards process and wanted: the control port's threads start and
        # stop it, the supervisor's thread starts it again.
        self.lock = threading.Lock()
        self.wanted = False
        self.started = 0.0

    def start(self, timeout=30):
        with self.lock:
            self.wanted = True
            self._spawn()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.rest("GET", "/rest/system/status")
                return
            except (OSError, urllib.error.URLError):
                time.sleep(0.1)
        raise RuntimeError("the server's Syncthing did not start")

    def _spawn(self):
        """Starts Syncthing in a session of its own (with self.lock held)."""
        self.process = subprocess.Popen(
            ["syncthing", "serve", "--home", self.home, "--no-browser", "--no-restart", "--no-upgrade"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=syncthing_home.quiet_env(), start_new_session=True)
        self.started = time.monotonic()

    def stop(self):
        with self.lock:
            self.wanted = False
            process = self.process
        if process and process.poll() is None:
            # SIGTERM to the monitor stops the serving process too.
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process:
            _end_session(process.pid)

    def supervise(self, first_pause=1.0, longest_pause=60.0, settle=60.0):
        """Starts Syncthing again whenever it ends without stop(): killed by
        hand, say. Like the agent with its own: it is reaped (no zombie),
        whatever it left in its session goes before the next one starts, and
        it comes back after a pause that doubles only while it keeps failing
        within `settle` seconds of its start."""
        def watch():
            pause = first_pause
            ended = None  # the last process seen to end
            while True:
                with self.lock:
                    process, started = self.process, self.started
                if process is None or process is ended:
                    time.sleep(0.2)  # stopped on purpose: until it is started again
                    continue
                status = process.wait()
                ended = process
                _end_session(process.pid)
                with self.lock:
                    if not self.wanted or self.process is not process:
                        continue  # stopped, or started again, on purpose
                ran = time.monotonic() - started
                pause = first_pause if ran >= settle else min(pause * 2, longest_pause)
                print("server syncthing: ended (status %d); starting it again in %g s" % (status, pause),
                      file=sys.stderr, flush=True)
                time.sleep(pause)
                with self.lock:
                    if self.wanted and self.process is process:
                        self._spawn()
        threading.Thread(target=watch, name="server syncthing supervision", daemon=True).start()

    def rest(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.gui_port, path), data=data,
                                         method=method, headers={"X-API-Key": self.apikey,
                                                                 "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def folder_path(self, folder_id):
        return os.path.join(self.folder_root, folder_id)

    def add_agent(self, device_id, device_name, folder_id):
        """Shares folder_id with the agent's device (it dials us; we never dial it)."""
        self.rest("PUT", "/rest/config/devices/" + device_id,
                  {"deviceID": device_id, "name": device_name or device_id[:7], "addresses": ["dynamic"],
                   "autoAcceptFolders": False})
        path = self.folder_path(folder_id)
        os.makedirs(path, exist_ok=True)
        self.rest("PUT", "/rest/config/folders/" + folder_id,
                  {"id": folder_id, "label": folder_id, "path": path, "type": "sendreceive",
                   "devices": [{"deviceID": self.device_id}, {"deviceID": device_id}],
                   "fsWatcherEnabled": True, "fsWatcherDelayS": 1, "rescanIntervalS": 60})
