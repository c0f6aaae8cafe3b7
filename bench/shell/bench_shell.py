"""Window shell figures, our WebKit settings beside WebKit's defaults, same run:
bridge round trip, exec to first paint, PSS of the process tree 10 s after
start, CPU time over an idle minute with the window shown. Prints figures."""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/support/webdriver"))
from pelmor_webdriver import Browser, Desktop  # noqa: E402

EXE = os.environ.get("PELMOR_EXE") or sys.argv[1]
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "60"))
PSS_AT = 10.0
TICKS = os.sysconf("SC_CLK_TCK")


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])  # utime + stime
        except OSError:
            pass
    return ticks


def measure(variant_env):
    with Desktop() as desktop:
        exec_file = os.path.join(desktop.tmp, "exec-time")
        wrapper = os.path.join(desktop.tmp, "start-agent")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\ndate +%s.%N > {exec_file}\nexec {EXE} "$@"\n')
        os.chmod(wrapper, 0o755)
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
            names = sorted({open(f"/proc/{p}/comm").read().strip() for p in pids if os.path.exists(f"/proc/{p}")})
            return {
                "processes": ", ".join(names),
                "first_paint_s": first_paint,
                "pss_mib": pss / 1024,
                "cpu_s": cpu,
                "rt_median_ms": statistics.median(times),
                "rt_p99_ms": times[int(len(times) * 0.99) - 1],
            }


def main():
    results = {
        "ours": measure({}),
        "webkit defaults": measure({"PELMOR_WEBKIT_DEFAULTS": "1"}),
    }
    print(f"window shell bench: {EXE}")
    print(f"{'':28}" + "".join(f"{name:>18}" for name in results))
    rows = [
        ("first contentful paint, s", "first_paint_s", "{:.3f}"),
        (f"PSS at {PSS_AT:.0f} s, MiB", "pss_mib", "{:.1f}"),
        (f"CPU over {IDLE_SECONDS:.0f} s idle, s", "cpu_s", "{:.2f}"),
        ("round trip median, ms *", "rt_median_ms", "{:.2f}"),
        ("round trip p99, ms *", "rt_p99_ms", "{:.2f}"),
    ]
    for label, key, fmt in rows:
        cells = "".join(f"{(fmt.format(r[key]) if r[key] is not None else 'n/a'):>18}"
                        for r in results.values())
        print(f"{label:28}{cells}")
    print("* 1000 sequential invoke('get_local_state'), timed in blocks of 10 (block means)")
    ours, default = results["ours"]["pss_mib"], results["webkit defaults"]["pss_mib"]
    print(f"PSS ours / defaults: {ours / default:.2f} (target at most 0.70)")
    for name, r in results.items():
        print(f"processes ({name}): {r['processes']}")


if __name__ == "__main__":
    main()
