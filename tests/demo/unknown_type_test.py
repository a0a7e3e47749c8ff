#!/usr/bin/python3
"""scripts/demo with a device number whose type this controller does not
know (0205), or that is no device number at all: refused before anything
starts, with the list of the known types, and nothing left behind.

  unknown_type_test.py SOURCE_DIR BINARY_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_support  # noqa: E402

KNOWN = ["0101", "0102", "0103", "0104", "0105", "0106", "0107", "0202", "0203", "0204", "0206", "0207",
         "0301", "0302", "0401", "0403", "0404", "0405", "0406", "0501", "0502"]
CASES = [
    ("AB020500000001", "characters 3-6 (0205) name no device type", True),
    ("AB999900000001", "characters 3-6 (9999) name no device type", True),
    ("AB0202", "a device number is 14 letters and digits", False),
    ("AB0202000000;1", "a device number is 14 letters and digits", False),
]


def main():
    source, binary = sys.argv[1:3]
    failures = []
    for device, says, lists in CASES:
        run = demo_support.run_demo(source, binary, device)
        out = run.wait_end(60)
        if run.status != 2:
            failures.append("%s: status %s, not 2" % (device, run.status))
        if says not in out:
            failures.append("%s: no %r in %r" % (device, says, out))
        if lists:
            listed = [line.split()[0] for line in out.splitlines() if line.startswith("  ")]
            if listed != KNOWN:
                failures.append("%s: listed %r" % (device, listed))
        if run.root:
            failures.append("%s: a demo root was made (%s)" % (device, run.root))
    if failures:
        print("\n".join("FAILED: " + f for f in failures))
        return 1
    print("refused: " + ", ".join(c[0] for c in CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
