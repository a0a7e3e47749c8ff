#!/usr/bin/env python3
"""The demo's network checks, run against the controller as a phone app and
a service engineer would reach it:

  1. a "discover" datagram to the setup agent answers with the device's
     number and name;
  2. a 2008 with a hostile SSID, published over MQTT, reaches the nmcli
     stub as one argument and a 3010 comes back;
  3. a log fetch through the agent returns the newest log file over TCP.

Prints one line per check; the exit status is the number that failed.
"""
import argparse
import json
import socket
import struct
import sys
import time

import paho.mqtt.client as mqtt

HOSTILE_SSID = "-it's a  trap net"


def discover(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(b'{"cmd":"discover"}', ("127.0.0.1", port))
    reply = json.loads(s.recv(2048))
    return reply


def wifi_save(args):
    got = []
    c = mqtt.Client()
    c.username_pw_set(args.credential, args.credential)
    c.on_message = lambda cl, u, m: got.append(m.payload.decode("utf-8", "replace"))
    c.connect("127.0.0.1", args.mqtt_port)
    c.subscribe(args.device)
    c.loop_start()
    time.sleep(0.5)
    body = {"head": {"message_type": 2008}, "body": {"wifi_ssid": HOSTILE_SSID, "wifi_password": "pass word'1"}}
    c.publish("app2dev/" + args.device, json.dumps(body))
    end = time.time() + 15
    reply = None
    while time.time() < end and reply is None:
        for p in got:
            try:
                doc = json.loads(p)
            except ValueError:
                continue
            if doc.get("head", {}).get("message_type") == 3010:
                reply = doc
        time.sleep(0.1)
    c.loop_stop()
    return reply


def log_fetch(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(json.dumps({"cmd": "log_fetch", "password": args.log_password}).encode(), ("127.0.0.1", args.agent_port))
    ready = json.loads(s.recv(2048))
    if not ready.get("files"):
        return ready, None
    newest = ready["files"][0]["name"]
    t = socket.create_connection(("127.0.0.1", ready["tcpPort"]), timeout=10)
    t.sendall(newest.encode() + b"\n")
    data = b""
    while len(data) < 8:
        chunk = t.recv(8 - len(data))
        if not chunk:
            break
        data += chunk
    (length,) = struct.unpack(">Q", data)
    content = b""
    while len(content) < length:
        chunk = t.recv(min(65536, length - len(content)))
        if not chunk:
            break
        content += chunk
    t.close()
    return ready, content


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--device", required=True)
    p.add_argument("--agent-port", type=int, required=True)
    p.add_argument("--mqtt-port", type=int, required=True)
    p.add_argument("--credential", required=True)
    p.add_argument("--log-password", default="plov418")
    p.add_argument("--nmcli-log", required=True, help="the nmcli stub's record")
    args = p.parse_args()
    failed = 0

    d = discover(args.agent_port)
    ok = d.get("cmd") == "discover_response" and d.get("deviceId") == args.device
    failed += not ok
    print(f"network check discover: {'ok' if ok else 'FAILED'} {json.dumps(d, ensure_ascii=False)}")

    r = wifi_save(args)
    with open(args.nmcli_log, encoding="utf-8", errors="replace") as f:
        calls = [json.loads(line) for line in f if line.strip()]
    adds = [c for c in calls if c[:2] == ["connection", "add"]]
    one_arg = any(c.count(HOSTILE_SSID) == 2 for c in adds)  # con-name and ssid
    ok = r is not None and one_arg
    failed += not ok
    print(f"network check 2008: {'ok' if ok else 'FAILED'} nmcli got {adds[-1] if adds else None}, reply {r}")

    ready, content = log_fetch(args)
    # the day's log grows while it is sent: at least the size offered
    ok = content is not None and len(content) > 0 and len(content) >= ready["files"][0]["size"]
    failed += not ok
    name = ready["files"][0]["name"] if ready.get("files") else None
    print(f"network check log fetch: {'ok' if ok else 'FAILED'} {name}, "
          f"{len(content) if content is not None else 0} bytes over TCP port {ready.get('tcpPort')}")
    return failed


if __name__ == "__main__":
    sys.exit(main())
