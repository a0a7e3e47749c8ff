// The flat, id-based interface over PeerConnection, Track and the media
// handlers. One global mutex guards the id maps; it is never held while
// calling into a peer connection, a track, a handler or a callback.
#include "rtc/rtc.h"

#include <openssl/ssl.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "rtc/log.h"
#include "rtc/pacinghandler.h"
#include "rtc/peerconnection.h"
#include "rtc/rtcphandlers.h"
#include "rtc/rtppacketizer.h"
#include "rtc/threadpool.h"
#include "rtc/transport/ice_session.h"
#include "rtc/transport/sctp.h"

using namespace rtc;

namespace {

// How long rtcCleanup waits for the sessions to close (TURN deallocation
// takes at most 3 s) and for usrsctp to let go of aborted associations.
constexpr int kCleanupTimeoutMs = 10000;

// Peer connections and tracks draw ids from one counter, so an id names at most one object.
// userPointerMap has an entry for each live peer connection and track. trackPeerMap lets deleting
// a peer connection drop its tracks. The pacing and NACK maps are keyed by track id.
struct Registry {
    std::mutex mutex;
    int lastId = 0;
    std::unordered_map<int, std::shared_ptr<PeerConnection>> peerConnectionMap;
    std::unordered_map<int, std::shared_ptr<Track>> trackMap;
    std::unordered_map<int, int> trackPeerMap;  // track id -> peer connection id
    std::unordered_map<int, void*> userPointerMap;
    std::unordered_map<int, std::shared_ptr<PacingHandler>> pacingHandlerMap;
    std::unordered_map<int, std::shared_ptr<RtcpNackResponder>> rtcpNackResponderMap;
};

// Never destroyed: worker threads may still look ids up at exit.
Registry& reg()
{
    // Allocated once and never freed.
    static Registry* r = new Registry();
    return *r;
}

// Derived from std::invalid_argument, so wrap turns it into RTC_ERR_INVALID.
struct invalid : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

template <typename F>
int wrap(F f)
{
    try {
        return f();
    } catch (const std::invalid_argument& e) {
        RTC_LOG_ERR("%s", e.what());
        return RTC_ERR_INVALID;
    } catch (const std::exception& e) {
        RTC_LOG_ERR("%s", e.what());
        return RTC_ERR_FAILURE;
    } catch (...) {
        return RTC_ERR_FAILURE;
    }
}

void* getUserPointer(int id)
{
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto it = reg().userPointerMap.find(id);
    // Returns nullptr for an unknown id, so a callback that fires after its object was deleted
    // receives nullptr.
    return it == reg().userPointerMap.end() ? nullptr : it->second;
}

int emplace(std::shared_ptr<PeerConnection> pc)
{
    std::lock_guard<std::mutex> lock(reg().mutex);
    // Pre-increment makes the first id 1; id 0 is never issued.
    int id = ++reg().lastId;
    reg().peerConnectionMap.emplace(id, std::move(pc));
    reg().userPointerMap.emplace(id, nullptr);
    return id;
}

std::shared_ptr<PeerConnection> getPeerConnection(int id)
{
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto it = reg().peerConnectionMap.find(id);
    // The get* lookups throw on an unknown id, while the find* lookups return null.
    if (it == reg().peerConnectionMap.end())
        throw invalid("PeerConnection ID does not exist");
    return it->second;
}

std::shared_ptr<Track> findTrack(int id)
{
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto it = reg().trackMap.find(id);
    return it == reg().trackMap.end() ? nullptr : it->second;
}

std::shared_ptr<Track> getTrack(int id)
{
    auto t = findTrack(id);
    if (!t)
        throw invalid("Track ID does not exist");
    return t;
}

std::shared_ptr<PacingHandler> getPacingHandler(int id)
{
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto it = reg().pacingHandlerMap.find(id);
    return it == reg().pacingHandlerMap.end() ? nullptr : it->second;
}

std::shared_ptr<RtcpNackResponder> getNackResponder(int id)
{
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto it = reg().rtcpNackResponderMap.find(id);
    return it == reg().rtcpNackResponderMap.end() ? nullptr : it->second;
}

std::shared_ptr<RtpPacketizationConfig> getRtpConfig(const std::shared_ptr<Track>& track)
{
    // Stays null until a packetizer sets the config on the track.
    auto config = track->rtpConfig();
    if (!config)
        throw invalid("Track has no RTP packetizer");
    return config;
}

// Only tokens go into the SDP we write.
std::string token(const char* s, const char* what)
{
    // A null string gives an empty token.
    if (!s)
        return {};
    std::string t(s);
    // Rejects spaces, control characters and DEL; bytes 0x80 and above pass. Example: "my track"
    // is refused.
    for (unsigned char c : t)
        if (c <= 0x20 || c == 0x7F)
            throw invalid(std::string("Invalid character in ") + what);
    return t;
}

struct CodecInfo {
    const char* kind;
    const char* encoding;
    uint32_t clockRate;
    const char* params;
    const char* profile;
};

bool codecInfo(rtcCodec codec, CodecInfo* out)
{
    switch (codec) {
    case RTC_CODEC_H264:
        *out = {"video", "H264", 90000, "", "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"};
        return true;
    case RTC_CODEC_VP8:
        *out = {"video", "VP8", 90000, "", ""};
        return true;
    case RTC_CODEC_VP9:
        *out = {"video", "VP9", 90000, "", ""};
        return true;
    case RTC_CODEC_H265:
        *out = {"video", "H265", 90000, "", ""};
        return true;
    case RTC_CODEC_AV1:
        *out = {"video", "AV1", 90000, "", ""};
        return true;
    case RTC_CODEC_OPUS:
        *out = {"audio", "opus", 48000, "2", "minptime=10;useinbandfec=1"};
        return true;
    case RTC_CODEC_PCMU:
        *out = {"audio", "PCMU", 8000, "", ""};
        return true;
    case RTC_CODEC_PCMA:
        *out = {"audio", "PCMA", 8000, "", ""};
        return true;
    }
    // A value outside the enum falls through to false, which rtcAddTrackEx reports as an
    // unsupported codec.
    return false;
}

sdp::Direction direction(rtcDirection d)
{
    switch (d) {
    case RTC_DIRECTION_SENDONLY:
        return sdp::Direction::SendOnly;
    case RTC_DIRECTION_RECVONLY:
        return sdp::Direction::RecvOnly;
    case RTC_DIRECTION_INACTIVE:
        return sdp::Direction::Inactive;
    // RTC_DIRECTION_SENDRECV and any unknown value both give SendRecv.
    default:
        return sdp::Direction::SendRecv;
    }
}

// The size counts the terminating NUL. Example "abc": a null buffer returns 4, size 3 gives
// RTC_ERR_TOO_SMALL, and size 4 copies 4 bytes and returns 4.
int copyOut(const std::string& s, char* buffer, int size)
{
    if (!buffer)
        return int(s.size() + 1);
    if (size < 0)
        throw invalid("Invalid buffer size");
    if (size_t(size) < s.size() + 1)
        return RTC_ERR_TOO_SMALL;
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return int(s.size() + 1);
}

std::shared_ptr<RtpPacketizationConfig> packetizerConfig(const std::shared_ptr<Track>& track,
                                                         const rtcPacketizerInit* init, uint32_t defaultClock)
{
    if (!init)
        throw invalid("Unexpected null pointer for packetizer init");
    if (init->playoutDelayId != 0)
        throw invalid("Playout delay extension is not supported");
    // Without a cname in init, the track description's cname is used.
    std::string cname = init->cname ? init->cname : track->description().cname;
    return std::make_shared<RtpPacketizationConfig>(init->ssrc, cname, init->payloadType,
                                                    init->clockRate ? init->clockRate : defaultClock,
                                                    init->sequenceNumber, init->timestamp);
}

// Removes a track from every map; the caller holds the registry mutex.
void eraseTrackLocked(int tr)
{
    // The erase calls are harmless for maps that lack the id.
    reg().trackMap.erase(tr);
    reg().trackPeerMap.erase(tr);
    reg().userPointerMap.erase(tr);
    reg().pacingHandlerMap.erase(tr);
    reg().rtcpNackResponderMap.erase(tr);
}

// A program that returns from main or calls exit() with connections or
// threads of ours still there gets them ended before the exit handlers run
// that free what our threads use. OpenSSL frees its locks from an exit
// handler of its own: it is registered first so that ours runs before it.
void cleanupAtExit()
{
    static std::once_flag once;
    // The exit hook is installed only once, on the first peer-connection creation.
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        // atexit handlers run in reverse order of registration. OpenSSL is initialised first so
        // that its handler is registered earlier, and rtcCleanup therefore runs before it.
        std::atexit([] { rtcCleanup(); });
    });
}

}  // namespace

void rtcSetUserPointer(int id, void* ptr)
{
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto it = reg().userPointerMap.find(id);
    // An unknown id is ignored. Both peer-connection and track ids are accepted.
    if (it != reg().userPointerMap.end())
        it->second = ptr;
}

int rtcCreatePeerConnection(const rtcConfiguration* config)
{
    return wrap([&] {
        if (!config)
            throw invalid("Unexpected null pointer for configuration");
        // Unsupported options give RTC_ERR_FAILURE (runtime_error), while malformed arguments give
        // RTC_ERR_INVALID.
        if (config->proxyServer)
            throw std::runtime_error("Proxy servers are not supported");
        if (config->iceTransportPolicy != RTC_TRANSPORT_POLICY_ALL)
            throw std::runtime_error("Only the \"all\" ICE transport policy is supported");
        if (config->enableIceUdpMux)
            throw std::runtime_error("ICE UDP multiplexing is not supported");
        if (config->disableAutoNegotiation)
            throw std::runtime_error("Manual negotiation is not supported");
        if (config->certificateType == RTC_CERTIFICATE_RSA)
            throw std::runtime_error("RSA certificates are not supported");
        if (config->iceServersCount < 0 || (config->iceServersCount > 0 && !config->iceServers))
            throw invalid("Invalid ICE server list");
        if (config->mediaTransport != RTC_MEDIA_TRANSPORT_ICE && config->mediaTransport != RTC_MEDIA_TRANSPORT_PLAIN_RTP)
            throw invalid("Unknown media transport");

        PeerConnection::Configuration c;
        // Null entries in the server list are skipped.
        for (int i = 0; i < config->iceServersCount; ++i)
            if (config->iceServers[i])
                c.transport.ice_servers.emplace_back(config->iceServers[i]);
        if (config->bindAddress)
            c.transport.local_addresses.emplace_back(config->bindAddress);
        if (config->localAddressesCount < 0 || (config->localAddressesCount > 0 && !config->localAddresses))
            throw invalid("Invalid local address list");
        // Null and empty addresses are skipped; bindAddress is listed ahead of them.
        for (int i = 0; i < config->localAddressesCount; ++i)
            if (config->localAddresses[i] && *config->localAddresses[i])
                c.transport.local_addresses.emplace_back(config->localAddresses[i]);
        c.transport.ice_tcp = config->enableIceTcp;
        c.transport.port_range_begin = config->portRangeBegin;
        c.transport.port_range_end = config->portRangeEnd;
        c.plainRtp = config->mediaTransport == RTC_MEDIA_TRANSPORT_PLAIN_RTP;
        // Zero or a negative value keeps the default message size.
        if (config->maxMessageSize > 0)
            c.maxMessageSize = uint64_t(config->maxMessageSize);

        cleanupAtExit();
        std::string error;
        auto pc = PeerConnection::create(c, &error);
        if (!pc)
            throw std::runtime_error("Peer connection not created: " + error);
        // The peer connection gets an id only after it is created successfully.
        return emplace(std::move(pc));
    });
}

int rtcClosePeerConnection(int pc)
{
    return wrap([&] {
        getPeerConnection(pc)->close();
        return RTC_ERR_SUCCESS;
    });
}

int rtcDeletePeerConnection(int pc)
{
    return wrap([&] {
        std::shared_ptr<PeerConnection> peer;
        {
            std::lock_guard<std::mutex> lock(reg().mutex);
            auto it = reg().peerConnectionMap.find(pc);
            if (it == reg().peerConnectionMap.end())
                throw invalid("PeerConnection ID does not exist");
            // The shared_ptr is moved out under the lock, so the object lives until close()
            // returns outside it.
            peer = std::move(it->second);
            reg().peerConnectionMap.erase(it);
            reg().userPointerMap.erase(pc);
            // Ids are collected first because eraseTrackLocked erases from trackPeerMap, which the
            // loop is iterating.
            std::vector<int> owned;
            for (const auto& [tr, owner] : reg().trackPeerMap)
                if (owner == pc)
                    owned.push_back(tr);
            // The peer connection's tracks stop resolving by id here; their Track objects are not
            // closed by this function.
            for (int tr : owned)
                eraseTrackLocked(tr);
        }
        peer->resetCallbacks();
        peer->close();
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb)
{
    return wrap([&] {
        auto peer = getPeerConnection(pc);
        if (cb)
            peer->onLocalDescription.set([pc, cb](std::string sdp, std::string type) {
                cb(pc, sdp.c_str(), type.c_str(), getUserPointer(pc));
            });
        else
            peer->onLocalDescription.reset();
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb)
{
    return wrap([&] {
        auto peer = getPeerConnection(pc);
        if (cb)
            peer->onLocalCandidate.set([pc, cb](std::string cand, std::string mid) {
                cb(pc, cand.c_str(), mid.c_str(), getUserPointer(pc));
            });
        else
            peer->onLocalCandidate.reset();
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb)
{
    return wrap([&] {
        auto peer = getPeerConnection(pc);
        if (cb)
            peer->onStateChange.set([pc, cb](PeerConnection::State state) {
                // The state is passed on by its numeric value.
                cb(pc, rtcState(int(state)), getUserPointer(pc));
            });
        else
            peer->onStateChange.reset();
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetRemoteDescription(int pc, const char* sdp, const char* type)
{
    return wrap([&] {
        if (!sdp)
            throw invalid("Unexpected null pointer for remote description");
        // A null type is passed on as an empty string.
        return getPeerConnection(pc)->setRemoteDescription(sdp, type ? type : "");
    });
}

int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid)
{
    return wrap([&] {
        if (!cand)
            throw invalid("Unexpected null pointer for remote candidate");
        return getPeerConnection(pc)->addRemoteCandidate(cand);
    });
}

// Both strings must fit. With null buffers each call returns its needed size, and the larger
// covers both. Example: "a" (2) and "bcd" (4) give 4. If only the remote buffer is too small, the
// local one has already been filled.
int rtcGetSelectedCandidatePair(int pc, char* local, int localSize, char* remote, int remoteSize)
{
    return wrap([&] {
        std::string l, r;
        if (!getPeerConnection(pc)->selectedCandidatePair(&l, &r))
            return RTC_ERR_NOT_AVAIL;
        int a = copyOut(l, local, localSize);
        if (a < 0)
            return a;
        int b = copyOut(r, remote, remoteSize);
        if (b < 0)
            return b;
        return std::max(a, b);
    });
}

int rtcGetLocalAddress(int pc, char* buffer, int size)
{
    return wrap([&] {
        std::string l, r;
        // RTC_ERR_NOT_AVAIL until an address pair has been selected.
        if (!getPeerConnection(pc)->selectedAddresses(&l, &r))
            return RTC_ERR_NOT_AVAIL;
        return copyOut(l, buffer, size);
    });
}

int rtcGetRemoteAddress(int pc, char* buffer, int size)
{
    return wrap([&] {
        std::string l, r;
        if (!getPeerConnection(pc)->selectedAddresses(&l, &r))
            return RTC_ERR_NOT_AVAIL;
        return copyOut(r, buffer, size);
    });
}

int rtcAddTrackEx(int pc, const rtcTrackInit* init)
{
    return wrap([&] {
        if (!init)
            throw invalid("Unexpected null pointer for track init");
        auto peer = getPeerConnection(pc);
        CodecInfo codec;
        if (!codecInfo(init->codec, &codec))
            throw invalid("Unsupported codec");
        // The payload type must fit in the 7-bit RTP field.
        if (init->payloadType < 0 || init->payloadType > 127)
            throw invalid("Invalid payload type");
        sdp::LocalTrack d;
        d.kind = codec.kind;
        // The mid defaults to the codec kind, "video" or "audio"; an empty mid string is refused.
        d.mid = init->mid ? token(init->mid, "mid") : d.kind;
        if (d.mid.empty())
            throw invalid("Empty mid");
        d.payloadType = init->payloadType;
        d.encoding = codec.encoding;
        d.clockRate = codec.clockRate;
        d.encodingParams = codec.params;
        // Without a profile, the codec's default fmtp is used, which is empty for every codec but
        // H264 and Opus.
        d.fmtp = init->profile ? token(init->profile, "profile") : codec.profile;
        d.ssrc = init->ssrc;
        d.cname = token(init->name, "name");
        d.msid = token(init->msid, "msid");
        d.trackId = token(init->trackId, "track id");
        d.direction = direction(init->direction);

        int result = RTC_ERR_FAILURE;
        auto track = peer->addTrack(std::move(d), &result);
        // The code addTrack stored in `result` is returned unchanged.
        if (!track)
            return result;
        std::lock_guard<std::mutex> lock(reg().mutex);
        // The id is drawn only after addTrack succeeds, so a failed add uses no id.
        int id = ++reg().lastId;
        reg().trackMap.emplace(id, track);
        reg().trackPeerMap.emplace(id, pc);
        reg().userPointerMap.emplace(id, nullptr);
        return id;
    });
}

int rtcDeleteTrack(int tr)
{
    return wrap([&] {
        std::shared_ptr<Track> track;
        std::shared_ptr<PeerConnection> peer;
        {
            std::lock_guard<std::mutex> lock(reg().mutex);
            auto it = reg().trackMap.find(tr);
            if (it == reg().trackMap.end())
                throw invalid("Track ID does not exist");
            track = it->second;
            // operator[] inserts 0 for a missing entry, but eraseTrackLocked removes it at once,
            // and id 0 never names a peer connection, so `peer` stays null.
            auto p = reg().peerConnectionMap.find(reg().trackPeerMap[tr]);
            if (p != reg().peerConnectionMap.end())
                peer = p->second;
            eraseTrackLocked(tr);
        }
        // Callbacks are reset and the track is closed, then removed from its peer connection, all
        // outside the lock.
        track->resetCallbacks();
        track->close();
        if (peer)
            peer->removeTrack(track);
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb)
{
    return wrap([&] {
        auto track = getTrack(id);
        if (cb)
            track->onOpen.set([id, cb] { cb(id, getUserPointer(id)); });
        else
            track->onOpen.reset();
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb)
{
    return wrap([&] {
        auto track = getTrack(id);
        if (cb)
            track->onClosed.set([id, cb] { cb(id, getUserPointer(id)); });
        else
            track->onClosed.reset();
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb)
{
    return wrap([&] {
        auto track = getTrack(id);
        if (cb)
            track->onError.set([id, cb](std::string error) { cb(id, error.c_str(), getUserPointer(id)); });
        else
            track->onError.reset();
        return RTC_ERR_SUCCESS;
    });
}

bool rtcIsOpen(int id)
{
    auto track = findTrack(id);
    // An unknown id reads as not open and raises no error.
    return track && track->isOpen();
}

int rtcClose(int id)
{
    return wrap([&] {
        getTrack(id)->close();
        return RTC_ERR_SUCCESS;
    });
}

int rtcSendMessage(int id, const char* data, int size)
{
    return wrap([&] {
        if (!data && size != 0)
            throw invalid("Unexpected null pointer for data");
        auto track = getTrack(id);
        // A negative size means data is NUL-terminated and its length comes from strlen. A null
        // pointer is accepted only with size 0, which sends an empty message.
        size_t n = size >= 0 ? size_t(size) : std::strlen(data);
        auto message = make_message(data, n, Message::Binary);
        // A refused send becomes RTC_ERR_FAILURE through wrap.
        if (!track->send(std::move(message)))
            throw std::runtime_error("Track is not open");
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetH264Packetizer(int tr, const rtcPacketizerInit* init)
{
    return wrap([&] {
        auto track = getTrack(tr);
        // packetizerConfig rejects a null init before init->nalSeparator is read.
        auto config = packetizerConfig(track, init, 90000);
        H264RtpPacketizer::Separator separator;
        switch (init->nalSeparator) {
        case RTC_NAL_SEPARATOR_LENGTH:
            separator = H264RtpPacketizer::Separator::Length;
            break;
        case RTC_NAL_SEPARATOR_LONG_START_SEQUENCE:
            separator = H264RtpPacketizer::Separator::LongStartSequence;
            break;
        case RTC_NAL_SEPARATOR_SHORT_START_SEQUENCE:
            separator = H264RtpPacketizer::Separator::ShortStartSequence;
            break;
        case RTC_NAL_SEPARATOR_START_SEQUENCE:
            separator = H264RtpPacketizer::Separator::StartSequence;
            break;
        default:
            throw invalid("Unknown NAL unit separator");
        }
        // 0 selects RTC_DEFAULT_MAX_FRAGMENT_SIZE; anything below 3 is refused.
        size_t fragment = init->maxFragmentSize ? init->maxFragmentSize : RTC_DEFAULT_MAX_FRAGMENT_SIZE;
        if (fragment < 3)
            throw invalid("Fragment size too small");
        auto packetizer = std::make_shared<H264RtpPacketizer>(separator, config, fragment);
        // The config stored on the track is what getRtpConfig later gives to the SR reporter and
        // to the timestamp and capture-time setters.
        track->setRtpConfig(config);
        track->setMediaHandler(packetizer);
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetOpusPacketizer(int tr, const rtcPacketizerInit* init)
{
    return wrap([&] {
        auto track = getTrack(tr);
        auto config = packetizerConfig(track, init, 48000);
        auto packetizer = std::make_shared<OpusRtpPacketizer>(config);
        track->setRtpConfig(config);
        track->setMediaHandler(packetizer);
        return RTC_ERR_SUCCESS;
    });
}

int rtcChainRtcpSrReporter(int tr)
{
    return wrap([&] {
        auto track = getTrack(tr);
        // Refused as invalid until a packetizer has set the track's RTP config.
        track->chainMediaHandler(std::make_shared<RtcpSrReporter>(getRtpConfig(track)));
        return RTC_ERR_SUCCESS;
    });
}

int rtcChainRtcpNackResponder(int tr, unsigned int maxStoredPacketsCount)
{
    return wrap([&] {
        if (maxStoredPacketsCount == 0)
            throw invalid("NACK responder must store at least one packet");
        auto track = getTrack(tr);
        auto responder = std::make_shared<RtcpNackResponder>(maxStoredPacketsCount);
        track->chainMediaHandler(responder);
        std::lock_guard<std::mutex> lock(reg().mutex);
        // If the track was deleted after getTrack, the responder is not registered, so no map
        // entry outlives the track's id.
        if (reg().trackMap.count(tr))
            reg().rtcpNackResponderMap[tr] = responder;
        return RTC_ERR_SUCCESS;
    });
}

int rtcChainPliHandler(int tr, rtcPliHandlerCallbackFunc cb)
{
    return wrap([&] {
        if (!cb)
            throw invalid("Unexpected null pointer for PLI callback");
        auto track = getTrack(tr);
        track->chainMediaHandler(std::make_shared<PliHandler>([tr, cb] { cb(tr, getUserPointer(tr)); }));
        return RTC_ERR_SUCCESS;
    });
}

int rtcChainRembHandler(int tr, rtcRembHandlerCallbackFunc cb)
{
    return wrap([&] {
        if (!cb)
            throw invalid("Unexpected null pointer for REMB callback");
        auto track = getTrack(tr);
        track->chainMediaHandler(
            std::make_shared<RembHandler>([tr, cb](unsigned int bitrate) { cb(tr, bitrate, getUserPointer(tr)); }));
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetTrackRtpTimestamp(int id, uint32_t timestamp)
{
    return wrap([&] {
        // Replaces the config's atomic timestamp.
        getRtpConfig(getTrack(id))->timestamp.store(timestamp);
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetTrackCaptureTime(int id, int64_t monotonicUs)
{
    return wrap([&] {
        // Microseconds are stored as nanoseconds; the upper bound keeps the multiplication by 1000
        // from overflowing. Example: 1500000 µs becomes 1500000000 ns.
        if (monotonicUs < 0 || monotonicUs > INT64_MAX / 1000)
            throw invalid("Capture time out of range");
        getRtpConfig(getTrack(id))->captureTime.store(monotonicUs * 1000);
        return RTC_ERR_SUCCESS;
    });
}

int rtcChainPacingHandler(int tr, uint32_t bitrate, uint32_t interval)
{
    return wrap([&] {
        if (bitrate == 0 || interval == 0)
            throw invalid("Pacing bitrate and interval must be positive");
        auto track = getTrack(tr);
        // The interval is taken in milliseconds.
        auto pacer = std::make_shared<PacingHandler>(double(bitrate), std::chrono::milliseconds(interval));
        track->chainMediaHandler(pacer);
        std::lock_guard<std::mutex> lock(reg().mutex);
        // Same check as for the NACK responder: a pacer on a track deleted meanwhile is not
        // registered.
        if (reg().trackMap.count(tr))
            reg().pacingHandlerMap[tr] = pacer;
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetPacingBitrate(int tr, uint32_t bitrate)
{
    return wrap([&] {
        if (bitrate == 0)
            throw invalid("Pacing bitrate must be positive");
        auto pacer = getPacingHandler(tr);
        // Only tracks that went through rtcChainPacingHandler have a pacer.
        if (!pacer)
            throw invalid("Pacing handler does not exist");
        pacer->setBitrate(double(bitrate));
        return RTC_ERR_SUCCESS;
    });
}

int rtcGetPacingQueueStats(int tr, uint32_t* packets, uint32_t* bytes)
{
    return wrap([&] {
        auto pacer = getPacingHandler(tr);
        if (!pacer)
            throw invalid("Pacing handler does not exist");
        uint64_t p = 0, b = 0;
        pacer->getQueueStats(&p, &b);
        if (packets)
            *packets = uint32_t(std::min<uint64_t>(p, UINT32_MAX));
        if (bytes)
            *bytes = uint32_t(std::min<uint64_t>(b, UINT32_MAX));
        return RTC_ERR_SUCCESS;
    });
}

int rtcClearPacingQueue(int tr)
{
    return wrap([&] {
        auto pacer = getPacingHandler(tr);
        if (!pacer)
            throw invalid("Pacing handler does not exist");
        // Returns the number of packets dropped, clamped to INT_MAX. The NACK responder's stored
        // packets are cleared too, when the track has one.
        uint64_t dropped = pacer->clear();
        if (auto responder = getNackResponder(tr))
            responder->clear();
        return int(std::min<uint64_t>(dropped, INT_MAX));
    });
}

void rtcCleanup(void)
{
    // rtcCleanup ends and joins the library's threads, and the calling thread would be one of
    // them.
    if (ThreadPool::Instance().isWorkerThread() || transport::on_session_thread()) {
        RTC_LOG_ERR("rtcCleanup called from a callback; ignored");
        return;
    }
    std::unordered_map<int, std::shared_ptr<PeerConnection>> peers;
    std::unordered_map<int, std::shared_ptr<Track>> tracks;
    size_t count;
    {
        std::lock_guard<std::mutex> lock(reg().mutex);
        // Counts leftover entries for the warning; a track with a pacer or NACK responder counts
        // more than once.
        count = reg().peerConnectionMap.size() + reg().trackMap.size() + reg().pacingHandlerMap.size() +
                reg().rtcpNackResponderMap.size();
        // Swapping empties the registry under the lock, so a second call finds nothing; the
        // objects are handled outside the lock.
        peers.swap(reg().peerConnectionMap);
        tracks.swap(reg().trackMap);
        reg().trackPeerMap.clear();
        reg().userPointerMap.clear();
        reg().pacingHandlerMap.clear();
        reg().rtcpNackResponderMap.clear();
    }
    if (count > 0)
        RTC_LOG_WARN("%zu objects were not properly destroyed before cleanup", count);
    // Track callbacks are reset, but the tracks are not closed one by one; only the peer
    // connections are closed.
    for (auto& [id, t] : tracks)
        t->resetCallbacks();
    for (auto& [id, pc] : peers) {
        pc->resetCallbacks();
        pc->close();
    }
    // The last references held here are dropped before the threads are ended.
    tracks.clear();
    peers.clear();
    // Then every thread the library started: the sessions' own (their
    // layers close there), the workers (tasks already due still run), and
    // usrsctp's timer once no association is left.
    transport::end_all_sessions(kCleanupTimeoutMs);
    // Runs after the sessions have ended and before usrsctp is finished.
    ThreadPool::Instance().join();
    transport::sctp_library_finish(kCleanupTimeoutMs);
}
