// The ride-on car through the real program, its relay board a pty that
// answers every frame: floods of drive commands never outlast the phone's
// silence, an automatic sequence drives it, the relays of a pair are never
// open together, a link that stalls gets nothing old after the stop and
// holds no command back, and a board that never answers sees the same
// relay cycle under a sequence as under a phone.
#include "controller_fixture.h"

namespace e2e {
namespace {

constexpr const char* kRideOnCar = "AB010500000001";
const std::string kForwardOpen = bytes({0x00, 0xF1, 0xFF});
const std::string kLeftOpen = bytes({0x00, 0xF3, 0xFF});
// the stop: back, forward, left and right close
const std::string kCloses = bytes({0x00, 0x02, 0xFF, 0x00, 0x01, 0xFF, 0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF});

const std::string kBackOpen = bytes({0x00, 0xF2, 0xFF});
const std::string kRightOpen = bytes({0x00, 0xF4, 0xFF});

// A relay frame on the wire: relay 0 forward, 1 back, 2 left, 3 right.
struct relay_frame_t {
    size_t at;
    int relay;
    bool open;
};
// Every open and close frame (00 Fn FF, 00 0n FF) of the wire, in order.
std::vector<relay_frame_t> relay_frames(const std::string& wire)
{
    std::vector<relay_frame_t> out;
    for (size_t i = 0; i + 2 < wire.size();) {
        const auto b = static_cast<unsigned char>(wire[i + 1]);
        const bool framed = wire[i] == 0 && static_cast<unsigned char>(wire[i + 2]) == 0xFF;
        if (framed && ((b >= 0xF1 && b <= 0xF4) || (b >= 0x01 && b <= 0x04))) {
            out.push_back({i, (b & 0x0F) - 1, b >= 0xF1});
            i += 3;
        } else {
            i++;
        }
    }
    return out;
}
// Where the board had both relays of a pair open, as "forward+back at N".
std::vector<std::string> both_open(const std::string& wire)
{
    bool open[4] = {false, false, false, false};
    std::vector<std::string> out;
    for (const relay_frame_t& f : relay_frames(wire)) {
        open[f.relay] = f.open;
        if (open[0] && open[1])
            out.push_back("forward+back at " + std::to_string(f.at));
        if (open[2] && open[3])
            out.push_back("left+right at " + std::to_string(f.at));
    }
    return out;
}

// Frames `what` in text at or after from.
int count_of(const std::string& text, const std::string& what, size_t from)
{
    int n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

class RideOnCar : public ControllerSerial {
protected:
    // Up, connected, its start-up closes on the wire, and a first forward
    // open (the subscriptions are in place); the position after it.
    size_t start_driving(MosquittoBroker& broker, HttpsServer& config, MqttProbe& app)
    {
        wire.answer_each_read(bytes({0x00, 0x00, 0xFF}));
        start_serial(kRideOnCar, broker, config);
        EXPECT_TRUE(app.wait_connected(kStateWaitMs));
        // the set-up's closes, then the link stop's four (no command yet)
        const std::string start_frames = kCloses + kCloses + kCloses + kCloses + kCloses;
        const size_t started = wire.wait_for(start_frames);
        EXPECT_NE(started, std::string::npos) << hex(wire.text()) << log_text();
        if (started == std::string::npos)
            return started;
        const size_t open = drive_until(app, drive_cmd(0, 1, 150), kForwardOpen, started + start_frames.size());
        EXPECT_NE(open, std::string::npos) << hex(wire.text());
        return open;
    }
};

struct flood_case_t {
    const char* name;
    int per_second;
    int commands;
};
void PrintTo(const flood_case_t& c, std::ostream* os) { *os << c.name; }

class RideOnCarFlood : public RideOnCar, public ::testing::WithParamInterface<flood_case_t> {};

// Forward commands faster than the frames go out: the car closes within
// the stop bound of the last command, and nothing opens after the closes.
TEST_P(RideOnCarFlood, ClosesOnTheSilenceAfterTheLastCommand)
{
    const flood_case_t& c = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    ASSERT_NE(start_driving(broker, config, app), std::string::npos);

    const std::string topic = std::string("app2dev/") + kRideOnCar;
    const std::string cmd = drive_cmd(0, 1, 150);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < c.commands; i++) {
        app.publish(topic, cmd);
        std::this_thread::sleep_until(began + std::chrono::microseconds(1000000LL * (i + 1) / c.per_second));
    }
    const int64_t last_sent = now_ms();

    size_t closes = std::string::npos;
    eventually([&] { return (closes = wire.first_after(kCloses, last_sent)) != std::string::npos; }, 20000);
    ASSERT_NE(closes, std::string::npos) << log_text();
    const int64_t close_ms = wire.time_at(closes) - last_sent;
    const std::string text = wire.text();
    const size_t late_from = wire.first_after(kForwardOpen, last_sent);
    const int late = late_from == std::string::npos ? 0 : count_of(text.substr(0, closes), kForwardOpen, late_from);
    std::cout << c.name << ": closes " << close_ms << " ms after the last command, " << late
              << " open frames after it\n";
    EXPECT_LE(close_ms, kStopBoundMs);

    // nothing opens again once closed
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string after = wire.text().substr(closes + kCloses.size());
    EXPECT_EQ(after.find(kForwardOpen), std::string::npos) << hex(after);
}

const flood_case_t kFloods[] = {
    {"FourHundredPerSecondForThreeSeconds", 400, 1200},
    {"BurstOfTwoThousandInOneSecond", 2000, 2000},
};
INSTANTIATE_TEST_SUITE_P(Rates, RideOnCarFlood, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

// Action 3 forward for 1 s after 200 ms, the stop, action 4 left for
// 0.5 s, the stop; the next round only after a minute. Then the switch off.
// Each action also switches pin 27 on, so the trace times every step in
// the controller's own clock: its first write of the pin to the stop's.
TEST_F(RideOnCar, RunsAnAutomaticSequence)
{
    const std::string library =
        R"({"head":{"message_type":2026},"body":{"switch_status":1,"config":[)"
        R"({"action_id":3,"action":[{"combination":1,"speed":150},{"combination":27,"speed":1}]},)"
        R"({"action_id":4,"action":[{"combination":3,"speed":100},{"combination":27,"speed":1}]}]}})";
    const traced_value_t pin_on{"softPwmWrite", 27, 50}, pin_off{"softPwmWrite", 27, 0};
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.subscribe(kRideOnCar, kStateWaitMs));
    const size_t open = start_driving(broker, config, app);
    ASSERT_NE(open, std::string::npos);
    // the phone's silence closes the car before the sequence starts
    const size_t idle = wire.wait_for(kCloses, open);
    ASSERT_NE(idle, std::string::npos) << hex(wire.text().substr(open));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    const std::string topic = std::string("app2dev/") + kRideOnCar;
    auto is_reply = [](const std::string& p) { return p.find(R"("message_type":3018)") != std::string::npos; };
    const size_t from = wire.text().size();
    const size_t traced_from = trace().size();
    ASSERT_TRUE(eventually(
        [&] {
            app.publish(topic, library);
            app.publish(topic, kSequenceRun);
            return app.wait_for(kRideOnCar, is_reply, 1000);
        },
        kStateWaitMs));
    std::string reply;
    for (const std::string& p : app.payloads(kRideOnCar))
        if (is_reply(p))
            reply = p;
    ASSERT_EQ(reply, R"({"head":{"message_type":3018},"body":{"cmd":"device_mycontrol","switch_reply_status":1}})")
        << log_text();
    EXPECT_TRUE(log_has("open device auto"));

    const size_t forward = wire.wait_for(kForwardOpen, from);
    ASSERT_NE(forward, std::string::npos) << hex(wire.text().substr(from)) << log_text();
    const size_t stop1 = wire.wait_for(kCloses, forward);
    ASSERT_NE(stop1, std::string::npos) << hex(wire.text().substr(forward));
    const size_t left = wire.wait_for(kLeftOpen, stop1);
    ASSERT_NE(left, std::string::npos) << hex(wire.text().substr(stop1));
    const size_t stop2 = wire.wait_for(kCloses, left);
    ASSERT_NE(stop2, std::string::npos) << hex(wire.text().substr(left));
    // the clock is the watchdog's 20 ms ticks: a step lasts its time at least
    const std::vector<traced_t> t = trace();
    const int on1 = find(t, traced_from, pin_on.op, pin_on.pin, pin_on.value);
    const int off1 = on1 < 0 ? -1 : find(t, on1, pin_off.op, pin_off.pin, pin_off.value);
    const int on2 = off1 < 0 ? -1 : find(t, off1, pin_on.op, pin_on.pin, pin_on.value);
    const int off2 = on2 < 0 ? -1 : find(t, on2, pin_off.op, pin_off.pin, pin_off.value);
    ASSERT_GE(off2, 0) << "the steps' pin writes and stops are not in the trace";
    std::cout << "steps of " << t[off1].t_ms - t[on1].t_ms << " and " << t[off2].t_ms - t[on2].t_ms << " ms"
              << std::endl;
    EXPECT_GE(t[off1].t_ms - t[on1].t_ms, 960);
    EXPECT_GE(t[off2].t_ms - t[on2].t_ms, 460);
    // the forward step repeats its drive while it runs
    EXPECT_GE(count_of(wire.text().substr(0, stop1), kForwardOpen, forward), 10) << hex(wire.text().substr(forward));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::string rest = wire.text().substr(stop2 + kCloses.size());
    EXPECT_EQ(rest.find(kForwardOpen), std::string::npos) << "forward again before the interval: " << hex(rest);
    EXPECT_EQ(rest.find(kLeftOpen), std::string::npos) << hex(rest);

    app.publish(topic, R"({"head":{"message_type":2025},"body":{"switch_status":0}})");
    EXPECT_TRUE(log_has("close device auto"));
}

// Forward, back, forward, left, right, left, 150 ms apart: the board never
// has forward and back, or left and right, open together.
TEST_F(RideOnCar, NeverOpensBothRelaysOfAPair)
{
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    const size_t open = start_driving(broker, config, app);
    ASSERT_NE(open, std::string::npos);
    const std::string topic = std::string("app2dev/") + kRideOnCar;
    const std::pair<int, int> steps[] = {{1, 150}, {2, 150}, {1, 150}, {3, 100}, {4, 100}, {3, 100}};
    for (const auto& [mode, val] : steps) {
        app.publish(topic, drive_cmd(0, mode, val));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const int64_t last_sent = now_ms();
    ASSERT_TRUE(eventually([&] { return wire.first_after(kCloses, last_sent) != std::string::npos; }, 20000))
        << hex(wire.text().substr(open));
    const std::string text = wire.text();
    // every step reached the board, in its order
    size_t at = open;
    for (const std::string& f : {kForwardOpen, kBackOpen, kForwardOpen, kLeftOpen, kRightOpen, kLeftOpen}) {
        at = text.find(f, at);
        ASSERT_NE(at, std::string::npos) << hex(text.substr(open));
        at += f.size();
    }
    const std::vector<std::string> both = both_open(text);
    EXPECT_TRUE(both.empty()) << both.front() << ": " << hex(text.substr(open));
}

// The link stops taking bytes while the phone drives forward and back;
// the phone goes silent, the watchdog stops the car, and the phone's next
// two commands (pin commands, on the traced outputs) are carried out at
// once, though the stop's closes still wait for the link. Once the link
// takes bytes again the board gets nothing but closes.
TEST_F(RideOnCar, StalledLinkHoldsNoCommandBackAndGetsOnlyTheCloses)
{
    // From the publication to the traced write, through the broker: a
    // few ms when nothing waits; the old stop held them 700 ms and more.
    // The bound leaves room for a loaded machine.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kTakenBoundMs = 600;
#else
    constexpr int kTakenBoundMs = 200;
#endif
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    ASSERT_NE(start_driving(broker, config, app), std::string::npos);
    const std::string topic = std::string("app2dev/") + kRideOnCar;
    port.stall();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what went before is read
    const size_t from = wire.text().size();
    int64_t last_sent = 0;
    for (int i = 0; i < 10; i++) {
        app.publish(topic, drive_cmd(0, i % 2 ? 2 : 1, 150));
        last_sent = now_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // the watchdog's stop comes 400 to 500 ms after the last command
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(last_sent + 700)));
    std::vector<int64_t> took;
    size_t seen = trace().size();
    for (int val : {1, 0}) {
        const int64_t sent = now_ms();
        app.publish(topic, pin4(24, val));
        int64_t done = -1;
        eventually(
            [&] {
                const std::vector<traced_t> t = trace();
                const int i = find(t, seen, "digitalWrite", 24, val);
                if (i < 0)
                    return false;
                done = t[i].t_ms;
                seen = static_cast<size_t>(i) + 1;
                return true;
            },
            10000);
        took.push_back(done < 0 ? -1 : done - sent);
    }
    // a stop whose closes the link has not taken within a second is logged
    EXPECT_TRUE(log_has("car0105: the closes are still waiting after 1000 ms", 10000)) << log_text();
    port.resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::cout << "pin commands after the stop carried out in " << took[0] << " and " << took[1] << " ms\n";
    for (size_t k = 0; k < took.size(); k++) {
        EXPECT_GE(took[k], 0) << "command " << k + 1 << " never carried out" << log_text();
        EXPECT_LE(took[k], kTakenBoundMs) << "command " << k + 1;
    }
    const std::string after = wire.text().substr(from);
    EXPECT_NE(after.find(kCloses), std::string::npos) << hex(after);
    for (const relay_frame_t& f : relay_frames(after))
        EXPECT_FALSE(f.open) << "an open at " << f.at << " after the stall: " << hex(after);
}

// A board that never answers, driven forward for three seconds by the
// phone (every 100 ms) or by an automatic sequence (every 20 ms): the link
// stop closes the relays half a second after each opening and the next
// command opens them again, so they open at most once per link period,
// whoever drives.
struct silent_case_t {
    const char* name;
    bool sequence;
};
void PrintTo(const silent_case_t& c, std::ostream* os) { *os << c.name; }

class RideOnCarSilentBoard : public RideOnCar, public ::testing::WithParamInterface<silent_case_t> {};

TEST_P(RideOnCarSilentBoard, RelaysOpenAtMostOncePerLinkPeriod)
{
    const silent_case_t& c = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.subscribe(kRideOnCar, kStateWaitMs));
    start_serial(kRideOnCar, broker, config);
    ASSERT_TRUE(app.wait_connected(kStateWaitMs));
    // the set-up's closes, then the link stop's four (no command yet)
    const std::string start_frames = kCloses + kCloses + kCloses + kCloses + kCloses;
    const size_t started = wire.wait_for(start_frames);
    ASSERT_NE(started, std::string::npos) << hex(wire.text()) << log_text();
    const std::string topic = std::string("app2dev/") + kRideOnCar;
    size_t from = started + start_frames.size();
    int64_t ended = 0;
    if (c.sequence) {
        auto is_reply = [](const std::string& p) { return p.find(R"("message_type":3018)") != std::string::npos; };
        const std::string run = R"({"head":{"message_type":2025},"body":{"switch_status":1,"interval":60000,)"
                                R"("id_run":[3],"run_cool":[0],"timed_run":[3000]}})";
        ASSERT_TRUE(eventually(
            [&] {
                app.publish(topic, kSequenceLibrary);
                app.publish(topic, run);
                return app.wait_for(kRideOnCar, is_reply, 1000);
            },
            kStateWaitMs));
        const size_t first = wire.wait_for(kForwardOpen, from);
        ASSERT_NE(first, std::string::npos) << log_text();
        from = first;
        ended = wire.time_at(first) + 2900;
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(ended)));
    } else {
        from = drive_until(app, drive_cmd(0, 1, 150), kForwardOpen, from);
        ASSERT_NE(from, std::string::npos);
        ended = wire.time_at(from) + 2900;
        while (now_ms() < ended) {
            app.publish(topic, drive_cmd(0, 1, 150));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // the openings of the forward relay while it was driven
    std::vector<int64_t> opened;
    bool open = false;
    const std::string text = wire.text();
    for (const relay_frame_t& f : relay_frames(text)) {
        if (f.at < from || wire.time_at(f.at) > ended)
            continue;
        if (f.relay == 0 && f.open && !open)
            opened.push_back(wire.time_at(f.at));
        if (f.relay == 0)
            open = f.open;
    }
    size_t until = from;
    while (until < text.size() && wire.time_at(until) <= ended)
        until++;
    int64_t shortest = -1;
    for (size_t i = 1; i < opened.size(); i++)
        if (shortest < 0 || opened[i] - opened[i - 1] < shortest)
            shortest = opened[i] - opened[i - 1];
    std::cout << c.name << ": the forward relay opened " << opened.size() << " times in 2.9 s, " << shortest
              << " ms apart at the least; " << count_of(text.substr(0, until), kCloses, from) << " stops' closes\n";
    EXPECT_GE(opened.size(), 2u) << hex(text.substr(from));
    EXPECT_GE(shortest, 400) << hex(text.substr(from));
    if (c.sequence)
        app.publish(topic, R"({"head":{"message_type":2025},"body":{"switch_status":0}})");
}

const silent_case_t kSilentCases[] = {
    {"Phone", false},
    {"Sequence", true},
};
INSTANTIATE_TEST_SUITE_P(Drivers, RideOnCarSilentBoard, ::testing::ValuesIn(kSilentCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
