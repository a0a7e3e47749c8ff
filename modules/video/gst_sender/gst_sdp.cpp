/*
 * Reads and rewrites SDP text using plain string searches. The finders pull payload types, mids,
 * the ICE ufrag and the mid header-extension id out of an offer or answer. rewrite_answer replaces
 * the video m-section, and the audio m-section when in.mic is set, with freshly built send-only
 * sections. A section starts at its "m=video " or "m=audio " marker and ends where the next "m="
 * line begins. The audio pass must run after the video pass: it copies transport attributes from
 * the already rewritten video section but reads the Opus payload type from the original answer.
 * rewrite_offer adds a profile-level-id and a video msid when they are absent.
 */
#include "video/gst_sender/gst_sdp.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"

namespace gst_sdp {

namespace {

constexpr size_t npos = std::string_view::npos;

bool contains(std::string_view s, std::string_view what) { return s.find(what) != npos; }

// The rest of the line from `pos`: up to CR, LF or the end.
std::string_view line_from(std::string_view s, size_t pos)
{
    // Stops at whichever of CR or LF comes first, so "abc\r\n" read from 0 gives "abc". With
    // neither present, the rest of the text is returned.
    size_t e = s.find_first_of("\r\n", pos);
    return s.substr(pos, e == npos ? npos : e - pos);
}

// The value after the first `key` in `s`, up to the end of its line.
std::optional<std::string> value_of(std::string_view s, std::string_view key)
{
    // Only the first occurrence counts. A key at the very end of a line yields an empty string,
    // not nullopt; nullopt means the key is absent.
    size_t p = s.find(key);
    if (p == npos)
        return std::nullopt;
    return std::string(line_from(s, p + key.size()));
}

// [begin, end) of the section opened by `marker` ("m=video " / "m=audio "),
// ending where the next section's "m=" starts.
struct span {
    size_t begin = npos, end = npos;
    bool found() const { return begin != npos; }
};

// `skip` moves the search for the next "m=" past the marker itself (8 is the length of "m=audio
// "). The end includes the preceding line break, so the next section still starts with "m=". CRLF
// is tried before a bare LF. If the marker is missing, only begin is set, to npos.
span section(std::string_view s, std::string_view marker, size_t skip = 0)
{
    span r;
    r.begin = s.find(marker);
    if (r.begin == npos)
        return r;
    const size_t from = r.begin + skip;
    size_t e = s.find("\r\nm=", from);
    if (e != npos) {
        r.end = e + 2;
    } else if ((e = s.find("\nm=", from)) != npos) {
        r.end = e + 1;
    } else {
        r.end = s.size();
    }
    return r;
}

// Needs a found span; every found span from section() has a set end.
std::string_view sub(std::string_view s, span sp) { return s.substr(sp.begin, sp.end - sp.begin); }

// Compares ASCII letters case-insensitively. The cast to unsigned char keeps tolower defined for
// bytes above 127.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A decimal number at `p` (optionally signed); false when none.
bool number_at(std::string_view s, size_t p, long* out, size_t* after = nullptr)
{
    // Reads at most 10 digits, leaving any further digits unread at `after`. A sign with no digit
    // after it returns false and leaves *out untouched. Example: "96 H264" at 0 gives 96 with
    // after = 2.
    size_t i = p;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        neg = s[i] == '-';
        ++i;
    }
    const size_t digits = i;
    long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - digits < 10)
        v = v * 10 + (s[i++] - '0');
    if (i == digits)
        return false;
    *out = neg ? -v : v;
    if (after)
        *after = i;
    return true;
}

// Each line of `s`, without its line end.
template <typename F>
void for_each_line(std::string_view s, F f)
{
    // Both CRLF and LF endings work because a trailing CR is stripped. The callback returns false
    // to stop early. Empty lines inside the text are passed on, but nothing is visited after a
    // final newline.
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find('\n', p);
        std::string_view line = s.substr(p, e == npos ? npos : e - p);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!f(line))
            return;
        if (e == npos)
            return;
        p = e + 1;
    }
}

// The first "a=ssrc:N" line of a section with a non-zero N.
uint32_t first_ssrc(std::string_view sec)
{
    // Accumulation stops once u passes 0xFFFFFFFF, and the value is then rejected. "a=ssrc:0" is
    // skipped and the search goes on. Returns 0 when no line qualifies.
    uint32_t found = 0;
    for_each_line(sec, [&](std::string_view line) {
        if (line.rfind("a=ssrc:", 0) != 0)
            return true;
        size_t i = 7;
        unsigned long u = 0;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && u <= 0xFFFFFFFFul)
            u = u * 10 + (line[i++] - '0');
        if (i > 7 && u != 0 && u <= 0xFFFFFFFFul) {
            found = static_cast<uint32_t>(u);
            return false;
        }
        return true;
    });
    return found;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Output up to 1023 characters fits the stack buffer. Longer output makes vsnprintf report the
// needed length n, and the text is formatted again into a string of n+1 whose terminator is then
// trimmed. va_start is repeated because the first pass consumed the list. An encoding error (n <
// 0) yields an empty string.
std::string fmt(const char* f, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, f);
    vsnprintf(out.data(), out.size(), f, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Every generated line ends in CRLF, whatever line ending the input uses.
void add_line(std::string& out, const std::string& line)
{
    out += line;
    out += "\r\n";
}

// The session-wide values the rewritten sections repeat.
struct transport_values {
    // Each member is nullopt when its attribute is missing from the scanned text.
    std::optional<std::string> ufrag, pwd, setup, fingerprint;
};

transport_values transport_of(std::string_view sec)
{
    return {value_of(sec, "a=ice-ufrag:"), value_of(sec, "a=ice-pwd:"), value_of(sec, "a=setup:"),
            value_of(sec, "a=fingerprint:")};
}

// A rewritten section's opening lines, from its m-line to the setup role.
void add_section_head(std::string& s, const std::string& mline, const transport_values& t,
                      const std::optional<std::string>& mid, const char* track_id, int mid_ext)
{
    // The lines are written in a fixed order: m-line, connection, ICE credentials, mid, msid,
    // rtcp-mux, the mid extmap only for a positive id (the finders return -1 when there is none),
    // then setup. Setup falls back to "active" when the source has no setup line.
    add_line(s, mline);
    add_line(s, "c=IN IP4 0.0.0.0");
    if (t.ufrag)
        add_line(s, "a=ice-ufrag:" + *t.ufrag);
    if (t.pwd)
        add_line(s, "a=ice-pwd:" + *t.pwd);
    if (mid)
        add_line(s, "a=mid:" + *mid);
    add_line(s, fmt("a=msid:%s %s", kStreamId, track_id));
    add_line(s, "a=rtcp-mux");
    if (mid_ext > 0)
        add_line(s, fmt("a=extmap:%d %s", mid_ext, kMidExtUri));
    add_line(s, "a=setup:" + t.setup.value_or("active"));
}

// The source's name and stream.
void add_ssrc_lines(std::string& s, uint32_t ssrc, const char* track_id)
{
    // Two source-attribute lines tie this SSRC to a cname and to the stream and track ids.
    add_line(s, fmt("a=ssrc:%u cname:orangepi@webrtc", ssrc));
    add_line(s, fmt("a=ssrc:%u msid:%s %s", ssrc, kStreamId, track_id));
}

// Replaces [begin, end) with the new text. The new section ends in CRLF, so the following "m="
// line stays at the start of a line.
std::string splice(std::string_view text, span sp, const std::string& section_text)
{
    std::string out(text.substr(0, sp.begin));
    out += section_text;
    out += text.substr(sp.end);
    return out;
}

std::string rewrite_video(std::string_view text, const answer_inputs& in)
{
    // Text without a video section comes back unchanged. The SSRC is the first non-zero one in the
    // answer's section, else in.video_ssrc. If both are zero, no ssrc lines are written. Every
    // attribute of the old section other than the transport values and mid is dropped.
    const span sp = section(text, "m=video ");
    if (!sp.found())
        return std::string(text);
    const std::string_view sec = sub(text, sp);
    const transport_values t = transport_of(sec);
    const std::optional<std::string> mid = value_of(sec, "a=mid:");
    uint32_t ssrc = first_ssrc(sec);
    if (!ssrc)
        ssrc = in.video_ssrc;
    // Uses kDefaultH264Pt when the caller gives no positive payload type. The RTX payload type is
    // included in the m-line and rtpmap only when positive.
    const int p = in.h264_pt > 0 ? in.h264_pt : kDefaultH264Pt;
    const int r = in.rtx_pt;

    std::string s;
    const std::string mline =
        r > 0 ? fmt("m=video 9 UDP/TLS/RTP/SAVPF %d %d", p, r) : fmt("m=video 9 UDP/TLS/RTP/SAVPF %d", p);
    add_section_head(s, mline, t, mid, kVideoTrackId, in.video_mid_ext);
    add_line(s, fmt("a=rtpmap:%d H264/90000", p));
    add_line(s, fmt("a=rtcp-fb:%d nack pli", p));
    add_line(s, fmt("a=rtcp-fb:%d ccm fir", p));
    add_line(s, fmt("a=rtcp-fb:%d transport-cc", p));
    if (r > 0) {
        add_line(s, fmt("a=rtpmap:%d rtx/90000", r));
        add_line(s, fmt("a=fmtp:%d apt=%d", r, p));
    }
    // sprop-parameter-sets is appended only when the caller supplied it.
    if (!in.sprop.empty())
        add_line(s, fmt("a=fmtp:%d packetization-mode=1;profile-level-id=%s;level-asymmetry-allowed=1;"
                        "sprop-parameter-sets=%s",
                        p, kProfileLevelId, in.sprop.c_str()));
    else
        add_line(s, fmt("a=fmtp:%d packetization-mode=1;profile-level-id=%s;level-asymmetry-allowed=1", p,
                        kProfileLevelId));
    add_line(s, "a=sendonly");
    if (ssrc)
        add_ssrc_lines(s, ssrc, kVideoTrackId);
    if (t.fingerprint)
        add_line(s, "a=fingerprint:" + *t.fingerprint);
    return splice(text, sp, s);
}

std::string rewrite_audio(std::string_view answer_orig, std::string_view text, const answer_inputs& in,
                          uint32_t (*random_odd)(), uint32_t* ssrc_out)
{
    // The Opus payload type comes from the inputs or, failing that, from the original answer, not
    // from the partly rewritten text. A non-positive result leaves the text unchanged.
    const int o = in.opus_pt > 0 ? in.opus_pt : find_opus_payload_type(answer_orig);
    if (o <= 0)
        return std::string(text);
    const span sp = section(text, "m=audio ", 8);
    if (!sp.found()) {
        my_zlog_warn("SDP rewrite: no m=audio section\n");
        return std::string(text);
    }
    const std::string_view sec = sub(text, sp);
    // The transport values are read from the video section of `text`, which by now is the
    // rewritten one that carried over ufrag, pwd, setup and fingerprint. Without a video section
    // all of them are absent and setup becomes "active".
    const span vsp = section(text, "m=video ");
    const transport_values t = vsp.found() ? transport_of(sub(text, vsp)) : transport_values{};
    const std::optional<std::string> mid = value_of(sec, "a=mid:");
    // The SSRC is chosen in order: the answer's own, then in.audio_ssrc, then random_odd() when
    // one is given. The chosen value is reported through ssrc_out.
    uint32_t ssrc = first_ssrc(sec);
    if (!ssrc)
        ssrc = in.audio_ssrc;
    if (!ssrc && random_odd)
        ssrc = random_odd();
    *ssrc_out = ssrc;

    std::string s;
    add_section_head(s, fmt("m=audio 9 UDP/TLS/RTP/SAVPF %d", o), t, mid, kAudioTrackId, in.audio_mid_ext);
    add_line(s, fmt("a=rtpmap:%d opus/48000/2", o));
    add_line(s, fmt("a=rtcp-fb:%d transport-cc", o));
    add_line(s, fmt("a=fmtp:%d minptime=10;useinbandfec=1", o));
    add_line(s, "a=sendonly");
    add_ssrc_lines(s, ssrc, kAudioTrackId);
    if (t.fingerprint)
        add_line(s, "a=fingerprint:" + *t.fingerprint);
    return splice(text, sp, s);
}

// Replaces the first `from` by `to`; false when absent.
bool replace_first(std::string& s, std::string_view from, std::string_view to)
{
    // Only the first match is replaced. The result tells the caller whether to try a fallback
    // pattern.
    size_t p = s.find(from);
    if (p == std::string::npos)
        return false;
    s.replace(p, from.size(), to);
    return true;
}

}  // namespace

// The video section is found only at the start of the text or right after an LF, and ends at the
// next "\nm=". Any one of the listed tokens is enough, including payload type 103 or a bare
// profile-level-id.
bool has_h264_video(std::string_view sdp)
{
    size_t b;
    if (sdp.rfind("m=video ", 0) == 0) {
        b = 0;
    } else {
        b = sdp.find("\nm=video ");
        if (b == npos)
            return false;
        b += 1;
    }
    size_t e = sdp.find("\nm=", b + 1);
    std::string_view sec = sdp.substr(b, e == npos ? npos : e - b);
    for (std::string_view k : {"H264/90000", "h264/90000", "H264", "h264", " RTP/SAVPF 103", "a=fmtp:103",
                               "a=rtpmap:103", "profile-level-id="})
        if (contains(sec, k))
            return true;
    return false;
}

// Scans only the audio section's rtpmap lines. A space must follow the number, and the encoding
// must start with "opus/48000" in any case. "a=rtpmap:111 opus/48000/2" gives 111. A missing
// section, no match, or a non-positive number gives kDefaultOpusPt.
int find_opus_payload_type(std::string_view sdp)
{
    const span sp = section(sdp, "m=audio ", 8);
    if (!sp.found())
        return kDefaultOpusPt;
    const std::string_view sec = sub(sdp, sp);
    constexpr std::string_view key = "a=rtpmap:";
    for (size_t p = sec.find(key); p != npos; p = sec.find(key, p + key.size())) {
        long pt = 0;
        size_t after = 0;
        if (!number_at(sec, p + key.size(), &pt, &after))
            continue;
        if (after >= sec.size() || sec[after] != ' ')
            continue;
        // The encoding of this line itself, not of some later line.
        std::string_view enc = line_from(sec, after + 1);
        if (enc.size() >= 10 && iequals(enc.substr(0, 10), "opus/48000"))
            return pt > 0 ? static_cast<int>(pt) : kDefaultOpusPt;
    }
    return kDefaultOpusPt;
}

std::vector<std::string> mids(std::string_view sdp)
{
    std::vector<std::string> out;
    constexpr std::string_view key = "a=mid:";
    // Mids are collected in document order, duplicates included, up to kMaxMids. An "a=mid:" with
    // no line ending after it ends the scan.
    for (size_t p = sdp.find(key); p != npos && out.size() < kMaxMids; p = sdp.find(key, p + key.size())) {
        const size_t v = p + key.size();
        const size_t e = sdp.find_first_of("\r\n", v);
        if (e == npos)
            break;
        out.emplace_back(sdp.substr(v, e - v));
    }
    return out;
}

std::optional<std::string> ice_ufrag(std::string_view sdp)
{
    // An empty ufrag is reported as absent.
    auto v = value_of(sdp, "a=ice-ufrag:");
    if (v && v->empty())
        return std::nullopt;
    return v;
}

int find_h264_payload_type(std::string_view sdp)
{
    // Scans every line of the SDP, not just the video section, and takes the first rtpmap whose
    // encoding name before '/' is H264 in any case. Without a '/', at most 31 characters are
    // compared. "a=rtpmap:102 H264/90000" gives 102. No match gives kDefaultH264Pt.
    int found = kDefaultH264Pt;
    for_each_line(sdp, [&](std::string_view line) {
        constexpr std::string_view key = "a=rtpmap:";
        if (line.rfind(key, 0) != 0)
            return true;
        long pt = 0;
        size_t after = 0;
        if (!number_at(line, key.size(), &pt, &after) || after >= line.size() || line[after] != ' ')
            return true;
        std::string_view enc = line.substr(after + 1);
        enc = enc.substr(0, std::min(enc.find('/'), size_t(31)));
        if (iequals(enc, "H264")) {
            found = static_cast<int>(pt);
            return false;
        }
        return true;
    });
    return found;
}

int find_rtx_payload_type(std::string_view sdp, int h264_pt)
{
    // Finds "a=fmtp:<pt> apt=<h264_pt>" inside the video section. " apt=" must follow the number
    // directly, so a line with other parameters before apt does not match. "a=fmtp:97 apt=96" with
    // h264_pt 96 gives 97. Otherwise the result is -1.
    if (h264_pt <= 0)
        return -1;
    const span sp = section(sdp, "m=video ");
    if (!sp.found())
        return -1;
    int found = -1;
    for_each_line(sub(sdp, sp), [&](std::string_view line) {
        constexpr std::string_view key = "a=fmtp:";
        if (line.rfind(key, 0) != 0)
            return true;
        long pt = 0, apt = 0;
        size_t after = 0;
        if (!number_at(line, key.size(), &pt, &after))
            return true;
        if (line.substr(after, 5) != " apt=" || !number_at(line, after + 5, &apt))
            return true;
        if (apt == h264_pt) {
            found = static_cast<int>(pt);
            return false;
        }
        return true;
    });
    return found;
}

int find_mid_extension_id(std::string_view sdp, bool video)
{
    // A skip of 8 suits both markers. The URI is the token after the first space following the id
    // and any direction. Only ids from 1 to 255 count. -1 means none.
    const span sp = section(sdp, video ? "m=video " : "m=audio ", 8);
    if (!sp.found())
        return -1;
    int found = -1;
    for_each_line(sub(sdp, sp), [&](std::string_view line) {
        constexpr std::string_view key = "a=extmap:";
        if (line.rfind(key, 0) != 0)
            return true;
        long id = 0;
        size_t after = 0;
        if (!number_at(line, key.size(), &id, &after))
            return true;
        // "a=extmap:<id>[/<direction>] <uri> [attributes]"
        size_t sp_at = line.find(' ', after);
        if (sp_at == npos)
            return true;
        std::string_view uri = line.substr(sp_at + 1);
        uri = uri.substr(0, uri.find(' '));
        if (uri == kMidExtUri && id >= 1 && id <= 255) {
            found = static_cast<int>(id);
            return false;
        }
        return true;
    });
    return found;
}

// r.audio_ssrc is written only on the audio pass. A missing msid-semantic line is inserted just
// before the first video m-line, which puts it after the previous line's break. The result is
// logged before it is returned.
answer_result rewrite_answer(std::string_view answer, const answer_inputs& in, uint32_t (*random_odd)())
{
    answer_result r;
    r.sdp = rewrite_video(answer, in);
    if (in.mic)
        r.sdp = rewrite_audio(answer, r.sdp, in, random_odd, &r.audio_ssrc);
    if (!contains(r.sdp, "a=msid-semantic:")) {
        size_t p = r.sdp.find("m=video ");
        if (p != std::string::npos)
            r.sdp.insert(p, fmt("a=msid-semantic: WMS %s\r\n", kStreamId));
    }
    log_audio_check("local SDP answer", r.sdp);
    return r;
}

// The profile-level-id goes into the first "packetization-mode=1", placed between the pair when
// level-asymmetry-allowed follows directly. This happens only when the offer has no
// profile-level-id at all. A missing msid line is placed after the first a=mid: line that follows
// the video m-line. That a=mid: line needs a newline after it.
std::string rewrite_offer(std::string_view offer)
{
    std::string s(offer);
    if (!contains(s, "profile-level-id")) {
        if (!replace_first(s, "packetization-mode=1;level-asymmetry-allowed=1",
                           fmt("packetization-mode=1;profile-level-id=%s;level-asymmetry-allowed=1", kProfileLevelId)))
            replace_first(s, "packetization-mode=1", fmt("packetization-mode=1;profile-level-id=%s", kProfileLevelId));
    }
    if (!contains(s, "a=msid:")) {
        size_t v = s.find("m=video ");
        size_t m = v == std::string::npos ? v : s.find("a=mid:", v);
        size_t nl = m == std::string::npos ? m : s.find('\n', m);
        if (nl != std::string::npos)
            s.insert(nl + 1, fmt("a=msid:%s %s\r\n", kStreamId, kVideoTrackId));
    }
    return s;
}

// Only logs. Audio counts as OK when the section has Opus at 48000, is send-only, carries an msid,
// and has an ssrc line together with a specific msid token. Otherwise each check is reported as
// yes or no.
void log_audio_check(const char* label, std::string_view sdp)
{
    size_t b = sdp.find("m=audio ");
    if (b == npos) {
        my_zlog_warn("%s: no m=audio (phone will have no sound)", label);
        return;
    }
    size_t e = sdp.find("\nm=", b);
    std::string_view sec = sdp.substr(b, e == npos ? npos : e - b);
    const bool opus = contains(sec, "opus/48000") || contains(sec, "OPUS/48000");
    const bool sendonly = contains(sec, "a=sendonly");
    const bool msid = contains(sec, "a=msid:");
    const bool ssrc_msid = contains(sec, "a=ssrc:") && contains(sec, "msid:orangepi-camera");
    if (opus && sendonly && msid && ssrc_msid) {
        my_zlog_info("%s: audio OK (opus, msid=%s/%s)", label, kStreamId, kAudioTrackId);
        return;
    }
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    my_zlog_warn("%s: audio SDP incomplete | opus=%s | sendonly=%s | msid=%s | ssrc_msid=%s", label, yn(opus),
                 yn(sendonly), yn(msid), yn(ssrc_msid));
}

// Drops every double quote and turns "\=" and "\," into "=" and ","; any other backslash is kept.
// For example `"Z0I\=,aM"` becomes `Z0I=,aM`.
std::string clean_sprop(std::string_view v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '"')
            continue;
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '=' || v[i + 1] == ',')) {
            out.push_back(v[++i]);
            continue;
        }
        out.push_back(v[i]);
    }
    return out;
}

}  // namespace gst_sdp
