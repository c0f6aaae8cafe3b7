"""CPU of an idle agent with its window hidden and its folder up to date,
with the Syncthing event watcher and without it (PELMOR_TEST_NO_SYNC_WATCHER,
test builds only), against the real Syncthing pair of the test world.

For each of the two agents: enrolled, one file synchronised with the
server's Syncthing, the window closed (hidden), a settling pause, then CPU
time (user + system, from /proc) over BENCH_MINUTES minutes (default 10) of
the agent process, of its web processes, and of its Syncthing.

Needs an automation build and 127.0.0.1:8384 free; run it in a network
namespace of its own beside other tests:
    unshare -n -- sh -c 'ip link set lo up && PELMOR_EXE=build-test/pelmor-connect \\
        /usr/bin/python3 bench/watcher/bench_idle.py'
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/shell"))
sys.path.insert(0, os.path.join(HERE, "../../tests/journey"))
sys.path.insert(0, os.path.join(HERE, ".."))

from resident import Agent, send_close_request, wait_until, window_state  # noqa: E402
from agent_world import AgentWorld, _exe, rest_get  # noqa: E402
from pelmor_webdriver import process_tree  # noqa: E402
from proc_figures import cpu_seconds_so_far as cpu_seconds  # noqa: E402

MINUTES = float(os.environ.get("BENCH_MINUTES", "10"))
# Past the release of the hidden window's page (30 s after the hide).
SETTLE_S = 45


def measure(world, watcher):
    world.reset()
    folder = world.folder("Pelmor")
    with open(os.path.join(folder, "note.txt"), "w") as f:
        f.write("bench\n")
    env = {} if watcher else {"PELMOR_TEST_NO_SYNC_WATCHER": "1"}
    agent = Agent(world, env=env)
    try:
        assert agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                           "deviceName": "Bench"})[0] == "resolved"
        assert agent.page.invoke("set_sync_folder", {"folderPath": folder})[0] == "resolved"
        # Only the driver goes; the agent and its page stay.
        agent.page.close()
        agent.page = None
        syncthing = world.only_syncthing(60)
        key = syncthing.api_key
        config = world.config()
        arrived = os.path.join(world.cloud_info["server_syncthing"]["folder"], "note.txt")

        def up_to_date():
            status = rest_get(key, "/rest/db/status?folder=" + config["folder_id"])
            connected = rest_get(key, "/rest/system/connections")["connections"].get(
                config["server_device_id"], {}).get("connected")
            return os.path.exists(arrived) and connected and status["state"] == "idle" and status["needBytes"] == 0
        wait_until(up_to_date, 120, step=1, what="the folder up to date")
        window = agent.window()
        send_close_request(world.desktop, window)
        wait_until(lambda: window_state(world.desktop, window) == "IsUnMapped", what="the window hidden")
        time.sleep(SETTLE_S)

        tree = process_tree(agent.pid)
        web = [p for p in tree[1:] if _exe(p) != _exe(syncthing.pid) and "syncthing" not in _exe(p)]
        syncthings = [p.pid for p in world.agent_syncthings()]
        before = (cpu_seconds([agent.pid]), cpu_seconds(web), cpu_seconds(syncthings))
        time.sleep(MINUTES * 60)
        after = (cpu_seconds([agent.pid]), cpu_seconds(web), cpu_seconds(syncthings))
        assert agent.proc.poll() is None, "the agent ended"
        return [(b - a) / MINUTES for a, b in zip(before, after)]
    finally:
        agent.stop()
        world.kill_agent_syncthings()


def main():
    with AgentWorld() as world:
        with_watcher = measure(world, True)
        without = measure(world, False)
    print(f"idle agent, window hidden, folder up to date, {MINUTES:g} min each; CPU s per idle minute")
    print(f"{'':22}{'agent':>10}{'web procs':>12}{'syncthing':>12}")
    print(f"{'with the watcher':22}" + "".join(f"{v:>11.4f} " for v in with_watcher))
    print(f"{'without the watcher':22}" + "".join(f"{v:>11.4f} " for v in without))
    added = with_watcher[0] - without[0]
    print(f"added by the watcher (agent): {added:.4f} s per idle minute (target: at most 0.01)")


if __name__ == "__main__":
    main()
