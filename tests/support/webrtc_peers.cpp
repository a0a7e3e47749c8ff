/*
 * Launches the Python WebRTC peer scripts as PeerProcess children and reports whether they can run
 * here. PeerOptions become command-line flags: the media and relay flags both scripts share, then
 * each peer's extras, with the configuration's TURN URL reshaped into the form each peer takes.
 * Scripts are found through support_file, which prefers the VC_SOURCE_DIR environment variable and
 * otherwise uses this file's compile-time path. The webrtcbin probe runs Python once and caches
 * its answer for the process; the chromium check only tests that executables exist.
 */
#include "support/webrtc_peers.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/command.h"

namespace testsupport {

namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which sees gi

// True only for exit status 0; stdout and stderr are captured together and discarded.
bool ok_status(const std::vector<std::string>& argv)
{
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    o.timeout_ms = 30000;
    return run_command(argv, o).status == 0;
}

// "turn:user:password@host:port?transport=x" to its parts.
bool split_turn(const std::string& url, std::string* user, std::string* password, std::string* hostport,
                std::string* transport)
{
    // For example "turn:u:p@h:3478?transport=tcp" gives user u, password p, hostport h:3478 and
    // transport tcp; without "?transport=" the transport is udp and hostport is everything after
    // the '@'.
    if (url.compare(0, 5, "turn:") != 0)
        return false;
    std::string rest = url.substr(5);
    // The last '@' splits, so a password containing '@' stays whole; the first ':' of the part
    // before it splits user from password, so a password may also contain ':'.
    size_t at = rest.rfind('@');
    if (at == std::string::npos)
        return false;
    std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    if (colon == std::string::npos)
        return false;
    *user = info.substr(0, colon);
    *password = info.substr(colon + 1);
    size_t q = rest.find("?transport=");
    *transport = q == std::string::npos ? "udp" : rest.substr(q + 11);
    *hostport = rest.substr(0, q);
    return true;
}

}  // namespace

std::string support_file(const std::string& name)
{
    const char* src = std::getenv("VC_SOURCE_DIR");
    if (src && *src)
        return std::string(src) + "/tests/support/" + name;
    // Without the variable, the directory of this source file as the compiler saw it, e.g.
    // ".../tests/support/" + "webrtc_peer.py".
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/') + 1) + name;
}

std::string webrtcbin_missing()
{
    // Evaluated once per process by this lambda; an empty string means the peer can run.
    static const std::string why = [] {
        if (access(kPython, X_OK) != 0)
            return std::string("no /usr/bin/python3");
        if (!ok_status({kPython, "-c",
                        "import gi; gi.require_version('Gst','1.0'); gi.require_version('GstWebRTC','1.0'); "
                        "from gi.repository import Gst, GstWebRTC; Gst.init(None); "
                        "import sys; sys.exit(0 if all(Gst.ElementFactory.find(e) for e in "
                        "('webrtcbin','rtph264depay','openh264dec','rtpopusdepay','opusdec')) else 1)"}))
            return std::string("webrtcbin or its decoders are not installed");
        return std::string();
    }();
    return why;
}

std::string chromium_missing()
{
    if (access("/usr/bin/chromium", X_OK) != 0)
        return "no /usr/bin/chromium";
    if (access("/usr/bin/chromedriver", X_OK) != 0)
        return "no /usr/bin/chromedriver";
    if (access(kPython, X_OK) != 0)
        return "no /usr/bin/python3";
    return "";
}

namespace {

// What both peer scripts take alike.
void add_common_flags(const PeerOptions& o, std::vector<std::string>* argv)
{
    if (o.video)
        argv->push_back("--video");
    if (o.audio)
        argv->push_back("--audio");
    if (o.data)
        argv->push_back("--data");
    if (o.relay_only)
        argv->push_back("--relay-only");
}

}  // namespace

std::unique_ptr<PeerProcess> start_webrtcbin_peer(const PeerOptions& o, const TempDir& dir)
{
    std::vector<std::string> argv = {kPython, support_file("webrtc_peer.py")};
    add_common_flags(o, &argv);
    if (o.transport_cc)
        argv.push_back("--transport-cc");
    std::string user, password, hostport, transport;
    if (!o.turn.empty() && split_turn(o.turn, &user, &password, &hostport, &transport)) {
        // Without a transport webrtcbin allocates over both.
        std::string url = "turn://" + user + ":" + password + "@" + hostport + "?transport=" + transport;
        argv.push_back("--turn");
        argv.push_back(url);
    }
    for (const auto& ip : o.local_ips) {
        argv.push_back("--local-ip");
        argv.push_back(ip);
    }
    // GST_DEBUG defaults to level 2 unless VC_PEER_GST_DEBUG supplies a whole NAME=VALUE entry in
    // its place.
    return std::make_unique<PeerProcess>(argv, dir.path() + "/webrtcbin-peer.log",
                                         std::vector<std::string>{getenv("VC_PEER_GST_DEBUG") ? getenv("VC_PEER_GST_DEBUG") : "GST_DEBUG=2", "PYTHONUNBUFFERED=1"});
}

std::unique_ptr<PeerProcess> start_chromium_peer(const PeerOptions& o, const TempDir& dir)
{
    std::vector<std::string> argv = {kPython, support_file("chromium_peer.py"), "--dir", dir.sub("chromium")};
    add_common_flags(o, &argv);
    std::string user, password, hostport, transport;
    if (!o.turn.empty() && split_turn(o.turn, &user, &password, &hostport, &transport)) {
        argv.push_back("--turn");
        // Chromium takes the URL without credentials; user and password go in separate flags.
        argv.push_back("turn:" + hostport + "?transport=" + transport);
        argv.push_back("--turn-user");
        argv.push_back(user);
        argv.push_back("--turn-password");
        argv.push_back(password);
    }
    return std::make_unique<PeerProcess>(argv, dir.path() + "/chromium-peer.log",
                                         std::vector<std::string>{"PYTHONUNBUFFERED=1"});
}

}  // namespace testsupport
