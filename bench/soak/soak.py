"""Soak run with faults: the real agent in its window, enrolled with the test
cloud and its server-side Syncthing, a writer keeping files moving in the
synchronised folder, and a fault at random every 20-40 s. Prints figures;
it checks nothing by itself.

Faults: the agent's Syncthing killed (monitor and serving process), stopped
(SIGSTOP for 5-15 s), its monitor killed alone; the server's Syncthing
stopped for 5-15 s; cloud errors (heartbeats and a report answered 500/503),
hangs (a heartbeat and a report answered only after 200 s) and the cloud
down (two heartbeats and a report whose connection is closed unanswered);
and the desktop session's own: the keyring (gnome-keyring) stopped for
5-15 s and started again, power saving on for 5-15 s (a scripted
power-profiles-daemon on a private system bus), a sleep of 5-15 s and the
wake (a scripted logind there), the window hidden for 5-15 s and shown
again, and a full disk under the synchronised folder for 5-15 s (a 256 MiB
tmpfs of its own, when the bench runs as root in a mount namespace of its
own, BENCH_PRIVATE_MOUNTS=1; otherwise that fault is left out and said).

Figures at the end: the agent's descriptors, threads and resident memory
sampled every 10 s, with their slopes per hour; the most Syncthing
monitors the agent had at once (probed every 0.5 s) and the heartbeats
closer together than half the period that no wake explains (two loops); the time without a
supervised Syncthing answering on 127.0.0.1:8384, in all and after each
fault; the gaps between heartbeats as the cloud received them; the
checksums of every file the writer left, compared with the server's copy.

BENCH_MINUTES (default 30) is the length of the fault run; BENCH_SEED fixes
the random choices; BENCH_KINDS (a comma-separated choice of the faults)
and BENCH_FAULT_GAP (the pause between two, "20,40" seconds by default)
make a short look at a few of them. Needs an automation build and 127.0.0.1:8384 free: run
it in a network namespace of its own, niced, beside other work:
    unshare -n -m -- sh -c 'ip link set lo up && PELMOR_EXE=build-test/pelmor-connect \\
        BENCH_PRIVATE_MOUNTS=1 nice -n 10 /usr/bin/python3 bench/soak/soak.py'
"""

import hashlib
import os
import random
import signal
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/journey"))
sys.path.insert(0, os.path.join(HERE, "../../tests/shell"))

from agent_world import EXE, AgentWorld, _exe, _stat, wait_until  # noqa: E402
from resident import SUPPORT, send_close_request, windows  # noqa: E402
from secret_service import SecretServiceBus  # noqa: E402

MINUTES = float(os.environ.get("BENCH_MINUTES", "30"))
# A quick look at some faults: BENCH_KINDS=a,b and BENCH_FAULT_GAP=3,5 (seconds).
KINDS = [k for k in os.environ.get("BENCH_KINDS", "").split(",") if k]
GAP = tuple(float(v) for v in os.environ.get("BENCH_FAULT_GAP", "20,40").split(","))
SEED = int(os.environ.get("BENCH_SEED", str(int(time.time()))))
SAMPLE_S = 10
PROBE_S = 0.5
HEARTBEAT_PERIOD_S = 120
HEARTBEAT_LIMIT_S = 30
SYNCTHING = os.path.realpath("/usr/bin/syncthing")


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def children(pid):
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def descriptor_kinds(pid):
    """How many of each kind (socket, pipe, anon_inode:[pidfd], a file...) a process holds."""
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":[")[0] if target.startswith(("socket:", "pipe:")) else target
        if kind.startswith("/"):
            kind = "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def proc_sample(pid):
    """(descriptors, threads, resident KiB) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, threads, rss


def slope_per_hour(points):
    """Least-squares slope of (seconds, value) points, per hour."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    sxx = sum((t - mx) ** 2 for t, _ in points)
    sxy = sum((t - mx) * (v - my) for t, v in points)
    return sxy / sxx * 3600 if sxx else 0.0


def answers(api_key):
    """Whether the Syncthing on 8384 answers its status with `api_key`."""
    request = urllib.request.Request("http://127.0.0.1:8384/rest/system/status", headers={"X-API-Key": api_key})
    try:
        with urllib.request.urlopen(request, timeout=1) as answer:
            answer.read()
            return answer.status == 200
    except Exception:
        return False


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def folder_checksums(folder):
    sums = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.startswith((".st", ".syncthing.", "~syncthing~")) or not os.path.isfile(path):
            continue
        try:
            sums[name] = sha256(path)
        except OSError:
            pass
    return sums


class Writer(threading.Thread):
    """Creates, rewrites, renames and deletes files, one step about every
    second, and remembers the checksum of what each file should hold."""

    def __init__(self, folder, rng):
        super().__init__(daemon=True)
        self.folder, self.rng = folder, rng
        self.expected = {}
        self.steps = 0
        self.refused = 0
        self.stop = threading.Event()

    def write(self, name):
        data = os.urandom(self.rng.randint(1, 256) * 1024)
        tmp = os.path.join(self.folder, ".bench-" + name)
        try:
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, os.path.join(self.folder, name))
        except OSError:  # a full disk: the file keeps what it had
            self.refused += 1
            try:
                os.unlink(tmp)
            except OSError:
                pass
            return
        self.expected[name] = hashlib.sha256(data).hexdigest()

    def run(self):
        serial = 0
        while not self.stop.wait(self.rng.uniform(0.5, 1.5)):
            names = sorted(self.expected)
            roll = self.rng.random()
            if roll < 0.45 or len(names) < 5:
                serial += 1
                self.write(f"file-{serial:05d}.bin")
            elif roll < 0.75:
                self.write(self.rng.choice(names))
            elif roll < 0.9:
                old = self.rng.choice(names)
                serial += 1
                new = f"file-{serial:05d}.bin"
                os.rename(os.path.join(self.folder, old), os.path.join(self.folder, new))
                self.expected[new] = self.expected.pop(old)
            elif len(names) > 20:
                old = self.rng.choice(names)
                os.unlink(os.path.join(self.folder, old))
                del self.expected[old]
            self.steps += 1


class Prober(threading.Thread):
    """Every PROBE_S: is a Syncthing that the agent started answering on 8384?"""

    def __init__(self, agent_pid, api_key):
        super().__init__(daemon=True)
        self.agent_pid, self.api_key = agent_pid, api_key
        self.down_since = None
        self.outages = []  # (start, end) monotonic
        self.most_monitors = 0
        self.stop = threading.Event()

    def up(self):
        supervised = [c for c in children(self.agent_pid) if _exe(c) == SYNCTHING]
        self.most_monitors = max(self.most_monitors, len(supervised))
        return bool(supervised) and answers(self.api_key)

    def run(self):
        while not self.stop.wait(PROBE_S):
            now = time.monotonic()
            if self.up():
                if self.down_since is not None:
                    self.outages.append((self.down_since, now))
                    self.down_since = None
            elif self.down_since is None:
                self.down_since = now

    def back_after(self, since, limit=600):
        """Seconds from `since` until the probe next sees Syncthing up."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.down_since is None and self.up():
                return time.monotonic() - since
            time.sleep(0.2)
        return None


class Session:
    """The desktop session's services on a private system bus: a scripted
    power-profiles-daemon and a scripted logind."""

    def __init__(self, world):
        self.bus = SecretServiceBus(workdir=os.path.join(world.tmp, "system"), keyring=False).__enter__()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self.locks = os.path.join(world.tmp, "logind.jsonl")
        self.power = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "power_profiles.py")], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.logind = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "logind.py"), self.locks],
                                       env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        for proc in (self.power, self.logind):
            assert proc.stdout.readline().strip() == b"ready"
        self.wakes = []

    def tell(self, proc, line):
        proc.stdin.write(line.encode() + b"\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == b"ok"

    def close(self):
        for proc in (self.power, self.logind):
            proc.stdin.close()
            proc.wait(10)
        self.bus.stop()


class Faults:
    KINDS = ("syncthing_killed", "syncthing_stopped", "monitor_killed_alone", "server_syncthing_stopped",
             "cloud_errors", "cloud_hangs", "cloud_down", "keyring_restarted", "power_saving", "sleep_wake",
             "window_hidden_shown", "disk_full")

    def __init__(self, world, agent_pid, prober, rng, session, disk):
        self.world, self.agent_pid, self.prober, self.rng = world, agent_pid, prober, rng
        self.session, self.disk = session, disk
        self.done = []  # (kind, seconds until Syncthing answered again after the fault ended, or None)

    def syncthings(self):
        monitors = [c for c in children(self.agent_pid) if _exe(c) == SYNCTHING]
        return monitors, [g for m in monitors for g in children(m)]

    def inject(self, kind):
        monitors, serving = self.syncthings()
        ended = time.monotonic()
        if kind == "syncthing_killed":
            for pid in monitors + serving:
                os.kill(pid, signal.SIGKILL)
            ended = time.monotonic()
        elif kind == "syncthing_stopped":
            for pid in monitors + serving:
                os.kill(pid, signal.SIGSTOP)
            time.sleep(self.rng.uniform(5, 15))
            for pid in monitors + serving:
                os.kill(pid, signal.SIGCONT)
            ended = time.monotonic()
        elif kind == "monitor_killed_alone":
            for pid in monitors:
                os.kill(pid, signal.SIGKILL)
            ended = time.monotonic()
        elif kind == "server_syncthing_stopped":
            self.world.cloud_control("POST", "/server-syncthing/stop", {})
            time.sleep(self.rng.uniform(5, 15))
            self.world.cloud_control("POST", "/server-syncthing/start", {})
            return None
        elif kind == "cloud_errors":
            self.world.script_cloud(method="POST", path="/connect/heartbeat", status=500, times=2)
            self.world.script_cloud(method="POST", path="/connect/report-issue", status=503, times=1)
            self.report()
            return None
        elif kind == "cloud_hangs":
            self.world.script_cloud(method="POST", path="/connect/heartbeat", delay=200, times=1)
            self.world.script_cloud(method="POST", path="/connect/report-issue", delay=200, times=1)
            self.report()
            return None
        elif kind == "cloud_down":
            self.world.script_cloud(method="POST", path="/connect/heartbeat", drop=True, times=2)
            self.world.script_cloud(method="POST", path="/connect/report-issue", drop=True, times=1)
            self.report()
            return None
        elif kind == "keyring_restarted":
            self.world.keyring.stop_service()
            self.report()  # reads the token while the keyring is away
            time.sleep(self.rng.uniform(5, 15))
            self.world.keyring.start_service()
            return None
        elif kind == "power_saving":
            self.session.tell(self.session.power, "profile power-saver")
            time.sleep(self.rng.uniform(5, 15))
            self.session.tell(self.session.power, "profile balanced")
            return None
        elif kind == "sleep_wake":
            self.session.tell(self.session.logind, "sleep")
            time.sleep(self.rng.uniform(5, 15))
            self.session.tell(self.session.logind, "wake")
            self.session.wakes.append(time.monotonic())
            return None
        elif kind == "window_hidden_shown":
            for wid in windows(self.world.desktop, self.agent_pid):
                send_close_request(self.world.desktop, wid)
            time.sleep(self.rng.uniform(5, 15))  # shorter than the page's release delay (30 s)
            subprocess.run([EXE], env=self.world.desktop.env, timeout=30, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            return None
        elif kind == "disk_full":
            if not self.disk:
                return None
            ballast = os.path.join(self.disk, ".bench-ballast")
            subprocess.run(["dd", "if=/dev/zero", "of=" + ballast, "bs=1M"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            time.sleep(self.rng.uniform(5, 15))
            os.unlink(ballast)
            return None
        return self.prober.back_after(ended)

    def report(self):
        """A report sent from the page, its answer and time kept in the page."""
        self.world.page.execute("""
            const started = performance.now();
            window.__reports = window.__reports || [];
            window.invoke('report_issue', {message: 'soak'})
              .then((v) => ['resolved', v], (e) => ['rejected', e])
              .then((a) => window.__reports.push([a, (performance.now() - started) / 1000]));""")


def main():
    rng = random.Random(SEED)
    log(f"seed {SEED}, {MINUTES:g} minutes of faults")
    with AgentWorld() as world:
        folder = world.folder("Pelmor")
        disk = None
        if os.environ.get("BENCH_PRIVATE_MOUNTS") == "1" and os.geteuid() == 0:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "bench-disk", folder], check=True)
            disk = folder
        else:
            log("no mount namespace of its own: the full disk is left out")
        session = Session(world)
        world.start_agent(env={"DBUS_SYSTEM_BUS_ADDRESS": session.bus.address})
        assert world.invoke("login", {"username": "alice", "password": "correct horse",
                                      "deviceName": "Soak"})[0] == "resolved"
        assert world.invoke("set_sync_folder", {"folderPath": folder})[0] == "resolved"
        agent = world.agent_pid()
        key = world.config()["syncthing_api_key"]
        server_folder = world.cloud_info["server_syncthing"]["folder"]
        world.only_syncthing(60)

        writer = Writer(folder, random.Random(SEED + 1))  # a random stream of its own: the fault sequence depends on the seed only
        prober = Prober(agent, key)
        faults = Faults(world, agent, prober, rng, session, disk)
        samples = []
        kinds_first = descriptor_kinds(agent)
        writer.start()
        prober.start()
        started = time.monotonic()
        next_sample = started
        next_fault = started + rng.uniform(*GAP)
        end = started + MINUTES * 60
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_sample:
                samples.append((now - started,) + proc_sample(agent))
                next_sample += SAMPLE_S
            if now >= next_fault:
                kind = rng.choice(KINDS or Faults.KINDS)
                back = faults.inject(kind)
                faults.done.append((kind, back))
                log(f"{kind}" + (f": Syncthing back after {back:.1f} s" if back is not None else ""))
                next_fault = time.monotonic() + rng.uniform(*GAP)
            time.sleep(0.2)
        fault_run = time.monotonic() - started

        writer.stop.set()
        writer.join()
        # Whatever Syncthing still has to carry, once both ends are up.
        settle_started = time.monotonic()
        try:
            wait_until(lambda: folder_checksums(server_folder) == writer.expected, 600, step=5,
                       what="the server's copy")
        except AssertionError:
            pass
        settled = time.monotonic() - settle_started
        prober.stop.set()
        prober.join()
        if prober.down_since is not None:
            prober.outages.append((prober.down_since, time.monotonic()))
        beats = [r["time"] for r in world.cloud_control("GET", "/requests")
                 if r["path_only"] == "/connect/heartbeat"]
        reports = world.page.execute("return window.__reports || [];")
        kinds_last = descriptor_kinds(agent)
        alive = _stat(agent) is not None
        local, remote = folder_checksums(folder), folder_checksums(server_folder)
        world.stop_agent()
        session.close()
        if disk:
            subprocess.run(["umount", "-l", disk])

    print()
    print(f"Soak: {fault_run / 60:.1f} min of faults (seed {SEED}), {len(faults.done)} faults, "
          f"{writer.steps} writer steps, agent alive at the end: {alive}")
    print(f"{'':26}{'first':>10}{'last':>10}{'max':>10}{'slope/h':>12}")
    for index, (name, unit) in enumerate((("descriptors", ""), ("threads", ""), ("resident KiB", ""))):
        values = [s[index + 1] for s in samples]
        slope = slope_per_hour([(s[0], s[index + 1]) for s in samples])
        print(f"  {name:24}{values[0]:>10}{values[-1]:>10}{max(values):>10}{slope:>12.1f}")
    print("  descriptors, one sample a minute: " + " ".join(str(s[1]) for s in samples[::6]))
    print("  descriptor kinds at the start: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds_first.items())))
    print("  descriptor kinds at the end:   " + ", ".join(f"{k} {v}" for k, v in sorted(kinds_last.items())))
    down = sum(b - a for a, b in prober.outages)
    print(f"  time without a supervised Syncthing answering: {down:.1f} s in {len(prober.outages)} outages")
    for kind in Faults.KINDS:
        taken = [back for k, back in faults.done if k == kind]
        measured = [b for b in taken if b is not None]
        detail = ""
        if measured:
            detail = f"; back after the fault ended: max {max(measured):.1f} s, mean {sum(measured) / len(measured):.1f} s"
        print(f"  {kind}: {len(taken)}{detail}")
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    if gaps:
        print(f"  heartbeats: {len(beats)}, gaps max {max(gaps):.1f} s, min {min(gaps):.1f} s "
              f"(period {HEARTBEAT_PERIOD_S} s, limit {HEARTBEAT_LIMIT_S} s)")
    # A beat within 10 s after a wake is the wake's; any other beat closer
    # than half the period to the one before it would be a second loop.
    woken = [b for b in beats[1:] if any(0 <= b - w < 10 for w in session.wakes)]
    close = [b - a for a, b in zip(beats, beats[1:]) if b - a < HEARTBEAT_PERIOD_S / 2 and b not in woken]
    print(f"  wakes: {len(session.wakes)}, beats at a wake: {len(woken)}; other beats closer than "
          f"{HEARTBEAT_PERIOD_S / 2:.0f} s: {len(close)}")
    print(f"  most Syncthing monitors of the agent at once: {prober.most_monitors}")
    print(f"  writer steps refused by the full disk: {writer.refused}")
    if reports:
        print(f"  reports: {len(reports)}, slowest answer {max(r[1] for r in reports):.1f} s, answers "
              f"{sorted(set(str(r[0]) for r in reports))}")
    missing = sorted(set(writer.expected) - set(remote))
    differ = sorted(n for n in writer.expected if n in remote and remote[n] != writer.expected[n])
    extra = sorted(set(remote) - set(writer.expected))
    local_differ = sorted(n for n in writer.expected if local.get(n) != writer.expected[n])
    print(f"  files: {len(writer.expected)} expected; on the server {len(remote)}, missing {len(missing)}, "
          f"different {len(differ)}, extra {len(extra)}; local copies off {len(local_differ)}; "
          f"settled {settled:.0f} s after the writer stopped")
    for name in (missing + differ + extra)[:10]:
        print(f"    {name}")


if __name__ == "__main__":
    main()
