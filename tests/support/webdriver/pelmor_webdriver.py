"""Browser-test harness for the agent's window (Python 3, standard library only).

    from pelmor_webdriver import Desktop, Browser

    with Desktop(env={"XDG_CONFIG_HOME": ...}) as desktop:      # bus + Xvfb + temp home
        with Browser(desktop, "/path/to/pelmor-connect") as page:  # WebKitWebDriver + session
            page.execute_async("invoke('get_local_state').then(done, done)")

Desktop: a private dbus-daemon --session whose configuration has no service
directory (nothing can be auto-started: no at-spi, no keyring unless a test
starts one), a display, and an environment with HOME and XDG_* in a
temporary directory, NO_AT_BRIDGE=1 and GSETTINGS_BACKEND=memory. The
display is one of SESSIONS: Xvfb on a display it picks itself ("x11", with
Mesa's GLX as Xvfb has it by default; "x11-no-glx", without that
extension), the same with openbox managing its windows ("openbox"), or a
headless Wayland compositor, weston or sway ("weston", "sway";
GDK_BACKEND=wayland, no X).
desktop.sway(...) asks sway over its IPC socket (swaymsg).
Tests add variables with env= or desktop.env[...] before starting a program,
and hand extra processes to desktop.start()/desktop.adopt() so they are
stopped with the rest.

Browser: WebKitWebDriver on a free loopback port and one session whose
capability "webkitgtk:browserOptions" names our executable. Session creation
has a time limit: a binary built without automation support never answers.

Every process is stopped by its PID (TERM, then KILL), children of the app
included; nothing is looked up by name.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import http.client

__all__ = ["Desktop", "Browser", "WebDriverError", "process_tree", "free_port"]

XVFB_SCREEN = "1280x1024x24"
SESSIONS = ("x11", "x11-no-glx", "openbox", "weston", "sway")

# sway for the tests: no X server, no bar, the only output 1280x1024, and a
# window that asks for the focus with a valid activation token gets it (one
# without a token gets none).
SWAY_CONFIG = """xwayland disable
output * resolution 1280x1024 position 0 0
focus_on_window_activation focus
default_border none
default_floating_border none
"""


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _children():
    """Map of parent PID -> child PIDs, read from /proc."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def process_tree(pid):
    """`pid` and all its descendants, parents first."""
    tree = _children()
    result, todo = [], [pid]
    while todo:
        p = todo.pop(0)
        result.append(p)
        todo.extend(tree.get(p, []))
    return result


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def stop_pids(pids, grace=3.0):
    """TERM every PID, wait up to `grace` seconds, then KILL what is left."""
    pids = [p for p in pids if p and p != os.getpid()]
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(_alive(p) for p in pids):
        time.sleep(0.05)
    for p in pids:
        if _alive(p):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Desktop:
    """A private session bus, an Xvfb display and a temporary home."""

    def __init__(self, env=None, keep_tmp=False, session="x11"):
        assert session in SESSIONS, session
        self.session = session
        self.tmp = tempfile.mkdtemp(prefix="pelmor-desktop-")
        self.keep_tmp = keep_tmp
        self._procs = []  # (Popen, stop the whole tree?)
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "runtime")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_RUNTIME_DIR": runtime,
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            "GTK_A11Y": "none",
            "GDK_BACKEND": "wayland" if session in ("weston", "sway") else "x11",
        }
        if env:
            self.env.update(env)
        self.display = None
        self.wayland_display = None
        self.bus_address = None

    @property
    def wayland(self):
        return self.session in ("weston", "sway")

    # -- lifecycle --
    def __enter__(self):
        try:
            self._start_bus()
            if self.wayland:
                self._start_compositor()
            else:
                self._start_xvfb()
            if self.session == "openbox":
                self._start_openbox()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def _start_bus(self):
        config = os.path.join(self.tmp, "session.conf")
        with open(config, "w") as f:
            # No <servicedir>: the bus can activate nothing.
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={self.tmp}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self._procs.append((bus, False))
        self.bus_address = bus.stdout.readline().decode().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        without = ["-extension", "GLX"] if self.session == "x11-no-glx" else []
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", XVFB_SCREEN,
             "-nolisten", "tcp", "-noreset", *without],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.env)
        os.close(write_end)
        self._procs.append((xvfb, False))
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env["DISPLAY"] = self.display

    def _start_openbox(self):
        config = os.path.join(self.tmp, "openbox.xml")
        shutil.copyfile("/etc/xdg/openbox/rc.xml", config)
        wm = subprocess.Popen(["openbox", "--sm-disable", "--config-file", config], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append((wm, False))
        # Managing once it has put its check window on the root.
        self._wait(lambda: "window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True,
            text=True).stdout, wm, "openbox")

    def _start_compositor(self):
        name = "wayland-pelmor"
        socket_path = os.path.join(self.env["XDG_RUNTIME_DIR"], name)
        if self.session == "weston":
            argv = ["weston", "--backend=headless-backend.so", f"--socket={name}", "--idle-time=0",
                    "--width=1280", "--height=1024", "--no-config"]
            env = {}
        else:
            config = os.path.join(self.tmp, "sway.conf")
            with open(config, "w") as f:
                f.write(SWAY_CONFIG)
            argv = ["sway", "--config", config]
            env = {"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
                   "WLR_HEADLESS_OUTPUTS": "1"}
            if os.getuid() == 0:
                # sway refuses to run as root: it runs as nobody, in a runtime
                # directory of its own that our clients reach by its path.
                runtime = os.path.join(self.tmp, "sway-runtime")
                os.makedirs(runtime, mode=0o700)
                os.chown(runtime, 65534, 65534)
                os.chmod(self.tmp, 0o711)
                os.chown(config, 65534, 65534)
                env["XDG_RUNTIME_DIR"] = runtime
                argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]
        self.log = os.path.join(self.tmp, f"{self.session}.log")
        with open(self.log, "wb") as log:
            compositor = subprocess.Popen(argv, env={**self.env, **env}, stdout=log, stderr=log)
        self._procs.append((compositor, False))
        if self.session == "sway":
            # sway names its own display socket; its IPC socket says it is ready.
            runtime = env.get("XDG_RUNTIME_DIR", self.env["XDG_RUNTIME_DIR"])
            uid = 65534 if os.getuid() == 0 else os.getuid()
            ipc = os.path.join(runtime, f"sway-ipc.{uid}.{compositor.pid}.sock")
            self._wait(lambda: os.path.exists(ipc), compositor, "sway")
            self.env["SWAYSOCK"] = ipc
            self._wait(lambda: self._sway_display(runtime), compositor, "sway's display")
            name = os.path.join(runtime, self._sway_display(runtime))
        else:
            self._wait(lambda: os.path.exists(socket_path), compositor, "weston")
        self.wayland_display = name
        self.env["WAYLAND_DISPLAY"] = name

    @staticmethod
    def _sway_display(runtime):
        for entry in os.listdir(runtime):
            if entry.startswith("wayland-") and not entry.endswith(".lock"):
                return entry
        return None

    def _wait(self, ready, proc, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not ready():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not start")
            time.sleep(0.05)

    def sway(self, *args):
        """swaymsg's answer, parsed: sway("-t", "get_tree")."""
        out = subprocess.run(["swaymsg", "--raw", *args], env=self.env, capture_output=True, text=True,
                             timeout=20).stdout
        return json.loads(out) if out.strip() else None

    def sway_windows(self, pid=None):
        """The windows sway has, as {pid, app_id, focused, visible, rect, window_rect}."""
        found = []

        def walk(node):
            if node.get("pid") is not None and (pid is None or node["pid"] == pid):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(self.sway("-t", "get_tree"))
        return found

    def start(self, argv, env=None, tree=True, **popen):
        """Starts a process in this desktop's environment; stopped with it."""
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        proc = subprocess.Popen(argv, env=full_env, **popen)
        self._procs.append((proc, tree))
        return proc

    def adopt(self, proc, tree=True):
        """Stops a process started elsewhere together with this desktop."""
        self._procs.append((proc, tree))
        return proc

    def stop(self):
        # Latest first: the app and helpers before the display and the bus.
        for proc, tree in reversed(self._procs):
            if proc.poll() is None:
                stop_pids(list(reversed(process_tree(proc.pid))) if tree else [proc.pid])
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            for stream in (proc.stdout, proc.stderr, proc.stdin):
                if stream:
                    stream.close()
        self._procs.clear()
        if not self.keep_tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # -- X helpers --
    def x(self, *argv):
        """Runs an X client (xdotool, xwininfo...) on this display; its stdout."""
        return subprocess.run(argv, env=self.env, capture_output=True, text=True,
                              timeout=20, check=True).stdout

    def has_glx(self):
        return "GLX" in self.x("xdpyinfo", "-queryExtensions").split()

    def forget_gl_visuals(self):
        """GTK 3 keeps the visuals its GLX probe chose on the root window
        (GDK_VISUALS), and a later GTK program on the display takes them from
        there without loading GL: removed, the next one probes as the first
        GTK program of a session does."""
        self.x("xprop", "-root", "-remove", "GDK_VISUALS")

    def visible_windows(self, pattern=".*"):
        """X window ids now mapped whose title matches `pattern`. Its exit
        status is not checked: xdotool exits 1 when nothing matches, and when
        a window it looks at goes away during the search."""
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                              env=self.env, capture_output=True, text=True, timeout=20).stdout.split()

    def find_windows(self, name, timeout=20):
        """X window ids whose title is `name`, waiting for one to be mapped."""
        deadline = time.monotonic() + timeout
        while True:
            out = self.visible_windows(f"^{name}$")
            if out or time.monotonic() > deadline:
                return out
            time.sleep(0.1)


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status, self.error, self.message = status, error, message


class Browser:
    """WebKitWebDriver driving our executable through one session."""

    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def __init__(self, desktop, binary, args=(), env=None, session_timeout=30,
                 driver="WebKitWebDriver"):
        self.desktop = desktop
        self.binary = binary
        self.args = list(args)
        self.extra_env = env or {}
        self.session_timeout = session_timeout
        self.driver_path = driver
        self.driver = None
        self.port = None
        self.session = None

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
        for _ in range(5):
            self.port = free_port()
            self.driver = self.desktop.start(
                [self.driver_path, f"--port={self.port}", "--host=127.0.0.1"],
                env=self.extra_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_for_driver():
                break
            stop_pids([self.driver.pid])
        else:
            raise RuntimeError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": self.args}}}}
        try:
            value = self._request("POST", "/session", caps, timeout=self.session_timeout)
        except (socket.timeout, TimeoutError):
            raise RuntimeError(
                f"no WebDriver session within {self.session_timeout} s: is {self.binary} "
                "built with PELMOR_AUTOMATION=ON?") from None
        self.session = value["sessionId"]

    def _wait_for_driver(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.driver.poll() is not None:
                return False
            try:
                self._request("GET", "/status", timeout=2)
                return True
            except (OSError, WebDriverError):
                time.sleep(0.05)
        return False

    def close(self):
        """Deletes the session (which ends the app), then stops the driver tree."""
        if self.session and self.driver and self.driver.poll() is None:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
        self.session = None
        if self.driver and self.driver.poll() is None:
            stop_pids(list(reversed(process_tree(self.driver.pid))))

    def app_pids(self):
        """The agent and its WebKit processes (the driver's descendants)."""
        return process_tree(self.driver.pid)[1:]

    # -- protocol --
    def _request(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = json.dumps(body).encode() if body is not None else None
            headers = {"Content-Type": "application/json"} if data is not None else {}
            conn.request(method, path, body=data, headers=headers)
            response = conn.getresponse()
            payload = json.loads(response.read() or b"{}")
        finally:
            conn.close()
        value = payload.get("value") if isinstance(payload, dict) else None
        if response.status >= 400:
            value = value or {}
            raise WebDriverError(response.status, value.get("error"), value.get("message"))
        return value

    def call(self, method, path, body=None, timeout=60):
        """A command on the current session: call("GET", "/title")."""
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    # -- helpers --
    def execute(self, script, *args):
        """Runs `script` as a function body; its return value."""
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout_ms=30000):
        """Runs `script` with `done` bound to the completion callback:
        execute_async("invoke('x').then(done, done)")."""
        self.call("POST", "/timeouts", {"script": timeout_ms})
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self.call("POST", "/execute/async", {"script": body, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls the page's `invoke`; ("resolved", value) or ("rejected", what it rejected with)."""
        return self.execute_async(
            "window.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])"
            ".then((v) => done(['resolved', v]), (e) => done(['rejected', e]));", cmd, args)

    def find(self, css, timeout=10):
        """The element matching `css`, waiting for it to appear."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.call("POST", "/element", {"using": "css selector", "value": css})
                return value[self.ELEMENT]
            except WebDriverError as e:
                if e.error != "no such element" or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def find_all(self, css):
        value = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [v[self.ELEMENT] for v in value]

    def click(self, css):
        self.call("POST", f"/element/{self.find(css)}/click", {})

    def type(self, css, text, clear=True):
        element = self.find(css)
        if clear:
            self.call("POST", f"/element/{element}/clear", {})
        self.call("POST", f"/element/{element}/value", {"text": text})

    def text(self, css):
        return self.call("GET", f"/element/{self.find(css)}/text")

    def wait_for(self, script, *args, timeout=10):
        """Polls `script` (a function body) until it returns something truthy."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def alert_text(self):
        return self.call("GET", "/alert/text")

    def accept_alert(self):
        self.call("POST", "/alert/accept", {})

    def dismiss_alert(self):
        self.call("POST", "/alert/dismiss", {})

    def screenshot(self, path=None):
        """PNG bytes of the page; written to `path` when given."""
        png = base64.b64decode(self.call("GET", "/screenshot"))
        if path:
            with open(path, "wb") as f:
                f.write(png)
        return png

    def window_rect(self):
        return self.call("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.call("POST", "/window/rect", rect)

    def url(self):
        return self.call("GET", "/url")
