// The push run loop with a fake sender against a local signaling server.
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <thread>

#include "core/settings.h"
#include "fake_sender.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "support/support.h"
#include "support/test_ca.h"
#include "support/ws_server.h"
#include "video/stream_mode/runtime_deps.h"
#include "video/webrtcpush.h"
#include "video/ws_signaling.h"

using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WsServer;

namespace {

// The exact keep-alive frame the push sends; tests compare received frames with it byte for byte,
// and SignalingMessages checks that kWsPingText holds the same text.
const char* kPing = R"({"type":"ping","message":"keeplive"})";

// Device number handed to webrtcpush_set_device_number_source in SetUp. It shows up in the
// handshake query, the connect and start log lines and the phone page URL the tests expect. A
// string literal, so the returned pointer stays valid for the whole run.
const char* test_device_number() { return "AB0202000001"; }

// Each test runs webrtcpush_run_blocking on its own thread against a local WsServer, while the
// fake sender records what the push hands it. The helpers below read that record under its mutex
// because the push thread writes it.
class PushRun : public ::testing::Test {
protected:
    // Order matters here: the commands are stubbed and a push verdict is given before any test can
    // start the push. The file root is pointed at the temp dir, so the ALSA lists are read from
    // there and tests that write no lists get none.
    void SetUp() override
    {
        // A copy of the global settings; tests change settings_mutable() freely and TearDown puts
        // this copy back.
        saved_ = settings();
        stubs_.add("apt-get");
        stubs_.add("sudo");
        fake_sender::reset();
        // Reset clears any verdict a previous test left. Without the set call that follows,
        // run_blocking returns -1 at once with no log, as NoVerdictReturnsAtOnceWithoutALog shows.
        runtime_deps_reset_for_test();
        runtime_deps_set_push_ok(true);
        // Must be set before start(), since the run reads the device number when it builds the
        // signaling URL and the sender context.
        webrtcpush_set_device_number_source(test_device_number);
        settings_mutable().root = root_.path();
        settings_mutable().signaling_origin_host = "web.test";
        settings_mutable().camera_device = "test";
        settings_mutable().microphone_device = "auto";
        // The tests under ContextCarriesTheMicrophoneAndCamera write proc/asound files below this
        // root.
        fileroot_set(root_.path());
    }

    // stop() comes first: a std::thread destroyed while still joinable calls std::terminate, and
    // the run thread also uses server_ state through the push. The server goes next, then the
    // global settings, file root and test hooks are restored.
    void TearDown() override
    {
        stop();
        server_.reset();
        settings_mutable() = saved_;
        fileroot_set("");
        webrtcpush_set_device_number_source(nullptr);
        // Only two periods are passed here, while start() passes a debounce too; this returns the
        // test periods to 0 before the next test sets its own.
        ws_signaling_set_periods_for_test(0, 0);
        runtime_deps_reset_for_test();
    }

    // Starts the server and the push; waits until the device has joined.
    void start(WsServer::Tls tls = WsServer::Tls::none, int ping_ms = 60000, int reconnect_ms = 50,
               bool wait_join = true)
    {
        // The server is made first because its base_url becomes the signaling_url the run reads.
        server_ = std::make_unique<WsServer>(tls);
        settings_mutable().signaling_url = server_->base_url();
        // The periods are set before the thread starts so the run picks them up from its first
        // connect. debounce_ms_ must be set by a test before it calls start().
        ws_signaling_set_periods_for_test(ping_ms, reconnect_ms, debounce_ms_);
        // The run's return value lands in rc_ when the loop exits; only stop() joins this thread.
        runner_ = std::thread([this] { rc_ = webrtcpush_run_blocking(); });
        // Tests that expect the connection to fail, such as the untrusted TLS case, pass false,
        // since no connection would ever open.
        if (wait_join) {
            ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }, 30000));
        }
    }

    // Request, then join. Because of the joinable check, a test that calls stop() itself leaves
    // nothing for TearDown to do.
    void stop()
    {
        if (runner_.joinable()) {
            webrtcpush_request_stop();
            runner_.join();
        }
    }

    // Sends an id message, then waits for the push to log that member id, which proves the loop
    // has read it before the test sends anything that depends on it.
    void join_as(const std::string& id)
    {
        server_->send_text(R"({"type":"id","message":")" + id + "\"}");
        ASSERT_TRUE(eventually([&] { return log_.has_text("webrtcpush: signaling memberId=" + id); }));
    }

    // Each accessor copies one field under the fake sender's mutex and returns it by value, so
    // callers compare snapshots without holding the lock while the push thread writes.
    std::vector<std::string> offers()
    {
        auto& s = fake_sender::state();
        std::lock_guard<std::mutex> lk(s.mu);
        return s.offers;
    }
    std::vector<std::string> candidates()
    {
        auto& s = fake_sender::state();
        std::lock_guard<std::mutex> lk(s.mu);
        return s.candidates;
    }
    int resets()
    {
        auto& s = fake_sender::state();
        std::lock_guard<std::mutex> lk(s.mu);
        return s.resets;
    }
    bool peer_active()
    {
        auto& s = fake_sender::state();
        std::lock_guard<std::mutex> lk(s.mu);
        return s.active;
    }
    // Sets the flags the fake sender reports to the push. The leave tests need active to be true
    // for a reset, and the close tests use media_open to choose between resetting the peer and
    // keeping its media.
    void set_peer(bool active, bool media_open)
    {
        auto& s = fake_sender::state();
        std::lock_guard<std::mutex> lk(s.mu);
        s.active = active;
        s.media_open = media_open;
    }

    settings_t saved_;
    TempDir root_;
    LogCapture log_;
    // a failed start disables the push, which installs the browser packages
    testsupport::StubCommands stubs_;
    std::unique_ptr<WsServer> server_;
    std::thread runner_;
    // Stays -99 until the run thread stores its result, so a run that never returned is told apart
    // from one that returned 0 or -1.
    int rc_ = -99;
    // Fed as the third period to ws_signaling_set_periods_for_test in start().
    int debounce_ms_ = 0;  // 0: the 40 ms of the device
};

// A 40 ms ping period gets at least two pings within the wait. With no member id and no offer,
// every frame the server receives must be a ping. A clean stop returns 0, closes with code 1000,
// and starts and stops the sender once each.
TEST_F(PushRun, JoinsAsTheDeviceSendsExactPingsAndStopsCleanly)
{
    start(WsServer::Tls::none, 40);
    auto hs = server_->handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].path, "/websocket");
    EXPECT_EQ(hs[0].query, "dev=AB0202000001");
    EXPECT_EQ(hs[0].origin, "https://web.test");
    EXPECT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_INFO, "webrtcpush: WebSocket connected dev=AB0202000001"); }));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO,
                         "webrtcpush libdatachannel started dev=AB0202000001 device=test fps=24 "
                         "bitrate=1400000..3200000"));
    // At least two pings, so the ping timer has fired again after the first one.
    ASSERT_TRUE(eventually([&] { return server_->count_received(kPing) >= 2; }));
    for (const auto& f : server_->received())
        EXPECT_EQ(f.text, kPing);
    EXPECT_TRUE(webrtcpush_is_running());

    stop();
    EXPECT_EQ(rc_, 0);
    EXPECT_FALSE(webrtcpush_is_running());
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush exited"));
    ASSERT_TRUE(eventually([&] { return !server_->client_close_codes().empty(); }));
    EXPECT_EQ(server_->client_close_codes()[0], 1000);
    auto& s = fake_sender::state();
    EXPECT_EQ(s.starts, 1);
    EXPECT_EQ(s.stops, 1);
}

TEST(VideoSettings, KeysAndSignalingScheme)
{
    settings_t s;
    std::string error;
    ASSERT_TRUE(settings_parse(R"({"signaling_url":"ws://127.0.0.1:9","signaling_origin_host":"w.test",)"
                               R"("camera_device":"/dev/video2","microphone_device":"test","ca_file":"/etc/ca.pem"})",
                               &s, &error))
        << error;
    EXPECT_EQ(s.signaling_url, "ws://127.0.0.1:9");
    EXPECT_EQ(s.signaling_origin_host, "w.test");
    EXPECT_EQ(s.camera_device, "/dev/video2");
    EXPECT_EQ(s.microphone_device, "test");
    EXPECT_EQ(s.ca_file, "/etc/ca.pem");
    settings_t b = settings_builtin();
    EXPECT_EQ(b.camera_device, "auto");
    EXPECT_EQ(b.microphone_device, "auto");
    EXPECT_EQ(b.ca_file, "");
    EXPECT_EQ(b.signaling_url.rfind("wss://", 0), 0u);
    EXPECT_FALSE(settings_parse(R"({"signaling_url":"http://sig.example"})", &s, &error));
    EXPECT_EQ(error, "\"signaling_url\" must begin with wss:// or ws://");
}

TEST(SignalingUrl, DeviceNumberIsEncodedAndBaseSlashDropped)
{
    EXPECT_EQ(ws_signaling_url("wss://sig.example:8443", "AB0202000001"),
              "wss://sig.example:8443/websocket?dev=AB0202000001");
    // The trailing slash of the base is dropped before /websocket. The device number is
    // percent-encoded: "A B&x=1" becomes A%20B%26x%3D1, so a space, & or = cannot end the dev
    // value.
    EXPECT_EQ(ws_signaling_url("wss://sig.example/", "A B&x=1"), "wss://sig.example/websocket?dev=A%20B%26x%3D1");
}

// Members are written in a fixed order with no spaces: memberId first, then the payload. The last
// case shows that an empty sdpMid is sent as "0".
TEST(SignalingMessages, AnswerAndCandidateAreCompactInMemberOrder)
{
    EXPECT_EQ(ws_answer_message("17", "v=0\r\n"),
              R"({"memberId":"17","description":{"type":"answer","sdp":"v=0\r\n"}})");
    EXPECT_EQ(ws_candidate_message("17", "candidate:1 1 udp 2 127.0.0.1 5000 typ host", 1, "video"),
              R"({"memberId":"17","candidate":{"candidate":"candidate:1 1 udp 2 127.0.0.1 5000 typ host",)"
              R"("sdpMLineIndex":1,"sdpMid":"video"}})");
    EXPECT_EQ(ws_candidate_message("a1", "candidate:x", 0, ""),
              R"({"memberId":"a1","candidate":{"candidate":"candidate:x","sdpMLineIndex":0,"sdpMid":"0"}})");
    EXPECT_STREQ(kWsPingText, kPing);
}

// The first two cases set the id to 17, then to a1. A 1.5 or a true message does not replace it:
// the log, cleared before each case, must again show memberId=a1.
TEST_F(PushRun, MemberIdFromIntegerOrStringOnly)
{
    start();
    struct {
        const char* message;
        const char* logged;
    } cases[] = {
        {R"({"type":"id","message":17})", "webrtcpush: signaling memberId=17"},
        {R"({"type":"id","message":"a1"})", "webrtcpush: signaling memberId=a1"},
        {R"({"type":"id","message":1.5})", "webrtcpush: signaling memberId=a1"},
        {R"({"type":"id","message":true})", "webrtcpush: signaling memberId=a1"},
    };
    // Each case clears the log first, so a match can only come from this case's frame.
    for (const auto& c : cases) {
        log_.clear();
        server_->send_text(c.message);
        EXPECT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_INFO, c.logged); })) << c.message;
    }
    // without "message" nothing happens; the next line proves the order
    log_.clear();
    // An id message without a message member logs no id; the num frame sent after it is read
    // afterwards, so once its log appears the earlier frame has surely been handled.
    server_->send_text(R"({"type":"id"})");
    server_->send_text(R"({"type":"num","message":3})");
    ASSERT_TRUE(eventually([&] { return log_.has_text("num peers=3"); }));
    EXPECT_FALSE(log_.has_text("memberId="));
}

// At peers=1 the push logs the phone page URL, built from signaling_origin_host and the device
// number; at peers=2 it logs no such URL.
TEST_F(PushRun, PeerCountLogsThePhonePageWhenAlone)
{
    start();
    server_->send_text(R"({"type":"num","message":1})");
    ASSERT_TRUE(eventually([&] { return log_.has_text("waiting for phone"); }));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: signaling num peers=1"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: waiting for phone https://web.test/client.html?dev=AB0202000001"));
    log_.clear();
    server_->send_text(R"({"type":"num","message":2})");
    ASSERT_TRUE(eventually([&] { return log_.has_text("num peers=2"); }));
    EXPECT_FALSE(log_.has_text("waiting for phone"));
}

// The first three offers arrive within the debounce, so only offer-3 is applied; it also shows the
// description form of an offer. "(7 bytes)" is the length of the sdp: "offer-1" has 7 characters.
// The two "applying" lines match the two applied offers.
TEST_F(PushRun, OffersWithinTheDebounceApplyOnlyTheLast)
{
    start();
    join_as("7");
    server_->send_text(R"({"type":"offer","sdp":"offer-1"})");
    server_->send_text(R"({"type":"offer","sdp":"offer-2"})");
    server_->send_text(R"({"description":{"type":"offer","sdp":"offer-3"}})");
    ASSERT_TRUE(eventually([&] { return !offers().empty(); }));
    // a later offer comes after the third and nothing in between
    server_->send_text(R"({"type":"offer","sdp":"offer-4"})");
    // The order offer-3, then offer-4 shows that nothing older than the third offer slipped in
    // between.
    ASSERT_TRUE(eventually([&] { return offers().size() >= 2; }));
    EXPECT_EQ(offers(), (std::vector<std::string>{"offer-3", "offer-4"}));
    EXPECT_EQ(log_.count("webrtcpush: applying phone offer (libdatachannel)"), 2);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: phone offer received (7 bytes), debouncing"));
}

// An offer that comes before any member id is held with a log, not applied, then applied once
// join_as gives the id.
TEST_F(PushRun, OfferBeforeMemberIdIsHeldUntilTheId)
{
    start();
    server_->send_text(R"({"type":"offer","sdp":"early"})");
    ASSERT_TRUE(eventually([&] { return log_.has_text("phone offer held (awaiting memberId)"); }));
    EXPECT_TRUE(offers().empty());
    join_as("9");
    ASSERT_TRUE(eventually([&] { return !offers().empty(); }));
    EXPECT_EQ(offers(), std::vector<std::string>{"early"});
}

// The first frame's description has no sdp, which ends the handling of that frame, so its
// candidate "candidate:skip" never reaches the sender. Answers are not applied as offers, but the
// candidate in the third frame still goes through.
TEST_F(PushRun, DescriptionWithoutSdpEndsTheMessageAndAnswersAreIgnored)
{
    start();
    join_as("5");
    server_->send_text(R"({"description":{"type":"offer"},"candidate":{"candidate":"candidate:skip"}})");
    server_->send_text(R"({"type":"answer","sdp":"x"})");
    server_->send_text(R"({"description":{"type":"answer","sdp":"x"},"candidate":{"candidate":"candidate:c"}})");
    ASSERT_TRUE(eventually([&] { return !candidates().empty(); }));
    EXPECT_EQ(candidates(), std::vector<std::string>{R"({"candidate":"candidate:c"})"});
    EXPECT_TRUE(offers().empty());
}

// Candidates need no member id. A nested candidate object is passed on with its members in their
// own order. Top-level fields are gathered as candidate, sdpMLineIndex, sdpMid (c[1] shows this
// order), and a non-string sdpMid such as 7 is left out.
TEST_F(PushRun, CandidatesReachTheSenderAsObjects)
{
    start();
    server_->send_text(
        R"({"candidate":{"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host","sdpMid":"0","sdpMLineIndex":0}})");
    server_->send_text(R"({"sdpMid":"0","candidate":"candidate:2 1 udp 1 127.0.0.1 40001 typ host","sdpMLineIndex":0})");
    server_->send_text(R"({"type":"other","candidate":"candidate:3","sdpMid":7})");
    ASSERT_TRUE(eventually([&] { return candidates().size() == 3; }));
    auto c = candidates();
    EXPECT_EQ(c[0],
              R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host","sdpMid":"0","sdpMLineIndex":0})");
    EXPECT_EQ(c[1], R"({"candidate":"candidate:2 1 udp 1 127.0.0.1 40001 typ host","sdpMLineIndex":0,"sdpMid":"0"})");
    EXPECT_EQ(c[2], R"({"candidate":"candidate:3"})");
}

// The fake peer starts inactive, so the first leave resets nothing and logs nothing. The num frame
// behind it proves the leave was read. Once the peer is active, a leave resets it once.
TEST_F(PushRun, LeaveResetsOnlyALivePeer)
{
    start();
    server_->send_text(R"({"type":"leave"})");
    server_->send_text(R"({"type":"num","message":5})");
    ASSERT_TRUE(eventually([&] { return log_.has_text("num peers=5"); }));
    EXPECT_FALSE(log_.has_text("peer left"));
    EXPECT_EQ(resets(), 0);

    set_peer(true, false);
    server_->send_text(R"({"type":"leave"})");
    ASSERT_TRUE(eventually([&] { return resets() == 1; }));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: peer left, reset libdatachannel peer"));
}

// A second member of the room leaving must not cut the phone's stream:
// where the offer and the leave name their senders, only the phone's own
// leave resets its peer; a leave that names no sender still does.
TEST_F(PushRun, LeaveOfAnotherRoomMemberLeavesThePhonesPeer)
{
    // The offer naming phone-1 is applied and records phone-1 as the phone. Leaves from viewer-2
    // and viewer-3 are logged as ignored without a reset; phone-1's own leave resets.
    start();
    join_as("7");
    set_peer(true, false);
    server_->send_text(R"({"type":"offer","sdp":"offer-1","memberId":"phone-1"})");
    ASSERT_TRUE(eventually([&] { return !offers().empty(); }));
    server_->send_text(R"({"type":"leave","memberId":"viewer-2"})");
    server_->send_text(R"({"type":"leave","from":"viewer-3"})");
    ASSERT_TRUE(eventually([&] { return log_.has_text("leave of room member viewer-3 ignored"); }));
    EXPECT_TRUE(log_.has_text("leave of room member viewer-2 ignored (the phone is phone-1)"));
    EXPECT_EQ(resets(), 0);

    server_->send_text(R"({"type":"leave","memberId":"phone-1"})");
    ASSERT_TRUE(eventually([&] { return resets() == 1; }));

    // an offer naming no sender: a leave resets as before
    server_->send_text(R"({"type":"offer","sdp":"offer-2"})");
    ASSERT_TRUE(eventually([&] { return offers().size() == 2; }));
    server_->send_text(R"({"type":"leave","memberId":"viewer-2"})");
    ASSERT_TRUE(eventually([&] { return resets() == 2; }));
}

// The forms in which the service names the member that left: beside
// "memberId" and "from", "message" (as its "id" message carries an id),
// an integer or a string. The phone here is member 7.
TEST_F(PushRun, LeaveFormsNameTheMemberThatLeft)
{
    struct {
        const char* leave;
        bool resets;
    } cases[] = {
        {R"({"type":"leave","message":3})", false},
        {R"({"type":"leave","message":"viewer-2"})", false},
        {R"({"type":"leave","memberId":3})", false},
        {R"({"type":"leave","from":"3"})", false},
        {R"({"type":"leave","memberId":"3","message":7})", false},
        {R"({"type":"leave","message":7})", true},
        {R"({"type":"leave","message":"7"})", true},
        {R"({"type":"leave","from":7})", true},
        {R"({"type":"leave"})", true},
        // a "message" that is no member id names nobody
        {R"({"type":"leave","message":1.5})", true},
        {R"({"type":"leave","message":{"id":3}})", true},
    };
    start();
    // 5 is the device's own member id; the phone, member 7, is named only in the offers.
    join_as("5");
    size_t n = 0;
    for (const auto& c : cases) {
        // Each offer has a distinct sdp, so the count n shows that this round's offer was applied
        // before its leave is sent.
        server_->send_text(R"({"type":"offer","sdp":"offer-)" + std::to_string(++n) + R"(","memberId":7})");
        ASSERT_TRUE(eventually([&] { return offers().size() == n; })) << c.leave;
        set_peer(true, false);
        const int before = resets();
        log_.clear();
        server_->send_text(c.leave);
        // Waits for either outcome, so the checks below see a settled state whichever way the case
        // goes.
        ASSERT_TRUE(eventually([&] { return resets() > before || log_.has_text("ignored (the phone is 7)"); }))
            << c.leave;
        EXPECT_EQ(resets() > before, c.resets) << c.leave;
        EXPECT_EQ(log_.has_text("ignored (the phone is 7)"), !c.resets) << c.leave;
    }
}

// Only the offer the peer answers tells who the phone is: another member's
// offer that the sender refuses leaves the phone's leave its meaning.
TEST_F(PushRun, ARefusedOfferDoesNotNameThePhone)
{
    // The fake sender refuses this sdp, so viewer-2's offer fails with an error log and does not
    // replace phone-1 as the phone; phone-1's leave then still resets.
    fake_sender::state().refused_sdp = "viewer-offer";
    start();
    join_as("5");
    server_->send_text(R"({"type":"offer","sdp":"phone-offer","memberId":"phone-1"})");
    ASSERT_TRUE(eventually([&] { return offers().size() == 1; }));
    server_->send_text(R"({"type":"offer","sdp":"viewer-offer","memberId":"viewer-2"})");
    ASSERT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_ERROR, "libdatachannel: failed to apply phone offer"); }));
    server_->send_text(R"({"type":"leave","memberId":"phone-1"})");
    ASSERT_TRUE(eventually([&] { return resets() == 1 || log_.has_text("ignored (the phone is"); }));
    EXPECT_EQ(resets(), 1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: peer left, reset libdatachannel peer"));
}

// A NUL inside a string would cut "leave" or a member id short.
TEST_F(PushRun, MessageWithANulInAStringIsDropped)
{
    // The peer is live, so a leave read as plain "leave" would reset it. The escaped NUL makes the
    // whole frame be dropped with a log, and the num frame behind it shows the loop went on.
    start();
    set_peer(true, false);
    server_->send_text(R"({"type":"leave\u0000junk"})");
    server_->send_text(R"({"type":"num","message":4})");
    ASSERT_TRUE(eventually([&] { return log_.has_text("num peers=4"); }));
    EXPECT_TRUE(log_.has_text("signaling message with a NUL in a string dropped"));
    EXPECT_EQ(resets(), 0);
}

// Only "{" is a JSON parse error with a warning. null, blank or empty text, an array and a number
// are all dropped quietly. Each frame is followed by a num frame, so its log proves the bad frame
// was handled first.
TEST_F(PushRun, MalformedFramesAreDropped)
{
    start();
    struct {
        const char* frame;
        bool warns;
    } cases[] = {
        {"null", false}, {"  null \n", false}, {"", false}, {"   ", false},
        {"{", true},     {"[1,2]", false},     {"42", false},
    };
    for (const auto& c : cases) {
        log_.clear();
        server_->send_text(c.frame);
        server_->send_text(R"({"type":"num","message":4})");
        ASSERT_TRUE(eventually([&] { return log_.has_text("num peers=4"); })) << c.frame;
        bool warned = false;
        for (const auto& l : log_.lines())
            warned = warned || (l.first == LOG_LEVEL_WARN && l.second.rfind("JSON parse error: ", 0) == 0);
        EXPECT_EQ(warned, c.warns) << '"' << c.frame << '"';
    }
}

// 60000 bytes of '[' are dropped by the depth check, whose log gives the byte count, and an offer
// afterwards is still applied. The 100000-byte frame instead costs the connection; after the
// reconnect the old member id is gone, hence join_as("8").
TEST_F(PushRun, DeeplyNestedOrOversizeFramesLeaveTheLoopAnswering)
{
    start();
    join_as("7");
    // Within the frame limit: refused by the nesting scan before the parser.
    server_->send_text(std::string(60000, '['));
    ASSERT_TRUE(eventually([&] {
        return log_.has_text("webrtcpush: signaling message nested deeper than 32 levels dropped (60000 bytes)");
    }));
    server_->send_text(R"({"type":"offer","sdp":"after-nesting"})");
    ASSERT_TRUE(eventually([&] { return offers().size() == 1; }));
    // Over it: libsoup closes the connection, the client comes back.
    server_->send_text(std::string(100000, '['));
    ASSERT_TRUE(eventually([&] { return log_.has_text("reconnect"); }, 10000));
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }, 30000));
    join_as("8");
    server_->send_text(R"({"type":"offer","sdp":"after-oversize"})");
    ASSERT_TRUE(eventually([&] { return offers().size() == 2; }));
    EXPECT_EQ(offers(), (std::vector<std::string>{"after-nesting", "after-oversize"}));
}

TEST_F(PushRun, CandidatesOfADebouncedOfferFollowIt)
{
    // calls holds offers and candidates in the order the sender got them, which is what this test
    // is about.
    auto calls = [] {
        auto& s = fake_sender::state();
        std::lock_guard<std::mutex> lk(s.mu);
        return s.calls;
    };
    start();
    server_->send_text(R"({"type":"offer","sdp":"held"})");
    server_->send_text(R"({"candidate":{"candidate":"candidate:held"}})");
    ASSERT_TRUE(eventually([&] { return log_.has_text("phone offer held (awaiting memberId)"); }));
    join_as("3");
    // Two calls: the held offer, then the candidate that came after it, both released by the id.
    ASSERT_TRUE(eventually([&] { return calls().size() == 2; }));
    // A re-offer and its candidates right behind it, within the debounce.
    server_->send_text(R"({"type":"offer","sdp":"re-offer"})");
    server_->send_text(R"({"candidate":{"candidate":"candidate:new-1"}})");
    server_->send_text(R"({"candidate":{"candidate":"candidate:new-2"}})");
    // The two new candidates wait behind the debouncing re-offer instead of overtaking it, giving
    // five calls in arrival order.
    ASSERT_TRUE(eventually([&] { return calls().size() == 5; }));
    EXPECT_EQ(calls(), (std::vector<std::string>{"offer held", R"(candidate {"candidate":"candidate:held"})",
                                                 "offer re-offer", R"(candidate {"candidate":"candidate:new-1"})",
                                                 R"(candidate {"candidate":"candidate:new-2"})"}));
    // With no offer waiting, a candidate goes straight on.
    server_->send_text(R"({"candidate":{"candidate":"candidate:late"}})");
    ASSERT_TRUE(eventually([&] { return calls().size() == 6; }));
}

// Frames come faster than the loop idles: what waits for the sender is
// bounded where the frames arrive, not once the loop gets to it. The
// frames go through the connection's handler with the loop held off, then
// the loop runs what they left.
TEST(SignalingFlood, WorkWaitingForTheLoopIsBoundedOnArrival)
{
    struct {
        const char* name;
        std::string (*frame)(int i);
        bool peer;
        size_t candidates;  // newest first..last reach the sender
        int first, resets;
    } cases[] = {
        {"candidates",
         [](int i) { return R"({"candidate":{"candidate":"candidate:)" + std::to_string(i) + R"("}})"; }, false, 64,
         936, 0},
        {"the phone's leaves", [](int) { return std::string(R"({"type":"leave"})"); }, true, 0, 0, 1},
    };
    for (const auto& c : cases) {
        LogCapture log;
        fake_sender::reset();
        fake_sender::state().active = c.peer;
        webrtcpush_app app;
        for (int i = 0; i < 1000; i++) {
            std::string f = c.frame(i);
            ws_signaling_handle_text_for_test(&app, f.data(), f.size());
        }
        // g_main_context_iteration with may_block FALSE returns FALSE once nothing was dispatched,
        // which ends the loop.
        for (int i = 0; i < 100000 && g_main_context_iteration(nullptr, FALSE); i++) {
        }
        auto& s = fake_sender::state();
        std::lock_guard<std::mutex> lk(s.mu);
        ASSERT_EQ(s.candidates.size(), c.candidates) << c.name;
        if (c.candidates) {
            EXPECT_EQ(s.candidates.front(), R"({"candidate":"candidate:)" + std::to_string(c.first) + R"("})");
            EXPECT_EQ(s.candidates.back(), R"({"candidate":"candidate:999"})");
        }
        EXPECT_EQ(s.resets, c.resets) << c.name;
    }
}

// A server close with code 1000 always reconnects. The peer is reset only when media_open is
// false; with media open it is kept. The member id is lost either way, so a later offer is held.
TEST_F(PushRun, ServerCloseReconnectsAndResetsThePeerOnlyWithoutMedia)
{
    struct {
        bool media_open;
        const char* warning;
        int resets;
    } cases[] = {
        {false, "webrtcpush: WebSocket closed code=1000, reconnect (reset peer)", 1},
        {true, "webrtcpush: WebSocket closed code=1000, reconnect (keep media)", 0},
    };
    start();
    // Counts handshakes: one for the start and one for each reconnect.
    int joins = 1;
    for (const auto& c : cases) {
        join_as("11");
        int before = resets();
        set_peer(true, c.media_open);
        log_.clear();
        server_->close_all(1000);
        ASSERT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_WARN, c.warning); })) << c.warning;
        ++joins;
        ASSERT_TRUE(eventually([&] { return server_->handshakes().size() == size_t(joins); }));
        ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
        // the member id is gone: an offer is held until the next id
        server_->send_text(R"({"type":"offer","sdp":"after-close"})");
        ASSERT_TRUE(eventually([&] { return log_.has_text("phone offer held (awaiting memberId)"); }));
        if (c.resets) {
            ASSERT_TRUE(eventually([&] { return resets() == before + c.resets; }));
        }
        EXPECT_EQ(resets(), before + c.resets);
        // The peer is cleared so the next case starts from an inactive one.
        set_peer(false, false);
    }
}

// The peer outlives a reconnect that keeps its media, and so does what the
// device knows of the phone: another room member's leave still leaves the
// peer alone, the phone's own still ends it.
TEST_F(PushRun, AReconnectKeepingMediaKeepsThePhone)
{
    start();
    join_as("5");
    server_->send_text(R"({"type":"offer","sdp":"live","memberId":"phone-1"})");
    ASSERT_TRUE(eventually([&] { return offers().size() == 1; }));
    set_peer(true, true);
    server_->close_all(1000);
    ASSERT_TRUE(
        eventually([&] { return log_.has(LOG_LEVEL_WARN, "webrtcpush: WebSocket closed code=1000, reconnect (keep media)"); }));
    ASSERT_TRUE(eventually([&] { return server_->handshakes().size() == 2 && server_->open_connections() == 1; }));
    join_as("6");

    server_->send_text(R"({"type":"leave","memberId":"viewer-2"})");
    ASSERT_TRUE(eventually([&] { return resets() > 0 || log_.has_text("leave of room member viewer-2 ignored"); }));
    EXPECT_TRUE(log_.has_text("leave of room member viewer-2 ignored (the phone is phone-1)"));
    EXPECT_EQ(resets(), 0);
    EXPECT_TRUE(peer_active());

    server_->send_text(R"({"type":"leave","memberId":"phone-1"})");
    ASSERT_TRUE(eventually([&] { return resets() == 1; }));
}

// An offer still debouncing when the socket closes goes with the socket:
// applied, its answer could name no member id. The debounce is drawn out
// here so the close surely comes within it, and the reconnect waits
// longer than the debounce, so by the reconnect an offer that was kept
// would have been applied.
TEST_F(PushRun, AnOfferDebouncingWhenTheSocketClosesIsDropped)
{
    struct {
        bool media_open;
        const char* warning;
    } cases[] = {
        {false, "webrtcpush: WebSocket closed code=1000, reconnect (reset peer)"},
        {true, "webrtcpush: WebSocket closed code=1000, reconnect (keep media)"},
    };
    // The fake sender answers each applied offer, so its answer is sent as
    // ws_answer_message(member id, "answer to " + sdp).
    fake_sender::state().answer_offers = true;
    debounce_ms_ = 400;
    start(WsServer::Tls::none, 60000, 500);
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "m" + std::to_string(++n);
        join_as(id);
        set_peer(true, c.media_open);
        // Counts offers already applied, so only this round's offers are compared below.
        const size_t applied = offers().size();
        const std::string stale = "stale-" + id;
        server_->send_text(R"({"type":"offer","sdp":")" + stale + R"("})");
        server_->close_all(1000);
        ASSERT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_WARN, c.warning); })) << c.warning;
        ASSERT_TRUE(eventually([&] { return server_->handshakes().size() == size_t(n + 1); })) << c.warning;
        ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; })) << c.warning;

        const std::string next = "m" + std::to_string(n) + "b";
        join_as(next);
        const std::string fresh = "fresh-" + id;
        server_->send_text(R"({"type":"offer","sdp":")" + fresh + R"("})");
        const std::string answer = ws_answer_message(next, "answer to " + fresh);
        // The fresh offer's answer carries the new member id and reaches the server once.
        ASSERT_TRUE(eventually([&] { return server_->count_received(answer) == 1; })) << c.warning;
        auto got = offers();
        EXPECT_EQ(std::vector<std::string>(got.begin() + applied, got.end()), std::vector<std::string>{fresh})
            << c.warning;
        // No frame the server received holds the stale sdp, in an answer or any other message.
        for (const auto& m : server_->received_except_pings())
            EXPECT_EQ(m.find(stale), std::string::npos) << m;
        set_peer(false, false);
    }
}

// A leave keeps its place behind the offer that came before it: where the
// offer waits out its debounce (or a member id) as the leave comes, the
// offer and the leave of its sender leave no peer, and no answer goes to
// the phone that left. Only a leave and an offer that name the same member
// are the same sender's: a leave naming nobody, or the offer naming nobody,
// ends the live peer as it comes and the offer is answered (a service may
// relay the old session's leave just behind the phone's new offer). The
// debounce is drawn out so that the leave surely comes within it.
TEST_F(PushRun, ALeaveKeepsItsPlaceBehindTheOfferBeforeIt)
{
    struct {
        const char* name;
        const char* earlier;  // an offer applied first: the live peer's; null: none
        const char* offer;
        const char* leave;
        bool before_id;  // offer and leave before the member id
        bool applied;    // the offer reaches the sender
        bool peer;       // a peer at the end
        int resets;      // live peers the leave ended
    } cases[] = {
        {"the phone re-offers and leaves", R"({"type":"offer","sdp":"live","memberId":"phone-1"})",
         R"({"type":"offer","sdp":"again","memberId":"phone-1"})", R"({"type":"leave","memberId":"phone-1"})", false,
         false, false, 1},
        {"offer and leave naming nobody, no peer yet", nullptr, R"({"type":"offer","sdp":"again"})",
         R"({"type":"leave"})", false, true, true, 0},
        {"offer and leave naming nobody, a live peer", R"({"type":"offer","sdp":"live"})",
         R"({"type":"offer","sdp":"again"})", R"({"type":"leave"})", false, true, true, 1},
        {"the phone re-offers, a leave naming nobody", R"({"type":"offer","sdp":"live","memberId":"phone-1"})",
         R"({"type":"offer","sdp":"again","memberId":"phone-1"})", R"({"type":"leave"})", false, true, true, 1},
        {"an offer naming nobody, the phone's leave", R"({"type":"offer","sdp":"live","memberId":"phone-1"})",
         R"({"type":"offer","sdp":"again"})", R"({"type":"leave","memberId":"phone-1"})", false, true, true, 1},
        {"held for the member id, a leave naming nobody", nullptr,
         R"({"type":"offer","sdp":"again","memberId":"phone-1"})", R"({"type":"leave"})", true, true, true, 0},
        {"another member's offer: its own leave ends the live peer too",
         R"({"type":"offer","sdp":"live","memberId":"phone-1"})",
         R"({"type":"offer","sdp":"again","memberId":"phone-2"})", R"({"type":"leave","memberId":"phone-2"})", false,
         false, false, 1},
        {"a third member leaves: the new offer stands", R"({"type":"offer","sdp":"live","memberId":"phone-1"})",
         R"({"type":"offer","sdp":"again","memberId":"phone-2"})", R"({"type":"leave","memberId":"viewer-3"})", false,
         true, true, 0},
        {"held for the member id, then the leave", nullptr, R"({"type":"offer","sdp":"again","memberId":"phone-1"})",
         R"({"type":"leave","memberId":"phone-1"})", true, false, false, 0},
    };
    const std::string answer = ws_answer_message("5", "answer to again");
    for (const auto& c : cases) {
        fake_sender::reset();
        fake_sender::state().answer_offers = true;
        log_.clear();
        debounce_ms_ = 400;
        start();
        // Cases marked before_id send the offer and leave first, so both are held for the member
        // id.
        if (!c.before_id)
            join_as("5");
        if (c.earlier) {
            server_->send_text(c.earlier);
            ASSERT_TRUE(eventually([&] { return offers().size() == 1; })) << c.name;
        }
        const size_t before = offers().size();
        // the peer count behind them shows both were read
        server_->send_texts({c.offer, c.leave, R"({"type":"num","message":9})"});
        ASSERT_TRUE(eventually([&] { return log_.has_text("num peers=9"); })) << c.name;
        if (c.before_id)
            join_as("5");
        if (c.applied) {
            EXPECT_TRUE(eventually([&] { return server_->count_received(answer) == 1; }, 20000)) << c.name;
            EXPECT_FALSE(log_.has_text("phone offer dropped")) << c.name;
        } else {
            EXPECT_TRUE(
                log_.has(LOG_LEVEL_INFO, "webrtcpush: phone offer dropped, its sender left before it was applied"))
                << c.name;
            // past the debounce: the offer never comes
            EXPECT_FALSE(eventually([&] { return offers().size() > before; }, 1000)) << c.name;
            EXPECT_EQ(server_->count_received(answer), 0) << c.name;
        }
        EXPECT_EQ(offers().size(), before + (c.applied ? 1 : 0)) << c.name;
        EXPECT_EQ(peer_active(), c.peer) << c.name;
        EXPECT_EQ(resets(), c.resets) << c.name;
        // Stop and drop the server so the next case starts a fresh run and a fresh connection.
        stop();
        server_.reset();
    }
}

// Ping every 20 ms and reconnect every 30 ms. While the server is gone, the send queue stays at
// two entries however many ping periods pass. A stale answer for member 21 is dropped once member
// 22 joins.
TEST_F(PushRun, SurvivesTheServerGoingAwayWithABoundedQueue)
{
    fake_sender::state().answer_offers = true;
    start(WsServer::Tls::none, 20, 30);
    join_as("21");
    server_->send_text(R"({"type":"offer","sdp":"first"})");
    const std::string first_answer = ws_answer_message("21", "answer to first");
    ASSERT_TRUE(eventually([&] { return server_->count_received(first_answer) == 1; }));

    server_->stop();
    ASSERT_TRUE(eventually([&] { return log_.has_text("webrtcpush: WebSocket connect failed: "); }));
    // A late answer for the old member id, made while offline.
    const std::string stale = ws_answer_message("21", "stale answer");
    // A null first argument to ws_send_text queues the text while the socket is down.
    ws_send_text(nullptr, stale.c_str());
    // Many ping periods offline: one ping waits, beside the stale answer.
    auto failures = [&] {
        int n = 0;
        for (const auto& l : log_.lines())
            n += l.second.rfind("webrtcpush: WebSocket connect failed: ", 0) == 0;
        return n;
    };
    const int before = failures();
    size_t most_queued = 0;
    ASSERT_TRUE(eventually(
        [&] {
            // Samples the peak queue length across at least ten failed connects.
            most_queued = std::max(most_queued, ws_signaling_queued_for_test());
            return failures() >= before + 10;
        },
        10000));
    EXPECT_EQ(most_queued, 2u);  // one ping and the stale answer, after 10+ ping periods

    // Listening again lets the next reconnect through.
    server_->listen();
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }, 10000));
    join_as("22");
    server_->send_text(R"({"type":"offer","sdp":"second"})");
    const std::string second_answer = ws_answer_message("22", "answer to second");
    ASSERT_TRUE(eventually([&] { return server_->count_received(second_answer) == 1; }));
    EXPECT_EQ(server_->count_received(stale), 0);
    // The stale answer was never sent, and the drop is logged with its count.
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: dropped 1 queued message(s) of an old memberId"));
}

// Send times recorded by the observer; g_get_monotonic_time is in microseconds, so 15000 is 15 ms.
std::mutex s_sent_mu;
std::vector<std::pair<std::string, int64_t>> s_sent;
void record_send(const char* text)
{
    std::lock_guard<std::mutex> lk(s_sent_mu);
    s_sent.emplace_back(text, g_get_monotonic_time());
}

// Six candidates are queued before any member id. After the join they go out in order, each at
// least 15 ms after the one before; pings are left out of the timing.
TEST_F(PushRun, SendsArePacedOnePerFifteenMilliseconds)
{
    start();
    ws_signaling_set_send_observer_for_test(record_send);
    // Made before the service gave us our id: they wait, then go out together.
    std::vector<std::string> sent;
    for (int i = 0; i < 6; ++i) {
        sent.push_back(ws_candidate_message("3", "candidate:" + std::to_string(i), 0, "0"));
        ws_send_text(nullptr, sent.back().c_str());
    }
    // All six wait in the queue before the id arrives.
    ASSERT_TRUE(eventually([&] { return ws_signaling_queued_for_test() == 6; }));
    join_as("3");
    ASSERT_TRUE(eventually([&] { return server_->received_except_pings() == sent; }));
    // The observer is removed before s_sent is read, so no further sends are recorded.
    ws_signaling_set_send_observer_for_test(nullptr);
    std::lock_guard<std::mutex> lk(s_sent_mu);
    std::vector<int64_t> t;
    for (const auto& s : s_sent)
        if (s.first != kPing)
            t.push_back(s.second);
    ASSERT_EQ(t.size(), 6u);
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(t[i] - t[i - 1], 15000) << i;
}

// With ca_file set to the test CA, the TLS server signed by it is accepted and the handshake
// carries the device query.
TEST_F(PushRun, TlsWithTheConfiguredCa)
{
    settings_mutable().ca_file = testsupport::test_ca().ca_cert;
    start(WsServer::Tls::trusted);
    EXPECT_EQ(server_->handshakes().at(0).query, "dev=AB0202000001");
}

// wait_join is false because no connection opens: TLS fails before the WebSocket upgrade, so no
// handshake is recorded.
TEST_F(PushRun, TlsRefusesAServerTheCaDidNotSign)
{
    settings_mutable().ca_file = testsupport::test_ca().ca_cert;
    start(WsServer::Tls::untrusted, 60000, 50, false);
    // a TLS handshake is slow under the sanitizers
    ASSERT_TRUE(eventually([&] { return log_.has_text("webrtcpush: WebSocket connect failed: "); }, 30000));
    EXPECT_TRUE(server_->handshakes().empty());
}

// Before start and after stop, a soft refresh logs a skip and resets nothing. While running, it
// resets the peer once and keeps the socket, leaving a single handshake.
TEST_F(PushRun, SoftRefreshResetsThePeerOnlyWhileRunning)
{
    webrtcpush_request_soft_refresh();
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "webrtcpush soft refresh skipped: push loop not running"));
    EXPECT_EQ(resets(), 0);
    start();
    join_as("4");
    webrtcpush_request_soft_refresh();
    ASSERT_TRUE(eventually([&] { return resets() == 1; }));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush soft refresh: reset pipeline only, keep WS"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush soft refresh: libdatachannel peer reset, WS kept"));
    EXPECT_EQ(server_->handshakes().size(), 1u);
    stop();
    log_.clear();
    webrtcpush_request_soft_refresh();
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "webrtcpush soft refresh skipped: push loop not running"));
}

// A hard refresh reconnects, giving a second handshake, and resets the peer at least once.
TEST_F(PushRun, HardRefreshReconnects)
{
    start();
    join_as("8");
    webrtcpush_request_refresh();
    ASSERT_TRUE(eventually([&] { return server_->handshakes().size() == 2u; }));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush refresh: reset pipeline + signaling (hard)"));
    EXPECT_GE(resets(), 1);
}

// Runs on the test thread without start(). With the verdict cleared, run_blocking returns -1 with
// no log and never starts the sender.
TEST_F(PushRun, NoVerdictReturnsAtOnceWithoutALog)
{
    runtime_deps_reset_for_test();
    EXPECT_EQ(webrtcpush_run_blocking(), -1);
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(fake_sender::state().starts, 0);
}

// A start result of -1 makes the first run fail with two error logs and switches off
// webrtcpush_should_use_mpp. A second run returns -1 without starting the sender again: starts
// stays 1.
TEST_F(PushRun, SenderStartFailureDisablesThePush)
{
    fake_sender::state().start_result = -1;
    EXPECT_TRUE(webrtcpush_should_use_mpp());
    EXPECT_EQ(webrtcpush_run_blocking(), -1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "webrtcpush: libdatachannel sender start failed"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "webrtcpush fatal: libdatachannel sender start failed"));
    EXPECT_FALSE(webrtcpush_should_use_mpp());
    EXPECT_FALSE(webrtcpush_is_running());
    EXPECT_EQ(webrtcpush_run_blocking(), -1);
    EXPECT_EQ(fake_sender::state().starts, 1);
}

TEST_F(PushRun, ContextCarriesTheMicrophoneAndCamera)
{
    // root_.sub creates the proc/asound directory and returns its path; the pcm file below is
    // written into the same directory.
    testsupport::write_file(root_.sub("proc/asound") + "/cards",
                            " 0 [rockchipes8388 ]: rockchip_es8388 - rockchip,es8388\n"
                            " 1 [Device         ]: USB-Audio - USB PnP Sound Device\n");
    testsupport::write_file(root_.path() + "/proc/asound/pcm",
                            "00-00: ES8388 HiFi es8388-hifi-0 : : playback 1 : capture 1\n"
                            "01-00: USB Audio : USB Audio : playback 1 : capture 1\n");
    // Card 1 has a capture line in pcm, so auto picks hw:1,0 and the sender gets plughw:1,0 with
    // the mic enabled.
    start();
    auto& s = fake_sender::state();
    EXPECT_EQ(s.dev, "AB0202000001");
    EXPECT_EQ(s.camera, "test");
    EXPECT_EQ(s.mic_enabled, 1);
    EXPECT_EQ(s.mic_device, "plughw:1,0");
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: auto mic hw:1,0"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush ALSA: hw:1,0 -> plughw:1,0"));
}

// SetUp writes no ALSA lists under the temp root, so the mic is off and a warning is logged.
TEST_F(PushRun, WithoutAlsaListsAudioIsOff)
{
    start();
    EXPECT_EQ(fake_sender::state().mic_enabled, 0);
    EXPECT_EQ(fake_sender::state().mic_device, "");
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "webrtcpush: no ALSA capture in /proc/asound/pcm, audio off"));
}

// --- microphone pick from the ALSA lists --------------------------------

struct AlsaCase {
    // Names the generated test through the name lambda of the suite.
    const char* name;
    const char* cards;  // null: no file
    const char* pcm;    // null: no file
    const char* want;   // null: none
};

class AlsaPick : public ::testing::TestWithParam<AlsaCase> {};

// Each case builds its own temp root; the file root is reset right after the pick so the
// expectations run with it restored.
TEST_P(AlsaPick, Picks)
{
    const AlsaCase& c = GetParam();
    TempDir root;
    root.sub("proc/asound");
    if (c.cards)
        testsupport::write_file(root.path() + "/proc/asound/cards", c.cards);
    if (c.pcm)
        testsupport::write_file(root.path() + "/proc/asound/pcm", c.pcm);
    fileroot_set(root.path());
    std::optional<std::string> got = pick_alsa_capture_hw();
    fileroot_set("");
    if (c.want)
        EXPECT_EQ(got.value_or("(none)"), c.want);
    else
        EXPECT_FALSE(got) << *got;
}

// A card line followed by an indented continuation line; usb_continuation_line_is_not_a_card shows
// the continuation is not read as a second card.
const char* kOnboard = " 0 [rockchipes8388 ]: rockchip_es8388 - rockchip,es8388\n"
                       "                      rockchip,es8388\n";

// Cases: the last USB card with a capture line wins, card 2 over card 1; a USB card without
// capture falls back to onboard card 0; "01" reads as card 1; the device number after the dash is
// kept; without a cards file the first capture line wins; no pcm file, no capture line or an empty
// pcm gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlsaPick,
    ::testing::Values(
        AlsaCase{"last_usb_card_wins",
                 " 0 [rockchipes8388 ]: rockchip_es8388 - rockchip,es8388\n"
                 " 1 [Device         ]: USB-Audio - USB PnP Sound Device\n"
                 "                      C-Media USB PnP Sound Device at usb-fc880000.usb-1\n"
                 " 2 [Camera         ]: USB-Audio - USB Camera\n",
                 "00-00: ES8388 HiFi : : playback 1 : capture 1\n"
                 "01-00: USB Audio : USB Audio : playback 1 : capture 1\n"
                 "02-00: USB Audio : USB Audio : capture 1\n",
                 "hw:2,0"},
        AlsaCase{"usb_without_capture_uses_onboard",
                 " 0 [rockchipes8388 ]: rockchip_es8388 - rockchip,es8388\n"
                 " 1 [Device         ]: USB-Audio - USB PnP Sound Device\n",
                 "00-00: ES8388 HiFi : : playback 1 : capture 1\n"
                 "01-00: USB Audio : USB Audio : playback 1\n",
                 "hw:0,0"},
        AlsaCase{"leading_zero_is_decimal",
                 " 0 [rockchipes8388 ]: rockchip_es8388\n"
                 " 1 [Device         ]: USB-Audio - usb sound\n",
                 "01-00: USB Audio : USB Audio : capture 1\n", "hw:1,0"},
        AlsaCase{"capture_device_number_kept", nullptr, "00-00: a : : playback 1\n00-03: b : : capture 1\n", "hw:0,3"},
        AlsaCase{"no_cards_file_takes_first_capture", nullptr,
                 "00-00: a : : playback 1\n03-01: b : : capture 1\n04-00: c : : capture 1\n", "hw:3,1"},
        AlsaCase{"usb_continuation_line_is_not_a_card", kOnboard,
                 "00-00: ES8388 HiFi : : playback 1 : capture 1\n", "hw:0,0"},
        AlsaCase{"no_pcm_file", kOnboard, nullptr, nullptr},
        AlsaCase{"no_capture_line", kOnboard, "00-00: ES8388 HiFi : : playback 1\n", nullptr},
        AlsaCase{"empty_pcm", kOnboard, "", nullptr}),
    [](const ::testing::TestParamInfo<AlsaCase>& i) { return std::string(i.param.name); });

}  // namespace
