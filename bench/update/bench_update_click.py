"""The update as a user runs it: from the click on the page's update button
to the new release running, against curl's download of the same package
over loopback, with where the time goes.

The test cloud (HTTPS on loopback) offers a release of SIZE MiB (default
100) signed at run time with the development key, in each signature form
("ED", prehashed, and the legacy "Ed"); the agent is a copy of the build
standing for an AppImage installation, driven through WebDriver. Its new
release is a script that touches a file and ends before its filling. Each
round: `curl -o` of the same URL, then a fresh agent, its update button
clicked. The phases, from clocks outside the agent:
  the page's call      the click to the package's request at the server
  transfer             that request to the package's last byte written
                       beside the installation (the file's mtime)
  digest and install   to the installation renamed over the old one (the
                       folder's mtime): the digest catching up, the
                       verification, the file flushed, given its mode and
                       renamed
  restart              to the new release running (the page's answer, its
                       restart_app call, the old process's end, the exec)

Needs an automation build and minisign; run it in a private network
namespace:
    unshare -n -- sh -c 'ip link set lo up && PELMOR_EXE=build-test/pelmor-connect \\
        /usr/bin/python3 bench/update/bench_update_click.py [SIZE_MIB] [ROUNDS]'
Prints figures."""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/journey"))
sys.path.insert(0, os.path.join(HERE, "../../tests/update"))

from agent_world import AgentWorld, copy_agent, wait_until  # noqa: E402
from pelmor_webdriver import Browser  # noqa: E402

SIZE_MIB = int(sys.argv[1]) if len(sys.argv) > 1 else 100
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
DEV_KEY = os.path.join(HERE, "../../tests/update/dev_key.sec")
PATH = "/downloads/Pelmor_Rododor_99.0.0.AppImage"
# Wall clock minus monotonic clock: the server logs monotonic times, files
# and the page carry wall-clock ones.
OFFSET = time.time() - time.monotonic()


def make_release(path, marker):
    with open(path, "wb") as f:
        f.write(f"#!/bin/sh\n: > {marker}\nexit 0\n".encode())
        left = SIZE_MIB << 20
        while left > 0:
            piece = os.urandom(min(left, 1 << 20))
            f.write(piece)
            left -= len(piece)
    os.chmod(path, 0o755)


def sign(path, legacy):
    if os.path.exists(path + ".minisig"):
        os.unlink(path + ".minisig")
    subprocess.run(["minisign", "-S", *(["-l"] if legacy else []), "-s", DEV_KEY, "-m", path,
                    "-t", "pelmor update bench"], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    import base64
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def curl_seconds(world):
    out = os.path.join(world.tmp, "curl.out")
    start = time.monotonic()
    subprocess.run(["curl", "-s", "--cacert", world.cloud_info["ca_file"], "-o", out, world.cloud_info["url"] + PATH],
                   check=True)
    seconds = time.monotonic() - start
    os.unlink(out)
    return seconds


def click_round(world, marker):
    installed_dir = os.path.join(world.tmp, "installed")
    subprocess.run(["rm", "-rf", installed_dir], check=True)
    os.makedirs(installed_dir)
    installed = copy_agent(os.path.join(installed_dir, "Pelmor_Rododor.AppImage"))
    if os.path.exists(marker):
        os.unlink(marker)
    world.cloud_control("POST", "/requests/clear", {})
    page = Browser(world.desktop, installed).__enter__()
    try:
        wait_until(lambda: page.execute(
            "return !document.getElementById('update-banner').classList.contains('hidden')"), 30,
            what="the update banner")
        time.sleep(1)  # the start-up's own work over
        click = page.execute("const t = performance.timeOrigin + performance.now();"
                             "document.getElementById('update-btn').click(); return t;") / 1000
        wait_until(lambda: os.path.exists(marker), 120, step=0.005, what="the new release to run")
    finally:
        page.session = None  # the agent restarted away from its session
        page.close()
    [request] = [r for r in world.cloud_control("GET", "/requests") if r["path_only"] == PATH]
    arrived = request["time"] + OFFSET
    written = os.stat(installed).st_mtime_ns / 1e9
    renamed = os.stat(installed_dir).st_mtime_ns / 1e9
    running = os.stat(marker).st_mtime_ns / 1e9
    return {"call": arrived - click, "transfer": written - arrived, "digest_install": renamed - written,
            "restart": running - renamed, "total": running - click}


def main():
    rows = []
    with AgentWorld(server_syncthing=False) as world:
        release = os.path.join(world.tmp, "Pelmor_Rododor_99.0.0.AppImage")
        marker = os.path.join(world.tmp, "new-release-ran")
        make_release(release, marker)
        world.cloud_control("POST", "/files", {"path": PATH, "file": release})
        for alg, legacy in (("ED", False), ("Ed", True)):
            signature = sign(release, legacy)
            world.cloud_control("POST", "/release", {"manifest": {
                "version": "v99.0.0", "notes": "", "pub_date": "2025-01-02T03:04:05Z",
                "platforms": {"linux-x86_64": {"url": world.cloud_info["url"] + PATH, "signature": signature}}}})
            for _ in range(ROUNDS):
                curl = curl_seconds(world)
                phases = click_round(world, marker)
                rows.append((alg, curl, phases))
    print(f"update from the click to the new release running, {SIZE_MIB} MiB, AppImage, {ROUNDS} rounds per form")
    print(f"{'alg':4}{'curl s':>8}{'total s':>9}{'× curl':>8}{'call':>8}{'transfer':>10}{'digest+install':>16}"
          f"{'restart':>9}")
    for alg, curl, p in rows:
        print(f"{alg:4}{curl:>8.3f}{p['total']:>9.3f}{p['total'] / curl:>8.2f}{p['call']:>8.3f}{p['transfer']:>10.3f}"
              f"{p['digest_install']:>16.3f}{p['restart']:>9.3f}")
    for alg in ("ED", "Ed"):
        mine = [(c, p) for a, c, p in rows if a == alg]
        print(f"{alg} median × curl: {statistics.median(p['total'] / c for c, p in mine):.2f}")


if __name__ == "__main__":
    main()
