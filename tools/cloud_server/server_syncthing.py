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


def _end_group(pgid):
    """Kills what is left of a Syncthing's process group: a serving process
    whose monitor was killed alone would hold the ports and the home."""
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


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
        """Starts Syncthing in a process group of its own (with self.lock held)."""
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
            _end_group(process.pid)

    def supervise(self, first_pause=1.0, longest_pause=60.0, settle=60.0):
        """Starts Syncthing again whenever it ends without stop(): killed by
        hand, say. Like the agent with its own: it is reaped (no zombie),
        whatever it left in its process group goes, and it comes back after
        a pause that doubles only while it keeps failing within `settle`
        seconds of its start."""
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
                _end_group(process.pid)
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
