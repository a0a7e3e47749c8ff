#!/usr/bin/python3
"""The README's desktop recipe, run as it stands: its shell block (the one
that calls scripts/host-stubs) with only its first lines set to this test's
configuration service, CA and broker credential, in a mount and network
namespace of its own. There every program of the machine through which the
controller could act on its host is replaced by a tripwire that records
the call. The recipe must reach the broker, and no tripwire may fire.

  recipe_test.py SOURCE_DIR BINARY_DIR
"""
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

# what the controller runs to act on its host
HOST_PROGRAMS = ["sudo", "apt-get", "pkill", "kill", "pidof", "su", "xdotool", "nmcli", "ufw", "fswebcam",
                 "pactl", "paplay", "ffplay", "ffmpeg", "reboot", "systemctl", "tailscale", "chromium",
                 "chromium-browser"]
PROFILE = "/usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf"
CRED = "recipe-test-cred"
TRIPWIRE_LOG = "/tmp/host-calls.log"
SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def recipe_of(readme):
    blocks = re.findall(r"```sh\n(.*?)```", open(readme, encoding="utf-8").read(), re.S)
    found = [b for b in blocks if "scripts/host-stubs" in b]
    if len(found) != 1:
        raise SystemExit("FAILED: the README has %d recipe blocks that call scripts/host-stubs" % len(found))
    return found[0]


def set_line(text, name, value):
    new, n = re.subn(r"(?m)^%s=\S+" % name, "%s=%s" % (name, value), text, count=1)
    if n != 1:
        raise SystemExit("FAILED: the recipe sets no %s" % name)
    return new


def sha(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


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


def make_pki(folder):
    os.makedirs(folder)
    o = lambda *a: run(["openssl"] + list(a), cwd=folder)  # noqa: E731
    o("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
      "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=recipe test CA",
      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    o("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
      "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    o("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
      "-extfile", "ext.cnf", "-out", "server.pem")


def start_broker(folder):
    os.makedirs(folder)
    passwd = os.path.join(folder, "passwd")
    run(["mosquitto_passwd", "-b", "-c", passwd, CRED, CRED])
    conf = os.path.join(folder, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener 1883 127.0.0.1\nallow_anonymous false\npassword_file %s\npersistence false\n" % passwd)
    os.chmod(folder, 0o755)
    os.chmod(conf, 0o644)
    if subprocess.run(["id", "mosquitto"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        shutil.chown(passwd, "mosquitto")
    os.chmod(passwd, 0o600)
    return subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def inner(source, binary):
    run(["mount", "--make-rprivate", "/"])
    run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"])
    run(["ip", "link", "set", "lo", "up"])
    profile_before = sha(PROFILE)
    make_pki("/tmp/pki")
    helpers = [start_broker("/tmp/broker"),
               subprocess.Popen(["/usr/bin/python3", os.path.join(source, "scripts/config-service.py"),
                                 "--port", "8443", "--cert", "/tmp/pki/server.pem", "--key", "/tmp/pki/server.key",
                                 "--broker", "127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    laid = lay_tripwires()

    recipe = recipe_of(os.path.join(source, "README.md"))
    recipe = set_line(recipe, "CA", "/tmp/pki/ca.pem")
    recipe = set_line(recipe, "CRED", CRED)
    controller = os.path.join(binary, "vehicle-controller")
    if os.path.realpath(controller) != os.path.realpath(os.path.join(source, "build/vehicle-controller")):
        recipe = recipe.replace("build/vehicle-controller", controller)
    env = {"PATH": SEARCH_PATH, "HOME": "/root", "LANG": "C.UTF-8"}
    proc = subprocess.Popen(["bash", "-ec", recipe], cwd=source, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    failures = []
    connected = False
    end = time.time() + 150
    while time.time() < end and proc.poll() is None:
        for log in glob.glob("/tmp/vehicle-*/home/orangepi/car/master/log/*.log"):
            if "MQTT已连接" in open(log, encoding="utf-8", errors="replace").read():
                connected = True
        if connected:
            break
        time.sleep(0.5)
    if not connected:
        failures.append("the recipe's controller never reached the broker")
    else:
        time.sleep(10)  # past the stream supervisor's start and its package and browser checks
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C
    try:
        out = proc.communicate(timeout=30)[0].decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out = proc.communicate()[0].decode("utf-8", "replace")
        failures.append("the controller did not end on Ctrl-C")
    for h in helpers:
        h.terminate()
        h.wait(10)

    calls = open(TRIPWIRE_LOG).read() if os.path.exists(TRIPWIRE_LOG) else ""
    if calls:
        failures.append("the machine's own programs were called:\n" + calls)
    if sha(PROFILE) != profile_before:
        failures.append("the sound server's profile file changed")
    stood_in = ""
    for log in sorted(glob.glob("/tmp/vehicle-*/*.log")):
        stood_in += "--- %s\n%s" % (os.path.basename(log), open(log, errors="replace").read()[-1500:])
    if failures:
        print(out[-4000:])
        for log in glob.glob("/tmp/vehicle-*/home/orangepi/car/master/log/*.log"):
            print("--- log tail\n" + open(log, errors="replace").read()[-3000:])
        print(stood_in)
        print("\n".join("FAILED: " + f for f in failures))
        return 1
    print("tripwires on %d programs; none fired. What the stand-ins took:\n%s" % (len(laid), stood_in))
    return 0


def main():
    source, binary = sys.argv[1:3]
    if len(sys.argv) > 3 and sys.argv[3] == "inner":
        return inner(source, binary)
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("needs root and unshare for a namespace of its own")
        return 77
    return subprocess.run(["unshare", "--mount", "--net", "--fork", sys.executable, os.path.abspath(__file__),
                           source, binary, "inner"]).returncode


if __name__ == "__main__":
    sys.exit(main())
