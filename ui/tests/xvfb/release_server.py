#!/usr/bin/python3
"""A release download server on loopback TLS for the update test: serves the
files of a folder over https with the given certificate. Usage:
  release_server.py FOLDER CERT KEY REPORT
Writes "port N" to REPORT once listening, then one line "GET PATH STATUS" per
request."""
import functools
import http.server
import ssl
import sys

folder, cert, key, report_path = sys.argv[1:5]


def report(line):
    with open(report_path, "a") as report_file:
        report_file.write(line + "\n")


class Handler(http.server.SimpleHTTPRequestHandler):
    timeout = 10  # a silent client cannot keep its thread

    def log_request(self, code="-", size="-"):
        report(f"{self.command} {self.path} {code}")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
report(f"port {server.server_address[1]}")
server.serve_forever()
