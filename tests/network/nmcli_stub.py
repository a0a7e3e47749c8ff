# A stateful stand-in for nmcli: connections, the active network, return
# codes and keyfiles, all in one JSON state file ($NMCLI_STUB_STATE) that the
# test writes and reads. Terse output escapes ':' and '\' as nmcli does.
import json
import os
import sys
import uuid

state_path = os.environ["NMCLI_STUB_STATE"]
with open(state_path, encoding="utf-8", errors="surrogateescape") as f:
    st = json.load(f)
args = [a.encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape") for a in sys.argv[1:]]
out = sys.stdout.buffer


def save():
    with open(state_path, "w", encoding="utf-8", errors="surrogateescape") as f:
        json.dump(st, f)


def esc(v):
    return v.replace("\\", "\\\\").replace(":", "\\:")


def emit(line):
    out.write(line.encode("utf-8", "surrogateescape") + b"\n")


def rc(name):
    return int(st.get("rc", {}).get(name, 0))


def keyfile(name):
    return os.path.join(st["keyfile_dir"], name + ".nmconnection")


def active_name():
    for c in st["connections"]:
        if c.get("device"):
            return c["name"]
    return ""


if args[:2] == ["-t", "-f"]:
    fields = args[2].split(",")
    rest = args[3:]
    if rest == ["connection", "show"]:
        for c in st["connections"]:
            emit(":".join(esc(c.get(f.lower(), "")) for f in fields))
    elif rest == ["dev", "wifi"]:
        if st.get("active_ssid"):
            emit("yes:" + esc(st["active_ssid"]))
        emit("no:Neighbour")
    elif rest == ["dev", "wifi", "list"]:
        out.write(st.get("scan", "").encode("utf-8", "surrogateescape"))
    elif rest == ["dev", "show", "wlan0"]:
        emit("GENERAL.CONNECTION:" + (esc(active_name()) or "--"))
    sys.exit(rc("show"))

if args[:2] == ["connection", "add"]:
    if rc("add"):
        sys.exit(rc("add"))
    name = args[args.index("con-name") + 1]
    ssid = args[args.index("ssid") + 1]
    u = str(uuid.uuid4())
    st["connections"].append({"name": name, "uuid": u, "type": "802-11-wireless", "device": ""})
    if "/" not in name:
        with open(keyfile(name), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("[connection]\nid=%s\nuuid=%s\ntype=wifi\n\n[wifi]\nssid=%s\n" % (name, u, ssid))
    save()
    sys.exit(0)

if args[:2] == ["connection", "modify"]:
    if rc("modify"):
        sys.exit(rc("modify"))
    name = args[3] if args[2] == "id" else args[2]
    if not any(c["name"] == name for c in st["connections"]):
        sys.exit(10)
    psk = args[args.index("wifi-sec.psk") + 1]
    if "/" not in name and os.path.exists(keyfile(name)):
        with open(keyfile(name), "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write("\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=%s\n" % psk)
    save()
    sys.exit(0)

if args[:2] == ["connection", "delete"]:
    # as nmcli does, a refusal is said on standard error
    if rc("delete"):
        sys.stderr.write("Error: Connection deletion failed.\n")
        sys.exit(rc("delete"))
    key = args[2]
    value = args[3]
    hit = [c for c in st["connections"] if c.get(key) == value]
    if not hit:
        sys.stderr.write("Error: unknown connection '%s'.\n" % value)
        sys.exit(10)
    st["connections"] = [c for c in st["connections"] if c not in hit]
    save()
    sys.exit(0)

if args[:3] == ["device", "wifi", "connect"] or args[:3] == ["dev", "wifi", "connect"]:
    ssid = args[3]
    code = int(st.get("connect_rc", {}).get(ssid, rc("connect")))
    if code:
        sys.exit(code)
    for c in st["connections"]:
        c["device"] = ""
    found = [c for c in st["connections"] if c["name"] == ssid]
    if found:
        found[0]["device"] = "wlan0"
    else:
        st["connections"].append({"name": ssid, "uuid": str(uuid.uuid4()), "type": "802-11-wireless",
                                  "device": "wlan0"})
    st["active_ssid"] = ssid
    save()
    sys.exit(0)

sys.exit(2)
