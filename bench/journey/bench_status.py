"""Status polling figures, from the page through the bridge to Syncthing.

1. An enrolled agent whose folder holds 10,000 files, against the real
   Syncthing: latency of invoke("get_sync_status") (median, p99) and the
   agent's CPU time per poll.
2. Syncthing stalled (connections accepted, status requests never answered):
   200 overlapping polls in flight, then how fast "get_local_state" and
   "force_rescan" still answer, and the agent's thread count before and after.

Needs an automation build (WebDriver). Usage: bench_status.py AGENT [FILES]
"""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support/webdriver"))
sys.path.insert(0, os.path.join(HERE, "../../tools/syncthing_home"))
from pelmor_webdriver import Browser, Desktop  # noqa: E402
import syncthing_home  # noqa: E402

EXE = os.environ.get("PELMOR_EXE") or sys.argv[1]
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
KEY = "BenchKeyBenchKeyBenchKeyBenchKey"
FOLDER_ID = "bench-folder"
SERVER_DEVICE = "NOTV2L3-KH7N72O-OPTN7DF-56B5FEX-BA4BGWW-MHBQCH4-E6BB65F-FSSOAAP"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def rest(path):
    import urllib.request
    request = urllib.request.Request("http://127.0.0.1:8384" + path, headers={"X-API-Key": KEY})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def wait_port(free, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            taken = s.connect_ex(("127.0.0.1", 8384)) == 0
        if taken != free:
            return
        time.sleep(0.05)
    raise RuntimeError("port 8384 did not become " + ("free" if free else "taken"))


class StalledSyncthing:
    """Accepts every connection; answers a rescan at once, never a status."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 8384), reuse_port=False)
        self.held = []
        self.stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        self.held.append(conn)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        if data.startswith(b"POST /rest/db/scan"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    def close(self):
        self.stopped = True
        self.server.close()
        for conn in self.held:
            conn.close()


def timed_calls(page, cmd, batches, per_batch):
    """Per-call latency in ms, from batches of sequential calls timed in the page."""
    return page.execute_async("""
        const [cmd, batches, perBatch] = arguments;
        (async () => {
          const out = [];
          for (let b = 0; b < batches; b++) {
            const start = performance.now();
            for (let i = 0; i < perBatch; i++) await window.invoke(cmd);
            out.push((performance.now() - start) / perBatch);
          }
          done(out);
        })().catch((e) => done(String(e)));""", cmd, batches, per_batch, timeout_ms=600000)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    with Desktop() as desktop:
        config_home = os.path.join(desktop.tmp, "config")
        home = os.path.join(config_home, "pelmor-connect", "syncthing")
        folder = os.path.join(desktop.tmp, "synced")
        os.makedirs(folder)
        for i in range(FILES):
            with open(os.path.join(folder, f"file-{i:05d}.txt"), "w") as f:
                f.write(f"file {i}\n")
        syncthing_home.make(home, "127.0.0.1:8384", None, KEY)
        syncthing_home.add_folder(home, FOLDER_ID, folder, [], 3600)
        with open(os.path.join(config_home, "pelmor-connect", "config.json"), "w") as f:
            json.dump({"enrolled": True, "sync_folder_path": folder, "device_id": 1, "device_name": "bench",
                       "folder_id": FOLDER_ID, "server_device_id": SERVER_DEVICE,
                       "server_addresses": ["tcp://127.0.0.1:1"], "syncthing_api_key": KEY}, f)
        syncthing = desktop.start(["syncthing", "serve", "--home", home, "--no-browser", "--no-restart",
                                   "--no-upgrade"], env=syncthing_home.QUIET_ENV,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(free=False)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                status = rest("/rest/db/status?folder=" + FOLDER_ID)
                if status.get("state") == "idle" and status.get("globalFiles") == FILES:
                    break
            except OSError:
                pass
            time.sleep(0.5)
        else:
            raise RuntimeError("Syncthing did not finish scanning")

        with Browser(desktop, EXE, env={"XDG_CONFIG_HOME": config_home}) as page:
            agent = page.app_pids()[0]
            page.wait_for("return document.readyState == 'complete'")
            kind, answer = page.invoke("get_sync_status")
            assert kind == "resolved" and answer["global_files"] == FILES, answer

            timed_calls(page, "get_sync_status", 5, 10)  # warm-up
            cpu_before = cpu_seconds(agent)
            latencies = timed_calls(page, "get_sync_status", 50, 10)
            cpu_after = cpu_seconds(agent)
            print(f"get_sync_status against the real Syncthing, {FILES} files, 500 polls:")
            print(f"  latency median {statistics.median(latencies):.2f} ms, "
                  f"p99 {percentile(latencies, 99):.2f} ms (per-call means of batches of 10)")
            print(f"  agent CPU per poll {1000 * (cpu_after - cpu_before) / 500:.3f} ms "
                  f"(includes the page's own 3 s poll and the web process is not counted)")

            os.kill(syncthing.pid, signal.SIGTERM)
            syncthing.wait(20)
            wait_port(free=True)
            stalled = StalledSyncthing()
            try:
                before = threads(agent)
                page.execute("window.__pending = 0; for (let i = 0; i < 200; i++) {"
                             " window.__pending++; window.invoke('get_sync_status')"
                             ".finally(() => window.__pending--); }")
                time.sleep(2)
                pending = page.execute("return window.__pending")
                local = timed_calls(page, "get_local_state", 20, 10)
                rescan = timed_calls(page, "force_rescan", 10, 1)
                after = threads(agent)
                print("Syncthing stalled, 200 polls in flight:")
                print(f"  polls still pending after 2 s: {pending}")
                print(f"  get_local_state median {statistics.median(local):.2f} ms, "
                      f"p99 {percentile(local, 99):.2f} ms")
                print(f"  force_rescan median {statistics.median(rescan):.2f} ms, max {max(rescan):.2f} ms")
                print(f"  agent threads before {before}, with 200 polls in flight {after}")
            finally:
                stalled.close()


if __name__ == "__main__":
    main()
