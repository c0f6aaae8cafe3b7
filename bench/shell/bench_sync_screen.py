"""What the status screen costs while a large folder synchronises for the
first time: the real agent enrolled with the test cloud and its server-side
Syncthing (loopback), a folder of many small files chosen through the page
(`set_sync_folder`), and the window shown on the status screen (or hidden,
released after 30 s as a user's closed window is). From the folder chosen to
every file on the server, CPU time (user + system, /proc) of the agent's own
process, of its window process, of WebKit's web and network processes (the
window side, together), and of its Syncthing.

Needs an automation build (WebDriver) and 127.0.0.1:8384 free; run it in a
network namespace of its own:
    unshare -n -- sh -c 'ip link set lo up && PELMOR_EXE=build-test/pelmor-connect \\
        /usr/bin/python3 bench/shell/bench_sync_screen.py [FILES]'

Environment: BENCH_WINDOW ("shown,hidden" by default: the variants, in turn).
The folder and both Syncthings' homes go under TMPDIR (/tmp by default; a
tmpfs spares the disk the removal of the files at the end). Prints figures."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/shell"))
sys.path.insert(0, os.path.join(HERE, "../../tests/journey"))
sys.path.insert(0, os.path.join(HERE, ".."))

from resident import Agent, send_close_request, wait_until  # noqa: E402
from agent_world import AgentWorld  # noqa: E402
from pelmor_webdriver import process_tree  # noqa: E402
from proc_figures import cpu_ticks, TICKS  # noqa: E402

FILES = int(sys.argv[1]) if len(sys.argv) > 1 else 50000
VARIANTS = os.environ.get("BENCH_WINDOW", "shown,hidden").split(",")


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


class CpuByPart:
    """CPU ticks of every process of the agent's tree seen so far, by part:
    the agent, its window side (the window process and WebKit's), its
    Syncthing. A process that ended keeps what it last used."""

    def __init__(self, agent_pid):
        self.agent_pid = agent_pid
        self.last = {}  # pid -> (part, ticks)

    def sample(self):
        for pid in process_tree(self.agent_pid):
            name = comm(pid)
            if pid == self.agent_pid:
                part = "agent"
            elif name == "syncthing":
                part = "syncthing"
            elif name == "pelmor-window":
                part = "window"
            elif name.startswith("WebKitWebProces"):
                part = "web"
            elif name.startswith("WebKit"):
                part = "network"
            else:
                continue
            ticks = cpu_ticks([pid]).get(pid)
            if ticks is not None:
                self.last[pid] = (part, ticks)

    def seconds(self, since):
        parts = {}
        for pid, (part, ticks) in self.last.items():
            before = since.get(pid, (part, 0))[1]
            parts[part] = parts.get(part, 0) + (ticks - before) / TICKS
        return parts


def make_files(folder, count):
    for index in range(count):
        sub = os.path.join(folder, f"d{index // 1000:03d}")
        if index % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{index:06d}.txt"), "w") as f:
            f.write(f"file {index}\n")


def count_files(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


def first_sync(world, shown):
    folder = world.folder("Pelmor")
    make_files(folder, FILES)
    arrived = world.cloud_info["server_syncthing"]["folder"]
    agent = Agent(world)
    try:
        page = agent.page
        assert page.invoke("login", {"username": "alice", "password": "correct horse",
                                     "deviceName": "Banc"})[0] == "resolved"
        cpu = CpuByPart(agent.pid)
        cpu.sample()
        start_cpu, start = dict(cpu.last), time.monotonic()
        # As the page's button does: the folder chosen, then the status screen.
        outcome = page.execute_async("window.invoke('set_sync_folder', {folderPath: arguments[0]})"
                                     ".then(() => { location.reload(); done('ok'); }, done)", folder)
        assert outcome == "ok", outcome
        wid = agent.window()
        # Only the driver goes; the agent and its page stay as a user has them.
        page.close()
        agent.page = None
        if not shown:
            send_close_request(world.desktop, wid)

        def synced():
            cpu.sample()
            return count_files(arrived) >= FILES
        wait_until(synced, 1800, step=1, what="every file on the server")
        figures = cpu.seconds(start_cpu)
        figures["wall"] = time.monotonic() - start
        return figures
    finally:
        agent.stop()
        world.kill_agent_syncthings()


def main():
    print(f"first sync of {FILES} small files, window on the status screen or hidden; CPU s (user + system)")
    print(f"{'window':10}{'wall s':>8}{'agent':>8}{'window':>8}{'web':>8}{'network':>9}{'syncthing':>11}"
          f"{'window side / agent':>21}", flush=True)
    for variant in VARIANTS:
        # A world each: both Syncthings start without an index of the folder.
        with AgentWorld(server_syncthing=True) as world:
            r = first_sync(world, variant == "shown")
            agent = r.get("agent", 0)
            side = sum(r.get(part, 0) for part in ("window", "web", "network"))
            print(f"{variant:10}{r['wall']:>8.1f}{agent:>8.2f}{r.get('window', 0):>8.2f}{r.get('web', 0):>8.2f}"
                  f"{r.get('network', 0):>9.2f}{r.get('syncthing', 0):>11.2f}"
                  f"{(side / agent if agent else float('nan')):>21.2f}", flush=True)


if __name__ == "__main__":
    main()
