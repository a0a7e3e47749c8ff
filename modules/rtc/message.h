// Messages travelling through a track's media handler chain.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace rtc {

using binary = std::vector<std::byte>;

struct FrameInfo {
    using clock = std::chrono::steady_clock;
    explicit FrameInfo(uint32_t ts, std::optional<clock::time_point> capture = std::nullopt)
        : timestamp(ts), captureTime(capture)
    {
    }
    uint32_t timestamp;  // RTP timestamp of the frame
    // When the frame was sampled, if the sender said: sender reports tie
    // the RTP timestamp to this instant.
    std::optional<clock::time_point> captureTime;
};

struct Message : binary {
    // Binary: a media frame before packetizing, an RTP packet after it.
    // Control: one compound RTCP packet.
    enum Type { Binary, Control };

    explicit Message(size_t size = 0, Type t = Binary) : binary(size), type(t) {}
    template <typename It>
    Message(It begin, It end, Type t = Binary) : binary(begin, end), type(t) {}

    Type type;
    std::shared_ptr<FrameInfo> frameInfo;

    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data()); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(data()); }
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
// Puts one message on the transport at once (RTP for Binary, RTCP for
// Control), bypassing the rest of the chain.
using message_callback = std::function<void(message_ptr)>;

inline message_ptr make_message(const void* data, size_t size, Message::Type type = Message::Binary)
{
    auto p = static_cast<const std::byte*>(data);
    return std::make_shared<Message>(p, p + size, type);
}

}  // namespace rtc
