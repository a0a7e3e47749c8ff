// Incoming RTCP is outside data: split it, run every reader, the per-stream
// filter and the feedback handlers on it.
#include <cstdlib>
#include <vector>

#include "rtc/rtcphandlers.h"
#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every input also goes through the RTP header reader and the RTCP test, whatever its bytes
    // are.
    rtc::rtp::Header h;
    (void)rtc::rtp::parse(data, size, &h);
    (void)rtc::rtp::isRtcp(data, size);

    std::vector<rtc::rtcp::Packet> packets;
    if (rtc::rtcp::split(data, size, &packets)) {
        for (const auto& p : packets) {
            // Each split packet must lie wholly inside the input and hold at least the four-byte
            // RTCP common header.
            if (p.size < 4 || p.data < data || p.data + p.size > data + size)
                abort();
            (void)rtc::rtcp::mediaSsrc(p);
            (void)rtc::rtcp::reportBlockSsrcs(p);
            (void)rtc::rtcp::nackSequences(p);
            (void)rtc::rtcp::isPli(p);
            (void)rtc::rtcp::isFir(p);
            (void)rtc::rtcp::firSsrcs(p);
            (void)rtc::rtcp::parseRemb(p);
            (void)rtc::rtcp::targets(p);
        }
        // Three SSRCs: zero, one, and the SSRC of the packets stored in the NACK responder below,
        // so that the filter can match a stream that exists.
        for (uint32_t ssrc : {0u, 1u, 0x11223344u}) {
            auto mine = rtc::rtcp::filterFor(data, size, ssrc);
            std::vector<rtc::rtcp::Packet> again;
            if (!mine.empty() && !rtc::rtcp::split(mine.data(), mine.size(), &again))
                abort();  // a filtered compound is itself well-formed
        }
    }

    // Built once per process: the responder gets 80 twenty-byte packets of SSRC 0x11223344 with
    // sequences 0 to 79, more than the 64 given to its constructor, so a NACK in the input can
    // name stored and dropped sequences alike.
    static auto nack = [] {
        auto n = std::make_shared<rtc::RtcpNackResponder>(64);
        rtc::message_vector v;
        for (uint16_t s = 0; s < 80; ++s) {
            auto m = std::make_shared<rtc::Message>(20);
            rtc::rtp::writeHeader(m->bytes(), false, 96, s, 0, 0x11223344);
            v.push_back(m);
        }
        n->outgoing(v, nullptr);
        return n;
    }();
    static auto pli = std::make_shared<rtc::PliHandler>([] {});
    static auto remb = std::make_shared<rtc::RembHandler>([](unsigned) {});
    // Anything a handler sends back must be one of the stored 20-byte packets.
    rtc::message_callback send = [](rtc::message_ptr m) {
        if (!m || m->size() != 20)
            abort();
    };
    // The same input goes to all three handlers, each time as a single control message.
    for (auto* handler : {static_cast<rtc::MediaHandler*>(nack.get()), static_cast<rtc::MediaHandler*>(pli.get()),
                          static_cast<rtc::MediaHandler*>(remb.get())}) {
        rtc::message_vector v{rtc::make_message(data, size, rtc::Message::Control)};
        handler->incoming(v, send);
    }
    return 0;
}
