"""Window shell figures, our WebKit settings beside WebKit's defaults, same run.

start: bridge round trip, exec to first paint, PSS of the process tree 10 s
after start, CPU time over an idle minute with the window shown, all under
WebDriver.

resident: the real agent as a user has it all day, no WebDriver attached: an
enrolled device with a folder (the test cloud and the server's Syncthing on
loopback), so the page sits on the status screen polling every 3 s. PSS of
the agent and WebKit's processes (Syncthing left out) and their CPU over a
minute shown with nothing changing, then over a minute hidden after a close
request (WM_DELETE_WINDOW) once our agent has ended the hidden page's web
process (30 s after the hide), then the time from the tray's "Afficher" to
the window mapped and painted again with the same pixels as before it was
hidden, and until the live page has replaced that picture (the agent's
test builds say so on stderr). Then the same for an agent started hidden, as
the login's autostart does.
Besides plain PSS it prints a steady PSS that other WebKit programs running
at the same time do not move (root only; docs/performance.md).

Environment: BENCH_SECTIONS (default "start,resident"), BENCH_IDLE_SECONDS
(default 60), BENCH_ROUNDS (resident rounds, default 1), BENCH_VARIANTS (JSON
object of extra variants, name -> environment, measured beside ours and
WebKit's defaults), BENCH_ONLY (the variants to measure, by name),
BENCH_SHOTS (a directory for the window's pictures), BENCH_SMAPS (a directory
for each process's smaps while hidden), BENCH_BACKGROUND (default 1: also an
agent started with --background, as at login, hidden until "Afficher").
Prints figures."""

import ctypes
import ctypes.util
import json
import os
import secrets
import statistics
import string
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = os.environ.get("PELMOR_EXE") or sys.argv[1]
os.environ["PELMOR_EXE"] = EXE  # the journey helpers read it
sys.path.insert(0, os.path.join(HERE, "../../tests/support/webdriver"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "../../tests/shell"))
from pelmor_webdriver import Browser, Desktop, WebDriverError, process_tree  # noqa: E402
from proc_figures import TICKS, cpu_ticks, private_dirty_kib, pss_kib  # noqa: E402

IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "60"))
SECTIONS = os.environ.get("BENCH_SECTIONS", "start,resident").split(",")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "1"))
SHOTS = os.environ.get("BENCH_SHOTS")
BACKGROUND = os.environ.get("BENCH_BACKGROUND", "1") == "1"
PSS_AT = 10.0


def comm(pid):
    """The process's name, or "" once it has ended."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def measure(variant_env):
    with Desktop() as desktop:
        exec_file = os.path.join(desktop.tmp, "exec-time")
        wrapper = os.path.join(desktop.tmp, "start-agent")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\ndate +%s.%N > {exec_file}\nexec {EXE} "$@"\n')
        os.chmod(wrapper, 0o755)
        desktop.forget_gl_visuals()
        with Browser(desktop, wrapper, env=variant_env) as page:
            with open(exec_file) as f:
                exec_time = float(f.read())
            page.wait_for("return document.readyState == 'complete'")
            paint = page.wait_for("""
                const fcp = performance.getEntriesByType('paint')
                    .find((e) => e.name == 'first-contentful-paint');
                return fcp ? performance.timeOrigin + fcp.startTime : null;""")
            first_paint = paint / 1000 - exec_time if paint else None

            time.sleep(max(0.0, exec_time + PSS_AT - time.time()))
            pids = page.app_pids()
            pss = pss_kib(pids)

            before = cpu_ticks(pids)
            time.sleep(IDLE_SECONDS)
            after = cpu_ticks(pids)
            cpu = sum(after[p] - before[p] for p in before if p in after) / TICKS

            # The page's clock ticks in whole milliseconds: time blocks of ten
            # sequential calls and take each block's mean as its calls' time.
            times = page.execute_async("""
                const times = [];
                (async () => {
                  for (let block = 0; block < 100; block++) {
                    const start = performance.now();
                    for (let i = 0; i < 10; i++) await invoke('get_local_state');
                    times.push((performance.now() - start) / 10);
                  }
                  done(times);
                })().catch((e) => done(String(e)));""", timeout_ms=120000)
            if not isinstance(times, list):
                raise RuntimeError(f"round trip failed: {times}")
            times.sort()
            names = sorted({comm(p) for p in pids} - {""})
            return {
                "processes": ", ".join(names),
                "first_paint_s": first_paint,
                "pss_mib": pss / 1024,
                "cpu_s": cpu,
                "rt_median_ms": statistics.median(times),
                "rt_p99_ms": times[int(len(times) * 0.99) - 1],
            }


VARIANTS = {"ours": {}, "webkit defaults": {"PELMOR_WEBKIT_DEFAULTS": "1"}}
VARIANTS.update(json.loads(os.environ.get("BENCH_VARIANTS", "{}")))
if os.environ.get("BENCH_ONLY"):
    VARIANTS = {name: VARIANTS[name] for name in os.environ["BENCH_ONLY"].split(",")}


def table(results, rows):
    print(f"{'':34}" + "".join(f"{name:>18}" for name in results))
    for label, key, fmt in rows:
        cells = "".join(f"{(fmt.format(r[key]) if r.get(key) is not None else 'n/a'):>18}"
                        for r in results.values())
        print(f"{label:34}{cells}")


def start_section():
    results = {name: measure(env) for name, env in VARIANTS.items()}
    print(f"window shell bench, start: {EXE}")
    table(results, [
        ("first contentful paint, s", "first_paint_s", "{:.3f}"),
        (f"PSS at {PSS_AT:.0f} s, MiB", "pss_mib", "{:.1f}"),
        (f"CPU over {IDLE_SECONDS:.0f} s idle, s", "cpu_s", "{:.2f}"),
        ("round trip median, ms *", "rt_median_ms", "{:.2f}"),
        ("round trip p99, ms *", "rt_p99_ms", "{:.2f}"),
    ])
    print("* 1000 sequential invoke('get_local_state'), timed in blocks of 10 (block means)")
    if "ours" in results and "webkit defaults" in results:
        ours, default = results["ours"]["pss_mib"], results["webkit defaults"]["pss_mib"]
        print(f"PSS ours / defaults: {ours / default:.2f}")
    for name, r in results.items():
        print(f"processes ({name}): {r['processes']}")


# ---------------------------------------------------------------- resident

def tree_pids(agent_pid):
    """The agent and WebKit's processes under it; its Syncthing is not ours to count."""
    syncthing = os.path.realpath("/usr/bin/syncthing")
    pids, skip = [], set()
    for pid in process_tree(agent_pid):
        try:
            parent = int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
            exe = os.path.realpath(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe == syncthing or parent in skip:
            skip.add(pid)
        else:
            pids.append(pid)
    return pids


def _frames(pid):
    """Counter of the physical page frames `pid` maps (pagemap; root only)."""
    import array
    from collections import Counter
    present, frame_mask = 1 << 63, (1 << 55) - 1
    ranges = []
    with open(f"/proc/{pid}/smaps") as f:
        start = end = None
        for line in f:
            first = line.split(" ", 1)[0]
            if "-" in first and ":" not in first:
                start, end = (int(x, 16) for x in first.split("-"))
            elif line.startswith("Rss:") and int(line.split()[1]) > 0:
                ranges.append((start, end))
    frames = Counter()
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end in ranges:
            pagemap.seek(start // 4096 * 8)
            entries = array.array("Q")
            entries.frombytes(pagemap.read((end - start) // 4096 * 8))
            frames.update(e & frame_mask for e in entries if e & present)
    return frames


def other_webkit_pids(ours):
    """Processes outside the tree that map WebKit's library: other agents or
    browsers of the same engine."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in ours:
            continue
        try:
            with open(f"/proc/{entry}/maps") as f:
                if "libwebkit2gtk" in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def steady_pss_kib(pids):
    """PSS of the tree with the pages it shares with other WebKit programs
    counted as if those were not running: the plain PSS of the engine's
    libraries halves while another agent runs (another engineer's tests on
    the same machine), this one does not move. Read from pagemap and
    kpagecount: root only; None otherwise."""
    from collections import Counter
    ours = Counter()
    try:
        for pid in pids:
            try:
                ours.update(_frames(pid))
            except FileNotFoundError:
                pass
        if not ours or 0 in ours:
            return None
        others = Counter()
        for pid in other_webkit_pids(set(pids)):
            try:
                frames = _frames(pid)
            except OSError:
                continue
            others.update({frame: n for frame, n in frames.items() if frame in ours})
        total = 0.0
        with open("/proc/kpagecount", "rb") as counts:
            for frame in sorted(ours):
                counts.seek(frame * 8)
                mapped = int.from_bytes(counts.read(8), "little")
                total += ours[frame] / max(ours[frame], mapped - others[frame])
        return total * 4
    except PermissionError:
        return None


def pss_by_name(pids):
    found = {}
    for pid in pids:
        name = comm(pid)
        if name:
            found[name] = found.get(name, 0) + pss_kib([pid]) / 1024
    return found


class _Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class WindowPicture:
    """The window as the X server has it: mapped or not, and its pixels."""

    IS_VIEWABLE = 2

    def __init__(self, display_name, wid):
        import gi
        gi.require_version("Gdk", "3.0")
        gi.require_version("GdkX11", "3.0")
        from gi.repository import Gdk, GdkX11
        self.Gdk = Gdk
        self.display = Gdk.Display.open(display_name)
        self.window = GdkX11.X11Window.foreign_new_for_display(self.display, int(wid))
        self.wid = int(wid)
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_Attributes)]
        self.xdisplay = self.x11.XOpenDisplay(display_name.encode())

    def viewable(self):
        attributes = _Attributes()
        self.x11.XGetWindowAttributes(self.xdisplay, self.wid, ctypes.byref(attributes))
        return attributes.map_state == self.IS_VIEWABLE

    def grab(self):
        if not self.viewable():
            return None
        width, height = self.window.get_width(), self.window.get_height()
        return self.Gdk.pixbuf_get_from_window(self.window, 0, 0, width, height)

    def rows(self):
        """The picture's rows of pixels (an empty list while unmapped)."""
        picture = self.grab()
        if picture is None:
            return []
        data, stride = picture.get_pixels(), picture.get_rowstride()
        return [data[y * stride:(y + 1) * stride] for y in range(picture.get_height())]

    def looks_like(self, rows):
        """Painted as `rows` were: antialiased edges of a partly repainted
        region may differ in a few rows, an unpainted window in nearly all."""
        now = self.rows()
        return len(now) == len(rows) and sum(a != b for a, b in zip(now, rows)) <= len(rows) // 50

    def save(self, name):
        picture = self.grab()
        if SHOTS and picture is not None:
            os.makedirs(SHOTS, exist_ok=True)
            picture.savev(os.path.join(SHOTS, name + ".png"), "png", [], [])


def cpu_seconds(pids, seconds):
    before = cpu_ticks(pids)
    time.sleep(seconds)
    after = cpu_ticks(pids)
    return sum(after[p] - before[p] for p in before if p in after) / TICKS


def new_key():
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))


def enroll(world):
    """A device enrolled as a user does it, with a folder of a few files that
    Syncthing shares with the server's; the agent is then stopped, and its
    Syncthing too, so that each measured agent resumes it."""
    from agent_world import wait_until
    folder = world.folder("Pelmor")
    for index in range(5):
        with open(os.path.join(folder, f"note-{index}.txt"), "w") as f:
            f.write("bonjour\n" * (index + 1))
    page = world.start_agent()
    for command, args in (("login", {"username": "alice", "password": "correct horse", "deviceName": "Banc"}),
                          ("set_sync_folder", {"folderPath": folder})):
        outcome = page.invoke(command, args)
        if outcome[0] != "resolved":
            raise RuntimeError(f"{command}: {outcome[1]}")
    page.execute("location.reload(); return 1")

    def eta():
        try:
            return page.execute("return document.getElementById('status-eta').textContent")
        except WebDriverError:  # asked while the reload was under way
            return None
    wait_until(lambda: eta() == "À jour", 90, what="the folder in sync")
    world.stop_agent()
    world.kill_agent_syncthings()


def memory_figures(pids, when):
    """PSS, steady PSS and private dirty memory of `pids` in MiB, named after
    `when` ("shown", "hidden", ...)."""
    return {f"pss_{when}_mib": pss_kib(pids) / 1024, f"steady_{when}_mib": (steady_pss_kib(pids) or 0) / 1024,
            f"dirty_{when}_mib": private_dirty_kib(pids) / 1024}


def start_round(world, variant_env, args=()):
    """The agent without WebDriver, the scripted tray host and a bus
    connection to click its item; and the function that ends them all."""
    from resident import Agent, bus, start_watcher, stop_watcher
    # The pointer off the window: a hovered button would paint differently.
    world.desktop.x("xdotool", "mousemove", "0", "0")
    # As the first GTK program of a session: an earlier one's GLX probe,
    # kept on the root window, would spare the agent's GTK its own.
    world.desktop.forget_gl_visuals()
    watcher = start_watcher(world)
    connection = bus(world.keyring.address)
    agent = Agent(world, env={**variant_env, "PELMOR_TEST_SAY_PAGE_LIVE": "1"}, drive=False, args=args)

    def end_round():
        agent.stop()
        connection.close()
        stop_watcher(watcher)
        world.kill_agent_syncthings()
    return agent, connection, end_round


def live_pages(agent):
    """How often the page has gone live under its picture so far."""
    return agent.stderr().count("[pelmor-connect] page: live")


def wait_live(agent, variant_env, lives, start):
    """The time from `start` until the page has gone live once more than
    `lives` times, in ms; WebKit's defaults keep their page (nothing to
    wait for)."""
    from resident import wait_until
    if variant_env.get("PELMOR_WEBKIT_DEFAULTS"):
        return {}
    wait_until(lambda: live_pages(agent) > lives, 30, step=0.002, what="the live page")
    return {"live_ms": (time.monotonic() - start) * 1000}


def wait_released(agent, variant_env, since):
    """Our agent ends its window process (and with it WebKit's) behind a
    window hidden for a while, and keeps the next one waiting without
    WebKit (the WebKit-defaults variant keeps its page): the hidden figures
    are of what follows. Returns when that happened, in seconds after
    `since`."""
    from resident import wait_until
    if variant_env.get("PELMOR_WEBKIT_DEFAULTS"):
        return {}
    before = [pid for pid in tree_pids(agent.pid) if comm(pid) == "pelmor-window"]

    def released():
        tree = tree_pids(agent.pid)
        return (not any(comm(pid).startswith("WebKit") for pid in tree)
                and not any(pid in tree for pid in before))
    wait_until(released, 120, step=0.25, what="the window process ended")
    figures = {"released_s": time.monotonic() - since}
    if before:
        # The next one, kept ready: its start is over once its window exists
        # and it has stopped using CPU. What its start cost is its own figure.
        from resident import windows
        wait_until(lambda: windows(agent.world.desktop, agent.pid), 30, step=0.1, what="the next window made")
        [ready] = [pid for pid in tree_pids(agent.pid) if comm(pid) == "pelmor-window"]

        def settled():
            used = cpu_ticks([ready])
            time.sleep(1)
            return cpu_ticks([ready]) == used
        wait_until(settled, 30, step=0, what="the next window process settled")
        figures["ready_cpu_s"] = cpu_ticks([ready])[ready] / TICKS
    return figures


def resident_round(world, name, variant_env):
    from resident import send_close_request, tray_item_of, wait_until
    agent, connection, end_round = start_round(world, variant_env)
    try:
        wid = agent.window()
        item = tray_item_of(connection, agent.pid)
        picture = WindowPicture(world.desktop.display, wid)
        # Start-up, the first status answers and Syncthing's own start are over.
        time.sleep(15)
        pids = tree_pids(agent.pid)
        figures = {"processes": ", ".join(sorted(pss_by_name(pids)))}
        figures["picture"] = picture.rows()
        figures["cpu_shown_s"] = cpu_seconds(pids, IDLE_SECONDS)
        figures.update(memory_figures(pids, "shown"))
        figures["parts_shown"] = pss_by_name(pids)
        shown = picture.rows()
        picture.save(f"{name}-shown")

        send_close_request(world.desktop, wid)
        hidden_at = time.monotonic()
        wait_until(lambda: not picture.viewable(), what="the window hidden")
        figures.update(wait_released(agent, variant_env, hidden_at))
        pids = tree_pids(agent.pid)
        figures["cpu_hidden_s"] = cpu_seconds(pids, IDLE_SECONDS)
        figures.update(memory_figures(pids, "hidden"))
        figures["parts_hidden"] = pss_by_name(pids)
        if os.environ.get("BENCH_SMAPS"):
            import shutil
            os.makedirs(os.environ["BENCH_SMAPS"], exist_ok=True)
            for pid in pids:
                shutil.copyfile(f"/proc/{pid}/smaps", os.path.join(os.environ["BENCH_SMAPS"], f"{name}-{pid}"))

        if not variant_env.get("PELMOR_WEBKIT_DEFAULTS"):
            # Released, the window comes back from the window process kept
            # ready, whose X window exists already, unmapped (the X server
            # may give it the old one's id).
            from resident import windows
            picture = WindowPicture(world.desktop.display, windows(world.desktop, agent.pid)[0])
        lives = live_pages(agent)
        start = time.monotonic()
        item.click("Afficher")
        wait_until(picture.viewable, step=0.002, what="the window mapped")
        figures["mapped_ms"] = (time.monotonic() - start) * 1000
        try:
            wait_until(lambda: picture.looks_like(shown), step=0.002, what="the window painted as before")
        except AssertionError:
            picture.save(f"{name}-not-as-before")
            raise
        figures["painted_ms"] = (time.monotonic() - start) * 1000
        figures.update(wait_live(agent, variant_env, lives, start))
        picture.save(f"{name}-shown-again")
        time.sleep(5)
        figures.update(memory_figures(tree_pids(agent.pid), "shown_again"))
        return figures
    except Exception as error:
        print(f"{name}: {error}\n{agent.stderr()}", file=sys.stderr)
        return {}
    finally:
        end_round()


def background_round(world, name, variant_env, shown):
    """Started at login with --background: the window never shown until
    "Afficher"; `shown` is how the window looked in a round started shown."""
    from resident import tray_item_of, wait_until, windows
    agent, connection, end_round = start_round(world, variant_env, args=("--background",))
    try:
        started_at = time.monotonic()
        item = tray_item_of(connection, agent.pid)
        time.sleep(15)
        figures = wait_released(agent, variant_env, started_at)
        pids = tree_pids(agent.pid)
        figures.update({"cpu_hidden_s": cpu_seconds(pids, IDLE_SECONDS), **memory_figures(pids, "hidden")})
        lives = live_pages(agent)
        start = time.monotonic()
        item.click("Afficher")
        # Never shown, the window has no X window of its own until now.
        wid = wait_until(lambda: windows(world.desktop, agent.pid), step=0.005, what="the agent's window")[0]
        picture = WindowPicture(world.desktop.display, wid)
        wait_until(picture.viewable, step=0.002, what="the window mapped")
        figures["mapped_ms"] = (time.monotonic() - start) * 1000
        try:
            if shown:
                wait_until(lambda: picture.looks_like(shown), step=0.002, what="the window painted")
                figures["painted_ms"] = (time.monotonic() - start) * 1000
            figures.update(wait_live(agent, variant_env, lives, start))
        except AssertionError as error:
            print(f"{name}, --background: {error}", file=sys.stderr)
        time.sleep(5)
        figures.update(memory_figures(tree_pids(agent.pid), "shown_again"))
        return figures
    except Exception as error:
        print(f"{name}, --background: {error}\n{agent.stderr()}", file=sys.stderr)
        return {}
    finally:
        end_round()


def resident_section():
    import resident  # noqa: F401  (puts the journey helpers on the path)
    from agent_world import AgentWorld
    rounds = {name: [] for name in VARIANTS}
    with AgentWorld(server_syncthing=True) as world:
        enroll(world)
        for _ in range(ROUNDS):
            for name, env in VARIANTS.items():
                # An agent that did not come up as it should (the reason is
                # on stderr) is measured once more.
                rounds[name].append(resident_round(world, name, env) or resident_round(world, name, env))
        background = {}
        if BACKGROUND:
            for name, env in VARIANTS.items():
                shown = next((r["picture"] for r in rounds[name] if "picture" in r), None)
                background[name] = background_round(world, name, env, shown)
    print(f"window shell bench, resident (status screen polling, {IDLE_SECONDS:.0f} s each): {EXE}")
    rows = [
        ("PSS shown, MiB", "pss_shown_mib", "{:.1f}"),
        ("PSS hidden, MiB", "pss_hidden_mib", "{:.1f}"),
        ("PSS shown again, MiB", "pss_shown_again_mib", "{:.1f}"),
        ("steady PSS shown, MiB *", "steady_shown_mib", "{:.1f}"),
        ("steady PSS hidden, MiB *", "steady_hidden_mib", "{:.1f}"),
        ("steady PSS shown again, MiB *", "steady_shown_again_mib", "{:.1f}"),
        ("private dirty shown, MiB", "dirty_shown_mib", "{:.1f}"),
        ("private dirty hidden, MiB", "dirty_hidden_mib", "{:.1f}"),
        (f"CPU over {IDLE_SECONDS:.0f} s shown, s", "cpu_shown_s", "{:.2f}"),
        (f"CPU over {IDLE_SECONDS:.0f} s hidden, s", "cpu_hidden_s", "{:.2f}"),
        ("hidden (or started) to page ended, s", "released_s", "{:.1f}"),
        ("next window process's start, CPU s", "ready_cpu_s", "{:.2f}"),
        ("Afficher to mapped, ms", "mapped_ms", "{:.0f}"),
        ("Afficher to painted, ms", "painted_ms", "{:.0f}"),
        ("Afficher to the live page, ms", "live_ms", "{:.0f}"),
    ]
    for index in range(ROUNDS):
        if ROUNDS > 1:
            print(f"round {index + 1}")
        table({name: r[index] for name, r in rounds.items()}, rows)
    if ROUNDS > 1:
        print("median of the rounds")
        medians = {name: {key: statistics.median([r[key] for r in results if key in r] or [float('nan')])
                          for _, key, _ in rows}
                   for name, results in rounds.items()}
        table(medians, rows)
    else:
        medians = {name: r[0] for name, r in rounds.items()}
    print("* PSS with the pages shared with other WebKit programs outside the tree (another agent)"
          " counted as if those did not run (0: not root)")
    ours, default = medians.get("ours", {}), medians.get("webkit defaults", {})
    if ours.get("pss_shown_mib") and default.get("pss_shown_mib"):
        print(f"PSS shown ours / defaults: {ours['pss_shown_mib'] / default['pss_shown_mib']:.2f}; "
              f"steady: {ours['steady_shown_mib'] / default['steady_shown_mib']:.2f}")
    if background:
        print(f"started with --background, never shown until Afficher ({IDLE_SECONDS:.0f} s hidden)")
        table(background, [row for row in rows if any(word in row[1] for word in ("hidden", "again", "ms", "released"))])
    for name, results in rounds.items():
        for state in ("shown", "hidden"):
            parts = results[-1].get(f"parts_{state}", {})
            print(f"PSS {state} by process ({name}): " +
                  ", ".join(f"{p} {v:.1f}" for p, v in sorted(parts.items())))


def main():
    if "start" in SECTIONS:
        start_section()
    if "resident" in SECTIONS:
        resident_section()


if __name__ == "__main__":
    main()
