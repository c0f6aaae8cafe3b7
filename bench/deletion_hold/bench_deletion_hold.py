"""The hold of a mass deletion, against the real Syncthing pair of the test
world; prints figures.

1. Time to hold: a folder of N files (100 per directory) synchronised, then
   every file deleted at once (the marker kept); the time from the end of
   the deletion until the agent has made the folder receive-only in its
   Syncthing (polled every 10 ms), for N = 100, 1,000 and 10,000. Against
   it, Syncthing's own delay with the agent's watch off
   (PELMOR_TEST_NO_FOLDER_GUARD, test builds only): from the deletion until
   Syncthing has recorded the first deletion here, which it then sends.
2. Idle CPU: the agent with its window hidden and a 10,000-file folder up to
   date, with its watch and without it, BENCH_MINUTES minutes each
   (default 5): CPU seconds (user + system, /proc) per idle minute.

Needs an automation build and 127.0.0.1:8384 free; run it in a network
namespace of its own beside other tests:
    unshare -n -- sh -c 'ip link set lo up && PELMOR_EXE=build-test/pelmor-connect \\
        /usr/bin/python3 bench/deletion_hold/bench_deletion_hold.py'
"""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/shell"))
sys.path.insert(0, os.path.join(HERE, "../../tests/journey"))
sys.path.insert(0, os.path.join(HERE, ".."))

from resident import Agent, send_close_request, wait_until, window_state  # noqa: E402
from agent_world import AgentWorld, rest_get  # noqa: E402
from proc_figures import cpu_seconds_so_far as cpu_seconds  # noqa: E402

MINUTES = float(os.environ.get("BENCH_MINUTES", "5"))
SIZES = [int(n) for n in os.environ.get("BENCH_SIZES", "100,1000,10000").split(",")]
SETTLE_S = 45


def make_files(folder, count):
    for n in range(count):
        sub = os.path.join(folder, f"dir-{n // 100:03}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f-{n:05}.txt"), "w") as f:
            f.write(f"{n}\n")


def enrolled_agent(world, count, env):
    world.reset()
    for name in ("deletion-hold", "held-files"):
        path = os.path.join(world.config_dir, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
    folder = world.folder(f"Pelmor-{time.monotonic_ns()}")
    make_files(folder, count)
    agent = Agent(world, env=env)
    assert agent.page.invoke("login", {"username": "alice", "password": "correct horse",
                                       "deviceName": "Bench"})[0] == "resolved"
    assert agent.page.invoke("set_sync_folder", {"folderPath": folder})[0] == "resolved"
    agent.page.close()
    agent.page = None
    config = world.config()
    key = config["syncthing_api_key"]

    def up_to_date():
        status = rest_get(key, "/rest/db/status?folder=" + config["folder_id"])
        completion = rest_get(key, f"/rest/db/completion?folder={config['folder_id']}"
                                   f"&device={config['server_device_id']}")
        return status["state"] == "idle" and status["localFiles"] == count and completion["completion"] == 100
    wait_until(up_to_date, 900, step=1, what=f"{count} files up to date")
    return agent, folder, key, config


def delete_all(folder):
    for entry in os.listdir(folder):
        if entry != ".stfolder":
            shutil.rmtree(os.path.join(folder, entry))


def time_to_hold(world, count):
    agent, folder, key, config = enrolled_agent(world, count, {})
    try:
        path = "/rest/config/folders/" + config["folder_id"]
        started = time.monotonic()
        delete_all(folder)
        deleted = time.monotonic()
        wait_until(lambda: rest_get(key, path)["type"] == "receiveonly", 60, step=0.01, what="the hold")
        held = time.monotonic()
        return deleted - started, held - deleted
    finally:
        agent.stop()
        world.kill_agent_syncthings()


def syncthing_delay(world, count):
    agent, folder, key, config = enrolled_agent(world, count, {"PELMOR_TEST_NO_FOLDER_GUARD": "1"})
    try:
        path = "/rest/db/status?folder=" + config["folder_id"]
        deleted_before = rest_get(key, path)["localDeleted"]
        delete_all(folder)
        deleted = time.monotonic()
        wait_until(lambda: rest_get(key, path)["localDeleted"] > deleted_before, 180, step=0.05,
                   what="Syncthing's scan of the deletions")
        return time.monotonic() - deleted
    finally:
        agent.stop()
        world.kill_agent_syncthings()


def idle_cpu(world, guard):
    env = {} if guard else {"PELMOR_TEST_NO_FOLDER_GUARD": "1"}
    agent, folder, key, config = enrolled_agent(world, 10000, env)
    try:
        agent.page = None
        window = agent.window()
        send_close_request(world.desktop, window)
        wait_until(lambda: window_state(world.desktop, window) == "IsUnMapped", what="the window hidden")
        time.sleep(SETTLE_S)
        before = cpu_seconds([agent.pid])
        time.sleep(MINUTES * 60)
        after = cpu_seconds([agent.pid])
        assert agent.proc.poll() is None, "the agent ended"
        return (after - before) / MINUTES
    finally:
        agent.stop()
        world.kill_agent_syncthings()


def main():
    with AgentWorld() as world:
        print("time from the end of a mass deletion to the hold (folder receive-only)")
        print(f"{'files':>8}{'deleting (s)':>15}{'to hold (s)':>14}")
        for count in SIZES:
            deleting, to_hold = time_to_hold(world, count)
            print(f"{count:>8}{deleting:>15.3f}{to_hold:>14.3f}", flush=True)
        delay = syncthing_delay(world, SIZES[0])
        print(f"Syncthing without the agent's watch: deletion of {SIZES[0]} files scanned "
              f"{delay:.1f} s after it (its watcher delay), then sent", flush=True)
        if MINUTES > 0:
            with_guard = idle_cpu(world, True)
            without = idle_cpu(world, False)
            print(f"idle agent, window hidden, 10,000-file folder up to date, {MINUTES:g} min each")
            print(f"  with the folder's watch:    {with_guard:.4f} CPU s per idle minute")
            print(f"  without it:                 {without:.4f} CPU s per idle minute")
            print(f"  added by the watch:         {with_guard - without:.4f} s per idle minute (target: at most 0.01)")


if __name__ == "__main__":
    main()
