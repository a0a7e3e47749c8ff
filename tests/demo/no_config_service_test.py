#!/usr/bin/python3
"""scripts/demo with no configuration service (DEMO_CONFIG_SERVICE=down):
the controller tries three times and ends with status 250; the demo says
so, never that it is up, shows the log's last lines (which name the
service's host) and leaves nothing behind.

  no_config_service_test.py SOURCE_DIR BINARY_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_support  # noqa: E402


def main():
    source, binary = sys.argv[1:3]
    run = demo_support.run_demo(source, binary, "AB020200000001", {"DEMO_CONFIG_SERVICE": "down"})
    out = run.wait_end(300)
    failures = []
    if run.status != 1:
        failures.append("the demo ended with status %s, not 1" % run.status)
    for text in ("the controller ended with status 250 before it reached the broker",
                 "the configuration service did not answer in three tries",
                 "--- last lines of the log", "http_mqtt_video_init failure",
                 # which service it tried, and why it failed
                 "[ERROR] configuration service at localhost:"):
        if text not in out:
            failures.append("no %r" % text)
    if "The controller is up" in out or "connected to the broker" in out:
        failures.append("the demo said the controller was up")
    failures += demo_support.leftovers(run.root)
    if failures:
        print(out)
        print("\n".join("FAILED: " + f for f in failures))
        return 1
    print("without a configuration service: status 250 reported with the log's last lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
