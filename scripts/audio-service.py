#!/usr/bin/env python3
"""A local stand-in for the prompt-audio storage and the cloud
text-to-speech service, for the demo: HTTPS on loopback.

  GET  /car/audio/<file>, /car/audio/<code>/<file>  -> the demo clip
  POST /api/v1/tts                                  -> the demo clip as speech

The speech answer is {"code":3000,"message":"Success","data":<base64>};
an empty text is answered with code 3001, a wrong token with 3003. Only
the Python standard library is used.
"""
import argparse
import base64
import json
import os
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse

MAX_BODY = 64 * 1024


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
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="server key (PEM)")
    p.add_argument("--clip", required=True, help="the MP3 every answer carries")
    p.add_argument("--token", required=True, help="the access token the device must send")
    args = p.parse_args()

    with open(args.clip, "rb") as f:
        clip = f.read()

    class Handler(BaseHTTPRequestHandler):
        def answer(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = urlparse(self.path).path
            if path.startswith("/car/audio/") and path.endswith(".mp3") and ".." not in path:
                self.answer(200, clip, "audio/mpeg")
            else:
                self.answer(404, b"not found", "text/plain")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            if urlparse(self.path).path != "/api/v1/tts" or length > MAX_BODY:
                self.answer(404, b"not found", "text/plain")
                return
            try:
                req = json.loads(self.rfile.read(length))
                text = req["request"]["text"]
            except (ValueError, KeyError, TypeError):
                self.answer(400, b"bad request", "text/plain")
                return
            if self.headers.get("Authorization", "") != "Bearer;" + args.token:
                doc = {"code": 3003, "message": "authentication failed"}
            elif not text:
                doc = {"code": 3001, "message": "empty text"}
            else:
                doc = {"code": 3000, "message": "Success", "data": base64.b64encode(clip).decode()}
            print(f"audio-service: speech for {text!r}: code {doc['code']}", file=sys.stderr, flush=True)
            self.answer(200, json.dumps(doc).encode(), "application/json")

        def log_message(self, fmt, *a):
            sys.stderr.write("audio-service: " + (fmt % a) + "\n")

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    print(f"audio-service: https://localhost:{port}", flush=True)
    write_port(args.port_file, port)
    server.serve_forever()


if __name__ == "__main__":
    main()
