/*
 * Reads the phone's offer line by line for what the answer needs, and edits the answer text the
 * library produced. rtc_parse_offer tracks which m-section it is in and collects the ICE ufrag,
 * the H.264 payload and mid of the video section, and the optional Opus payload and mid.
 * rtc_patch_answer adds sprop-parameter-sets and msid-semantic when absent. rtc_video_profile
 * builds the H.264 fmtp string for the video track, with the same packetization mode the parse
 * prefers.
 */
#include "video/native/sender_sdp.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logger/logger.h"

using namespace rtc_sender;

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Casting to unsigned char keeps tolower defined for bytes above 127.
bool iequals(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// "a=rtpmap:96 H264/90000": payload 96, name "H264" (at most 31 characters).
bool parse_rtpmap(const std::string& line, int* pt, std::string* name)
{
    // The caller has already checked the prefix; 0..127 is the 7-bit RTP payload range.
    const char* p = line.c_str() + std::strlen("a=rtpmap:");
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p || *end != ' ' || v < 0 || v > 127)
        return false;
    std::string rest(end + 1);
    size_t slash = rest.find('/');
    *name = rest.substr(0, std::min<size_t>(slash == std::string::npos ? rest.size() : slash, 31));
    *pt = int(v);
    // "a=rtpmap:96 /90000" yields an empty name and is refused.
    return !name->empty();
}

// "a=fmtp:96 ...packetization-mode=1...": payload 96 announces mode 1.
bool fmtp_mode1(const std::string& line, int* pt)
{
    const char* p = line.c_str() + std::strlen("a=fmtp:");
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    // No range check here, unlike rtpmap; a payload matters only when it is also in the H.264
    // list.
    if (end == p || *end != ' ')
        return false;
    *pt = int(v);
    std::string params(end + 1);
    size_t at = 0;
    while ((at = params.find("packetization-mode=", at)) != std::string::npos) {
        // Accepts the key only at the start or after ';' or ' ', so "xpacketization-mode=1" is
        // skipped.
        if (at == 0 || params[at - 1] == ';' || params[at - 1] == ' ') {
            size_t val = at + std::strlen("packetization-mode=");
            // The value must be exactly "1" followed by the end, ';' or ' ', so "=10" fails; the
            // first real key decides.
            return params.compare(val, 1, "1") == 0 &&
                   (val + 1 == params.size() || params[val + 1] == ';' || params[val + 1] == ' ');
        }
        // A match inside another name: search on from one byte later.
        at += 1;
    }
    return false;
}

}  // namespace

bool rtc_parse_offer(const std::string& sdp, rtc_offer_info* out)
{
    rtc_offer_info o;
    enum { NONE, VIDEO, AUDIO } section = NONE;
    int mline = -1;
    // H.264 payloads of the last video section in their order, and those
    // that announce packetization mode 1.
    std::vector<int> h264, mode1;
    bool audio_mid_seen = false;
    size_t pos = 0;
    // The <= test with the size+1 sentinel also reads a final line without '\n'.
    while (pos <= sdp.size()) {
        size_t nl = sdp.find('\n', pos);
        std::string line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? sdp.size() + 1 : nl + 1;
        // Strips the '\r' of CRLF lines.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (starts_with(line, "m=")) {
            // Every m= line counts, so indices follow the offer: audio then video gives
            // audio_mline 0, video_mline 1.
            ++mline;
            if (starts_with(line, "m=video ")) {
                section = VIDEO;
                o.video_mline = mline;
                // A later video section replaces the payload lists, so only the last one's
                // payloads count.
                h264.clear();
                mode1.clear();
            } else if (starts_with(line, "m=audio ")) {
                section = AUDIO;
                o.has_audio = true;
                o.audio_mline = mline;
            } else {
                section = NONE;
            }
            continue;
        }
        // The first ufrag wins, whether session-level or inside any section.
        if (o.ufrag.empty() && starts_with(line, "a=ice-ufrag:"))
            o.ufrag = line.substr(std::strlen("a=ice-ufrag:"));
        if (section == VIDEO) {
            int pt;
            std::string name;
            if (starts_with(line, "a=mid:"))
                o.video_mid = line.substr(6);
            else if (starts_with(line, "a=rtpmap:") && parse_rtpmap(line, &pt, &name) && iequals(name, "H264"))
                h264.push_back(pt);
            else if (starts_with(line, "a=fmtp:") && fmtp_mode1(line, &pt))
                mode1.push_back(pt);
        } else if (section == AUDIO) {
            int pt;
            std::string name;
            if (starts_with(line, "a=mid:")) {
                o.audio_mid = line.substr(6);
                audio_mid_seen = true;
            } else if (o.audio_pt < 0 && starts_with(line, "a=rtpmap:") && parse_rtpmap(line, &pt, &name) &&
                       iequals(name, "opus")) {
                o.audio_pt = pt;
            }
        }
    }
    // Our answer always claims packetization mode 1: prefer a payload the
    // phone announced with it.
    for (int pt : h264)
        if (std::find(mode1.begin(), mode1.end(), pt) != mode1.end()) {
            o.video_pt = pt;
            break;
        }
    if (o.video_pt < 0 && !h264.empty())
        o.video_pt = h264.front();
    // Without a=mid the m-line index stands in as the mid, e.g. "1".
    if (o.video_mid.empty() && o.video_mline >= 0)
        o.video_mid = std::to_string(o.video_mline);
    if (o.has_audio && !audio_mid_seen)
        o.audio_mid = std::to_string(o.audio_mline);
    *out = o;
    // out is filled even on failure; success needs a video payload, mid and ufrag, while audio
    // stays optional.
    return o.video_pt >= 0 && !o.video_mid.empty() && !o.ufrag.empty();
}

std::string rtc_patch_answer(const std::string& sdp, const char* sprop)
{
    std::string s = sdp;
    // sprop goes right after the first "profile-level-id=" + kProfileLevelId; an answer with
    // another profile id only logs a warning.
    if (sprop && *sprop && s.find("sprop-parameter-sets") == std::string::npos) {
        const std::string key = std::string("profile-level-id=") + kProfileLevelId;
        size_t at = s.find(key);
        if (at != std::string::npos) {
            s.replace(at, key.size(), key + ";sprop-parameter-sets=" + sprop);
            my_zlog_info("libdatachannel: SDP answer patched with sprop-parameter-sets");
        } else {
            my_zlog_warn("libdatachannel: SDP answer missing profile-level-id, sprop not patched");
        }
    }
    if (s.find("a=msid-semantic:") == std::string::npos) {
        // Inserted before the first "m=", at the end of the session-level lines.
        size_t m = s.find("m=");
        if (m != std::string::npos) {
            s.insert(m, std::string("a=msid-semantic: WMS ") + kStreamId + "\r\n");
            my_zlog_info("libdatachannel: SDP answer patched with msid-semantic");
        }
    }
    return s;
}

std::string rtc_video_profile(const char* sprop)
{
    std::string profile = std::string("profile-level-id=") + kProfileLevelId +
                          ";packetization-mode=1;level-asymmetry-allowed=1";
    if (sprop && *sprop)
        profile += std::string(";sprop-parameter-sets=") + sprop;
    return profile;
}
