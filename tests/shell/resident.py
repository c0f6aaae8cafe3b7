"""Helpers for the resident agent's tests: the real agent started straight
(so the test is its parent and sees its exit status) and driven through
WebDriver attached to its inspector port, its window seen from X, its tray
item read over D-Bus as a StatusNotifier host reads it.

    agent = world_agent(world, env={...})      # Agent: proc, pid, page, stderr()
    agent.page.invoke("get_local_state")
    window_state(world.desktop, wid)            # "IsViewable" / "IsUnMapped"
    send_close_request(world.desktop, wid)      # WM_DELETE_WINDOW, as a window manager sends it
"""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SUPPORT = os.path.join(ROOT, "tests", "support")
sys.path.insert(0, os.path.join(ROOT, "tests", "journey"))

import dbus  # noqa: E402

from agent_world import EXE, _exe, _stat, wait_until  # noqa: E402
from pelmor_webdriver import Browser, free_port, process_tree, stop_pids  # noqa: E402

TITLE = "Pelmor Rododor"
GUARD_NAME = "cloud.pelmor.connect.SingleInstance"
GUARD_PATH = "/cloud/pelmor/connect/SingleInstance"
WATCHER = "org.kde.StatusNotifierWatcher"
ICON = os.path.join(ROOT, "icons", "32x32.png")


class AttachedBrowser(Browser):
    """WebKitWebDriver attached to an agent that is already running with
    WEBKIT_INSPECTOR_SERVER set, instead of one the driver starts."""

    def __init__(self, desktop, target_port, **kw):
        super().__init__(desktop, binary=None, **kw)
        self.target_port = target_port

    def start(self):
        for _ in range(5):
            self.port = free_port()
            self.driver = self.desktop.start(
                [self.driver_path, f"--port={self.port}", "--host=127.0.0.1",
                 f"--target=127.0.0.1:{self.target_port}"],
                env=self.extra_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_for_driver():
                break
            stop_pids([self.driver.pid])
        else:
            raise RuntimeError("WebKitWebDriver did not start")
        value = self._request("POST", "/session", {"capabilities": {}}, timeout=self.session_timeout)
        self.session = value["sessionId"]

    def close(self):
        # Deleting the session would close the view, and that ends the agent:
        # only the driver goes.
        self.session = None
        if self.driver and self.driver.poll() is None:
            stop_pids(list(reversed(process_tree(self.driver.pid))))


class Agent:
    """One agent process started by the test."""

    def __init__(self, world, env=None, exe=EXE, drive=True, args=(), attach_now=True):
        """`drive`: with WebDriver's inspector port set for its window
        process; `attach_now`: attached at once (not for an agent started
        hidden, which has no window process until it shows: attach() then)."""
        self.world = world
        self.inspector_port = free_port()
        self.stderr_path = os.path.join(world.tmp, f"agent-{time.monotonic_ns()}.err")
        full_env = {"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{self.inspector_port}"} if drive else {}
        full_env.update(env or {})
        with open(self.stderr_path, "wb") as err:
            self.proc = world.desktop.start([exe, *args], env=full_env, stdout=subprocess.DEVNULL, stderr=err)
        self.pid = self.proc.pid
        self.page = None
        if drive and attach_now:
            self.attach()

    def attach(self):
        """A WebDriver session on the agent's page, once the page shows a screen."""
        deadline = time.monotonic() + 30
        while True:
            try:
                self.page = AttachedBrowser(self.world.desktop, self.inspector_port).__enter__()
                break
            except Exception:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.3)
        wait_until(lambda: self.page.execute("return document.querySelector('.screen.active')?.id"),
                   what="the first screen")
        return self.page

    def reattach(self):
        """A new WebDriver session, after the page's web process ended (which
        ends the session it had)."""
        if self.page:
            self.page.close()
        return self.attach()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def window(self):
        """The X id of the agent's window (mapped or not). Each window process
        makes its own: look it up again after the window was released."""
        return wait_until(lambda: windows(self.world.desktop, self.pid), what="the agent's window")[0]

    def shown_window(self, timeout=20):
        """The X id of the agent's window once it is mapped."""
        return wait_until(lambda: [wid for wid in windows(self.world.desktop, self.pid)
                                   if window_state(self.world.desktop, wid) == "IsViewable"],
                          timeout, what="the agent's window shown")[0]

    def stop(self):
        if self.page:
            self.page.close()
            self.page = None
        if self.proc.poll() is None:
            stop_pids(list(reversed(process_tree(self.pid))))
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass


def tree_windows(desktop, pid, *search):
    """X ids that `xdotool search` finds among the windows of `pid` and its
    descendants: the agent's tray icon and menu are its own, its window and
    dialogs the window process's."""
    found = []
    for member in process_tree(pid):
        argv = ["xdotool", "search", "--all", "--pid", str(member), *search]
        found += subprocess.run(argv, env=desktop.env, capture_output=True, text=True).stdout.split()
    return found


def windows(desktop, pid=None):
    """X ids of the windows titled like the agent's, mapped or not, of the
    agent `pid` (its window process's) when given."""
    if pid is not None:
        return tree_windows(desktop, pid, "--name", f"^{TITLE}$")
    argv = ["xdotool", "search", "--name", f"^{TITLE}$"]
    return subprocess.run(argv, env=desktop.env, capture_output=True, text=True).stdout.split()


def window_state(desktop, wid):
    """"IsViewable", "IsUnMapped", or "Gone" once its window process has ended."""
    try:
        info = desktop.x("xwininfo", "-id", wid)
    except subprocess.CalledProcessError:
        return "Gone"
    return info.split("Map State:")[1].split()[0]


def agent_processes(world):
    """Live agent processes among the test's descendants."""
    exe = os.path.realpath(EXE)
    found = []
    for pid in process_tree(os.getpid())[1:]:
        stat = _stat(pid)
        if stat and stat[0] not in "ZX" and _exe(pid) == exe:
            found.append(pid)
    return found


# ------------------------------------------------------------------ X11

class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def web_processes(pid):
    """The WebKit web processes (pages) under the agent `pid`."""
    found = []
    for child in process_tree(pid)[1:]:
        try:
            with open(f"/proc/{child}/comm") as comm:
                if comm.read().startswith("WebKitWebProces"):
                    found.append(child)
        except OSError:
            pass
    return found


def count_polls(page):
    """Counts the page's status polls in window.polls, as they call the core."""
    page.execute("""
        window.polls = 0;
        const invoke = window.invoke;
        window.invoke = (cmd, args) => {
          if (cmd === 'get_sync_status') window.polls++;
          return invoke(cmd, args);
        };
        return 1""")


def send_close_request(desktop, wid):
    """WM_PROTOCOLS / WM_DELETE_WINDOW to the window, as a window manager's close sends it."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(desktop.display.encode())
    assert display, "cannot open the test display"
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(wid)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        assert x11.XSendEvent(display, int(wid), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


# libglvnd's GL and GLX, EGL, and Mesa's drivers (which bring LLVM).
GL_LIBRARIES = ("libGL", "libEGL", "_dri.so")


def mappings(pid, libraries):
    """The files of `libraries` mapped into `pid`."""
    with open(f"/proc/{pid}/maps") as maps:
        return sorted({line.split()[-1] for line in maps if any(lib in line for lib in libraries)})


def gl_mappings(pid):
    """The GL drivers and libraries mapped into `pid`."""
    return mappings(pid, GL_LIBRARIES)


def window_colours(desktop, wid):
    """Each colour's share of the window's pixels, {(r, g, b): fraction}, as
    the X server has them; {} while the window is not mapped."""
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import Gdk, GdkX11
    display = Gdk.Display.open(desktop.display)
    try:
        window = GdkX11.X11Window.foreign_new_for_display(display, int(wid))
        picture = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
        if picture is None:
            return {}
        width, height, stride = picture.get_width(), picture.get_height(), picture.get_rowstride()
        step, data = picture.get_n_channels(), picture.get_pixels()
        counts = {}
        for y in range(height):
            row = data[y * stride:y * stride + width * step]
            for x in range(0, len(row), step):
                colour = tuple(row[x:x + 3])
                counts[colour] = counts.get(colour, 0) + 1
        return {colour: n / (width * height) for colour, n in counts.items()}
    finally:
        display.close()


# The page's background and its buttons' accent (page/styles.css).
PAGE_BACKGROUND = (0x1c, 0x1b, 0x1a)
PAGE_ACCENT = (0xe8, 0x95, 0x68)


def shows_the_page(desktop, wid):
    """The window paints the page: mostly its background, and a button in
    its accent colour, a little brighter under the pointer (not a blank
    window nor the picture's white cover)."""
    colours = window_colours(desktop, wid)
    accent = sum(share for colour, share in colours.items()
                 if all(abs(a - b) <= 16 for a, b in zip(colour, PAGE_ACCENT)))
    return colours.get(PAGE_BACKGROUND, 0) > 0.5 and accent > 0.005


# ------------------------------------------------------------------ D-Bus

def bus(address):
    return dbus.bus.BusConnection(address)


def owner_pid(connection, name):
    """PID of the process owning `name`, or None."""
    proxy = connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    try:
        owner = proxy.GetNameOwner(name, dbus_interface="org.freedesktop.DBus")
    except dbus.DBusException:
        return None
    return int(proxy.GetConnectionUnixProcessID(owner, dbus_interface="org.freedesktop.DBus"))


class TrayItem:
    """An item registered with the scripted watcher, read as a host reads it."""

    def __init__(self, connection, item):
        self.connection = connection
        slash = item.index("/")
        self.service, self.path = item[:slash], item[slash:]

    def owner_pid(self):
        proxy = self.connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        return int(proxy.GetConnectionUnixProcessID(self.service, dbus_interface="org.freedesktop.DBus"))

    def properties(self):
        obj = self.connection.get_object(self.service, self.path)
        return obj.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)

    def _menu(self):
        return self.connection.get_object(self.service, self.properties()["Menu"])

    def menu(self):
        """[(id, label)] of the visible entries of the top level, in order."""
        _, layout = self._menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                           dbus_interface="com.canonical.dbusmenu")
        entries = []
        for child in layout[2]:
            item_id, props = int(child[0]), child[1]
            if not props.get("visible", True) or props.get("type") == "separator":
                continue
            entries.append((item_id, str(props.get("label", ""))))
        return entries

    def click(self, label):
        [item_id] = [i for i, text in self.menu() if text == label]
        try:
            self._menu().Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1),
                               dbus.UInt32(int(time.time())), dbus_interface="com.canonical.dbusmenu")
        except dbus.DBusException as error:
            # "Quitter" may end the item's process before it answers.
            if error.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
                raise


def tray_items(connection):
    proxy = connection.get_object(WATCHER, "/StatusNotifierWatcher")
    items = proxy.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
    return [TrayItem(connection, str(i)) for i in items]


def tray_item_of(connection, pid, timeout=20):
    def find():
        return [i for i in tray_items(connection) if i.owner_pid() == pid]
    try:
        [item] = wait_until(find, timeout, what=f"a tray item of {pid}")
    except AssertionError as error:
        seen = [(i.service + i.path, i.owner_pid()) for i in tray_items(connection)]
        raise AssertionError(f"{error}; registered: {seen}") from None
    return item


def tray_history(connection, item):
    """Every (title, icon name) the scripted host has seen the item show, in turn."""
    proxy = connection.get_object(WATCHER, "/StatusNotifierWatcher")
    return [(str(t), str(i)) for t, i in
            proxy.History(item.service + item.path, dbus_interface="test.StatusNotifierHistory")]


def start_notifications(world, record):
    """The scripted notification service on the agent's bus, writing each notification to `record`."""
    proc = world.desktop.start(["/usr/bin/python3", os.path.join(SUPPORT, "notification_service.py"), record],
                               env={"DBUS_SESSION_BUS_ADDRESS": world.keyring.address},
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if proc.stdout.readline().strip() != b"ready":
        raise RuntimeError("the notification service did not start")
    return proc


def start_watcher(world):
    """The scripted StatusNotifier watcher and host on the agent's bus."""
    proc = world.desktop.start(["/usr/bin/python3", os.path.join(SUPPORT, "status_notifier_watcher.py")],
                               env={"DBUS_SESSION_BUS_ADDRESS": world.keyring.address},
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if proc.stdout.readline().strip() != b"ready":
        raise RuntimeError("the StatusNotifier watcher did not start")
    return proc


def stop_watcher(proc):
    proc.stdin.close()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        stop_pids([proc.pid])
