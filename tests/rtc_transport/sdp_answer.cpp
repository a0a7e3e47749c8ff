/*
 * Parses a remote SDP offer line by line into an Offer and writes a matching answer. parse_offer
 * keeps the first session-wide ICE, DTLS fingerprint and setup values it sees. It attaches
 * per-media attributes to the most recent m= section. build_answer walks those sections in order
 * and accepts the first usable H.264 video, Opus audio and data-channel section, rejecting the
 * rest with port 0. pick chooses each payload type from a section's rtpmap and fmtp lines, and the
 * Answer also carries the chosen ids and the remote parameters for the transport.
 */
#include "sdp_answer.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace transport_test {

namespace {

// Lowercases byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns the text after prefix, or empty when the line does not start with it, so callers cannot
// tell an attribute with an empty value from a missing one.
std::string after(const std::string& line, const std::string& prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : std::string();
}

// Returns the parameters of the first fmtp starting with "pt ", e.g. "96 packetization-mode=1" for
// 96 gives "packetization-mode=1"; the trailing space keeps 9 from matching 96. Empty when none
// matches.
std::string fmtp_of(const OfferMedia& m, int pt)
{
    std::string key = std::to_string(pt) + " ";
    for (const auto& f : m.fmtps)
        if (f.compare(0, key.size(), key) == 0)
            return f.substr(key.size());
    return "";
}

// Returns -1 when nothing fits. For any codec but H.264 the first rtpmap whose name matches wins.
// For H.264 only packetization-mode=1 entries count: one with profile-level-id starting 42e0
// returns at once, otherwise the first starting 420 is kept as the fallback.
int pick(const OfferMedia& m, const std::string& codec, bool h264)
{
    int fallback = -1;
    for (const auto& r : m.rtpmaps) {
        std::istringstream in(r);
        int pt;
        std::string enc;
        in >> pt >> enc;
        // "H264/90000" compares as "h264"; with no slash, find gives npos and substr keeps the
        // whole name.
        if (lower(enc.substr(0, enc.find('/'))) != codec)
            continue;
        if (!h264)
            return pt;
        std::string f = lower(fmtp_of(m, pt));
        if (f.find("packetization-mode=1") == std::string::npos)
            continue;
        // Constrained baseline first: the stream is x264's.
        if (f.find("profile-level-id=42e0") != std::string::npos)
            return pt;
        if (fallback < 0 && f.find("profile-level-id=420") != std::string::npos)
            fallback = pt;
    }
    return fallback;
}

}  // namespace

// On a missing ufrag, pwd, fingerprint or m= section it returns false and leaves *out unchanged.
bool parse_offer(const std::string& sdp, Offer* out)
{
    Offer o;
    std::istringstream in(sdp);
    // Null until the first m= line, so media attributes that come earlier are dropped. It is
    // re-pointed after every push_back because growing the vector may move the sections.
    OfferMedia* cur = nullptr;
    for (std::string line; std::getline(in, line);) {
        // Strips trailing CR and spaces so CRLF and LF offers parse alike.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.compare(0, 2, "m=") == 0) {
            std::istringstream m(line.substr(2));
            OfferMedia media;
            std::string port;
            m >> media.kind >> port >> media.proto;
            // Only tokens starting with a digit become payloads, so "webrtc-datachannel" adds
            // none.
            for (std::string pt; m >> pt;)
                if (!pt.empty() && std::isdigit(static_cast<unsigned char>(pt[0])))
                    media.payloads.push_back(std::stoi(pt));
            o.media.push_back(media);
            cur = &o.media.back();
            continue;
        }
        std::string v;
        // The first value wins whether it appears at session or media level; repeats in later
        // sections are ignored.
        if (!(v = after(line, "a=ice-ufrag:")).empty() && o.ice_ufrag.empty())
            o.ice_ufrag = v;
        else if (!(v = after(line, "a=ice-pwd:")).empty() && o.ice_pwd.empty())
            o.ice_pwd = v;
        else if (!(v = after(line, "a=fingerprint:")).empty() && o.fingerprint.empty()) {
            // Splits "sha-256 AB:CD:..." into a lowercased algorithm and the hex; a value without
            // a space sets nothing, so a later fingerprint line can still fill it.
            size_t sp = v.find(' ');
            if (sp != std::string::npos) {
                o.fingerprint_algorithm = lower(v.substr(0, sp));
                o.fingerprint = v.substr(sp + 1);
            }
        } else if (!(v = after(line, "a=setup:")).empty() && o.setup.empty())
            o.setup = v;
        else if (cur && !(v = after(line, "a=mid:")).empty())
            cur->mid = v;
        else if (cur && !(v = after(line, "a=rtpmap:")).empty())
            cur->rtpmaps.push_back(v);
        else if (cur && !(v = after(line, "a=fmtp:")).empty())
            cur->fmtps.push_back(v);
        else if (cur && !(v = after(line, "a=extmap:")).empty())
            cur->extmaps.push_back(v);
        else if (cur && !(v = after(line, "a=sctp-port:")).empty())
            cur->sctp_port = static_cast<uint16_t>(std::stoi(v));
    }
    if (o.ice_ufrag.empty() || o.ice_pwd.empty() || o.fingerprint.empty() || o.media.empty())
        return false;
    *out = o;
    return true;
}

// Writes the media sections into s while collecting accepted mids, then puts the session header in
// front.
Answer build_answer(const Offer& offer, const rtc::transport::LocalParams& local, const AnswerOptions& opt)
{
    Answer a;
    std::ostringstream s;  // the media sections
    // Our DTLS client role is announced as active, any other role as passive.
    const char* setup = opt.our_role == rtc::transport::DtlsRole::Client ? "active" : "passive";
    std::string bundle;
    // The lines every accepted section shares. Only accepted mids are added to the BUNDLE list.
    auto common = [&](const OfferMedia& m) {
        bundle += " " + m.mid;
        s << "c=IN IP4 0.0.0.0\r\n";
        s << "a=ice-ufrag:" << local.ice_ufrag << "\r\na=ice-pwd:" << local.ice_pwd << "\r\n";
        s << "a=ice-options:trickle\r\n";
        s << "a=fingerprint:" << local.fingerprint_algorithm << " " << local.fingerprint << "\r\n";
        s << "a=setup:" << setup << "\r\na=mid:" << m.mid << "\r\n";
    };
    for (const auto& m : offer.media) {
        // The video_pt < 0 test accepts only the first usable video section. If pick finds no
        // H.264 here, video_pt stays -1 and the section falls through to rejection.
        if (m.kind == "video" && a.video_pt < 0 && (a.video_pt = pick(m, "h264", true)) >= 0) {
            int pt = a.video_pt;
            s << "m=video 9 " << m.proto << " " << pt << "\r\n";
            common(m);
            s << "a=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
            s << "a=rtpmap:" << pt << " H264/90000\r\n";
            s << "a=fmtp:" << pt << " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
            s << "a=rtcp-fb:" << pt << " nack\r\na=rtcp-fb:" << pt << " nack pli\r\n";
            if (opt.remb)
                s << "a=rtcp-fb:" << pt << " goog-remb\r\n";
            for (const auto& e : m.extmaps) {
                const char* kTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
                size_t sp = e.find(' ');
                // atoi reads the leading id, e.g. "3 uri" gives 3.
                int id = std::atoi(e.c_str());
                // One-byte header form: ids 1 to 14.
                if (opt.transport_cc && sp != std::string::npos && e.substr(sp + 1) == kTwcc && id >= 1 &&
                    id <= 14 && a.transport_cc_id == 0) {
                    a.transport_cc_id = id;
                    s << "a=extmap:" << a.transport_cc_id << " " << kTwcc << "\r\n";
                    s << "a=rtcp-fb:" << pt << " transport-cc\r\n";
                }
            }
            s << "a=msid:test video\r\n";
            s << "a=ssrc:" << opt.video_ssrc << " cname:test\r\n";
            s << "a=ssrc:" << opt.video_ssrc << " msid:test video\r\n";
        } else if (m.kind == "audio" && a.audio_pt < 0 && (a.audio_pt = pick(m, "opus", false)) >= 0) {
            int pt = a.audio_pt;
            s << "m=audio 9 " << m.proto << " " << pt << "\r\n";
            common(m);
            s << "a=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
            s << "a=rtpmap:" << pt << " opus/48000/2\r\n";
            s << "a=fmtp:" << pt << " minptime=10;useinbandfec=1\r\n";
            s << "a=msid:test audio\r\n";
            s << "a=ssrc:" << opt.audio_ssrc << " cname:test\r\n";
            s << "a=ssrc:" << opt.audio_ssrc << " msid:test audio\r\n";
        } else if (m.kind == "application" && !a.data) {
            a.data = true;
            s << "m=application 9 " << m.proto << " webrtc-datachannel\r\n";
            common(m);
            s << "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
            // The peer's port comes from the offer (5000 when it had no sctp-port); ours is always
            // 5000.
            a.remote.sctp_remote_port = m.sctp_port;
        } else {
            // A rejected section echoes kind and proto with port 0 and the first offered payload,
            // or 0 when it had none. It is marked inactive and gets no ICE or DTLS lines.
            s << "m=" << m.kind << " 0 " << m.proto << " " << (m.payloads.empty() ? 0 : m.payloads[0]) << "\r\n";
            s << "c=IN IP4 0.0.0.0\r\na=mid:" << m.mid << "\r\na=inactive\r\n";
        }
    }
    // The header is assembled last because the BUNDLE list is complete only after the loop.
    a.sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "a=group:BUNDLE" + bundle + "\r\na=msid-semantic: WMS test\r\n" + s.str();
    // The offerer's credentials, our role and the SCTP flag, as the transport's remote parameters.
    a.remote.ice_ufrag = offer.ice_ufrag;
    a.remote.ice_pwd = offer.ice_pwd;
    a.remote.fingerprint_algorithm = offer.fingerprint_algorithm;
    a.remote.fingerprint = offer.fingerprint;
    a.remote.role = opt.our_role;
    a.remote.sctp = a.data;
    a.remote.sctp_local_port = 5000;
    return a;
}

}  // namespace transport_test
