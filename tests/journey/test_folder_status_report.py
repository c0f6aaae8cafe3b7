"""The folder, status and report commands of the real agent, through its
page's bridge, with the real Syncthing paired to the test cloud server's."""

import json
import os
import unittest

from agent_world import HangUpListener, WorldTestCase, GuiListener, wait_until

STATUS_KEYS = ["enrolled", "has_folder", "folder_path", "state", "connected", "global_bytes", "in_sync_bytes",
               "need_bytes", "global_files", "in_sync_files", "need_files"]
# The server's side, after the local view's eleven; whether the folder's
# first scan is done; why the agent paused the server's device; a held mass
# deletion and a folder that has gone.
SERVER_KEYS = ["server_completion", "server_need_files", "server_need_bytes"]
SCAN_KEYS = ["scanned"]
PAUSE_KEYS = ["paused_metered", "paused_power_saver"]
HOLD_KEYS = ["deletions_held", "held_deletions", "folder_missing"]


def sending_error(path):
    return "error sending request for url (http://127.0.0.1:8384" + path + ")"


class FolderStatusReport(WorldTestCase):
    def setUp(self):
        super().setUp()
        self.world.start_agent()

    def login(self, device_name="Laptop"):
        state, answer = self.world.invoke("login", {"username": "alice", "password": "correct horse",
                                                    "deviceName": device_name})
        self.assertEqual(state, "resolved", answer)
        return self.world.agent_token_items()[0]["secret"].decode()

    def reports(self):
        """(form fields in order) of every report the server received."""
        return [r["form"] for r in self.world.cloud_requests("/connect/report-issue")]

    def test_before_login_nothing_reaches_syncthing_or_the_server(self):
        w = self.world
        folder = w.folder("Sync")
        with GuiListener() as syncthing:
            self.assertEqual(w.invoke("set_sync_folder", {"folderPath": w.home + "/"}),
                             ["rejected", "home_root_not_allowed"])
            self.assertEqual(w.invoke("set_sync_folder", {"folderPath": folder}), ["rejected", "not_logged_in"])
            self.assertEqual(w.invoke_text("get_sync_status"),
                             ["resolved", '{"enrolled":false,"has_folder":false}'])
            self.assertEqual(w.invoke("force_rescan"), ["rejected", "not_ready"])
            self.assertEqual(w.invoke("report_issue", {"message": "rien"}), ["rejected", "not_logged_in"])
            self.assertEqual(syncthing.requests, [])
        self.assertFalse(os.path.lexists(os.path.join(folder, ".stfolder")))
        self.assertEqual(w.cloud_paths(), [])

    def test_enrolled_without_a_folder_reports_nulls_and_never_asks_syncthing(self):
        w = self.world
        token = self.login("Laptop")
        w.kill_agent_syncthings()
        w.clear_cloud_requests()
        with GuiListener() as syncthing:
            self.assertEqual(w.invoke_text("get_sync_status"),
                             ["resolved", '{"enrolled":true,"has_folder":false}'])
            self.assertEqual(w.invoke("force_rescan"), ["rejected", "not_ready"])
            self.assertEqual(w.invoke("report_issue", {"message": "Ça bloque\net ça rame"}),
                             ["resolved", None])
            self.assertEqual(syncthing.requests, [])
        self.assertEqual(self.reports(), [[
            ["password", token], ["message", "Ça bloque\net ça rame"],
            ["diagnostics", '{"app_version":"0.3.0","connected":null,"device_name":"Laptop","has_folder":false,'
                            '"need_files":null,"os":"linux","sync_state":null}']]])

        w.script_cloud(method="POST", path="/connect/report-issue", status=401, body="", times=1)
        self.assertEqual(w.invoke("report_issue", {"message": "encore"}),
                         ["rejected", "report_failed_401 Unauthorized"])
        w.delete_token_items()
        w.clear_cloud_requests()
        self.assertEqual(w.invoke("report_issue", {"message": "encore"}), ["rejected", "no_agent_token"])
        self.assertEqual(w.cloud_paths(), [])

    def test_folder_is_shared_with_the_server_and_its_status_read(self):
        w = self.world
        self.login()
        folder = w.folder("Mon Dossier")
        state, answer = w.invoke_text("set_sync_folder", {"folderPath": folder})
        self.assertEqual(state, "resolved", answer)
        config = w.config()
        self.assertEqual(config["sync_folder_path"], folder)
        self.assertEqual(json.loads(answer), config)
        self.assertTrue(os.path.isfile(os.path.join(folder, ".stfolder")))

        syncthing = w.only_syncthing()
        paired = w.syncthing_config(syncthing.api_key)
        [device] = [d for d in paired["devices"] if d["deviceID"] == config["server_device_id"]]
        self.assertEqual((device["name"], device["addresses"], device["autoAcceptFolders"]),
                         ("Pelmor Cloud", config["server_addresses"], False))
        [shared] = [f for f in paired["folders"] if f["id"] == config["folder_id"]]
        self.assertEqual((shared["label"], shared["path"], shared["type"], shared["fsWatcherEnabled"]),
                         ("Pelmor", folder, "sendreceive", True))
        self.assertIn(config["server_device_id"], [d["deviceID"] for d in shared["devices"]])

        def connected_and_idle():
            state, text = w.invoke_text("get_sync_status")
            self.assertEqual(state, "resolved", text)
            status = json.loads(text)
            self.assertEqual(list(status), STATUS_KEYS + SERVER_KEYS + SCAN_KEYS + PAUSE_KEYS + HOLD_KEYS)
            return status if status["connected"] and status["state"] == "idle" else None
        status = wait_until(connected_and_idle, 60, step=0.5, what="the server's Syncthing to connect")
        self.assertEqual(status["folder_path"], folder)
        for key in STATUS_KEYS[5:] + SERVER_KEYS[1:]:
            self.assertIsInstance(status[key], int)
        self.assertEqual([status[k] for k in PAUSE_KEYS + HOLD_KEYS], [False, False, False, None, False])
        self.assertEqual(w.invoke("force_rescan"), ["resolved", None])
        self.assertEqual(w.invoke("report_issue", {"message": "tout va bien"}), ["resolved", None])
        diagnostics = json.loads(dict(self.reports()[-1])["diagnostics"])
        self.assertEqual((diagnostics["connected"], diagnostics["has_folder"]), (True, True))
        self.assertIsInstance(diagnostics["need_files"], int)
        self.assertIsInstance(diagnostics["sync_state"], str)

    def test_with_syncthing_stopped_status_fails_and_a_report_still_goes_out(self):
        w = self.world
        self.login()
        first = w.folder("Premier")
        self.assertEqual(w.invoke("set_sync_folder", {"folderPath": first})[0], "resolved")
        config_text = w.config_text()
        w.kill_agent_syncthings()
        # The agent starts its Syncthing again after a pause; the address stays
        # taken meanwhile so every call below meets no Syncthing.
        listener = HangUpListener().__enter__()
        self.addCleanup(listener.__exit__)

        self.assertEqual(w.invoke("get_sync_status"),
                         ["rejected", sending_error("/rest/db/status?folder=pelmor-default")])
        self.assertEqual(w.invoke("force_rescan"),
                         ["rejected", sending_error("/rest/db/scan?folder=pelmor-default")])
        w.clear_cloud_requests()
        self.assertEqual(w.invoke("report_issue", {"message": "hors ligne"}), ["resolved", None])
        self.assertEqual(dict(self.reports()[0])["diagnostics"],
                         '{"app_version":"0.3.0","connected":null,"device_name":"Laptop","has_folder":true,'
                         '"need_files":null,"os":"linux","sync_state":null}')

        # The marker comes first, then the first Syncthing request fails; the record stays.
        second = w.folder("Second")
        self.assertEqual(w.invoke("set_sync_folder", {"folderPath": second}),
                         ["rejected", sending_error("/rest/config/devices/" + w.server_device_id())])
        self.assertTrue(os.path.isfile(os.path.join(second, ".stfolder")))
        self.assertEqual(w.config_text(), config_text)
        self.assertEqual(json.loads(w.invoke_text("get_local_state")[1])["sync_folder_path"], first)


if __name__ == "__main__":
    unittest.main()
