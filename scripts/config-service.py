#!/usr/bin/env python3
"""A stand-in for the device-configuration and device-parameter services:
HTTPS, one fixed answer each. The demo runs it on loopback (the default);
--listen 0.0.0.0 (or one address of this machine) serves a board on the
network.

  GET  /device/getConfig?deviceNo=N  -> broker list, stream page, region language
  POST /api/v1/device/config         -> device parameters

Only the Python standard library is used.
"""
import argparse
import json
import os
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


def write_port(path, port):
    """The port, in a file that appears whole once the service listens."""
    if path:
        with open(path + ".part", "w") as f:
            f.write("%d\n" % port)
        os.replace(path + ".part", path)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--port-file", default="", help="once listening, write the port here (with --port 0: the one the system chose)")
    p.add_argument("--listen", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="server key (PEM)")
    p.add_argument("--broker", action="append", default=[], help="broker host (repeatable)")
    p.add_argument("--stream-url", default="https://localhost/live?dev=")
    p.add_argument("--language", default="CN")
    args = p.parse_args()

    config = {
        "code": 200,
        "message": "success",
        "data": {
            "mqtt": args.broker or ["127.0.0.1"],
            "videoUrlForDevice": args.stream_url,
            "moreInfo": {"language": args.language, "webrtcMode": ""},
        },
    }
    params = {
        "errCode": 0,
        "errMsg": "",
        "data": {"enable_buzzer": False, "warn_voltage": 10.7, "err_voltage": 9.7, "shot_speed": 0.5},
    }

    class Handler(BaseHTTPRequestHandler):
        def answer(self, status, doc):
            body = json.dumps(doc).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urlparse(self.path)
            if url.path == "/device/getConfig":
                number = parse_qs(url.query).get("deviceNo", [""])[0]
                print(f"config-service: configuration for {number!r}", flush=True)
                self.answer(200, config)
            else:
                self.answer(404, {"code": 404, "message": "not found"})

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            if urlparse(self.path).path == "/api/v1/device/config":
                self.answer(200, params)
            else:
                self.answer(404, {"errCode": 404, "errMsg": "not found"})

        def log_message(self, fmt, *a):
            sys.stderr.write("config-service: " + (fmt % a) + "\n")

    server = ThreadingHTTPServer((args.listen, args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    print(f"config-service: https://{args.listen}:{port}", flush=True)
    write_port(args.port_file, port)
    server.serve_forever()


if __name__ == "__main__":
    main()
