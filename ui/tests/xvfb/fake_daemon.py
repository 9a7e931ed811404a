#!/usr/bin/python3
"""A stand-in daemon for the window tests: answers GET /api/status on the
configured port when the request carries the token of $ORMAVEL_DATA_DIR, and
logs each request as "<method> <path> token=<ok|missing|wrong>" to
$ORMAVEL_FAKE_DAEMON_LOG; writes "pid <pid>" there at start."""
import http.server
import os
import re

LOG = os.environ["ORMAVEL_FAKE_DAEMON_LOG"]
config = open(os.environ["ORMAVEL_CONFIG"]).read()
PORT = int(re.search(r"^port\s*=\s*(\d+)", config, re.M).group(1))
STATUS = (b'{"connected":true,"authenticated":true,"last_backup":null,"current_operation":null,'
          b'"quota_used":0,"quota_total":0,"user":null,"organization":null,"reauth_required":false,'
          b'"state_error":null}')


def log(line):
    with open(LOG, "a") as log_file:
        log_file.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        token = open(os.path.join(os.environ["ORMAVEL_DATA_DIR"], "local-api-token")).read().strip()
        given = self.headers.get("x-ormavel-ui-token")
        verdict = "missing" if given is None else ("ok" if given == token else "wrong")
        log(f"{self.command} {self.path} token={verdict}")
        if verdict != "ok":
            self.send_response(401)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = STATUS if self.path == "/api/status" else b"{}"
        self.send_response(200 if self.path == "/api/status" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass


log(f"pid {os.getpid()}")
http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
