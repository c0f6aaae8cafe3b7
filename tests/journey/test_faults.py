"""The real agent when things go wrong around it: a Syncthing that hangs or
dies, another program on Syncthing's address, a disconnect that could not
reach Syncthing, loops of an ended enrollment, a secret-store prompt that
stays open."""

import json
import os
import secrets
import signal
import string
import time
import unittest

from agent_world import (ROOT, AgentWorld, GuiListener, StalledListener, WorldTestCase, copy_agent,
                         gui_address_taken, open_descriptors, rest_get, rest_status, wait_until)

PASSWORD = "correct horse"
SCRIPTED_SECRETS = os.path.join(ROOT, "tests", "support", "scripted_secret_service.py")
# syncthing::request_time_limit, and what a slow machine may add to it.
REQUEST_TIME_LIMIT = 10
SETTLE_MARGIN = 4
FOREIGN = "127.0.0.1:8384 is in use by another program"


def new_key():
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))


def sending_error(path):
    return "error sending request for url (http://127.0.0.1:8384" + path + ")"


def command_lines_holding(text):
    """PIDs of every process whose command line holds `text`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


class Faults(WorldTestCase):
    def login(self):
        state, answer = self.world.invoke("login", {"username": "alice", "password": PASSWORD,
                                                    "deviceName": "Laptop"})
        self.assertEqual(state, "resolved", answer)
        [item] = self.world.agent_token_items()
        return item["secret"].decode()

    def agent_copy(self, syncthing_script=None):
        """A copy of the agent in a directory of its own, with `syncthing_script`
        as the `syncthing` beside it (none when None)."""
        directory = os.path.join(self.world.tmp, "agent-" + secrets.token_hex(4))
        os.makedirs(directory)
        exe = copy_agent(os.path.join(directory, "pelmor-connect"))
        if syncthing_script is not None:
            path = os.path.join(directory, "syncthing")
            with open(path, "w") as f:
                f.write(syncthing_script)
            os.chmod(path, 0o755)
        return exe

    def enroll_on_disk(self, **fields):
        """An enrolled record and its token, as a previous run leaves them."""
        w = self.world
        w.write_config(syncthing_api_key=new_key(), **fields)
        token = secrets.token_urlsafe(24)
        w.store_token(token)
        return token

    def timed_invoke(self, cmd, args=None):
        started = time.monotonic()
        outcome = self.world.invoke(cmd, args)
        return outcome, time.monotonic() - started

    def test_a_syncthing_that_never_answers_holds_no_descriptors_and_blocks_nothing(self):
        w = self.world
        folder = w.folder("Sync")
        token = self.enroll_on_disk(sync_folder_path=folder)
        exe = self.agent_copy()  # no Syncthing of its own: only the stalled one answers on 8384
        with StalledListener() as stalled:
            w.start_agent(exe=exe)
            w.wait_heartbeat(token)
            agent = w.agent_pid()
            before = open_descriptors(agent)

            # The page polls every 3 s; faster here, so that polls overlap.
            w.page.execute("""
                const polls = window.__polls = {sent: 0, settled: 0, slowest: 0, answers: []};
                window.__poller = setInterval(() => {
                  const started = performance.now();
                  polls.sent++;
                  window.invoke('get_sync_status').then((v) => ['resolved', v], (e) => ['rejected', e])
                    .then((answer) => {
                      polls.settled++;
                      polls.slowest = Math.max(polls.slowest, performance.now() - started);
                      const text = JSON.stringify(answer);
                      if (!polls.answers.includes(text)) polls.answers.push(text);
                    });
                }, 1000);""")
            most = before
            started = time.monotonic()
            report = None
            while time.monotonic() - started < 60:
                if report is None and time.monotonic() - started > 25:
                    polls_alone = stalled.most_open
                    w.page.execute("""
                        const started = performance.now();
                        window.invoke('report_issue', {message: 'bloqué'})
                          .then((v) => ['resolved', v], (e) => ['rejected', e])
                          .then((answer) => { window.__report = [answer, performance.now() - started]; });""")
                    report = True
                most = max(most, open_descriptors(agent))
                time.sleep(1)
            w.page.execute("clearInterval(window.__poller);")
            wait_until(lambda: stalled.open == 0, REQUEST_TIME_LIMIT + SETTLE_MARGIN, what="the last poll to give up")
            after = open_descriptors(agent)
            polls = w.page.execute("return window.__polls;")
            print(f"\n  descriptors {before} -> {after} (at most {most}); requests {stalled.asking}, "
                  f"at once {polls_alone} polling, {stalled.most_open} with a report; "
                  f"polls {polls['sent']}, slowest {polls['slowest'] / 1000:.1f} s", flush=True)

            # One poll request at a time reaches the hanging Syncthing (the
            # listener sees a closed one go a little late), the report's
            # read besides; each is given up after the time limit.
            self.assertLessEqual(polls_alone, 2, polls)
            self.assertLessEqual(stalled.most_open, 3, polls)
            self.assertLessEqual(stalled.asking, 60 // REQUEST_TIME_LIMIT + 4)
            # Flat, but for the window's own few (its driver's connections).
            self.assertLessEqual(after, before + 3)
            self.assertLessEqual(most, before + 8)
            self.assertEqual(polls["settled"], polls["sent"])
            self.assertLessEqual(polls["slowest"], (REQUEST_TIME_LIMIT + SETTLE_MARGIN) * 1000)
            self.assertEqual(polls["answers"],
                             [json.dumps(["rejected", sending_error("/rest/db/status?folder=pelmor-default")],
                                         separators=(",", ":"))])

            # A report goes out without the status values.
            answer, took = w.page.execute("return window.__report;")
            self.assertEqual(answer, ["resolved", None])
            self.assertLessEqual(took, (REQUEST_TIME_LIMIT + SETTLE_MARGIN) * 1000)
            [sent] = w.cloud_requests("/connect/report-issue")
            diagnostics = json.loads(dict(sent["form"])["diagnostics"])
            self.assertEqual((diagnostics["sync_state"], diagnostics["need_files"]), (None, None))

            # Disconnect gives up the folder's removal at the time limit.
            outcome, took = self.timed_invoke("disconnect")
            self.assertEqual(outcome, ["resolved", None])
            self.assertLessEqual(took, REQUEST_TIME_LIMIT + SETTLE_MARGIN)
            self.assertEqual(w.agent_token_items(), [])

    def test_another_program_on_the_address_gets_neither_the_key_nor_the_enrollment(self):
        w = self.world
        like_syncthing = {"/rest/noauth/health": {"status": "OK"},
                          "/rest/system/status": {"myID": w.agent_device_id, "pid": os.getpid()}}
        with GuiListener(like_syncthing) as foreign:
            # Login: ours starts, cannot take the address, and goes.
            w.start_agent()
            self.assertEqual(w.invoke("login", {"username": "alice", "password": PASSWORD, "deviceName": ""}),
                             ["rejected", FOREIGN])
            self.assertEqual(w.cloud_requests(), [])
            self.assertEqual(w.cloud_state()["devices"], [])
            self.assertIsNone(w.config_text())
            self.assertEqual(w.agent_token_items(), [])
            wait_until(lambda: not w.agent_syncthings(), 10, what="the agent's Syncthing to go")

            # Start-up of an enrolled device: its Syncthing goes too, and is
            # tried again later; the key never reaches the other program.
            w.stop_agent()
            token = self.enroll_on_disk()
            w.start_agent()
            w.wait_heartbeat(token)
            time.sleep(13)  # the start-up task waits 10 s for the address, then tries
            self.assertEqual([k for k in foreign.api_keys if k is not None], [])
            self.assertEqual(w.agent_syncthings(), [])
            self.assertNotIn("/connect/enroll", w.cloud_paths())
        w.stop_agent()

    def test_a_program_that_takes_the_address_of_our_dead_syncthing_never_gets_the_key(self):
        w = self.world
        w.start_agent()
        self.login()
        first = w.folder("Premier")
        self.assertEqual(w.invoke("set_sync_folder", {"folderPath": first})[0], "resolved")
        w.only_syncthing()
        key = w.config()["syncthing_api_key"]

        # Our Syncthing dies and another program takes its address at once,
        # while the status is asked for, a rescan and a new folder are
        # wanted, and the supervision tries to bring Syncthing back.
        for process in w.agent_syncthings():
            os.kill(process.pid, signal.SIGKILL)
        wait_until(lambda: not gui_address_taken(), 5, step=0.02, what="8384 to be free")
        second = w.folder("Second")
        with GuiListener({"/rest/events": []}) as foreign:
            until = time.monotonic() + 15
            while time.monotonic() < until:
                self.assertEqual(w.invoke("get_sync_status"),
                                 ["rejected", sending_error("/rest/db/status?folder=pelmor-default")])
                time.sleep(0.5)
            self.assertEqual(w.invoke("force_rescan"),
                             ["rejected", sending_error("/rest/db/scan?folder=pelmor-default")])
            self.assertEqual(w.invoke("set_sync_folder", {"folderPath": second}),
                             ["rejected", sending_error("/rest/config/devices/" + w.server_device_id())])
            self.assertEqual(w.invoke("report_issue", {"message": "hors ligne"}), ["resolved", None])
        self.assertNotIn(key, "".join(foreign.received))
        self.assertEqual(foreign.requests, [])
        w.stop_agent()

    def test_a_disconnect_that_missed_syncthing_leaves_nothing_shared_after_the_next_login(self):
        w = self.world
        w.start_agent()
        self.login()
        first = w.folder("Premier")
        self.assertEqual(w.invoke("set_sync_folder", {"folderPath": first})[0], "resolved")
        running = w.only_syncthing()
        key = w.config()["syncthing_api_key"]
        self.assertEqual(running.api_key, key)
        self.assertEqual(rest_status(key), 200)
        self.assertEqual(command_lines_holding(key), [])

        # Syncthing dies; a stand-in takes its address (and the supervision's
        # restarts go), so the disconnect's removal reaches nobody.
        for process in w.agent_syncthings():
            os.kill(process.pid, signal.SIGKILL)
        wait_until(lambda: not gui_address_taken(), 5, step=0.02, what="8384 to be free")
        with GuiListener() as stand_in:
            self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        # Not our Syncthing: the removal, which carries the key, never reached it.
        self.assertNotIn(key, "".join(stand_in.received))
        self.assertEqual(stand_in.requests, [])
        w.wait_syncthing_gone()
        with open(os.path.join(w.syncthing_home, "config.xml")) as f:
            self.assertIn('<folder id="pelmor-default"', f.read())

        # The next login's Syncthing shares nothing until a folder is chosen.
        self.login()
        new = w.only_syncthing()
        new_key = w.config()["syncthing_api_key"]
        self.assertNotEqual(new_key, key)
        self.assertEqual(rest_get(new_key, "/rest/config/folders"), [])
        self.assertEqual(command_lines_holding(new_key), [])
        second = w.folder("Second")
        self.assertEqual(w.invoke("set_sync_folder", {"folderPath": second})[0], "resolved")
        self.assertEqual([f["path"] for f in rest_get(new_key, "/rest/config/folders")], [second])
        self.assertEqual(w.only_syncthing().pid, new.pid)

    def test_only_the_current_enrollment_beats(self):
        w = self.world
        period = 1.0
        w.start_agent(env={"PELMOR_TEST_HEARTBEAT_MS": str(int(period * 1000))})

        def beats_over_two_periods():
            w.clear_cloud_requests()
            time.sleep(2 * period + 0.5)
            return [dict(r["form"])["password"] for r in w.cloud_requests("/connect/heartbeat")]

        first = self.login()
        w.wait_heartbeat(first)
        # A new login over an enrollment, then one after a disconnect.
        second = self.login()
        self.assertNotEqual(second, first)
        beats = beats_over_two_periods()
        self.assertGreaterEqual(len(beats), 2)
        self.assertEqual(set(beats), {second})

        self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        self.assertEqual(beats_over_two_periods(), [])

        third = self.login()
        beats = beats_over_two_periods()
        self.assertGreaterEqual(len(beats), 2)
        self.assertEqual(set(beats), {third})

    def test_a_disconnect_while_start_up_waits_for_the_address_starts_no_syncthing(self):
        w = self.world
        token = self.enroll_on_disk()
        # Something slow to leave holds the address: the start-up task waits.
        with GuiListener():
            w.start_agent()
            w.wait_heartbeat(token)
            self.assertEqual(w.invoke("disconnect"), ["resolved", None])
        # The address is free: a start-up task that went on would start Syncthing now.
        time.sleep(4)
        self.assertEqual(w.agent_syncthings(), [])
        self.assertFalse(gui_address_taken())

    def test_syncthing_that_ends_comes_back_with_its_key(self):
        w = self.world
        w.start_agent()
        self.login()
        key = w.config()["syncthing_api_key"]
        gone = w.only_syncthing()
        for process in w.agent_syncthings():
            os.kill(process.pid, signal.SIGKILL)
        killed = time.monotonic()
        back = w.only_syncthing(timeout=15)
        self.assertLess(time.monotonic() - killed, 10)
        self.assertNotEqual(back.pid, gone.pid)
        self.assertEqual((back.ppid, back.api_key), (w.agent_pid(), key))
        self.assertEqual(rest_status(key), 200)
        self.assertEqual(command_lines_holding(key), [])

    def test_a_monitor_killed_alone_leaves_no_orphan_and_syncthing_comes_back(self):
        w = self.world
        w.start_agent()
        self.login()
        key = w.config()["syncthing_api_key"]
        monitor = w.only_syncthing()
        [serving] = [p for p in w.agent_syncthings() if p.ppid == monitor.pid]
        # As an out-of-memory kill would: the monitor alone.
        os.kill(monitor.pid, signal.SIGKILL)
        killed = time.monotonic()
        # The serving process it left (re-parented to this test) goes, and
        # exactly one Syncthing of the agent's answers again with its key.
        back = w.only_syncthing(timeout=20)
        self.assertLess(time.monotonic() - killed, 10)
        self.assertEqual((back.ppid, back.api_key), (w.agent_pid(), key))
        self.assertNotIn(serving.pid, [p.pid for p in w.agent_syncthings()])
        self.assertEqual(rest_status(key), 200)
        self.assertEqual(len(w.agent_syncthings()), 2)  # the new monitor and its serving process

    def test_a_syncthing_that_ran_normally_comes_back_after_the_first_pause_every_time(self):
        w = self.world
        settle = 2.0  # a normal run, shortened from a minute
        w.start_agent(env={"PELMOR_TEST_RESTART_SETTLE_MS": str(int(settle * 1000))})
        self.login()
        key = w.config()["syncthing_api_key"]
        running = w.only_syncthing()
        took = []
        # Fast failures in a row would pause 1, 2, 4, then 8 s.
        for _ in range(4):
            time.sleep(settle + 0.5)
            for process in w.agent_syncthings():
                os.kill(process.pid, signal.SIGKILL)
            killed = time.monotonic()
            back = w.only_syncthing(timeout=20)
            took.append(time.monotonic() - killed)
            self.assertNotEqual(back.pid, running.pid)
            running = back
        self.assertEqual(running.api_key, key)
        # Each is 1 s of pause plus Syncthing's start.
        self.assertLess(max(took), 7, took)

    def test_a_syncthing_that_dies_at_once_is_started_again_ever_more_slowly(self):
        w = self.world
        starts = os.path.join(w.tmp, "starts")
        exe = self.agent_copy("#!/bin/sh\ndate +%%s.%%N >> '%s'\nexit 3\n" % starts)
        self.enroll_on_disk()
        w.start_agent(exe=exe)

        def times():
            try:
                with open(starts) as f:
                    return [float(line) for line in f.read().split()]
            except FileNotFoundError:
                return []
        seen = wait_until(lambda: len(times()) >= 4 and times(), 30, what="four starts")
        gaps = [b - a for a, b in zip(seen, seen[1:])]
        # Pauses of 1 s, 2 s, 4 s: each gap at least its pause, and longer than the last.
        for gap, pause in zip(gaps, (1, 2, 4)):
            self.assertGreaterEqual(gap, pause * 0.95, gaps)
        self.assertEqual(gaps, sorted(gaps))
        self.assertEqual(len(times()), 4, gaps)  # the next comes after 8 s
        self.assertEqual(w.invoke("disconnect"), ["resolved", None])

        # A login does not wait out its readiness probes (20 s) for one that has ended.
        started = time.monotonic()
        self.assertEqual(w.invoke_text("login", {"username": "alice", "password": "correct horse",
                                                 "deviceName": "Laptop"}),
                         ["rejected", "syncthing_not_ready"])
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(len(times()), 5)


class OpenPrompt(unittest.TestCase):
    """A secret-store prompt nobody answers: the agent's token waits, the
    rest of the agent does not."""

    def test_status_commands_and_the_window_stay_alive(self):
        service = ["/usr/bin/python3", SCRIPTED_SECRETS, "prompt_stays_open"]
        with AgentWorld(server_syncthing=False, secret_service=service) as w:
            w.write_config()
            w.start_agent()  # the start-up task's token read is waiting on the prompt
            # More waiting reports than the runtime has workers.
            w.page.execute("""
                window.__reports = [];
                for (let i = 0; i < 4; i++) {
                  window.invoke('report_issue', {message: 'm' + i})
                    .then((v) => window.__reports.push(['resolved', v]),
                          (e) => window.__reports.push(['rejected', e]));
                }""")
            time.sleep(1)
            for cmd, answer in (("get_local_state", json.dumps(w.config(), separators=(",", ":"))),
                                ("get_sync_status", '{"enrolled":true,"has_folder":false}')):
                started = time.monotonic()
                self.assertEqual(w.invoke_text(cmd), ["resolved", answer])
                self.assertLess(time.monotonic() - started, 1.0, cmd)
            started = time.monotonic()
            self.assertTrue(w.page.execute_async(
                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"))
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(w.page.execute("return window.__reports;"), [])
            self.assertEqual(w.cloud_requests(), [])

            # Quitting does not wait for the prompt.
            agent = w.agent_pid()
            w.page.call("DELETE", "", timeout=10)
            w.page.session = None
            wait_until(lambda: ended(agent), 10, what="the agent to quit")
            w.stop_agent()


def ended(pid):
    """True once the process is a zombie or gone (it may go between two looks)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] == "Z"
    except OSError:
        return True


if __name__ == "__main__":
    unittest.main()
