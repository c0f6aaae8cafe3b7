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
import string
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "syncthing_home"))
import syncthing_home  # noqa: E402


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

    def start(self, timeout=30):
        self.process = subprocess.Popen(
            ["syncthing", "serve", "--home", self.home, "--no-browser", "--no-restart", "--no-upgrade"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=syncthing_home.quiet_env())
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.rest("GET", "/rest/system/status")
                return
            except (OSError, urllib.error.URLError):
                time.sleep(0.1)
        raise RuntimeError("the server's Syncthing did not start")

    def stop(self):
        if self.process and self.process.poll() is None:
            # SIGTERM to the monitor stops the serving process too.
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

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
