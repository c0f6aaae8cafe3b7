#!/usr/bin/env python3
"""Test cloud server: the agent's six cloud calls over HTTPS on loopback.

Listens on 127.0.0.1 only. Prints one JSON line on stdout when ready:
  {"url": "https://127.0.0.1:PORT", "control": "http://127.0.0.1:CPORT",
   "ca_file": "/.../ca.pem", "port": PORT, "control_port": CPORT}
See README.md for the control API and the default behaviour.
"""
import argparse
import base64
import http.server
import json
import os
import secrets
import signal
import socket
import ssl
import string
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from testca import make_test_ca  # noqa: E402

APP_PASSWORD_PATH = "/app/ocs/v2.php/core/getapppassword"
MANIFEST_PATH = "/downloads/updater/latest.json"


def _random_text(n, alphabet=string.ascii_letters + string.digits):
    return "".join(secrets.choice(alphabet) for _ in range(n))


class CloudState:
    """Users, app passwords, codes and devices; every method takes the lock."""

    def __init__(self, users, provisioning):
        self.lock = threading.Lock()
        self.initial_users = dict(users)
        self.provisioning = provisioning
        self.reset()

    def reset(self):
        with getattr(self, "lock", threading.Lock()):
            self.users = dict(self.initial_users)
            self.app_passwords = {}   # app password -> user
            self.codes = {}           # code -> {"user", "name", "used"}
            self.devices = []         # enrolled devices, in order
            self.tokens = {}          # agent token -> device index or None
            self.reports = []
            self.next_device_id = 1001

    def snapshot(self):
        with self.lock:
            return {"users": sorted(self.users), "devices": list(self.devices),
                    "tokens": sorted(self.tokens), "reports": list(self.reports),
                    "codes": {c: dict(v) for c, v in self.codes.items()}}


class Scripts:
    """Answers scripted per (method, path without query), used in order."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, item):
        item = dict(item)
        item["method"] = item.get("method", "").upper()
        with self.lock:
            self.items.append(item)

    def clear(self):
        with self.lock:
            self.items.clear()

    def take(self, method, path):
        with self.lock:
            for item in self.items:
                if item["path"] == path and item["method"] in ("", method):
                    if "times" in item:
                        item["times"] -= 1
                        if item["times"] <= 0:
                            self.items.remove(item)
                    return item
        return None


class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def add(self, entry):
        with self.lock:
            self.entries.append(entry)

    def all(self):
        with self.lock:
            return list(self.entries)

    def clear(self):
        with self.lock:
            self.entries.clear()


class Releases:
    """The update manifest and the files published beside it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.clear()

    def clear(self):
        with getattr(self, "lock", threading.Lock()):
            self.manifest = None   # JSON text served at MANIFEST_PATH, or None: 404
            self.files = {}        # path -> {"file", "content_type", "chunked"}

    def set_manifest(self, manifest):
        with self.lock:
            if manifest is None or isinstance(manifest, str):
                self.manifest = manifest
            else:
                self.manifest = json.dumps(manifest)

    def publish(self, path, file, content_type="application/octet-stream", chunked=False):
        with self.lock:
            self.files[path] = {"file": file, "content_type": content_type, "chunked": bool(chunked)}

    def file(self, path):
        with self.lock:
            return self.files.get(path)


class Answer(Exception):
    def __init__(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        super().__init__(status)
        self.status, self.content_type, self.headers = status, content_type, list(headers)
        self.body = body if isinstance(body, bytes) else body.encode()


def json_answer(value, status=200):
    return Answer(status, json.dumps(value), "application/json")


class CloudApi:
    """The real server's behaviour for calls 1 to 6, plus any added routes."""

    def __init__(self, state, base_url_holder, server_syncthing=None, releases=None):
        self.state = state
        self.releases = releases or Releases()
        self.base_url = base_url_holder
        # The server's own Syncthing, when one runs beside this server: it
        # learns each enrolled device and its folder before the answer goes out.
        self.server_syncthing = server_syncthing
        self.routes = {
            ("GET", APP_PASSWORD_PATH): self.get_app_password,
            ("POST", "/connect/create-code"): self.create_code,
            ("POST", "/connect/enroll"): self.enroll,
            ("POST", "/connect/heartbeat"): self.heartbeat,
            ("POST", "/connect/report-issue"): self.report_issue,
            ("POST", "/connect/disconnect"): self.disconnect,
            ("GET", MANIFEST_PATH): self.manifest,
        }

    def add_route(self, method, path, handler):
        """handler(request) -> Answer; request is the log entry of the call."""
        self.routes[(method, path)] = handler

    def handle(self, request):
        handler = self.routes.get((request["method"], request["path_only"]))
        if handler is None:
            return Answer(404, "not found")
        return handler(request)

    @staticmethod
    def _basic(request):
        value = request["header_map"].get("authorization", "")
        if not value.lower().startswith("basic "):
            return None
        try:
            user, _, password = base64.b64decode(value[6:]).decode().partition(":")
        except Exception:
            return None
        return user, password

    @staticmethod
    def _form(request):
        return dict(request["form"] or [])

    def get_app_password(self, request):
        if request["header_map"].get("ocs-apirequest") != "true":
            return Answer(400, "OCS-APIRequest header required")
        creds = self._basic(request)
        with self.state.lock:
            if not creds or self.state.users.get(creds[0]) != creds[1]:
                return Answer(401, "", headers=[("WWW-Authenticate", 'Basic realm="pelmor"')])
            app_password = _random_text(72)
            self.state.app_passwords[app_password] = creds[0]
        return json_answer({"ocs": {"meta": {"status": "ok", "statuscode": 200, "message": "OK"},
                                    "data": {"apppassword": app_password}}})

    def create_code(self, request):
        creds = self._basic(request)
        form = self._form(request)
        with self.state.lock:
            if not creds or self.state.app_passwords.get(creds[1]) != creds[0]:
                return Answer(401, "", headers=[("WWW-Authenticate", 'Basic realm="pelmor"')])
            code = "-".join(_random_text(4, string.ascii_uppercase + string.digits) for _ in range(2))
            self.state.codes[code] = {"user": creds[0], "name": form.get("name", ""), "used": False}
        return json_answer({"code": code, "expires_in": 600})

    def enroll(self, request):
        form = self._form(request)
        if not form.get("code") or not form.get("syncthing_device_id"):
            return Answer(400, "code and syncthing_device_id are required")
        with self.state.lock:
            entry = self.state.codes.get(form["code"])
            if entry is None:
                return Answer(403, "invalid enrollment code")
            if entry["used"]:
                return Answer(409, "enrollment code already used")
            entry["used"] = True
            device_id = self.state.next_device_id
            self.state.next_device_id += 1
            name = form.get("device_name") or entry["name"] or f"{entry['user']}-linux-{device_id}"
            token = secrets.token_urlsafe(32)
            self.state.devices.append({"device_id": device_id, "device_name": name, "user": entry["user"],
                                       "os": form.get("os", ""),
                                       "syncthing_device_id": form["syncthing_device_id"]})
            self.state.tokens[token] = len(self.state.devices) - 1
            user = entry["user"]
        if self.server_syncthing is not None:
            try:
                self.server_syncthing.add_agent(form["syncthing_device_id"], name,
                                                self.state.provisioning["folder_id"])
            except Exception as error:  # a real server would refuse the enrollment too
                return Answer(500, "server-side Syncthing refused the device: %s" % error)
        return json_answer({
            "server_url": self.base_url[0],
            "device_id": device_id,
            "device_name": name,
            "agent_token": token,
            "sync_folder": f"/srv/pelmor/{user}/sync",
            "syncthing": dict(self.state.provisioning),
        })

    def _token_ok(self, request):
        with self.state.lock:
            return self._form(request).get("password") in self.state.tokens

    def heartbeat(self, request):
        if not self._token_ok(request):
            return Answer(403, "unknown agent token")
        return json_answer({"ok": True})

    def report_issue(self, request):
        form = self._form(request)
        if not self._token_ok(request):
            return Answer(403, "unknown agent token")
        if not form.get("message"):
            return Answer(400, "message is required")
        with self.state.lock:
            self.state.reports.append({"message": form["message"], "diagnostics": form.get("diagnostics", "")})
        return json_answer({"ok": True})

    def manifest(self, request):
        with self.releases.lock:
            text = self.releases.manifest
        if text is None:
            return Answer(404, "not found")
        return Answer(200, text, "application/json")

    def disconnect(self, request):
        form = self._form(request)
        with self.state.lock:
            if self.state.tokens.pop(form.get("password"), "missing") == "missing":
                return Answer(403, "unknown agent token")
        return json_answer({"ok": True})


def make_https_handler(api, scripts, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "PelmorTestCloud/1"

        def log_message(self, *args):
            pass

        def _dispatch(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path_only = urllib.parse.urlsplit(self.path).path
            form = None
            if (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
                form = urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
            request = {
                "method": self.command,
                "path": self.path,
                "path_only": path_only,
                "headers": [[k, v] for k, v in self.headers.items()],
                "header_map": {k.lower(): v for k, v in self.headers.items()},
                "form": [[k, v] for k, v in form] if form is not None else None,
                "body": body.decode("utf-8", "replace"),
                "connection": self.client_address[1],
                "time": time.monotonic(),
            }
            entry = {k: v for k, v in request.items() if k != "header_map"}
            log.add(entry)
            script = scripts.take(self.command, path_only)
            if script and script.get("delay"):
                time.sleep(float(script["delay"]))
            if script and script.get("drop"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if script and "status" in script:
                if "body_b64" in script:
                    payload = base64.b64decode(script["body_b64"])
                else:
                    payload = script.get("body", "")
                    payload = payload if isinstance(payload, str) else json.dumps(payload)
                    payload = payload.encode()
                answer = Answer(int(script["status"]), payload,
                                script.get("content_type", "application/json"),
                                list((script.get("headers") or {}).items()))
            else:
                published = api.releases.file(path_only) if self.command == "GET" else None
                if published is not None:
                    return self._send_file(published)
                try:
                    answer = api.handle(request)
                except Answer as raised:
                    answer = raised
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.content_type)
            cut = bool(script and (script.get("cut_body") or "content_length" in script))
            filler = int(script.get("filler", 0)) if script else 0
            if script and script.get("no_length"):  # the body ends where the connection does
                self.close_connection = True
                self.send_header("Connection", "close")
            elif script and "content_length" in script:
                self.send_header("Content-Length", str(int(script["content_length"])))
            else:
                self.send_header("Content-Length", str(len(answer.body) + filler + (1000 if cut else 0)))
            for name, value in answer.headers:
                self.send_header(name, value)
            self.end_headers()
            sent = 0
            try:
                self.wfile.write(answer.body)
                sent = len(answer.body)
                block = b" " * 65536
                while sent - len(answer.body) < filler:
                    part = block[:filler - (sent - len(answer.body))]
                    self.wfile.write(part)
                    sent += len(part)
                self.wfile.flush()
            except OSError:  # the client hung up; `sent` counts what went out before
                self.close_connection = True
            entry["sent"] = sent
            if cut:  # promise more than is sent, then hang up
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)

        def _send_file(self, published):
            """A published file in pieces, so a large one never sits in memory;
            chunked transfer coding when asked, else with its Content-Length."""
            size = os.path.getsize(published["file"])
            self.send_response(200)
            self.send_header("Content-Type", published["content_type"])
            if published["chunked"]:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(published["file"], "rb") as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        break
                    if published["chunked"]:
                        self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    else:
                        self.wfile.write(piece)
            if published["chunked"]:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _dispatch

    return Handler


class HttpsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context):
        self.tls = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, never in accept.
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def make_control_handler(state, scripts, log, releases, server_syncthing=None):
    class Control(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _reply(self, value, status=200):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/requests":
                return self._reply(log.all())
            if self.path == "/state":
                return self._reply(state.snapshot())
            self._reply({"error": "not found"}, 404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            arg = json.loads(self.rfile.read(length) or b"{}")
            if self.path == "/script":
                scripts.add(arg)
            elif self.path == "/requests/clear":
                log.clear()
            elif self.path == "/reset":
                scripts.clear()
                log.clear()
                state.reset()
                releases.clear()
            elif self.path == "/release":
                releases.set_manifest(arg.get("manifest"))
            elif self.path == "/files":
                releases.publish(arg["path"], arg["file"], arg.get("content_type", "application/octet-stream"),
                                 arg.get("chunked", False))
            elif self.path == "/users":
                with state.lock:
                    state.users[arg["username"]] = arg["password"]
            elif self.path == "/tokens":
                with state.lock:
                    state.tokens[arg["token"]] = None
            elif self.path == "/server-syncthing/stop" and server_syncthing is not None:
                server_syncthing.stop()
            elif self.path == "/server-syncthing/start" and server_syncthing is not None:
                server_syncthing.start()
            else:
                return self._reply({"error": "not found"}, 404)
            self._reply({"ok": True})

    return Control


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state-dir", required=True, help="where the test CA and certificates live")
    parser.add_argument("--port", type=int, default=0, help="HTTPS port (0: any free one)")
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                        help="an account (default alice:correct horse)")
    parser.add_argument("--folder-id", default="pelmor-default")
    parser.add_argument("--server-device-id",
                        default="NOTV2L3-KH7N72O-OPTN7DF-56B5FEX-BA4BGWW-MHBQCH4-E6BB65F-FSSOAAP")
    parser.add_argument("--server-address", action="append", default=[],
                        help="a Syncthing address of the server (default tcp://127.0.0.1:22000)")
    parser.add_argument("--ready-file", help="also write the ready line to this file")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="exit when standard input closes (the parent died or let go)")
    parser.add_argument("--server-syncthing-dir",
                        help="run the server's own Syncthing (quiet, loopback only) with its home and the "
                             "shared folders under this directory; enrollment then pairs it with the agent")
    parser.add_argument("--supervise-server-syncthing", action="store_true",
                        help="start the server's Syncthing again whenever it ends unasked (killed by hand)")
    parser.add_argument("--demo", action="store_true",
                        help="a demo account with a generated password, printed on standard error")
    args = parser.parse_args()

    server_syncthing = None
    if args.server_syncthing_dir:
        from server_syncthing import ServerSyncthing
        server_syncthing = ServerSyncthing(args.server_syncthing_dir,
                                           os.path.join(args.server_syncthing_dir, "folders"))
        server_syncthing.start()
        if args.supervise_server_syncthing:
            server_syncthing.supervise()
        args.server_device_id = server_syncthing.device_id
        args.server_address = list(server_syncthing.addresses)
    if args.demo:
        demo_password = _random_text(12)
        args.user = ["demo:" + demo_password]

    users = dict(u.split(":", 1) for u in args.user) or {"alice": "correct horse"}
    provisioning = {"folder_id": args.folder_id, "server_device_id": args.server_device_id,
                    "server_addresses": args.server_address or ["tcp://127.0.0.1:22000"]}
    paths = make_test_ca(args.state_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(paths["cert_file"], paths["key_file"])

    state, scripts, log, releases = CloudState(users, provisioning), Scripts(), RequestLog(), Releases()
    base_url = [""]
    api = CloudApi(state, base_url, server_syncthing, releases)
    https = HttpsServer(("127.0.0.1", args.port), make_https_handler(api, scripts, log), context)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", args.control_port),
                                              make_control_handler(state, scripts, log, releases, server_syncthing))
    control.daemon_threads = True
    base_url[0] = f"https://127.0.0.1:{https.server_address[1]}"

    threading.Thread(target=control.serve_forever, daemon=True).start()
    if args.exit_with_stdin:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            if server_syncthing is not None:
                server_syncthing.stop()
            os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=https.shutdown).start())
    ready_info = {"url": base_url[0], "control": f"http://127.0.0.1:{control.server_address[1]}",
                  "ca_file": paths["ca_file"], "port": https.server_address[1],
                  "control_port": control.server_address[1]}
    if server_syncthing is not None:
        ready_info["server_syncthing"] = {
            "gui": "http://127.0.0.1:%d" % server_syncthing.gui_port, "apikey": server_syncthing.apikey,
            "device_id": server_syncthing.device_id,
            "folder": server_syncthing.folder_path(args.folder_id)}
    ready = json.dumps(ready_info)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(ready + "\n")
        os.replace(args.ready_file + ".tmp", args.ready_file)
    print(ready, flush=True)
    if args.demo:
        print("\nDemo cloud at %s\n  user name: demo\n  password:  %s\n" % (base_url[0], demo_password),
              file=sys.stderr, flush=True)
        if server_syncthing is not None:
            print("  files you sync arrive in: %s\n" % server_syncthing.folder_path(args.folder_id),
                  file=sys.stderr, flush=True)
    try:
        https.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        if server_syncthing is not None:
            server_syncthing.stop()


if __name__ == "__main__":
    main()
