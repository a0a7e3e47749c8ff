/*
 * Wraps one media section of a peer connection. Outgoing messages pass through the handler chain
 * to the transport callback, and incoming RTCP passes through the same chain. The handler and RTP
 * config sit behind mutex_, while open, closed and negotiated are atomics, so markOpen succeeds
 * only after negotiation and before close.
 */
#include "rtc/track.h"

namespace rtc {

Track::Track(message_callback transport, sdp::LocalTrack description)
    : description_(std::move(description)), send_(std::move(transport))
{
}

bool Track::send(message_ptr message)
{
    if (!message || !isOpen())
        return false;
    message_vector messages{std::move(message)};
    // The handler is copied out under mutex_, so the chain runs without the lock and may be
    // replaced meanwhile.
    if (auto handler = getMediaHandler())
        handler->outgoingChain(messages, send_);
    // Null entries left by the chain are skipped.
    for (auto& m : messages)
        if (m)
            send_(std::move(m));
    return true;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler_)
        handler_->addToChain(std::move(handler));
    else
        handler_ = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
}

void Track::setRtpConfig(std::shared_ptr<RtpPacketizationConfig> config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rtpConfig_ = std::move(config);
}

std::shared_ptr<RtpPacketizationConfig> Track::rtpConfig() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rtpConfig_;
}

void Track::close()
{
    // exchange lets only the first caller run onClosed.
    if (closed_.exchange(true))
        return;
    open_.store(false);
    onClosed.call();
}

void Track::resetCallbacks()
{
    onOpen.reset();
    onClosed.reset();
    onError.reset();
}

void Track::negotiated(const sdp::Media& media)
{
    negotiated_.store(true);
    if (auto handler = getMediaHandler())
        handler->mediaChain(media);
}

bool Track::markOpen()
{
    if (closed_.load() || !negotiated_.load())
        return false;
    // True only for the call that flips open_ from false.
    return !open_.exchange(true);
}

void Track::incoming(const uint8_t* rtcp, size_t size)
{
    auto handler = getMediaHandler();
    if (!handler || !isOpen())
        return;
    // The RTCP becomes one Control message; send_ is passed along so handlers can answer it.
    message_vector messages{make_message(rtcp, size, Message::Control)};
    handler->incomingChain(messages, send_);
}

}  // namespace rtc
