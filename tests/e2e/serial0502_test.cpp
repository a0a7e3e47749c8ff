// The robot arm through the real program, its servo controller a pty that
// stops reading for ten seconds while the phone floods it with servo
// moves: the heartbeat and the other commands go on, and once the board
// reads again it gets the watchdog's stop and nothing asked before it.
#include "controller_fixture.h"

namespace e2e {
namespace {

constexpr const char* kArm = "AB050200000001";
// Every servo frame of the flood carries move time 77; nothing else does.
constexpr const char* kFloodTime = "T0077!";

bool is_heartbeat(const std::string& p) { return p.find(R"("message_type":1})") != std::string::npos; }

TEST_F(ControllerSerial, RobotArmBoardThatStopsReadingHoldsNothingBackAndGetsNothingStale)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kFloodPerSecond = 100;
#else
    constexpr int kFloodPerSecond = 250;
#endif
    constexpr int kFloodMs = 4000;
    constexpr int kHoldMs = 10000;
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    const std::string beats = std::string("dev2app/") + kArm;
    ASSERT_TRUE(app.subscribe(beats, kStateWaitMs));
    start_serial(kArm, broker, config);
    ASSERT_TRUE(app.wait_connected(kStateWaitMs));
    const std::string topic = std::string("app2dev/") + kArm;
    const size_t centred = wire.wait_for("#005P1500T0500!");
    ASSERT_NE(centred, std::string::npos) << wire.text() << log_text();
    // a first move (the subscriptions are in place), its stop on the
    // silence, a heartbeat: the board then stops reading
    const size_t moved = drive_until(app, drive_cmd(100, 26, 1400), "#005P1400T0100!", centred);
    ASSERT_NE(moved, std::string::npos) << wire.text();
    ASSERT_NE(wire.wait_for("$TZ!$DST!", moved), std::string::npos) << wire.text().substr(moved);
    ASSERT_TRUE(app.wait_for(beats, is_heartbeat, kStateWaitMs));

    wire.hold(true);
    port.fill_input();
    const int64_t held_at = now_ms();
    const size_t from = wire.text().size();
    // every servo in turn, then the chassis forward halfway and a pin
    // command on a plain output (23) a little later
    const int commands = kFloodPerSecond * kFloodMs / 1000;
    const auto began = std::chrono::steady_clock::now();
    const size_t seen = trace().size();
    int64_t pin_sent = -1;
    for (int i = 0; i < commands; i++) {
        if (i == commands / 2)
            app.publish(topic, drive_cmd(0, 1, 100));
        if (i == commands * 6 / 10) {
            app.publish(topic, pin4(23, 1));
            pin_sent = now_ms();
        }
        app.publish(topic, drive_cmd(77, 21 + i % 6, 600 + (i * 37) % 1800));
        std::this_thread::sleep_until(began + std::chrono::microseconds(1000000LL * (i + 1) / kFloodPerSecond));
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(held_at + kHoldMs)));
    wire.hold(false);
    const int64_t resumed_at = now_ms();

    // the board reads what waited for it: the filler, then the stop
    size_t stop = std::string::npos;
    eventually([&] { return (stop = wire.text().find("$TZ!", from)) != std::string::npos; }, 10000);
    // heartbeats on until well after the board reads again
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::milliseconds(resumed_at + 4000)));

    int64_t pin_took = -1;
    {
        const std::vector<traced_t> t = trace();
        const int i = find(t, seen, "digitalWrite", 23, 1);
        if (i >= 0)
            pin_took = t[i].t_ms - pin_sent;
    }
    std::vector<int64_t> beat_at;
    for (const MqttMessage& m : app.messages())
        if (m.topic == beats && is_heartbeat(m.payload))
            beat_at.push_back(m.t_ms);
    int64_t widest = -1;
    for (size_t k = 1; k < beat_at.size(); k++)
        if (beat_at[k] > held_at && beat_at[k - 1] < resumed_at)
            widest = std::max(widest, beat_at[k] - beat_at[k - 1]);
    const std::string text = wire.text();
    std::string before_stop, after_stop;
    if (stop != std::string::npos) {
        before_stop = text.substr(from, stop - from);
        after_stop = text.substr(stop);
    }
    auto count = [](const std::string& s, const std::string& what) {
        int n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
            n++;
        return n;
    };
    std::cout << "heartbeat gap at most " << widest << " ms; pin command carried out " << pin_took
              << " ms after it was sent; " << count(before_stop, kFloodTime) << " flood frames before the stop, "
              << count(after_stop, kFloodTime) << " and " << count(after_stop, "$QJ!") << " chassis forward after it\n";
    ASSERT_NE(stop, std::string::npos) << "the stop never reached the board" << log_text();
    EXPECT_GE(widest, 0) << "no heartbeat around the stall";
    EXPECT_LE(widest, 4500);
    EXPECT_GE(pin_took, 0) << "the pin command was never carried out";
    EXPECT_LE(pin_took, kCommandBoundMs);
    EXPECT_EQ(after_stop.substr(0, 9), "$TZ!$DST!") << after_stop.substr(0, 200);
    EXPECT_EQ(count(after_stop, kFloodTime), 0) << after_stop.substr(0, 200);
    EXPECT_EQ(count(after_stop, "$QJ!"), 0) << after_stop.substr(0, 200);
}

}  // namespace
}  // namespace e2e
