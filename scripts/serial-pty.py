#!/usr/bin/env python3
"""The serial device of the demo: a pseudo-terminal linked where the
controller looks for its port (<root>/dev/ttyUSB0). Everything the
controller writes is printed, one frame a line: the robot arm's ASCII
frames as text ("#002P1500T1200!"), the relay board's and the positioning
receiver's bytes in hexadecimal. The board never answers."""
import argparse
import os
import select
import sys
import time
import tty


def stamp():
    t = time.time()
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True, help="path of the link to the terminal")
    ap.add_argument("--log", help="also append every line here")
    args = ap.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)  # no echo, no translation before the controller sets its own modes
    name = os.ttyname(slave)
    os.makedirs(os.path.dirname(args.link), exist_ok=True)
    if os.path.lexists(args.link):
        os.remove(args.link)
    os.symlink(name, args.link)
    log = open(args.log, "a") if args.log else None

    def say(text):
        line = "%s serial> %s" % (stamp(), text)
        print(line, flush=True)
        if log:
            log.write(line + "\n")
            log.flush()

    say("%s -> %s" % (args.link, name))
    text = b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            time.sleep(0.1)
            continue
        if all(32 <= b < 127 for b in data):
            text += data
            while True:
                end = text.find(b"}" if text.startswith(b"{") else b"!")
                if end < 0:
                    break
                say(text[: end + 1].decode())
                text = text[end + 1 :]
        else:
            say(" ".join("%02X" % b for b in data))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
