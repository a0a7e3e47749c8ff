/*
 * Parses a remote SDP offer into a Description and writes our answer to it. `parse` reads the text
 * line by line: it requires a leading v=0, each m= line opens a Media that later a= lines fill,
 * and attributes before any m= line go to the session. Mids and codec order are settled once all
 * lines are read. `writeAnswer` then asks `acceptedMedia` which sections share our one transport,
 * picks our DTLS role, and writes every offered section in order as rejected, data channel, one of
 * our tracks, or receive-only.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace rtc::sdp {

namespace {

// A 65th m-line fails the whole parse, while candidates past 64 in a section are dropped without
// error.
constexpr size_t kMaxMedia = 64;
constexpr size_t kMaxCandidatesPerMedia = 64;

// Always returns false; `parse` ignores that value and returns nullopt itself.
bool fail(std::string* error, const char* why)
{
    if (error)
        *error = why;
    return false;
}

std::string_view trim_right(std::string_view s)
{
    // Strips a trailing CR too, so lines ending in CRLF and LF read the same.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s)
{
    s = trim_right(s);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

bool has_control(std::string_view s)
{
    // Tab is the only control character allowed; a line with NUL, a bare CR in the middle or DEL
    // is skipped whole.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return true;
    return false;
}

std::vector<std::string_view> tokens(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    // Runs of spaces and tabs act as one separator, so "a  b" gives two tokens and no empty ones.
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

template <typename T>
bool number(std::string_view s, T* out)
{
    if (s.empty())
        return false;
    // The whole string must be consumed: "12a", a leading '+' or space, a minus sign for an
    // unsigned type, and values out of range such as "70000" for uint16_t all fail. This is why
    // callers trim first.
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool payload_type(std::string_view s, int* pt)
{
    // RTP payload types are 7 bits, so 0 to 127.
    return number(s, pt) && *pt >= 0 && *pt <= 127;
}

// "<first> <rest>"
std::pair<std::string_view, std::string_view> head_rest(std::string_view s)
{
    // "96 H264/90000" gives ("96", "H264/90000"); text with no space gives the whole text and an
    // empty rest.
    s = trim(s);
    size_t sp = s.find_first_of(" \t");
    if (sp == std::string_view::npos)
        return {s, {}};
    return {s.substr(0, sp), trim(s.substr(sp + 1))};
}

RtpMap& rtp_map(Media& m, int pt)
{
    // Finds the entry for a payload type or appends one, so rtpmap, fmtp and rtcp-fb lines may
    // come in any order and still meet in one RtpMap. The reference is used at once, before any
    // other append.
    for (auto& r : m.rtpMaps)
        if (r.payloadType == pt)
            return r;
    m.rtpMaps.push_back(RtpMap{});
    m.rtpMaps.back().payloadType = pt;
    return m.rtpMaps.back();
}

bool parse_media_line(std::string_view v, Media* m)
{
    auto t = tokens(v);
    // "video 9 UDP/TLS/RTP/SAVPF 96 97" gives type video, port 9, the proto and formats 96 and 97;
    // fewer than three tokens fails the parse.
    if (t.size() < 3)
        return false;
    m->type = std::string(t[0]);
    // A port count such as "9/2" is dropped, leaving port 9.
    std::string_view port = t[1].substr(0, t[1].find('/'));
    if (!number(port, &m->port))
        return false;
    m->proto = std::string(t[2]);
    for (size_t i = 3; i < t.size(); ++i)
        m->formats.emplace_back(t[i]);
    return true;
}

// "a=rtpmap:96 H264/90000[/params]"
void rtpmapAttribute(Media& m, std::string_view value)
{
    auto [pt_text, rest] = head_rest(value);
    int pt;
    // For "96 opus/48000/2" the encoding is "opus", the clock rate 48000 and the params "2". A
    // repeated rtpmap overwrites the encoding, and an unreadable clock rate keeps the earlier
    // value.
    if (!payload_type(pt_text, &pt) || rest.empty())
        return;
    RtpMap& r = rtp_map(m, pt);
    size_t s1 = rest.find('/');
    r.encoding = std::string(rest.substr(0, s1));
    if (s1 != std::string_view::npos) {
        std::string_view after = rest.substr(s1 + 1);
        size_t s2 = after.find('/');
        uint32_t clock = 0;
        if (number(after.substr(0, s2), &clock))
            r.clockRate = clock;
        if (s2 != std::string_view::npos)
            r.encodingParams = std::string(after.substr(s2 + 1));
    }
}

// An attribute that only a media section has.
void mediaAttribute(Media* m, std::string_view name, std::string_view value)
{
    if (name == "mid") {
        // An empty mid or one containing whitespace is ignored, so midGiven stays false and
        // `parse` later assigns the index.
        if (!value.empty() && value.find_first_of(" \t") == std::string_view::npos) {
            m->mid = std::string(value);
            m->midGiven = true;
        }
    } else if (name == "rtpmap") {
        rtpmapAttribute(*m, value);
    } else if (name == "fmtp") {
        auto [pt_text, rest] = head_rest(value);
        int pt;
        if (payload_type(pt_text, &pt) && !rest.empty())
            rtp_map(*m, pt).fmtps.emplace_back(rest);
    } else if (name == "rtcp-fb") {
        auto [pt_text, rest] = head_rest(value);
        int pt;
        if (rest.empty())
            return;
        // "a=rtcp-fb:* nack" goes to the wildcard list that `rtcpFbsFor` adds to every payload
        // type.
        if (pt_text == "*")
            m->wildcardRtcpFbs.emplace_back(rest);
        else if (payload_type(pt_text, &pt))
            rtp_map(*m, pt).rtcpFbs.emplace_back(rest);
    } else if (name == "rtcp-mux") {
        m->rtcpMux = true;
    } else if (name == "rtcp-rsize") {
        m->rtcpRsize = true;
    } else if (name == "bundle-only") {
        m->bundleOnly = true;
    } else if (name == "candidate") {
        // `parse` split the line at its first colon, so the "candidate:" prefix is put back.
        if (m->candidates.size() < kMaxCandidatesPerMedia && !value.empty())
            m->candidates.push_back("candidate:" + std::string(value));
    } else if (name == "sctp-port") {
        uint16_t port;
        if (number(trim(value), &port))
            m->sctpPort = port;
    } else if (name == "max-message-size") {
        uint64_t size;
        if (number(trim(value), &size))
            m->maxMessageSize = size;
    } else if (name == "sctpmap") {
        auto [port_text, rest] = head_rest(value);
        uint16_t port;
        // Fills the port only when no sctp-port came before; an sctp-port line after it still
        // overwrites.
        if (!m->sctpPort && number(port_text, &port))
            m->sctpPort = port;
    }
}

void attribute(Description& d, Media* m, std::string_view name, std::string_view value)
{
    // Sets the media-level field inside an m-section and the session-level field before any
    // m-line.
    auto set_either = [&](std::string Media::*mf, std::string Description::*df) {
        if (m)
            m->*mf = std::string(value);
        else
            d.*df = std::string(value);
    };
    Direction dir = Direction::Unknown;
    if (name == "sendonly")
        dir = Direction::SendOnly;
    else if (name == "recvonly")
        dir = Direction::RecvOnly;
    else if (name == "sendrecv")
        dir = Direction::SendRecv;
    else if (name == "inactive")
        dir = Direction::Inactive;
    if (dir != Direction::Unknown) {
        if (m)
            m->direction = dir;
        else
            d.direction = dir;
        return;
    }
    if (name == "ice-ufrag")
        return set_either(&Media::iceUfrag, &Description::iceUfrag);
    if (name == "ice-pwd")
        return set_either(&Media::icePwd, &Description::icePwd);
    if (name == "fingerprint")
        return set_either(&Media::fingerprint, &Description::fingerprint);
    if (name == "setup")
        return set_either(&Media::setup, &Description::setup);
    if (name == "group") {
        auto t = tokens(value);
        // Only the first BUNDLE group counts; any later group, or a group of another semantics, is
        // ignored.
        if (!d.hasBundle && !t.empty() && t[0] == "BUNDLE") {
            d.hasBundle = true;
            for (size_t i = 1; i < t.size(); ++i)
                d.bundle.emplace_back(t[i]);
        }
        return;
    }
    // The remaining attributes mean something only inside a media section and are dropped at
    // session level.
    if (m)
        mediaAttribute(m, name, value);
}

bool sends(Direction d)
{
    return d == Direction::SendOnly || d == Direction::SendRecv;
}

bool receives(Direction d)
{
    return d == Direction::RecvOnly || d == Direction::SendRecv;
}

}  // namespace

const char* directionName(Direction d)
{
    switch (d) {
    case Direction::SendOnly:
        return "sendonly";
    case Direction::RecvOnly:
        return "recvonly";
    case Direction::Inactive:
        return "inactive";
    // Unknown has no name of its own and is written as "sendrecv", the default it stands for.
    default:
        return "sendrecv";
    }
}

const RtpMap* Media::rtpMap(int payloadType) const
{
    for (const auto& r : rtpMaps)
        if (r.payloadType == payloadType)
            return &r;
    return nullptr;
}

std::vector<std::string> Media::rtcpFbsFor(int payloadType) const
{
    // Wildcard values come first, then those for the given type.
    std::vector<std::string> out = wildcardRtcpFbs;
    if (const RtpMap* r = rtpMap(payloadType))
        out.insert(out.end(), r->rtcpFbs.begin(), r->rtcpFbs.end());
    return out;
}

Direction Description::directionOf(const Media& m) const
{
    // A section with Unknown direction in a session marked recvonly is recvonly; when both are
    // Unknown the default is SendRecv.
    if (m.direction != Direction::Unknown)
        return m.direction;
    if (direction != Direction::Unknown)
        return direction;
    return Direction::SendRecv;
}

std::vector<size_t> Description::acceptedMedia() const
{
    std::vector<size_t> out;
    for (size_t i = 0; i < media.size(); ++i) {
        const Media& m = media[i];
        // Usable means not rejected, and either audio or video, or application over a proto
        // containing "SCTP".
        bool usable = !m.rejected() &&
                      (m.isRtp() || (m.isApplication() && m.proto.find("SCTP") != std::string::npos));
        if (!usable)
            continue;
        // With BUNDLE, every usable section whose mid is in the group is kept, in m-line order.
        // Without it, only the first usable section is kept and the rest will be written as
        // rejected.
        if (hasBundle) {
            if (std::find(bundle.begin(), bundle.end(), m.mid) != bundle.end())
                out.push_back(i);
        } else {
            out.push_back(i);
            break;
        }
    }
    return out;
}

std::optional<Description> parse(std::string_view text, std::string* error)
{
    if (text.size() > kMaxTextSize) {
        fail(error, "description too long");
        return std::nullopt;
    }
    Description d;
    Media* current = nullptr;
    bool version = false;
    size_t pos = 0;
    // A last line without a newline is still read, because a missing LF takes the line to the end
    // of the text.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        line = trim_right(line);
        if (line.empty() || has_control(line))
            continue;
        // Lines that do not start with a type letter followed by '=' are skipped.
        if (line.size() < 2 || line[1] != '=')
            continue;
        char kind = line[0];
        std::string_view value = line.substr(2);
        // The first kept line must be v=0, otherwise the text is refused.
        if (!version) {
            if (kind != 'v' || trim(value) != "0") {
                fail(error, "not a session description");
                return std::nullopt;
            }
            version = true;
            continue;
        }
        if (kind == 'm') {
            if (d.media.size() >= kMaxMedia) {
                fail(error, "too many media sections");
                return std::nullopt;
            }
            Media m;
            if (!parse_media_line(value, &m)) {
                fail(error, "malformed media line");
                return std::nullopt;
            }
            d.media.push_back(std::move(m));
            // Points at the section that the following a= lines fill; it is reset after each push,
            // so a reallocation of `media` never leaves it dangling.
            current = &d.media.back();
            continue;
        }
        if (kind != 'a')
            continue;
        // With no colon, as in "a=rtcp-mux", the whole value is the name and the attribute value
        // is empty.
        size_t colon = value.find(':');
        std::string_view name = value.substr(0, colon);
        std::string_view attr = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        attribute(d, current, name, attr);
    }
    if (!version) {
        fail(error, "not a session description");
        return std::nullopt;
    }
    for (size_t i = 0; i < d.media.size(); ++i) {
        Media& m = d.media[i];
        // Mids are filled in here, before any caller can look one up in `acceptedMedia` or
        // `writeAnswer`.
        if (!m.midGiven)
            m.mid = std::to_string(i);
        // Keep the codecs in the order of the m-line.
        std::vector<std::pair<size_t, RtpMap>> keyed;
        for (auto& r : m.rtpMaps) {
            // A payload type missing from the formats gets the key formats.size() and sorts last.
            // With formats "96 97" and rtpmaps read as 97, 96, 100, the order becomes 96, 97, 100,
            // and the stable sort keeps ties in reading order.
            auto it = std::find(m.formats.begin(), m.formats.end(), std::to_string(r.payloadType));
            keyed.emplace_back(size_t(it - m.formats.begin()), std::move(r));
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        m.rtpMaps.clear();
        for (auto& k : keyed)
            m.rtpMaps.push_back(std::move(k.second));
    }
    return d;
}

bool weAreDtlsClient(const std::string& offeredSetup)
{
    // Any value other than "active", including an empty one, makes us the client.
    return offeredSetup != "active";
}

Direction answerDirection(Direction ours, Direction offered)
{
    if (offered == Direction::Unknown)
        offered = Direction::SendRecv;
    if (ours == Direction::Unknown)
        ours = Direction::SendRecv;
    // With ours SendOnly and offered SendRecv, we send and they receive, so the result is
    // SendOnly. With both RecvOnly, neither side sends, so the result is Inactive.
    bool s = sends(ours) && receives(offered);
    bool r = receives(ours) && sends(offered);
    if (s && r)
        return Direction::SendRecv;
    if (s)
        return Direction::SendOnly;
    if (r)
        return Direction::RecvOnly;
    return Direction::Inactive;
}

namespace {

// Compared as whole strings with the offered values, so "nack pli" matches only that exact text.
const char* const kVideoFeedback[] = {"nack", "nack pli", "ccm fir", "goog-remb"};
const char* const kAudioFeedback[] = {"nack"};

std::string join(const std::vector<std::string>& v, const char* sep)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            out += sep;
        out += v[i];
    }
    return out;
}

}  // namespace

namespace {

// The answer as it is written, line by line, with what every accepted
// section repeats.
struct AnswerText {
    // A reference, so the params must outlive the writer.
    const AnswerParams& params;
    std::string setup;
    std::string s;

    void line(const std::string& l)
    {
        s += l;
        s += "\r\n";
    }
    void common(const Media& m)
    {
        // Every accepted section repeats the same ICE credentials, fingerprint and setup, because
        // all of them share one transport.
        line("c=IN IP4 0.0.0.0");
        line("a=ice-ufrag:" + params.iceUfrag);
        line("a=ice-pwd:" + params.icePwd);
        line("a=fingerprint:" + params.fingerprintAlgorithm + " " + params.fingerprint);
        line("a=setup:" + setup);
        line("a=mid:" + m.mid);
    }
};

// Writes "0" when the offer listed no format, so the m-line still has one.
std::string formatsOf(const Media& m) { return m.formats.empty() ? "0" : join(m.formats, " "); }

void writeSession(AnswerText& w, const Description& offer, const std::vector<size_t>& accepted)
{
    w.line("v=0");
    // The session version stays 0 and the session id comes from the params.
    w.line("o=rtc " + std::to_string(w.params.sessionId) + " 0 IN IP4 127.0.0.1");
    w.line("s=-");
    w.line("t=0 0");
    // The answer carries a BUNDLE group only when the offer had one, and it lists only the
    // accepted mids, in section order.
    if (offer.hasBundle && !accepted.empty()) {
        std::vector<std::string> mids;
        for (size_t i : accepted)
            mids.push_back(offer.media[i].mid);
        w.line("a=group:BUNDLE " + join(mids, " "));
    }
    w.line("a=ice-options:trickle");
}

void writeRejected(AnswerText& w, const Media& m)
{
    // Port 0 marks the section rejected; a mid is echoed only when the offer gave one.
    w.line("m=" + m.type + " 0 " + m.proto + " " + formatsOf(m));
    w.line("c=IN IP4 0.0.0.0");
    if (m.midGiven)
        w.line("a=mid:" + m.mid);
}

void writeApplication(AnswerText& w, const Media& m)
{
    // The proto "DTLS/SCTP" gets the sctpmap form with format 5000; any other SCTP proto gets
    // webrtc-datachannel with sctp-port and max-message-size.
    const bool legacy = m.proto == "DTLS/SCTP";
    w.line("m=application 9 " + m.proto + " " + (legacy ? std::string("5000") : std::string("webrtc-datachannel")));
    w.common(m);
    if (legacy) {
        w.line("a=sctpmap:5000 webrtc-datachannel 65535");
    } else {
        w.line("a=sctp-port:5000");
        w.line("a=max-message-size:" + std::to_string(w.params.maxMessageSize));
    }
}

// No track of ours: as a receive-only transceiver would (JSEP).
void writeReceiveOnly(AnswerText& w, const Media& m, Direction offered)
{
    w.line("m=" + m.type + " 9 " + m.proto + " " + formatsOf(m));
    w.common(m);
    // An offer that sends (sendonly or sendrecv) makes this section recvonly; any other offer
    // makes it inactive.
    w.line(std::string("a=") + directionName(answerDirection(Direction::RecvOnly, offered)));
    w.line("a=rtcp-mux");
    if (m.rtcpRsize)
        w.line("a=rtcp-rsize");
    for (const auto& r : m.rtpMaps) {
        // An entry made only by fmtp or rtcp-fb lines has no encoding and is not echoed.
        if (r.encoding.empty())
            continue;
        std::string map =
            "a=rtpmap:" + std::to_string(r.payloadType) + " " + r.encoding + "/" + std::to_string(r.clockRate);
        if (!r.encodingParams.empty())
            map += "/" + r.encodingParams;
        w.line(map);
        for (const auto& f : r.fmtps)
            w.line("a=fmtp:" + std::to_string(r.payloadType) + " " + f);
    }
}

void writeTrack(AnswerText& w, const Media& m, const LocalTrack& track, Direction offered)
{
    const Direction dir = answerDirection(track.direction, offered);
    const std::string pt = std::to_string(track.payloadType);
    const std::string msid = track.msid + (track.trackId.empty() ? "" : " " + track.trackId);
    // The m-line lists only our payload type, not the offered ones.
    w.line("m=" + m.type + " 9 " + m.proto + " " + pt);
    w.common(m);
    w.line(std::string("a=") + directionName(dir));
    if (!track.msid.empty())
        w.line("a=msid:" + msid);
    w.line("a=rtcp-mux");
    if (m.rtcpRsize)
        w.line("a=rtcp-rsize");
    std::string map = "a=rtpmap:" + pt + " " + track.encoding + "/" + std::to_string(track.clockRate);
    if (!track.encodingParams.empty())
        map += "/" + track.encodingParams;
    w.line(map);
    // Feedback we act on, where the offer asks for it.
    const auto offeredFbs = m.rtcpFbsFor(track.payloadType);
    auto feedback = [&](const char* fb) {
        if (std::find(offeredFbs.begin(), offeredFbs.end(), fb) != offeredFbs.end())
            w.line("a=rtcp-fb:" + pt + " " + fb);
    };
    if (m.type == "video")
        for (const char* fb : kVideoFeedback)
            feedback(fb);
    else
        for (const char* fb : kAudioFeedback)
            feedback(fb);
    if (!track.fmtp.empty())
        w.line("a=fmtp:" + pt + " " + track.fmtp);
    // The ssrc lines follow the track's own direction, not the negotiated one, so a sending track
    // announces its ssrc even when the answer becomes recvonly or inactive.
    if (track.direction == Direction::SendOnly || track.direction == Direction::SendRecv) {
        const std::string ssrc = std::to_string(track.ssrc);
        if (!track.cname.empty())
            w.line("a=ssrc:" + ssrc + " cname:" + track.cname);
        if (!track.msid.empty())
            w.line("a=ssrc:" + ssrc + " msid:" + msid);
    }
}

}  // namespace

std::string writeAnswer(const Description& offer, const std::vector<LocalTrack>& tracks,
                        const AnswerParams& params)
{
    const auto accepted = offer.acceptedMedia();
    AnswerText w{params, "active", {}};
    // The setup is read from the first accepted section, media level first and then session. An
    // offerer that is "active" makes us "passive"; otherwise we stay "active".
    if (!accepted.empty() && !weAreDtlsClient(offer.setupOf(offer.media[accepted.front()])))
        w.setup = "passive";
    writeSession(w, offer, accepted);
    for (size_t i = 0; i < offer.media.size(); ++i) {
        const Media& m = offer.media[i];
        // Sections left out by `acceptedMedia`, including usable ones outside the BUNDLE group,
        // are written as rejected.
        if (std::find(accepted.begin(), accepted.end(), i) == accepted.end()) {
            writeRejected(w, m);
            continue;
        }
        if (m.isApplication()) {
            writeApplication(w, m);
            continue;
        }
        const LocalTrack* track = nullptr;
        // If several tracks match the same mid and kind, the loop keeps the last one.
        for (const auto& t : tracks)
            if (t.mid == m.mid && t.kind == m.type)
                track = &t;
        if (track)
            writeTrack(w, m, *track, offer.directionOf(m));
        else
            writeReceiveOnly(w, m, offer.directionOf(m));
    }
    return w.s;
}

}  // namespace rtc::sdp
