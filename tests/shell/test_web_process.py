"""The real agent's page outlives its web process: killed (SIGKILL) or
crashed (a real segmentation fault) while the status screen shows, the page
is loaded again with the state it last gave, on the same screen; not in a
loop. The resident agent itself never maps WebKit nor a GL driver: its
window, page and WebKit's processes live in a window process only while they
are wanted, and the page paints in the window on an X server with and
without GLX."""

import os
import secrets
import signal
import string
import subprocess
import sys
import time
import unittest

from resident import (  # noqa: E402
    EXE, Agent, gl_mappings, mappings, send_close_request, shows_the_page, wait_until, web_processes)
from agent_world import WorldTestCase  # noqa: E402
from pelmor_webdriver import process_tree, stop_pids  # noqa: E402

AFRESH = "[pelmor-connect] page: its web process ended 3 times within a minute; the page loads again without its saved state"
SEEN = """return JSON.stringify([document.querySelector('.screen.active')?.id,
    !document.getElementById('report-form').classList.contains('hidden'),
    document.getElementById('report-message').value])"""


def crash(pid):
    """A real fault in `pid`, as a crash in WebKit's own code ends it: its
    program counter set to 0 (gdb), so its next instruction faults."""
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set $pc = 0", "-ex", "detach"],
                   capture_output=True, timeout=60, check=True)


class WebProcessEnds(WorldTestCase):
    def end_web_process(self, agent, how):
        [page] = web_processes(agent.pid)
        if how == "crash":
            crash(page)  # gdb takes a while to attach; the fault comes as it detaches
        else:
            os.kill(page, how)
        return page, time.monotonic()

    def live_again(self, agent, old, started):
        """The new page's WebDriver session, once a new web process shows a screen."""
        wait_until(lambda: [p for p in web_processes(agent.pid) if p != old], 10, step=0.05,
                   what="a new web process")
        page = agent.reattach()
        print(f"\npage live again {time.monotonic() - started:.2f} s after its web process ended",
              file=sys.stderr)
        return page

    def test_killed_or_crashed_the_page_comes_back_then_afresh_then_no_more(self):
        w = self.world
        w.write_config(syncthing_api_key="".join(secrets.choice(string.ascii_letters) for _ in range(32)),
                       sync_folder_path=w.folder("Pelmor"))
        w.store_token(secrets.token_urlsafe(24))
        agent = Agent(w)
        self.addCleanup(agent.stop)
        self.addCleanup(w.kill_agent_syncthings)
        wait_until(lambda: agent.page.execute("return document.querySelector('.screen.active').id")
                   == "status-screen", what="the status screen")
        agent.page.click("#report-toggle-btn")
        agent.page.type("#report-message", "à moitié écrit")
        time.sleep(4)  # the page's state is asked now and then

        # A SIGSEGV sent with kill() is no fault: JavaScriptCore's fault
        # handler takes it, and the page goes on in the same process.
        [page] = web_processes(agent.pid)
        os.kill(page, signal.SIGSEGV)
        time.sleep(2)
        self.assertEqual(web_processes(agent.pid), [page])
        self.assertEqual(agent.page.execute(SEEN), '["status-screen",true,"à moitié écrit"]')

        for name, how in [("killed", signal.SIGKILL), ("crashed", "crash")]:
            with self.subTest(name):
                old, started = self.end_web_process(agent, how)
                page = self.live_again(agent, old, started)
                wait_until(lambda: page.execute(SEEN) == '["status-screen",true,"à moitié écrit"]', 10,
                           what="the status screen as it was")
                self.assertNotIn("[pelmor-connect] page:", agent.stderr())

        # The third end within a minute: the page afresh, said once.
        old, started = self.end_web_process(agent, signal.SIGKILL)
        page = self.live_again(agent, old, started)
        wait_until(lambda: page.execute(SEEN) == '["status-screen",false,""]', 10,
                   what="the status screen afresh")
        self.assertEqual(agent.stderr().count("[pelmor-connect] page:"), 1, agent.stderr())
        self.assertIn(AFRESH, agent.stderr())

        # That one ends too: no more reloading, and the agent runs on.
        self.end_web_process(agent, "crash")
        time.sleep(5)
        self.assertEqual(web_processes(agent.pid), [])
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.stderr().count("[pelmor-connect] page:"), 1, agent.stderr())


WEBKIT_LIBRARIES = ("libwebkit2gtk", "libjavascriptcoregtk")


def webkit_mappings(pid):
    return mappings(pid, WEBKIT_LIBRARIES)


def window_side(pid):
    """The window process and WebKit's processes (web, network) under the agent `pid`."""
    found = []
    for child in process_tree(pid)[1:]:
        try:
            with open(f"/proc/{child}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if name == "pelmor-window" or name.startswith("WebKit"):
            found.append((child, name))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except OSError:
        return False


class ResidentCore(WorldTestCase):
    def launch(self):
        """A later launch of the agent, as the user's: it shows the window."""
        later = self.world.desktop.start([EXE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return later.wait(30)
        except subprocess.TimeoutExpired:
            stop_pids([later.pid])
            raise

    def test_webkit_lives_in_the_window_process_only_while_the_window_is_wanted(self):
        w = self.world
        linked = subprocess.run(["ldd", EXE], capture_output=True, text=True, check=True).stdout
        self.assertEqual([lib for lib in WEBKIT_LIBRARIES if lib in linked], [], linked)

        # GTK opens an X display through GLX when it can: the core opens it
        # as the first GTK program of a session does, and loads no driver.
        self.assertTrue(w.desktop.has_glx())
        w.desktop.forget_gl_visuals()

        # Started hidden, as at login: no window process, so no WebKit at all.
        agent = Agent(w, env={"PELMOR_TEST_PAGE_RELEASE_MS": "1500"}, args=("--background",), attach_now=False)
        self.addCleanup(agent.stop)
        time.sleep(3)
        self.assertEqual(window_side(agent.pid), [])
        self.assertEqual(webkit_mappings(agent.pid), [])
        self.assertEqual(gl_mappings(agent.pid), [])

        # Shown: the window process brings the page, WebKit with it.
        self.assertEqual(self.launch(), 0)
        wid = agent.shown_window()
        wait_until(lambda: len(web_processes(agent.pid)) == 1, 15, what="a web process for the page")
        agent.attach()
        wait_until(lambda: shows_the_page(w.desktop, wid), 15, what="the page painted in the window")
        agent.page.type("#username", "camille")
        names = sorted(name for _, name in window_side(agent.pid))
        self.assertIn("pelmor-window", names)
        self.assertEqual(webkit_mappings(agent.pid), [])
        self.assertEqual(gl_mappings(agent.pid), [])
        # GL off and the core's own theme are for the core alone: what it
        # starts gets the environment it had.
        [window] = [pid for pid, name in window_side(agent.pid) if name == "pelmor-window"]
        with open(f"/proc/{window}/environ", "rb") as environ:
            started_with = environ.read().split(b"\0")
        self.assertEqual([v for v in started_with if v.startswith((b"GDK_GL=", b"GTK_THEME="))], [])

        # Hidden past the release delay: the window process goes, WebKit's
        # with it; the next one waits for the next show without WebKit, and
        # the core still maps none.
        [shown] = [pid for pid, name in window_side(agent.pid) if name == "pelmor-window"]
        send_close_request(w.desktop, agent.shown_window())

        def next_window():
            side = window_side(agent.pid)
            if alive(shown) or [name for _, name in side] != ["pelmor-window"]:
                return None
            return side[0][0]
        waiting = wait_until(next_window, 20, what="WebKit ended and the next window process waiting")
        self.assertEqual(webkit_mappings(waiting), [])
        self.assertEqual(webkit_mappings(agent.pid), [])
        self.assertEqual(gl_mappings(agent.pid), [])

        # Shown again: the page as it was.
        self.assertEqual(self.launch(), 0)
        agent.shown_window()
        agent.reattach()
        wait_until(lambda: agent.page.execute("return document.getElementById('username').value")
                   == "camille", what="the typed name back")

        # The core ends (even by SIGKILL): its window process goes with it.
        window = [pid for pid, name in window_side(agent.pid) if name == "pelmor-window"]
        self.assertEqual(len(window), 1)
        agent.page.close()
        agent.page = None
        os.kill(agent.pid, signal.SIGKILL)
        agent.proc.wait(10)
        wait_until(lambda: not alive(window[0]), 10, what="the window process ended with the core")


def socket_inodes(pid, fds=None):
    """The socket inodes `pid` holds open (at the descriptors `fds` only, when given)."""
    found = set()
    for name in (fds if fds is not None else os.listdir(f"/proc/{pid}/fd")):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(target)
    return found


class EngineWithoutLines(WorldTestCase):
    def test_no_web_engine_process_holds_a_line_to_the_core(self):
        """The window process's lines to the core (its channel and its page
        calls, descriptors 3 and 4) stay in it: WebKit's web and network
        processes, which run the page's code, hold neither."""
        agent = Agent(self.world)
        self.addCleanup(agent.stop)
        wait_until(lambda: len(web_processes(agent.pid)) == 1, 15, what="a web process for the page")
        [window] = [pid for pid, name in window_side(agent.pid) if name == "pelmor-window"]
        lines = socket_inodes(window, ["3", "4"])
        self.assertEqual(len(lines), 2, lines)
        engine = [(pid, name) for pid, name in window_side(agent.pid) if name.startswith("WebKit")]
        self.assertGreaterEqual(len(engine), 2, engine)  # a web process and a network process
        for pid, name in engine:
            self.assertEqual(socket_inodes(pid) & lines, set(), name)


class ResidentCoreWithoutGLX(WorldTestCase):
    session = "x11-no-glx"

    def test_the_page_paints_on_an_x_server_without_glx(self):
        self.assertFalse(self.world.desktop.has_glx())
        agent = Agent(self.world, attach_now=False)
        self.addCleanup(agent.stop)
        wid = agent.shown_window()
        wait_until(lambda: shows_the_page(self.world.desktop, wid), 20, what="the page painted in the window")
        self.assertEqual(gl_mappings(agent.pid), [])


if __name__ == "__main__":
    unittest.main()
