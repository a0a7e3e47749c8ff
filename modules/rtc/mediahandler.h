// A link of a track's media handler chain. Outgoing messages run from the
// head of the chain to its end and what is left goes to the transport;
// incoming RTCP runs from the end back to the head. A handler may hold
// messages back (the pacer) or put messages on the transport itself with
// the send callback (reports, retransmissions).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "rtc/message.h"

namespace rtc {

namespace sdp {
struct Media;
}

class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    MediaHandler() = default;
    virtual ~MediaHandler() = default;
    MediaHandler(const MediaHandler&) = delete;
    MediaHandler& operator=(const MediaHandler&) = delete;

    // The track's negotiated media section, once the remote description
    // is applied.
    virtual void media(const sdp::Media& desc) {}
    virtual void incoming(message_vector& messages, const message_callback& send) {}
    virtual void outgoing(message_vector& messages, const message_callback& send) {}
    virtual bool requestKeyframe(const message_callback& send) { return false; }
    virtual bool requestBitrate(unsigned int bitrate, const message_callback& send) { return false; }

    // Appends `handler` (with whatever follows it) at the end of the chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    void setNext(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next() const;
    std::shared_ptr<MediaHandler> last();

    void mediaChain(const sdp::Media& desc);
    void incomingChain(message_vector& messages, const message_callback& send);
    void outgoingChain(message_vector& messages, const message_callback& send);
    bool requestKeyframeChain(const message_callback& send);
    bool requestBitrateChain(unsigned int bitrate, const message_callback& send);

private:
    std::vector<std::shared_ptr<MediaHandler>> links();

    mutable std::mutex mutex_;
    std::shared_ptr<MediaHandler> next_;
};

}  // namespace rtc
