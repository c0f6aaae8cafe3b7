"""Another program of the user that takes 127.0.0.1:8384 and calls itself the
agent's Syncthing: started as `syncthing LOG serve --home HOME` (argv[0] set
by the caller, e.g. `exec -a syncthing python3 impostor_syncthing.py ...`),
so its command line names the agent's home the way Syncthing's does.

It answers every request the way Syncthing would ({"myID": ..., "pid": its
own pid} for /rest/system/status, {} elsewhere) and appends each request it
received to LOG, one JSON object a line: {"line", "headers", "body"}.
Prints its ready line, {"pid": ...}, once it listens; ends when its standard
input closes. SIGTERM ends it too (as it would any program), writing
"SIGTERM" to LOG first, so a test sees whether it was signalled.
"""

import http.server
import json
import os
import signal
import sys
import threading

log_path = sys.argv[1]
log_lock = threading.Lock()


def record(entry):
    with log_lock, open(log_path, "a") as log:
        log.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def _any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        record({"line": self.requestline, "headers": dict(self.headers.items()),
                "body": body.decode("utf-8", "replace")})
        answer = {}
        if self.path.split("?")[0] == "/rest/system/status":
            answer = {"myID": "IMPOSTOR", "pid": os.getpid()}
        payload = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _any

    def log_message(self, *args):
        pass


def on_term(*_):
    record("SIGTERM")
    os._exit(0)


signal.signal(signal.SIGTERM, on_term)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 8384), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(json.dumps({"pid": os.getpid()}), flush=True)
sys.stdin.read()
