// A push context and a main loop for the GStreamer sender: the loop runs
// the default main context on a thread of its own, as the push run does;
// operations run on it through run(); messages for the signaling service
// are captured.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "support/glib_call.h"
#include "support/support.h"
#include "video/gst_sender/gst_sender.h"
#include "video/webrtcpush.h"

namespace gsttest {

inline std::mutex g_sent_mu;
inline std::vector<std::string> g_sent;
inline int g_bursts = 0;

inline void capture_send(webrtcpush_app*, const char* text)
{
    std::lock_guard<std::mutex> lk(g_sent_mu);
    g_sent.emplace_back(text);
}
inline void capture_burst(int)
{
    std::lock_guard<std::mutex> lk(g_sent_mu);
    ++g_bursts;
}

inline std::vector<std::string> sent()
{
    std::lock_guard<std::mutex> lk(g_sent_mu);
    return g_sent;
}

inline std::string fixture(const std::string& name)
{
    std::ifstream f(std::string(VC_SOURCE_DIR) + "/tests/rtc/data/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A JSON value read by dotted path from a message ("description.sdp").
inline std::string json_path(const std::string& text, const std::string& path)
{
    JsonParser* p = json_parser_new();
    std::string out;
    if (json_parser_load_from_data(p, text.c_str(), -1, nullptr)) {
        JsonNode* n = json_parser_get_root(p);
        std::stringstream ss(path);
        std::string key;
        while (n && std::getline(ss, key, '.')) {
            if (!JSON_NODE_HOLDS_OBJECT(n)) {
                n = nullptr;
                break;
            }
            n = json_object_get_member(json_node_get_object(n), key.c_str());
        }
        if (n && JSON_NODE_HOLDS_VALUE(n)) {
            if (json_node_get_value_type(n) == G_TYPE_STRING)
                out = json_node_get_string(n);
            else
                out = std::to_string(json_node_get_int(n));
        }
    }
    g_object_unref(p);
    return out;
}

class SenderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        gst_init(nullptr, nullptr);
        saved_ = settings();
        // No outside service: every ICE server is this host, where nothing answers.
        auto& s = settings_mutable();
        s.ice_stun_host = s.ice_turn_host = s.ice_public_stun_host = s.ice_public_stun_host2 = "127.0.0.1";
        s.ice_local_addresses = {"127.0.0.1"};
        {
            std::lock_guard<std::mutex> lk(g_sent_mu);
            g_sent.clear();
            g_bursts = 0;
        }
        gst_sender_set_signal_ops_for_test(capture_send, capture_burst);
        app_.camera = "test";
        app_.mic_device = "test";
        app_.mic_enabled = 1;
        app_.use_mpp = 1;
        app_.member_id = "dev-1";
        loop_ = g_main_loop_new(nullptr, FALSE);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
        while (!g_main_loop_is_running(loop_))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override
    {
        if (HasFailure())
            for (const auto& l : log_.lines())
                std::fprintf(stderr, "log %d: %s\n", l.first, l.second.c_str());
        run([this] { gst_webrtc_pipeline_teardown(&app_); gst_webrtc_pipeline_stop_offer_retry(&app_); });
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        // Sources the session left on the default context.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        gst_sender_set_signal_ops_for_test(nullptr, nullptr);
        gst_sender_set_timings_for_test(gst_sender_timings_t{});
        gst_sender_set_clock_for_test(nullptr);
        settings_mutable() = saved_;
    }
    // Runs fn on the main loop and waits for it.
    void run(const std::function<void()>& fn) { testsupport::run_on_context(nullptr, fn); }
    // The first captured message holding `text`, after `from` messages.
    std::string wait_message(const std::string& text, int timeout_ms = 30000, size_t from = 0)
    {
        std::string found;
        testsupport::eventually(
            [&] {
                auto all = sent();
                for (size_t i = from; i < all.size(); ++i)
                    if (all[i].find(text) != std::string::npos) {
                        found = all[i];
                        return true;
                    }
                return false;
            },
            timeout_ms);
        return found;
    }
    int count_messages(const std::string& text)
    {
        int n = 0;
        for (const auto& m : sent())
            n += m.find(text) != std::string::npos;
        return n;
    }
    // Builds a session and applies a phone offer; the answer message.
    std::string answer_offer(const std::string& offer)
    {
        run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 2); });
        EXPECT_TRUE(gst_sender_snapshot_for_test().pipeline);
        const size_t from = sent().size();
        run([&] { gst_webrtc_pipeline_apply_remote_offer(&app_, offer.c_str()); });
        return wait_message(R"("type":"answer")", 30000, from);
    }

    settings_t saved_;
    webrtcpush_app app_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    testsupport::LogCapture log_;
};

}  // namespace gsttest
