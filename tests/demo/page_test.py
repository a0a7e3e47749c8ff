#!/usr/bin/python3
"""The demo's page in headless Chromium: the demo runs (a 0202 tank) in a
network namespace of this test's own (Chromium gathers no ICE candidate on
loopback alone: lo, a veth pair 10.77.0.1/24 and 10.77.0.2/24, the host's
name servers unreachable; nothing leaves it). The page the demo prints is
opened through chromedriver.

  route:     with a default route, the page must decode video frames of
             the controller's test pattern and receive its audio, and an
             ArrowUp key press on it must drive the tank (pin 2 to 89 in
             the trace);
  no-route:  without one Chromium gathers no address; the controller's
             candidates may reach it all the same: the page must say "no
             local address gathered" while the call does not connect, and
             never once it is connected;
  loopback:  lo alone: the call cannot connect, and the page must say
             "no local address gathered" instead of "offered" alone.

Then Ctrl-C: nothing of the run is left.

  page_test.py SOURCE_DIR BINARY_DIR [route|no-route|loopback]
Exit status 77 (skipped) where network namespaces are not permitted.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import demo_support  # noqa: E402
from chromium_peer import Driver, free_port  # noqa: E402  chromedriver from plain urllib

SKIP = 77
DEVICE = "AB020200000001"
BOUND_S = 120  # every wait for a state of the run


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def enter_namespace():
    """Re-runs this script inside a new network namespace; returns its status."""
    if os.environ.get("DEMO_PAGE_TEST_IN_NS") == "1":
        return None
    env = dict(os.environ, DEMO_PAGE_TEST_IN_NS="1")
    try:
        r = subprocess.run(["unshare", "-n", sys.executable] + sys.argv, env=env)
    except OSError as e:
        print("unshare: %s; skipped" % e)
        return SKIP
    return r.returncode


def set_up_namespace(mode):
    ip("link", "set", "lo", "up")
    if mode == "loopback":
        return
    ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
    ip("addr", "add", "10.77.0.1/24", "dev", "v0")
    ip("addr", "add", "10.77.0.2/24", "dev", "v1")
    ip("link", "set", "v0", "up")
    ip("link", "set", "v1", "up")
    if mode == "route":
        ip("route", "add", "default", "via", "10.77.0.2")
    try:
        with open("/etc/resolv.conf") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == "nameserver" and ":" not in words[1]:
                    subprocess.run(["ip", "route", "add", "unreachable", words[1] + "/32"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        pass


def log_tail(root):
    folder = os.path.join(root or "", "home/orangepi/car/master/log")
    try:
        name = sorted(os.listdir(folder))[0]
        with open(os.path.join(folder, name), errors="replace") as f:
            return "".join(f.readlines()[-25:])
    except (OSError, IndexError):
        return "(no log)"


def trace_writes(root):
    try:
        with open(os.path.join(root, "gpio-trace.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def test(source, binary, work, mode):
    run = demo_support.run_demo(source, binary, DEVICE, {"DEMO_SECONDS": "900"})
    failures = []
    driver = None
    chromedriver = None
    try:
        # the demo gives up on the controller itself after 3 minutes and says why
        m = run.wait_line(r"See the stream: open (http://127\.0\.0\.1:\d+/)", 300)
        if not m:
            return ["the demo printed no page address; the log ends:\n" + log_tail(run.root)], run
        page = m.group(1)
        # the browser line the demo prints is what this test starts, headless
        line = run.wait_line(r"^  (chromium .*)$", 10)
        if not line or "--disable-features=WebRtcHideLocalIpsWithMdns" not in line.group(1) \
                or (os.geteuid() == 0 and "--no-sandbox" not in line.group(1)) or page not in line.group(1):
            failures.append("the printed browser line %r lacks a flag or the page" % (line and line.group(1)))

        port = free_port()
        log = open(os.path.join(work, "chromedriver.log"), "w")
        chromedriver = subprocess.Popen(["/usr/bin/chromedriver", "--port=%d" % port], stdout=log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        driver = Driver(port)
        if not driver.wait_ready(30):
            return ["chromedriver did not start"], run
        driver.open(["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                     "--disable-extensions", "--disable-default-apps", "--mute-audio",
                     "--autoplay-policy=no-user-gesture-required",
                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                     "--user-data-dir=" + os.path.join(work, "profile")])
        driver.go(page)
        if mode in ("no-route", "loopback"):
            return failures + no_address(driver, mode), run

        # frames decode and the tone arrives
        state = None
        end = time.time() + BOUND_S
        while time.time() < end:
            state = driver.run("return window.demo;")
            if state and state.get("framesDecoded", 0) >= 30 and state.get("audioPackets", 0) >= 50 \
                    and state.get("mqtt") == "connected":
                break
            time.sleep(0.5)
        else:
            return ["the page did not receive the stream: %r" % (state,)], run

        # a key press drives the tank: pin 2 to 89 (forward), then the watchdog's 75
        start = len(trace_writes(run.root))
        driver.key("\ue013", 600)  # ArrowUp
        end = time.time() + BOUND_S
        moved = stopped = False
        while time.time() < end and not stopped:
            for w in trace_writes(run.root)[start:]:
                if w["op"] == "pwmWrite" and w["pin"] == 2:
                    if w["value"] == 89:
                        moved = True
                    elif moved and w["value"] == 75:
                        stopped = True
            time.sleep(0.1)
        if not moved:
            failures.append("ArrowUp did not drive pin 2 to 89: %r" % (trace_writes(run.root)[start:][:20],))
        elif not stopped:
            failures.append("after the key was released the watchdog did not stop pin 2")
        sent = driver.run("return window.demo.sent;")
        if moved and not sent:
            failures.append("the page counted no command sent")
    finally:
        if driver:
            driver.close()
        if chromedriver:
            chromedriver.terminate()
            try:
                chromedriver.wait(20)
            except subprocess.TimeoutExpired:
                chromedriver.kill()
        run.interrupt()  # Ctrl-C
        run.wait_end(120)
    return failures, run


def no_address(driver, mode):
    """No address to offer. With loopback alone the call cannot connect: the
    page must say why. Without a default route Chromium gathers none either,
    yet the controller's candidates may still reach it and the stream play
    (not always): the page must say it gathered no address while the call
    does not connect, and never once it is connected."""
    read = "return [window.demo, document.getElementById('status').textContent];"
    said = connected = False
    state = None
    end = time.time() + (BOUND_S if mode == "loopback" else 45)
    while time.time() < end:
        state = driver.run(read)
        if not state:
            time.sleep(0.5)
            continue
        says = "no local address gathered" in state[1]
        if state[0].get("candidates"):
            return ["candidates without a default route: %r" % (state,)]
        if state[0].get("state") == "connected":
            if says:
                return ["the call is connected, yet the page says it gathered no address: %r" % (state,)]
            connected = state[0].get("framesDecoded", 0) >= 30
        elif state[0].get("ice") == "none":
            if not says:
                return ["no address and no call, and the page does not say why: %r" % (state,)]
            said = True
            if mode == "loopback":
                return []
        time.sleep(0.5)
    if mode == "loopback" or not (said or connected):
        return ["the page never said \"no local address gathered\" and no stream came: %r" % (state,)]
    return []


def main():
    status = enter_namespace()
    if status is not None:
        return status
    source, binary = sys.argv[1:3]
    mode = sys.argv[3] if len(sys.argv) > 3 else "route"
    if mode not in ("route", "no-route", "loopback"):
        print("mode %r: route, no-route or loopback" % mode)
        return 2
    try:
        set_up_namespace(mode)
    except (OSError, subprocess.CalledProcessError) as e:
        print("network namespace set-up not permitted here (%s); skipped" % e)
        return SKIP
    work = tempfile.mkdtemp(prefix="demo-page-test-")
    try:
        failures, run = test(source, binary, work, mode)
        failures += demo_support.leftovers(run.root)
        if failures:
            print(run.output())
            for name in ("chromedriver.log",):
                p = os.path.join(work, name)
                if os.path.exists(p):
                    print("--- %s (last lines)" % name)
                    print("".join(open(p, errors="replace").readlines()[-30:]))
            print("\n".join("FAILED: " + f for f in failures))
            return 1
        print({"route": "page: frames decoded, tone received, ArrowUp drove the tank",
               "no-route": "page: without a default route it says what it gathered only while the call waits",
               "loopback": "page: \"no local address gathered\" with loopback alone"}[mode]
              + "; nothing left after Ctrl-C")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
