"""Shared by the demo's tests: start scripts/demo with the controller of a
build tree, read what it prints, and find what a run left behind."""
import os
import re
import signal
import subprocess
import threading
import time


class DemoRun:
    def __init__(self, proc, echo=False):
        self.proc = proc
        self.echo = echo  # each line printed as it comes
        self.lines = []
        self.root = None
        self.status = None
        self.cut = False  # ended by wait_end's deadline
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            if self.echo:
                print(line, flush=True)
            m = re.match(r"demo root: (\S+)", line)
            if m and not self.root:
                self.root = m.group(1)

    def output(self):
        return "\n".join(self.lines)

    def wait_line(self, pattern, seconds):
        """The first match of pattern in the output, or None once the demo ended or time ran out."""
        end = time.time() + seconds
        while time.time() < end:
            for line in list(self.lines):
                m = re.search(pattern, line)
                if m:
                    return m
            if self.proc.poll() is not None and not self._reader.is_alive():
                return None
            time.sleep(0.1)
        return None

    def interrupt(self):
        """What Ctrl-C does to the script."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def wait_end(self, seconds):
        """The output once the demo ended; past `seconds` it is interrupted
        (Ctrl-C, then killed 60 s later) and `cut` is set."""
        try:
            self.status = self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.cut = True
            self.proc.send_signal(signal.SIGINT)
            try:
                self.status = self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.status = self.proc.wait()
        self._reader.join(10)
        return self.output()


def run_demo(source, binary, device, env=None, echo=False):
    e = dict(os.environ)
    e.update({"DEMO_BUILD_DIR": binary, "DEMO_DEVICE": device})
    e.update(env or {})
    proc = subprocess.Popen([os.path.join(source, "scripts/demo")], cwd=source, env=e, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return DemoRun(proc, echo)


def leftovers(root):
    """What a run left: its root, and processes that carry its mark."""
    found = []
    if not root:
        return ["the demo printed no root"]
    if os.path.exists(root):
        found.append("the demo root %s is still there" % root)
    # the helpers end with the script; give the last of them a moment
    end = time.time() + 10
    while True:
        procs = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    marked = ("DEMO_RUN_ROOT=" + root).encode() in f.read().split(b"\0")
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
            if marked:
                procs.append("%s: %s" % (pid, cmd[:200]))
        if not procs or time.time() > end:
            break
        time.sleep(0.2)
    found += ["still running: " + p for p in procs]
    return found
