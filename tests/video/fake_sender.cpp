/*
 * Replaces the rtc_client_* entry points with versions that record each call in one process-wide
 * state_t guarded by its mutex. A test calls reset() first, then sets start_result, refused_sdp or
 * answer_offers to steer outcomes, and afterwards reads the counters, the context copied at start,
 * and the offers and candidates in arrival order. rtc_client_start allocates the client that
 * rtc_client_stop deletes, and media_open is read here but never set.
 */
#include "fake_sender.h"

#include "video/native/rtc_client.h"
#include "video/webrtcpush.h"
#include "video/ws_signaling.h"

// Only its address matters: start allocates one into app->rtc and stop deletes it.
struct rtc_client {
    int unused = 0;
};

namespace fake_sender {

state_t& state()
{
    static state_t s;
    return s;
}

void reset()
{
    state_t& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.start_result = 0;
    s.answer_offers = false;
    s.refused_sdp.clear();
    s.active = s.media_open = false;
    s.starts = s.stops = s.resets = 0;
    s.offers.clear();
    s.candidates.clear();
    s.calls.clear();
    s.dev.clear();
    s.camera.clear();
    s.mic_device.clear();
    s.mic_enabled = -1;
    s.app = nullptr;
}

}  // namespace fake_sender

using fake_sender::state;

int rtc_client_start(webrtcpush_app* app)
{
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    ++s.starts;
    s.dev = app->dev;
    s.camera = app->camera;
    s.mic_device = app->mic_device;
    s.mic_enabled = app->mic_enabled;
    s.app = app;
    // The context is recorded even on a forced failure; then no client is made and the set value
    // is returned as is.
    if (s.start_result != 0)
        return s.start_result;
    app->rtc = new rtc_client;
    return 0;
}

void rtc_client_stop(webrtcpush_app* app)
{
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    ++s.stops;
    delete app->rtc;
    app->rtc = nullptr;
}

void rtc_client_reset(webrtcpush_app*)
{
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    ++s.resets;
    s.active = false;
}

int rtc_client_handle_offer(webrtcpush_app* app, const char* sdp)
{
    bool answer;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lk(s.mu);
        s.offers.push_back(sdp);
        s.calls.push_back(std::string("offer ") + sdp);
        // A refused offer is still kept in offers and calls but leaves active unchanged.
        if (sdp == s.refused_sdp)
            return -1;
        s.active = true;
        answer = s.answer_offers;
    }
    // The answer is sent after the lock is released, so mu is not held during the send.
    if (answer) {
        if (auto id = app_member_id_copy(app))
            ws_send_text(app, ws_answer_message(*id, std::string("answer to ") + sdp).c_str());
    }
    return 0;
}

void rtc_client_handle_remote_ice(webrtcpush_app*, JsonObject* candidate)
{
    JsonNode* node = json_node_init_object(json_node_alloc(), candidate);
    char* text = json_to_string(node, FALSE);
    json_node_unref(node);
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.candidates.push_back(text);
    s.calls.push_back(std::string("candidate ") + text);
    g_free(text);
}

int rtc_client_is_active(webrtcpush_app*)
{
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.active ? 1 : 0;
}

int rtc_client_media_open(webrtcpush_app*)
{
    auto& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.media_open ? 1 : 0;
}
