#!/usr/bin/python3
"""A local signaling service for trying the controller out.

The vehicle connects to /websocket?dev=<number> and is given a member id;
a phone client connects to /phone?dev=<number> and speaks the app's
messages. Whatever one side sends reaches the other side of the same
device, unchanged. Plain ws:// on the loopback address only.
"""
import argparse
import asyncio
import json
import os
import sys
import urllib.parse

import websockets

devices = {}  # dev -> the vehicle's connection
phones = {}   # dev -> set of phone connections


def log(*args):
    print("signaling:", *args, file=sys.stderr, flush=True)


async def relay_from(ws, targets):
    async for text in ws:
        for t in list(targets()):
            try:
                await t.send(text)
            except websockets.ConnectionClosed:
                pass


async def handler(ws, path=None):
    url = urllib.parse.urlsplit(path or ws.path)
    dev = urllib.parse.parse_qs(url.query).get("dev", [""])[0]
    if not dev or url.path not in ("/websocket", "/phone"):
        await ws.close(code=1008, reason="unknown path")
        return
    if url.path == "/websocket":
        devices[dev] = ws
        log("vehicle", dev, "connected")
        await ws.send(json.dumps({"type": "id", "message": "dev-" + dev}))
        try:
            await relay_from(ws, lambda: phones.get(dev, set()))
        finally:
            if devices.get(dev) is ws:
                del devices[dev]
            log("vehicle", dev, "left")
    else:
        phones.setdefault(dev, set()).add(ws)
        log("phone for", dev, "connected")
        try:
            await relay_from(ws, lambda: [devices[dev]] if dev in devices else [])
        finally:
            phones[dev].discard(ws)
            log("phone for", dev, "left")


def write_port(path, port):
    """The port, in a file that appears whole once the service listens."""
    if path:
        with open(path + ".part", "w") as f:
            f.write("%d\n" % port)
        os.replace(path + ".part", path)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--port-file", default="", help="once listening, write the port here (with --port 0: the one the system chose)")
    args = ap.parse_args()
    async with websockets.serve(handler, "127.0.0.1", args.port) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        log("listening on ws://127.0.0.1:%d" % port)
        write_port(args.port_file, port)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
