#!/usr/bin/python3
"""Runs scripts/demo for one device type with DEMO_CHECK=1: every command
line the demo prints for the type is pasted as printed and what its hint
promises is looked for (the trace, the serial log, audio.log, the replies);
the check must have reported each kind of line, the sequence and sound
lines among them, and found every printed line a shell line of its own.
Then the end: the controller's
own stop reaches the serial helper (its frames are printed after the
demo's "stopping" line), the temporary root is gone and no process of the
run is left. The demo's lines are printed as they come; a demo still
running after DEMO_DEADLINE seconds is interrupted, and the test says so
before ctest's own timeout (600 s) would cut it short in silence.

  hints_test.py SOURCE_DIR BINARY_DIR TYPE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_support  # noqa: E402

# The hints every type's check reports besides its drive rows.
EVERY_TYPE = ["reboot", "sequence", "link", "clip", "speech", "speaker", "token", "discover", "save Wi-Fi",
              "printed lines"]

# What the controller's stop writes on the serial types, seen after Ctrl-C.
SERIAL_STOP = {"0105": ["00 02 FF", "00 01 FF", "00 03 FF", "00 04 FF"], "0502": ["$TZ!", "$DST!"]}

# With the interrupt's 60 s and the leftovers' 10 s, within the 600 s ctest gives.
DEMO_DEADLINE = 480


def main():
    source, binary, code = sys.argv[1:4]
    device = "AB%s00000001" % code
    run = demo_support.run_demo(source, binary, device, {"DEMO_CHECK": "1"}, echo=True)
    out = run.wait_end(DEMO_DEADLINE)
    failures = []
    if run.cut:
        failures.append("the demo was still running after %d s: interrupted (its last lines are above)"
                        % DEMO_DEADLINE)
    if run.status != 0:
        failures.append("the demo ended with status %s" % run.status)
    if "connected to the broker" not in out:
        failures.append("no connection was announced")
    for line in out.splitlines():
        if line.startswith("hint ") and "FAILED" in line:
            failures.append(line)
    for label in EVERY_TYPE + (["heartbeats"] if code != "0501" else []):
        if not any(line.startswith("hint %s %s: " % (code, label)) for line in out.splitlines()):
            failures.append("the check reported no %r hint" % label)
    if code in SERIAL_STOP:
        after = out.split("demo: stopping the controller", 1)
        frames = " ".join(l.split("serial> ", 1)[1] for l in after[-1].splitlines() if "serial> " in l) \
            if len(after) == 2 else ""
        pos = 0
        for f in SERIAL_STOP[code]:
            at = frames.find(f, pos)
            if at < 0:
                failures.append("after the stop the serial port showed %r, not %r" % (frames, SERIAL_STOP[code]))
                break
            pos = at + len(f)
    failures += demo_support.leftovers(run.root)
    if failures:
        print("\n".join("FAILED: " + f for f in failures), flush=True)
        return 1
    print("demo %s: every hint held, nothing left" % code, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
