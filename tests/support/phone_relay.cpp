/*
 * Plays the phone app's side of a call by polling, not callbacks. until_decoded walks new receiver
 * messages and new device messages with two cursors kept across calls. It forwards offers and
 * candidates through to_device and the device's answers and candidates through to_peer. After the
 * first offer has gone out it also asks the receiver for stats and checks each report with
 * decoded.
 */
#include "support/phone_relay.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <thread>

#include "core/json_ptr.h"

namespace testsupport {

namespace {

// Escapes s as a JSON string literal; if printing yields nothing, the empty literal is used.
std::string json_string(const std::string& s)
{
    json_ptr j(cJSON_CreateString(s.c_str()));
    char* t = cJSON_PrintUnformatted(j.get());
    std::string out = t ? t : "\"\"";
    cJSON_free(t);
    return out;
}

const char* string_member(const cJSON* o, const char* name)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

}  // namespace

// A missing field reads as -1, so a report passes on whichever set of names it carries: Chromium
// stats with 40 frames, 1 key frame and 60 audio packets meet the default 30, 1 and 50.
bool decoded(const PeerMessage& m, const DecodeGoal& g)
{
    return (m.num("inbound.video.framesDecoded") >= g.video_frames &&
            m.num("inbound.video.keyFramesDecoded") >= g.key_frames &&
            m.num("inbound.audio.packetsReceived") >= g.audio_packets) ||
           (m.num("video_frames") >= g.video_frames && m.num("video_keyframes") >= g.key_frames &&
            m.num("audio_frames") >= g.audio_packets);
}

PhoneRelay::PhoneRelay(WsServer& server, PeerProcess& peer)
    : server_(server), peer_(peer), seen_device_(server.received_except_pings().size())
{
}

PhoneRelay::PhoneRelay(WsServer& server, PeerProcess& peer, std::function<void(const PeerMessage&)> to_device)
    : PhoneRelay(server, peer)
{
    device_sink_ = std::move(to_device);
}

bool PhoneRelay::until_decoded(int timeout_ms, std::string* last, const DecodeGoal& goal)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
    auto next_stats = clock::now();
    while (clock::now() < end) {
        const auto pm = peer_.messages();
        // The loop stops at the first report meeting the goal; the extra increment moves past it
        // so the next call resumes after it.
        for (; seen_peer_ < pm.size(); ++seen_peer_) {
            const PeerMessage& m = pm[seen_peer_];
            if (m.type == "stats") {
                if (last)
                    *last = m.json;
                if (decoded(m, goal)) {
                    ++seen_peer_;
                    return true;
                }
            } else {
                to_device(m);
            }
        }
        const auto dm = server_.received_except_pings();
        for (; seen_device_ < dm.size(); ++seen_device_)
            to_peer(dm[seen_device_]);
        // next_stats starts at now, so the first request goes out on the first pass after the
        // offer.
        if (offered_ && clock::now() >= next_stats) {
            peer_.send("stats");
            next_stats = clock::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The app sends its offer in the typed form and its candidates in the
// object form without a mid.
void PhoneRelay::to_device(const PeerMessage& m)
{
    if (device_sink_) {
        // Only the first offer goes on, and candidates only after it; an earlier candidate is
        // dropped, not queued.
        if (m.type == "offer" && !offered_) {
            offered_ = true;
            device_sink_(m);
        } else if (m.type == "candidate" && offered_) {
            device_sink_(m);
        }
        return;
    }
    if (m.type == "offer" && !offered_) {
        offered_ = true;
        server_.send_text(R"({"type":"offer","sdp":)" + json_string(m.str("sdp")) + "}");
    } else if (m.type == "candidate" && offered_) {
        server_.send_text(R"({"candidate":{"candidate":)" + json_string(m.str("candidate")) +
                          R"(,"sdpMLineIndex":)" + std::to_string(int(m.num("sdpMLineIndex", 0))) + "}}");
    }
}

void PhoneRelay::to_peer(const std::string& text)
{
    // Text that is not a JSON object is ignored. A description wins over a candidate, each needs a
    // string sdp or candidate, and a missing sdpMLineIndex becomes 0.
    json_ptr doc(cJSON_Parse(text.c_str()));
    if (!cJSON_IsObject(doc.get()))
        return;
    if (const cJSON* d = cJSON_GetObjectItemCaseSensitive(doc.get(), "description")) {
        if (const char* sdp = string_member(d, "sdp"))
            peer_.send("answer", {{"sdp", sdp}});
    } else if (const cJSON* c = cJSON_GetObjectItemCaseSensitive(doc.get(), "candidate")) {
        const cJSON* line = cJSON_GetObjectItemCaseSensitive(c, "sdpMLineIndex");
        if (const char* cand = string_member(c, "candidate"))
            peer_.send_candidate(cand, cJSON_IsNumber(line) ? line->valueint : 0);
    }
}

}  // namespace testsupport
