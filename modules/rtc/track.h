// A media track of a peer connection: its SDP identity, its media handler
// chain and its open/closed state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/callback.h"
#include "rtc/mediahandler.h"
#include "rtc/rtppacketizer.h"
#include "rtc/sdp.h"

namespace rtc {

class Track final : public std::enable_shared_from_this<Track> {
public:
    // `transport` takes what leaves the chain (the peer connection's send).
    Track(message_callback transport, sdp::LocalTrack description);

    const sdp::LocalTrack& description() const { return description_; }
    const std::string& mid() const { return description_.mid; }

    bool isOpen() const { return open_.load() && !closed_.load(); }
    bool isClosed() const { return closed_.load(); }

    // One message through the chain; what the chain leaves goes to the
    // transport. False when the track is not open.
    bool send(message_ptr message);

    // Replaces the chain / appends to it.
    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    void setRtpConfig(std::shared_ptr<RtpPacketizationConfig> config);
    std::shared_ptr<RtpPacketizationConfig> rtpConfig() const;

    // Runs the closed callback on the caller's thread (once).
    void close();
    void resetCallbacks();

    synchronized_callback<> onOpen;
    synchronized_callback<> onClosed;
    synchronized_callback<std::string> onError;

    // Used by the peer connection.
    void negotiated(const sdp::Media& media);
    bool isNegotiated() const { return negotiated_.load(); }
    bool markOpen();  // true when the track opened now
    void incoming(const uint8_t* rtcp, size_t size);

private:
    const sdp::LocalTrack description_;
    message_callback send_;
    mutable std::mutex mutex_;
    std::shared_ptr<MediaHandler> handler_;
    std::shared_ptr<RtpPacketizationConfig> rtpConfig_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> negotiated_{false};
};

}  // namespace rtc
