"""A whole world for the real agent, for integration tests.

    with AgentWorld(server_syncthing=True) as world:
        page = world.start_agent()            # the real window, through WebDriver
        page.invoke("login", {...})
        world.config(), world.keyring_items(), world.cloud_requests()
        world.agent_syncthings()              # the agent's Syncthing processes

What it brings up, all on loopback and stopped by PID at the end:
- a private session bus with a real gnome-keyring (tests/support/secret_service.py);
  the agent and the driver use that bus as their session bus;
- Xvfb and WebKitWebDriver driving the agent (tests/support/webdriver);
- the HTTPS test cloud server with its test CA, optionally with the server's
  own quiet Syncthing that enrollment pairs with the agent;
- the agent's own Syncthing home, made quiet before the agent first starts
  Syncthing (tools/syncthing_home).

The test process makes itself a child subreaper, so a Syncthing that outlives
its agent (the agent leaves it running when it quits or is killed) stays a
descendant of the test: agent_syncthings() looks only among the test's own
descendants, and close() stops every one of them.

Needs Debian's /usr/bin/python3 (python3-dbus) and 127.0.0.1:8384 free (the
agent's Syncthing always serves there; CTest gives these tests one lock).
"""

import ctypes
import http.server
import json
import os
import xml.etree.ElementTree as ET
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "webdriver"))
sys.path.insert(0, os.path.join(ROOT, "tools", "syncthing_home"))

import dbus  # noqa: E402

import syncthing_home  # noqa: E402
from pelmor_webdriver import Browser, Desktop, process_tree, stop_pids  # noqa: E402
from secret_service import SecretServiceBus  # noqa: E402

EXE = os.environ.get("PELMOR_EXE", os.path.join(ROOT, "build-journey", "pelmor-connect"))
CLOUD_SERVER = os.path.join(ROOT, "tools", "cloud_server", "cloud_server.py")
SYNCTHING = shutil.which("syncthing") or "/usr/bin/syncthing"

GUI = ("127.0.0.1", 8384)
REST = "http://127.0.0.1:8384"
SECRETS = "org.freedesktop.secrets"
TOKEN_ATTRIBUTES = {"service": "cloud.pelmor.connect", "username": "agent_token", "target": "default"}
# Cloud calls the agent makes on its own; the update check is not among them.
CLOUD_PATHS = ("/app/ocs/v2.php/core/getapppassword", "/connect/create-code", "/connect/enroll",
               "/connect/heartbeat", "/connect/report-issue", "/connect/disconnect")

DEFAULT_CONFIG_TEXT = """{
  "enrolled": false,
  "sync_folder_path": "",
  "device_id": 0,
  "device_name": "",
  "folder_id": "",
  "server_device_id": "",
  "server_addresses": [],
  "syncthing_api_key": ""
}"""


def become_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def wait_until(predicate, timeout=20.0, step=0.1, what="condition"):
    """Polls `predicate` until it returns something truthy; that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def gui_address_taken():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(GUI) == 0


def rest_status(api_key, path="/rest/system/status"):
    """HTTP status of a GET on the agent's Syncthing with `api_key` (None: no answer)."""
    request = urllib.request.Request(REST + path, headers={"X-API-Key": api_key})
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            answer.read()
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code
    except OSError:
        return None


def rest_get(api_key, path, base=REST):
    request = urllib.request.Request(base + path, headers={"X-API-Key": api_key})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def _stat(pid):
    """(state, ppid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


# What the agent's window needs beside it.
WINDOW_FILES = ("pelmor-connect-window", "webview/pelmor-connect-webview.so")


def copy_agent(path):
    """A copy of the agent at `path`, with its window program and page view
    beside it as an installation has them; `path`."""
    shutil.copyfile(EXE, path)
    os.chmod(path, 0o755)
    for name in WINDOW_FILES:
        beside = os.path.join(os.path.dirname(path), name)
        os.makedirs(os.path.dirname(beside), exist_ok=True)
        shutil.copyfile(os.path.join(os.path.dirname(EXE), name), beside)
        os.chmod(beside, 0o755)
    return path


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def reap(pid):
    """Collects a dead process that was reparented to us."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


class GuiListener:
    """Holds 127.0.0.1:8384 in place of a stopped Syncthing and records every
    request, so a test sees what the agent would have sent to Syncthing.
    Answers 200 with `answers[path without query]` as JSON, else "{}";
    `api_keys` holds the X-API-Key of each request (None when absent),
    `received` the text of each request: its line, headers and body."""

    def __init__(self, answers=None):
        self.requests = []
        self.api_keys = []
        self.received = []
        answers = answers or {}
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length > 0 else b""
                listener.received.append(self.requestline + "\r\n" + str(self.headers) +
                                         body.decode("utf-8", "replace"))
                listener.requests.append((self.command, self.path))
                listener.api_keys.append(self.headers.get("X-API-Key"))
                body = json.dumps(answers.get(self.path.split("?")[0], {})).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = _any

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(GUI, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class Impostor:
    """Another program of the user that holds 127.0.0.1:8384 and calls itself
    the agent's Syncthing: its command line is "syncthing ... serve --home
    HOME" (tests/support/impostor_syncthing.py). It runs as an unprivileged
    user of its own (nobody; the tests run as root, and root sees its /proc
    entries as an agent of the same user would). `entries()` is what it
    received: each request ({"line", "headers", "body"}), and "SIGTERM" if
    it was sent one."""

    SCRIPT = os.path.join(ROOT, "tests", "support", "impostor_syncthing.py")

    def __init__(self, home, tmp):
        self.log = os.path.join(tmp, "impostor.log")
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)
        os.chmod(tmp, 0o711)  # the log reachable, nothing else listed
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
             "/bin/bash", "-c", 'exec -a syncthing "$0" "$@"', sys.executable, self.SCRIPT, self.log,
             "serve", "--home", home],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pid = json.loads(self.proc.stdout.readline())["pid"]

    def entries(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def running(self):
        return self.proc.poll() is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class StalledListener:
    """Holds 127.0.0.1:8384, accepts every connection and never answers: a
    Syncthing that hangs. Counts the connections that sent something (a
    request, not a mere probe of the port): `asking` in all, `open` now
    (until the agent closes its end), `most_open` at once."""

    def __init__(self):
        self.asking = self.open = self.most_open = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(GUI)
        self.sock.listen(64)
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        with conn:
            try:
                if not conn.recv(65536):
                    return
                with self.lock:
                    self.asking += 1
                    self.open += 1
                    self.most_open = max(self.most_open, self.open)
                try:
                    while conn.recv(65536):
                        pass
                finally:
                    with self.lock:
                        self.open -= 1
            except OSError:
                pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


class HangUpListener(StalledListener):
    """Holds 127.0.0.1:8384 in place of a dead Syncthing and hangs up on every
    request without an answer, so nothing the agent restarts can take the
    address meanwhile, and every call fails at once as with no Syncthing."""

    def _drain(self, conn):
        with conn:
            try:
                conn.recv(65536)
            except OSError:
                pass


def open_descriptors(pid):
    """How many descriptors `pid` holds open, not counting files under /proc
    and /sys (the web engine's memory monitor opens and closes them now and
    then)."""
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        count += not target.startswith(("/proc/", "/sys/"))
    return count


class SyncthingProcess:
    def __init__(self, pid, ppid, argv):
        self.pid, self.ppid, self.argv = pid, ppid, argv

    @property
    def api_key(self):
        """The key on the command line (a leftover started by a test), else
        the one the agent wrote into the home's config.xml."""
        if "--gui-apikey" in self.argv:
            return self.argv[self.argv.index("--gui-apikey") + 1]
        if "--home" not in self.argv:
            return None
        try:
            root = ET.parse(os.path.join(self.argv[self.argv.index("--home") + 1], "config.xml")).getroot()
        except (OSError, ET.ParseError):
            return None
        return root.findtext("gui/apikey")

    def __repr__(self):
        return f"<syncthing {self.pid} parent {self.ppid} key {self.api_key}>"


class AgentWorld:
    def __init__(self, server_syncthing=True, secret_service=None, session="x11"):
        """`secret_service`: a command serving "org.freedesktop.secrets" on the
        private bus in place of gnome-keyring (e.g. the scripted one);
        `session`: the display, one of pelmor_webdriver.SESSIONS."""
        self.server_syncthing = server_syncthing
        self.session = session
        self.secret_service = secret_service
        self.tmp = tempfile.mkdtemp(prefix="pelmor-journey-")
        self.keyring = None
        self.desktop = None
        self.cloud = None
        self.cloud_info = None
        self.page = None

    # ---------------------------------------------------------------- lifecycle

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        become_subreaper()
        deadline = time.monotonic() + 60
        while gui_address_taken():
            if time.monotonic() > deadline:
                raise RuntimeError("127.0.0.1:8384 is taken: another Syncthing runs outside these tests")
            time.sleep(0.5)
        self.keyring = SecretServiceBus(workdir=os.path.join(self.tmp, "keyring"),
                                        command=self.secret_service).__enter__()
        self.desktop = Desktop(session=self.session).__enter__()
        # The agent's token store and single-instance guard use the keyring's bus.
        self.desktop.env["DBUS_SESSION_BUS_ADDRESS"] = self.keyring.address
        self.home = self.desktop.env["HOME"]
        self.config_dir = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "pelmor-connect")
        self.config_path = os.path.join(self.config_dir, "config.json")
        self.syncthing_home = os.path.join(self.config_dir, "syncthing")
        self._start_cloud()
        self.agent_device_id = syncthing_home.make(self.syncthing_home, None, None, None)
        self._pristine_syncthing_config = os.path.join(self.tmp, "syncthing-config.xml")
        shutil.copyfile(os.path.join(self.syncthing_home, "config.xml"), self._pristine_syncthing_config)
        self.desktop.env.update(syncthing_home.QUIET_ENV)
        self.desktop.env.update({"PELMOR_TEST_SERVER_URL": self.cloud_info["url"],
                                 "SSL_CERT_FILE": self.cloud_info["ca_file"]})

    def _start_cloud(self):
        argv = ["/usr/bin/python3", CLOUD_SERVER, "--state-dir", os.path.join(self.tmp, "cloud"),
                "--exit-with-stdin"]
        if self.server_syncthing:
            argv += ["--server-syncthing-dir", os.path.join(self.tmp, "cloud-syncthing")]
        env = dict(os.environ)
        env.update(syncthing_home.QUIET_ENV)
        self.cloud = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = self.cloud.stdout.readline()
        if not line:
            raise RuntimeError("the cloud server did not start")
        self.cloud_info = json.loads(line)

    def close(self):
        if self.page:
            self.stop_agent()
        if self.cloud and self.cloud.poll() is None:
            self.cloud.stdin.close()
            try:
                self.cloud.wait(15)
            except subprocess.TimeoutExpired:
                stop_pids(list(reversed(process_tree(self.cloud.pid))))
        if self.cloud:
            self.cloud.stdout.close()
        if hasattr(self, "syncthing_home"):
            self.kill_agent_syncthings()
        if self.desktop:
            self.desktop.stop()
        if self.keyring:
            self.keyring.stop()
        # Whatever else we started and lost track of (WebKit helpers of a killed agent).
        stop_pids([p for p in process_tree(os.getpid())[1:]])
        for pid in process_tree(os.getpid())[1:]:
            reap(pid)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def reset(self):
        """Back to a computer that never enrolled: no agent, no Syncthing, no
        config.json, no token, the agent's Syncthing home as first made, and
        a cloud server in its default state."""
        if self.page:
            self.stop_agent()
        self.kill_agent_syncthings()
        if os.path.isdir(self.config_path):
            shutil.rmtree(self.config_path)
        elif os.path.lexists(self.config_path):
            os.unlink(self.config_path)
        shutil.copyfile(self._pristine_syncthing_config, os.path.join(self.syncthing_home, "config.xml"))
        self.delete_token_items()
        self.cloud_control("POST", "/reset", {})

    # ---------------------------------------------------------------- the agent

    def start_agent(self, exe=EXE, env=None):
        """Starts the agent in its window; the WebDriver session (Browser)."""
        assert self.page is None, "one agent at a time"
        self.page = Browser(self.desktop, exe, env=env).__enter__()
        wait_until(lambda: self.page.execute("return document.querySelector('.screen.active')?.id"),
                   what="the first screen")
        return self.page

    def agent_pid(self):
        [pid] = [p for p in self.page.app_pids() if (_stat(p) or ("", 0))[1] == self.page.driver.pid]
        return pid

    def stop_agent(self):
        """Ends the agent as the WebDriver session ends (its Syncthing stays)."""
        self.page.close()
        self.page = None

    def kill_agent(self):
        """SIGKILL to the agent alone, then the driver goes too."""
        pid = self.agent_pid()
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: (_stat(pid) or ("Z",))[0] == "Z", what="the agent to die")
        self.page.session = None  # nothing left to end it
        self.stop_agent()
        reap(pid)

    def restart_agent(self, **kw):
        self.stop_agent()
        return self.start_agent(**kw)

    def invoke(self, cmd, args=None):
        return self.page.invoke(cmd, args)

    def invoke_text(self, cmd, args=None):
        """Like invoke, with a resolved value as the page's JSON text (key order kept)."""
        return self.page.execute_async(
            "window.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])"
            ".then((v) => done(['resolved', JSON.stringify(v)]), (e) => done(['rejected', e]));",
            cmd, args)

    def screen(self):
        return self.page.execute("return document.querySelector('.screen.active')?.id")

    # ---------------------------------------------------------------- Syncthing

    def agent_syncthings(self):
        """Live Syncthing processes on the agent's home, among our descendants."""
        found = []
        for pid in process_tree(os.getpid())[1:]:
            stat = _stat(pid)
            if stat and stat[0] == "Z" and stat[1] == os.getpid():
                reap(pid)  # an orphan that ended after it came to us
            if not stat or stat[0] in "ZX" or _exe(pid) != os.path.realpath(SYNCTHING):
                continue
            argv = _cmdline(pid)
            if "--home" in argv and argv[argv.index("--home") + 1] == self.syncthing_home:
                found.append(SyncthingProcess(pid, stat[1], argv))
        return found

    def only_syncthing(self, timeout=20):
        """Waits until exactly one Syncthing tree runs on the agent's home and
        answers on 8384; its top process."""
        def one():
            procs = self.agent_syncthings()
            pids = {p.pid for p in procs}
            tops = [p for p in procs if p.ppid not in pids]
            if len(tops) == 1 and rest_status(tops[0].api_key) == 200:
                return tops[0]
            return None
        return wait_until(one, timeout, what="exactly one Syncthing answering on 8384")

    def wait_syncthing_gone(self, timeout=20):
        wait_until(lambda: not self.agent_syncthings() and not gui_address_taken(), timeout,
                   what="no Syncthing and 8384 free")

    def start_leftover_syncthing(self, api_key):
        """A Syncthing on the agent's home and address, as an earlier run of the
        agent may leave behind; its output goes nowhere, so nothing ends it."""
        proc = subprocess.Popen(
            [SYNCTHING, "serve", "--home", self.syncthing_home, "--gui-apikey", api_key,
             "--gui-address", "%s:%d" % GUI, "--no-browser", "--no-restart", "--no-upgrade"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, **syncthing_home.QUIET_ENV))
        wait_until(lambda: rest_status(api_key) == 200, 20, what="the leftover Syncthing")
        return proc

    def kill_agent_syncthings(self):
        pids = [p.pid for p in self.agent_syncthings()]
        stop_pids(pids)
        for pid in pids:
            reap(pid)
        if pids:
            wait_until(lambda: not gui_address_taken(), 10, what="8384 to be free")

    def syncthing_config(self, api_key):
        return rest_get(api_key, "/rest/config")

    # ---------------------------------------------------------------- files

    def config(self):
        """config.json parsed, or None when absent."""
        text = self.config_text()
        return None if text is None else json.loads(text)

    def config_text(self):
        try:
            with open(self.config_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def write_config(self, **fields):
        """Writes an enrolled record as the agent would have (for start-up cases)."""
        record = {"enrolled": True, "sync_folder_path": "", "device_id": 1001, "device_name": "Laptop",
                  "folder_id": "pelmor-default", "server_device_id": self.server_device_id(),
                  "server_addresses": self.server_addresses(),
                  "syncthing_api_key": "K" * 32}
        record.update(fields)
        os.makedirs(self.config_dir, exist_ok=True)
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write(json.dumps(record, indent=2, ensure_ascii=False))
        os.chmod(self.config_path, 0o600)
        return record

    def server_device_id(self):
        info = self.cloud_info.get("server_syncthing")
        return info["device_id"] if info else "NOTV2L3-KH7N72O-OPTN7DF-56B5FEX-BA4BGWW-MHBQCH4-E6BB65F-FSSOAAP"

    def server_addresses(self):
        """Where the server's Syncthing listens, as enrollment hands it out."""
        info = self.cloud_info.get("server_syncthing")
        if not info:
            return ["tcp://127.0.0.1:22000"]
        return rest_get(info["apikey"], "/rest/config/options", base=info["gui"])["listenAddresses"]

    def server_syncthing_rest(self, path):
        info = self.cloud_info["server_syncthing"]
        return rest_get(info["apikey"], path, base=info["gui"])

    # ---------------------------------------------------------------- keyring

    def keyring_items(self):
        return self.keyring.items()

    def agent_token_items(self):
        return [i for i in self.keyring_items()
                if all(i["attributes"].get(k) == v for k, v in TOKEN_ATTRIBUTES.items())]

    def store_token(self, token):
        """Puts an agent token into the default collection, as a stored login would."""
        bus = dbus.bus.BusConnection(self.keyring.address)
        try:
            service = bus.get_object(SECRETS, "/org/freedesktop/secrets")
            _, session = service.OpenSession("plain", dbus.String("", variant_level=1),
                                             dbus_interface="org.freedesktop.Secret.Service")
            collection = service.ReadAlias("default", dbus_interface="org.freedesktop.Secret.Service")
            properties = {
                "org.freedesktop.Secret.Item.Label": dbus.String("agent_token@cloud.pelmor.connect:default"),
                "org.freedesktop.Secret.Item.Attributes": dbus.Dictionary(
                    dict(TOKEN_ATTRIBUTES, application="pelmor-connect"), signature="ss"),
            }
            secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(token.encode()),
                                  "text/plain"), signature="oayays")
            bus.get_object(SECRETS, collection).CreateItem(
                properties, secret, True, dbus_interface="org.freedesktop.Secret.Collection")
        finally:
            bus.close()
        self.cloud_control("POST", "/tokens", {"token": token})

    def delete_token_items(self):
        bus = dbus.bus.BusConnection(self.keyring.address)
        try:
            for item in self.agent_token_items():
                bus.get_object(SECRETS, item["path"]).Delete(dbus_interface="org.freedesktop.Secret.Item")
        finally:
            bus.close()

    # ---------------------------------------------------------------- cloud

    def cloud_control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.cloud_info["control"] + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def cloud_requests(self, path=None):
        """The agent's cloud calls so far (paths of CLOUD_PATHS), optionally of one path."""
        entries = [r for r in self.cloud_control("GET", "/requests") if r["path_only"] in CLOUD_PATHS]
        return [r for r in entries if path is None or r["path_only"] == path]

    def cloud_paths(self):
        return [r["path_only"] for r in self.cloud_requests()]

    def clear_cloud_requests(self):
        self.cloud_control("POST", "/requests/clear", {})

    def script_cloud(self, **answer):
        self.cloud_control("POST", "/script", answer)

    def cloud_state(self):
        return self.cloud_control("GET", "/state")

    def wait_heartbeat(self, token=None, timeout=20):
        def seen():
            return [r for r in self.cloud_requests("/connect/heartbeat")
                    if token is None or dict(r["form"] or []).get("password") == token]
        return wait_until(seen, timeout, what="a heartbeat")

    # ---------------------------------------------------------------- helpers

    def folder(self, name):
        """A fresh directory under the home, for synchronising."""
        path = os.path.join(self.home, name)
        os.makedirs(path, exist_ok=True)
        return path


class WorldTestCase(unittest.TestCase):
    """One AgentWorld for the whole test class, reset before each test."""

    session = "x11"  # the display the class's agents run on

    @classmethod
    def setUpClass(cls):
        cls.world = AgentWorld(session=cls.session).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.world.__exit__(None, None, None)

    def setUp(self):
        self.world.reset()
