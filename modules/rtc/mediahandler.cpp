/*
 * Each handler guards only its own next_ link with its mutex. The chain operations walk a snapshot
 * taken by links() and call the virtual hooks with no lock held, so a hook may relink the chain
 * while the walk goes on.
 */
#include "rtc/mediahandler.h"

namespace rtc {

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler)
{
    last()->setNext(std::move(handler));
}

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
}

// Follows next() from this handler and returns the final one; on a cycle it returns whichever
// handler the 1024th step reached.
std::shared_ptr<MediaHandler> MediaHandler::last()
{
    auto current = shared_from_this();
    // A chain is short; the bound only stops a handler linked to itself.
    for (int i = 0; i < 1024; ++i) {
        auto n = current->next();
        if (!n)
            break;
        current = std::move(n);
    }
    return current;
}

std::vector<std::shared_ptr<MediaHandler>> MediaHandler::links()
{
    std::vector<std::shared_ptr<MediaHandler>> out;
    auto current = shared_from_this();
    // Stops at 1024 entries, so a cycle still yields a bounded list.
    while (current && out.size() < 1024) {
        out.push_back(current);
        current = current->next();
    }
    return out;
}

void MediaHandler::mediaChain(const sdp::Media& desc)
{
    for (auto& h : links())
        h->media(desc);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send)
{
    auto chain = links();
    // Stops as soon as a handler leaves messages empty.
    for (auto it = chain.rbegin(); it != chain.rend() && !messages.empty(); ++it)
        (*it)->incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send)
{
    for (auto& h : links())
        h->outgoing(messages, send);
}

bool MediaHandler::requestKeyframeChain(const message_callback& send)
{
    bool handled = false;
    for (auto& h : links())
        handled = h->requestKeyframe(send) || handled;
    return handled;
}

bool MediaHandler::requestBitrateChain(unsigned int bitrate, const message_callback& send)
{
    bool handled = false;
    for (auto& h : links())
        handled = h->requestBitrate(bitrate, send) || handled;
    return handled;
}

}  // namespace rtc
