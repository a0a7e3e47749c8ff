#!/usr/bin/python3
"""The README's desktop recipe, run as it stands: the shell blocks of its
section in order, those of the first terminal (the root, the CA, the broker,
the services, the controller) in one shell, then the second terminal's drive
block and its page block (without the browser line) with R set to the
root. All in a mount, network and process namespace of its own, where every
program of the machine through which the controller could act on its host
is replaced by a tripwire that records the call, and /tmp and $HOME are
folders of the namespace (the trees this test runs from are bound back in).
The recipe must reach the broker and say so on the terminal, the drive
line must move the pins its text names, the controller must join the
signaling service, the page must be served, no tripwire may fire and
nothing may be written into $HOME. Whatever way the test ends, the
namespace ends with it, and every process started in it.

  recipe_test.py SOURCE_DIR BINARY_DIR
"""
import ctypes
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

# what the controller runs to act on its host
HOST_PROGRAMS = ["sudo", "apt-get", "pkill", "kill", "pidof", "su", "xdotool", "nmcli", "ufw", "fswebcam",
                 "pactl", "paplay", "ffplay", "ffmpeg", "reboot", "systemctl", "tailscale", "chromium",
                 "chromium-browser"]
PROFILE = "/usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf"
SECTION = "## On a desktop, or with your own broker"
SECOND_TERMINAL = re.compile(r"^R=/tmp/vehicle-X+\b")
HOME = "/root"
TRIPWIRE_LOG = "/tmp/host-calls.log"
SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
MS_BIND, MS_REC = 4096, 16384


def recipe_of(readme):
    """(the first terminal's blocks joined, the second terminal's blocks)."""
    text = open(readme, encoding="utf-8").read()
    if SECTION not in text:
        raise SystemExit("FAILED: the README has no section %r" % SECTION)
    start = text.index(SECTION) + len(SECTION)
    end = text.find("\n## ", start)
    blocks = re.findall(r"```sh\n(.*?)```", text[start:end if end >= 0 else None], re.S)
    first = [b for b in blocks if not SECOND_TERMINAL.match(b)]
    second = [b for b in blocks if SECOND_TERMINAL.match(b)]
    if not first or "scripts/host-stubs" not in first[-1] or sum("scripts/host-stubs" in b for b in blocks) != 1:
        raise SystemExit("FAILED: the recipe's first terminal does not end with the one block that calls "
                         "scripts/host-stubs")
    return "\n".join(first), second


def sha(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def bind(source, target):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(source.encode(), target.encode(), None, MS_BIND | MS_REC, None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "bind %s on %s: %s" % (source, target, os.strerror(err)))


def private_folder(folder, trees):
    """An empty tmpfs over folder, in this namespace only, with those of the
    trees that lay under it bound back in at their places (reached through
    a descriptor of the folder opened before the tmpfs hid it)."""
    inside = sorted({t for t in trees if t.startswith(folder + "/")})
    old = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        mode = os.stat(folder).st_mode & 0o7777
        run(["mount", "-t", "tmpfs", "-o", "mode=%o" % mode, "tmpfs", folder])
        bound = []
        for tree in inside:
            if any(tree.startswith(b + "/") for b in bound):
                continue  # inside a tree bound already
            os.makedirs(tree, exist_ok=True)
            bind("/proc/self/fd/%d/%s" % (old, os.path.relpath(tree, folder)), tree)
            bound.append(tree)
    finally:
        os.close(old)


def lay_tripwires():
    os.makedirs("/tmp/tripwire", exist_ok=True)
    wire = "/tmp/tripwire/wire"
    with open(wire, "w") as f:
        f.write('#!/bin/sh\necho "$0 $*" >> %s\nexit 1\n' % TRIPWIRE_LOG)
    os.chmod(wire, 0o755)
    laid = []
    for name in HOST_PROGRAMS:
        for folder in SEARCH_PATH.split(":"):
            path = os.path.join(folder, name)
            real = os.path.realpath(path)
            if os.path.isfile(real) and real not in laid:
                run(["mount", "--bind", wire, real])
                laid.append(real)
    return laid


class Shell:
    """A bash running a script in a process group of its own, its output
    (standard error too) collected as it comes."""

    def __init__(self, script, cwd, env):
        self.proc = subprocess.Popen(["bash", "-ec", script], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self.out = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.out.append(raw.decode("utf-8", "replace"))

    def text(self):
        return "".join(self.out)

    def signal(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def end(self):
        """Everything of its group ends (its background services too)."""
        self.signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.signal(signal.SIGKILL)
        self.proc.wait()
        self._reader.join(5)


def wait_until(fn, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r = fn()
        if r:
            return r
        time.sleep(0.2)
    return fn()


def trace_moved(trace, start, expected):
    """True once the trace's writes after `start` hold `expected` in order."""
    try:
        with open(trace) as f:
            writes = [json.loads(line) for line in f if line.endswith("\n") and line.strip()][start:]
    except OSError:
        return False
    i = 0
    for w in writes:
        if i < len(expected) and (w["op"], w["pin"], w["value"]) == expected[i]:
            i += 1
    return i == len(expected)


def trace_length(trace):
    try:
        with open(trace) as f:
            return sum(1 for line in f if line.endswith("\n") and line.strip())
    except OSError:
        return 0


def check_run(source, binary, failures):
    profile_before = sha(PROFILE)
    laid = lay_tripwires()
    first, second = recipe_of(os.path.join(source, "README.md"))
    controller = os.path.join(binary, "vehicle-controller")
    if os.path.realpath(controller) != os.path.realpath(os.path.join(source, "build/vehicle-controller")):
        first = first.replace("build/vehicle-controller", controller)
    env = {"PATH": SEARCH_PATH, "HOME": HOME, "LANG": "C.UTF-8"}
    shells = [Shell(first, source, env)]
    terminal = shells[0]
    try:
        def root():
            m = re.search(r"^root: (/tmp/vehicle-\S+)$", terminal.text(), re.M)
            return m.group(1) if m else None
        r = wait_until(root, 60)
        logs = lambda: glob.glob(os.path.join(r or "/nowhere", "home/orangepi/car/master/log/*.log"))  # noqa: E731

        def connected():
            return any("MQTT已连接" in open(p, encoding="utf-8", errors="replace").read() for p in logs()) \
                or terminal.proc.poll() is not None
        if not r:
            failures.append("the recipe printed no root")
        elif not wait_until(connected, 150) or terminal.proc.poll() is not None:
            failures.append("the recipe's controller never reached the broker")
        else:
            if not wait_until(lambda: "MQTT已连接" in terminal.text(), 10):
                failures.append("the terminal did not say that the controller reached the broker")
            trace = os.path.join(r, "gpio-trace.jsonl")
            drive = [b for b in second if "mosquitto_pub" in b]
            page = [b for b in second if "demo-page.py" in b]
            if len(drive) != 1 or len(page) != 1:
                failures.append("the second terminal has %d drive blocks and %d page blocks, not one each"
                                % (len(drive), len(page)))
            else:
                time.sleep(1.0)  # past the start-up stop
                start = trace_length(trace)
                sub = SECOND_TERMINAL.sub("R=" + r, drive[0], count=1)
                shells.append(Shell(sub, source, env))
                moved = [("pwmWrite", 2, 89), ("pwmWrite", 2, 75)]
                if not wait_until(lambda: trace_moved(trace, start, moved), 30):
                    failures.append("the drive line did not move pin 2 to 89 and the stop back to 75: %s"
                                    % shells[-1].text())
                # the browser line is left out: it is one of the tripwires
                lines = SECOND_TERMINAL.sub("R=" + r, page[0], count=1).splitlines()
                shells.append(Shell("\n".join(l for l in lines if not l.startswith("chromium ")) + "\nwait",
                                    source, env))

                def served():
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:8090/", timeout=2) as resp:
                            return resp.status == 200
                    except OSError:
                        return False
                if not wait_until(served, 30):
                    failures.append("the page was not served on 127.0.0.1:8090: %s" % shells[-1].text())
            signaling = os.path.join(r, "signaling-service.log")
            joined = lambda: os.path.exists(signaling) and "vehicle AB020200000001 connected" in open(  # noqa: E731
                signaling, errors="replace").read()
            if not wait_until(joined, 30):
                failures.append("the controller did not join the signaling service")
            time.sleep(5)  # past the stream supervisor's package and browser checks
        # Ctrl-C, as at the terminal: the controller ends, its stop first
        terminal.signal(signal.SIGINT)
        try:
            terminal.proc.wait(30)
        except subprocess.TimeoutExpired:
            failures.append("the controller did not end on Ctrl-C")
    finally:
        for s in shells:
            s.end()
    out = terminal.text()
    # the controller's own lines: only the connection, no file of the board missing from the root
    missing = [l for l in out.splitlines() if "无法打开" in l]
    if missing:
        failures.append("the terminal showed files missing from the root: %s" % missing)
    calls = open(TRIPWIRE_LOG).read() if os.path.exists(TRIPWIRE_LOG) else ""
    if calls:
        failures.append("the machine's own programs were called:\n" + calls)
    if sha(PROFILE) != profile_before:
        failures.append("the sound server's profile file changed")
    written = sorted(os.path.join(d, n) for d, dirs, files in os.walk(HOME) for n in dirs + files)
    if written:
        failures.append("written into $HOME: %s" % written)
    stood_in = ""
    for log in sorted(glob.glob("/tmp/vehicle-*/*.log")):
        stood_in += "--- %s\n%s" % (os.path.basename(log), open(log, errors="replace").read()[-1500:])
    if failures:
        print(out[-4000:])
        for log in glob.glob("/tmp/vehicle-*/home/orangepi/car/master/log/*.log"):
            print("--- log tail\n" + open(log, errors="replace").read()[-3000:])
        print(stood_in)
        return
    print("terminal:\n%s\ntripwires on %d programs; none fired. What the stand-ins took:\n%s"
          % (out, len(laid), stood_in))


def inner(source, binary):
    trees = [os.path.realpath(source), os.path.realpath(binary)]
    run(["ip", "link", "set", "lo", "up"])
    private_folder("/tmp", trees)
    private_folder(HOME, trees)
    failures = []
    check_run(source, binary, failures)
    if failures:
        print("\n".join("FAILED: " + f for f in failures), flush=True)
        return 1
    return 0


def main():
    source, binary = sys.argv[1:3]
    if len(sys.argv) > 3 and sys.argv[3] == "inner":
        return inner(source, binary)
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("needs root and unshare for a namespace of its own")
        return 77
    sys.stdout.flush()
    # The test's own process becomes unshare: killed (ctest's timeout), it
    # takes the namespace's first process with it, and so every other.
    os.execvp("unshare", ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                          sys.executable, os.path.abspath(__file__), source, binary, "inner"])


if __name__ == "__main__":
    sys.exit(main())
