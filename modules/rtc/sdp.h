// Session descriptions: the parser of a remote offer and the writer of our
// answer (RFC 8866 syntax, RFC 8829 rules, bundled on one transport).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::sdp {

enum class Direction { Unknown, SendOnly, RecvOnly, SendRecv, Inactive };

const char* directionName(Direction d);

struct RtpMap {
    int payloadType = -1;
    std::string encoding;        // as written, e.g. "H264", "opus"
    uint32_t clockRate = 0;
    std::string encodingParams;  // channels for audio
    std::vector<std::string> fmtps;
    std::vector<std::string> rtcpFbs;  // "nack", "nack pli", ...
};

struct Media {
    std::string type;  // "video", "audio", "application", ...
    uint16_t port = 0;
    std::string proto;
    std::vector<std::string> formats;
    std::string mid;  // the m-line index when the offer gives none
    bool midGiven = false;
    Direction direction = Direction::Unknown;  // Unknown: the session's
    std::vector<RtpMap> rtpMaps;               // in m-line order
    std::vector<std::string> wildcardRtcpFbs;  // "a=rtcp-fb:* ..."
    bool rtcpMux = false;
    bool rtcpRsize = false;
    bool bundleOnly = false;
    std::string iceUfrag, icePwd, fingerprint, setup;  // media level only
    std::optional<uint16_t> sctpPort;
    std::optional<uint64_t> maxMessageSize;
    std::vector<std::string> candidates;  // "candidate:..." lines

    bool isRtp() const { return type == "audio" || type == "video"; }
    bool isApplication() const { return type == "application"; }
    // Port 0 without bundle-only (RFC 8843) rejects the section.
    bool rejected() const { return port == 0 && !bundleOnly; }
    const RtpMap* rtpMap(int payloadType) const;
    // The section's rtcp-fb values for a payload type, wildcards included.
    std::vector<std::string> rtcpFbsFor(int payloadType) const;
};

struct Description {
    std::string iceUfrag, icePwd, fingerprint, setup;  // session level
    Direction direction = Direction::Unknown;
    std::vector<std::string> bundle;  // mids of the first BUNDLE group
    bool hasBundle = false;
    std::vector<Media> media;

    // Media level first, then session level.
    std::string ufragOf(const Media& m) const { return m.iceUfrag.empty() ? iceUfrag : m.iceUfrag; }
    std::string pwdOf(const Media& m) const { return m.icePwd.empty() ? icePwd : m.icePwd; }
    std::string fingerprintOf(const Media& m) const { return m.fingerprint.empty() ? fingerprint : m.fingerprint; }
    std::string setupOf(const Media& m) const { return m.setup.empty() ? setup : m.setup; }
    Direction directionOf(const Media& m) const;

    // The sections that travel on our one transport: the BUNDLE group's
    // (not rejected), or the first usable section without a group.
    std::vector<size_t> acceptedMedia() const;
};

// Longest text accepted; a browser offer is a few kilobytes.
constexpr size_t kMaxTextSize = 256 * 1024;

// Parses an SDP text; nullopt with a reason when it is not one. Lines may
// end in CRLF or LF; lines with control characters are ignored.
std::optional<Description> parse(std::string_view text, std::string* error = nullptr);

// One of our sending (or sending and receiving) tracks.
struct LocalTrack {
    std::string kind;  // "video" or "audio"
    std::string mid;
    int payloadType = -1;
    std::string encoding;  // "H264", "opus", ...
    uint32_t clockRate = 0;
    std::string encodingParams;
    std::string fmtp;  // the profile
    uint32_t ssrc = 0;
    std::string cname, msid, trackId;
    Direction direction = Direction::SendOnly;
};

struct AnswerParams {
    std::string iceUfrag, icePwd;
    std::string fingerprintAlgorithm, fingerprint;
    uint64_t sessionId = 0;
    uint64_t maxMessageSize = 262144;
};

// Our answer to `offer`: every offered section in order, tracks matched by
// mid and kind.
std::string writeAnswer(const Description& offer, const std::vector<LocalTrack>& tracks,
                        const AnswerParams& params);

// Our a=setup for the offer's: an actpass or passive offerer makes us
// active (DTLS client).
bool weAreDtlsClient(const std::string& offeredSetup);

// The direction of our section: what we may send and receive given the
// offer's direction.
Direction answerDirection(Direction ours, Direction offered);

}  // namespace rtc::sdp
