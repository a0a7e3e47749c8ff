// The safety table through the real program, one row per device type: a
// drive command moves it, silence stops it within 600 ms of the phone's
// last command (a pan-tilt head holds where it is then), a command that
// asks for no motion moves nothing, a SIGTERM or a SIGINT while it drives
// and switches an output on leaves nothing on, and a broker that dies
// mid-drive stops it as silence does. Serial boards
// (relay board, servo controller, positioning receiver) are pseudo-
// terminals played by the case; the last ones go away and come back.
#include <map>
#include <set>
#include <tuple>

#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

// A serial board on the master side of a pty, its wire recorded as the
// fixture's recorder does; optionally an answer to every frame it gets (a
// board that answers), or an answer every 30 ms whatever comes (a board
// that chatters). The pty is a base of its own so that it is made before
// the recorder that reads it and outlives it.
struct BoardPty {
    PtyPair pty;
};
class Board : private BoardPty, public WireRecorder {
public:
    enum class answers { never, each_frame, every_30_ms };
    explicit Board(answers a = answers::never) : WireRecorder(pty)
    {
        const std::string answer = bytes({0x00, 0x00, 0xFF});
        if (a == answers::each_frame)
            answer_each_read(answer);
        else if (a == answers::every_30_ms)
            chatter(answer, 30);
    }
    PtyPair& port() { return pty; }
};

const std::string kRelayStop = bytes({0x00, 0x02, 0xFF, 0x00, 0x01, 0xFF, 0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF});
const std::string kRelayForward = bytes({0x00, 0xF1, 0xFF});
const std::string kArmStop = "$TZ!$DST!";
const std::string kArmForward = "$QJ!";

// What shows that a type moves, or that it stopped: a traced GPIO write, or
// for the serial types a frame on the board's wire.
struct evidence_t {
    traced_value_t gpio;
    std::string frame;
};
evidence_t write_of(const char* op, int pin, int value) { return {{op, pin, value}, ""}; }
evidence_t frame_of(const std::string& frame) { return {{"", 0, 0}, frame}; }

struct safety_case_t {
    const char* name;
    const char* number;
    std::string drive;                    // published every 50 ms while it drives
    evidence_t moved;                     // none (empty op and frame): the type does not move
    evidence_t stop_first;                // the first write or frame of the stop
    std::vector<traced_value_t> stopped;  // values once stopped, and after a signal
    std::string still;                    // a command that asks for no motion
    std::string aux;                      // a pin command that switches an output on, or none
    traced_value_t aux_on;                // how that shows
    bool serial = false;                  // the board is a pty the case plays
    std::vector<int> held = {};           // servo pins (pwmWrite) the stop holds where they are
    bool moves() const { return (moved.gpio.op && moved.gpio.op[0]) || !moved.frame.empty(); }
};

void PrintTo(const safety_case_t& c, std::ostream* os) { *os << c.name; }

std::string stick7(double x)
{
    return R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":)" + std::to_string(x) +
           R"(,"y":0,"r":1}}})";
}

class SafetyBase : public Controller {
protected:
    void start_case(const safety_case_t& c, MosquittoBroker& broker, HttpsServer& config)
    {
        write_file(install + "/Deviceld.txt", std::string(c.number) + "\n");
        if (c.serial)
            board.port().link_as(root.path() + "/dev/ttyUSB0");
        config.set_default({200, kConfigAnswer});
        root.file("sys/class/thermal/thermal_zone0/temp", "41250\n");
        write_settings(broker.port(), config.base_url());
        const int64_t began = now_ms();
        ASSERT_TRUE(start());
        ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
        std::cout << c.name << ": connected after " << now_ms() - began << " ms" << std::endl;
    }
    // The index in the trace (gpio) or the position on the wire (frame) of
    // the first evidence after the monotonic time t, or -1.
    long find_after(const evidence_t& e, int64_t t) const
    {
        if (!e.frame.empty()) {
            size_t at = board.first_after(e.frame, t);
            return at == std::string::npos ? -1 : static_cast<long>(at);
        }
        if (!e.gpio.op || !e.gpio.op[0])
            return -1;
        std::vector<traced_t> tr = trace();
        for (size_t i = 0; i < tr.size(); i++)
            if (tr[i].t_ms > t && tr[i].op == e.gpio.op && tr[i].pin == e.gpio.pin && tr[i].value == e.gpio.value)
                return static_cast<long>(i);
        return -1;
    }
    // A write of the evidence's op and pin with any value (a frame: the
    // frame itself) after the monotonic time t: the model is being driven.
    bool driven_after(const evidence_t& e, int64_t t) const
    {
        if (!e.frame.empty())
            return board.first_after(e.frame, t) != std::string::npos;
        for (const traced_t& w : trace())
            if (w.t_ms > t && w.op == e.gpio.op && w.pin == e.gpio.pin)
                return true;
        return false;
    }
    int64_t time_of(const evidence_t& e, long at) const
    {
        if (!e.frame.empty())
            return board.time_at(static_cast<size_t>(at));
        return trace()[static_cast<size_t>(at)].t_ms;
    }
    // Publishes the drive every 50 ms until it shows, then four times more
    // (the model in its steady state), and waits until the controller has
    // handled them all. The publish time of the last one, or -1 when it
    // never moved.
    int64_t drive(MqttProbe& app, const std::string& topic, const safety_case_t& c)
    {
        const int64_t began = now_ms();
        const int64_t deadline = began + kStateWaitMs;
        while (now_ms() < deadline) {
            app.publish(topic, c.drive);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (find_after(c.moved, began - 1) >= 0) {
                int64_t last_sent = 0;
                for (int k = 0; k < 4; k++) {
                    last_sent = now_ms();  // its write comes after this
                    app.publish(topic, c.drive);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                std::cout << c.name << ": driving after " << last_sent - began << " ms" << std::endl;
                if (!wait_handled(app, topic)) {
                    ADD_FAILURE() << "the drive commands were not all handled";
                    return -1;
                }
                return last_sent;
            }
        }
        std::cout << c.name << ": never moved in " << now_ms() - began << " ms" << std::endl;
        return -1;
    }
    // Waits for the stop after the last command carried out (all were, see
    // drive); the silence before it in ms, or -1. Times are the trace's (see
    // silence_before_stop), for a board the wire's as the frames arrived.
    // *stop_index: where the stop's first write is in the trace, or its
    // frame on the wire.
    int64_t stop_after(const safety_case_t& c, int64_t last_sent, long* stop_index = nullptr)
    {
        long at = -1;
        int64_t silence = -1;
        if (!c.stop_first.frame.empty()) {
            eventually(
                [&] {
                    const std::string wire = board.text();
                    const size_t last = wire.rfind(c.moved.frame);
                    const size_t stop = last == std::string::npos ? last : wire.find(c.stop_first.frame, last);
                    if (stop == std::string::npos)
                        return false;
                    at = static_cast<long>(stop);
                    silence = board.time_at(stop) - board.time_at(last);
                    return true;
                },
                10000);
        } else {
            const silence_t s = wait_silence(0, c.moved.gpio, c.stop_first.gpio, last_sent);
            at = s.stop;
            silence = s.ms;
        }
        if (stop_index)
            *stop_index = at;
        if (at < 0)
            return -1;
        std::cout << c.name << ": the stop came " << time_of(c.stop_first, at) - last_sent
                  << " ms after the last command was sent" << std::endl;
        return silence;
    }
    void expect_stopped(const safety_case_t& c, const char* when)
    {
        std::vector<traced_t> t = trace();
        for (const traced_value_t& v : c.stopped)
            EXPECT_EQ(last(t, v.op, v.pin), v.value) << when << ": " << v.op << " " << v.pin;
    }
    // The servos the case holds keep the position they had at trace index
    // `at`: every later write gives that same position (a head that keeps
    // stepping after the stop writes a new one every pass).
    void expect_held(const safety_case_t& c, long at, const char* when)
    {
        std::vector<traced_t> t = trace();
        for (int pin : c.held) {
            int position = -1;
            std::set<int> moved_to;
            for (size_t i = 0; i < t.size(); i++) {
                if (t[i].op != "pwmWrite" || t[i].pin != pin)
                    continue;
                if (static_cast<long>(i) <= at)
                    position = t[i].value;
                else if (t[i].value != position)
                    moved_to.insert(t[i].value);
            }
            std::string seen;
            for (int v : moved_to)
                seen += " " + std::to_string(v);
            EXPECT_TRUE(moved_to.empty()) << when << ": servo " << pin << " held at " << position
                                          << " moved on to" << seen;
        }
    }
    // Every plain output low and every software-PWM channel at 0, by their
    // last traced writes.
    void expect_nothing_on(const char* when)
    {
        std::vector<traced_t> t = trace();
        std::map<std::pair<std::string, int>, int> last_value;
        for (const traced_t& w : t)
            if (w.op == "digitalWrite" || w.op == "softPwmWrite")
                last_value[{w.op, w.pin}] = w.value;
        for (const auto& [key, value] : last_value)
            EXPECT_EQ(value, 0) << when << ": " << key.first << " " << key.second << " left on";
    }

    Board board;
};

class Safety : public SafetyBase, public ::testing::WithParamInterface<safety_case_t> {};

// Each type with each of the signals that end the program.
class SafetySignal : public SafetyBase, public ::testing::WithParamInterface<std::tuple<safety_case_t, int>> {};

TEST_P(SafetySignal, DrivesStopsOnSilenceStaysStillAndLeavesNothingOnAfterASignal)
{
    const safety_case_t& c = std::get<0>(GetParam());
    const int sig = std::get<1>(GetParam());
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_case(c, broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    const std::string topic = std::string("app2dev/") + c.number;

    int64_t stopped_at = now_ms();
    if (c.moves()) {
        const int64_t last_sent = drive(app, topic, c);
        ASSERT_GE(last_sent, 0) << log_text();
        long stop_index = -1;
        const int64_t silence_ms = stop_after(c, last_sent, &stop_index);
        ASSERT_GE(silence_ms, 0) << "no stop after the silence\n" << log_text();
        std::cout << c.name << ": stopped " << silence_ms << " ms after the last command carried out" << std::endl;
        // the watchdog's fifth silent tick: never before the fourth (the
        // ride-on car's silent board also gets the link stop's closes,
        // which keep their own time, unrelated to the phone's)
        if (std::string_view(c.number).substr(2, 4) != "0105") {
            EXPECT_GE(silence_ms, 350);
        }
        EXPECT_LE(silence_ms, kStopBoundMs);
        stopped_at = time_of(c.stop_first, stop_index);
        // a while later it is still stopped, and nothing drove again
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        expect_stopped(c, "after silence");
        EXPECT_EQ(find_after(c.moved, stopped_at), -1) << "moved again after the stop";
        expect_held(c, stop_index, "after silence");
    } else {
        // commands for a type that does not move switch nothing on
        for (int k = 0; k < 5; k++) {
            app.publish(topic, c.drive);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        expect_nothing_on("after its commands");
    }

    // a command that asks for no motion moves nothing
    const int64_t before_still = now_ms();
    const long trace_before_still = static_cast<long>(trace().size()) - 1;
    for (int k = 0; k < 3; k++) {
        app.publish(topic, c.still);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    expect_stopped(c, "after a still command");
    if (c.moves()) {
        EXPECT_EQ(find_after(c.moved, before_still), -1) << "a still command moved it";
    }
    expect_held(c, trace_before_still, "after a still command");

    // the signal while it drives and, where the type has one, an output of
    // a pin command (a fire motor, a sequence) is on
    std::atomic<bool> publishing{true};
    const int64_t before_term = now_ms();
    std::thread phone([&] {
        for (int k = 0; publishing.load(); k++) {
            app.publish(topic, !c.aux.empty() && k % 2 ? c.aux : c.drive);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const evidence_t aux_on{c.aux_on, ""};
    const bool busy = eventually(
        [&] {
            return (!c.moves() || driven_after(c.moved, before_term)) &&
                   (c.aux.empty() || find_after(aux_on, before_term) >= 0);
        },
        kStateWaitMs);
    const size_t wire_before = board.text().size();
    if (busy)
        kill(controller.pid(), sig);
    const int status = busy ? controller.wait(kStateWaitMs) : -1;
    publishing.store(false);
    phone.join();
    ASSERT_TRUE(busy) << log_text();
    const std::string after = std::string("after signal ") + std::to_string(sig);
    EXPECT_EQ(status, 128 + sig);
    expect_stopped(c, after.c_str());
    expect_nothing_on(after.c_str());
    if (!c.stop_first.frame.empty()) {
        EXPECT_NE(board.wait_for(c.stop_first.frame, wire_before, 5000), std::string::npos)
            << "no stop on the wire before the exit";
    }
    EXPECT_NE(log_text().find("signal " + std::to_string(sig) + ": stopping the device before exit"),
              std::string::npos);
}

TEST_P(Safety, BrokerKilledMidDriveStopsAsSilenceDoes)
{
    const safety_case_t& c = GetParam();
    if (!c.moves())
        GTEST_SKIP() << c.name << " does not move";
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_case(c, broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    const std::string topic = std::string("app2dev/") + c.number;

    const int64_t last_sent = drive(app, topic, c);
    ASSERT_GE(last_sent, 0) << log_text();
    broker.stop();
    long stop_index = -1;
    const int64_t silence_ms = stop_after(c, last_sent, &stop_index);
    ASSERT_GE(silence_ms, 0) << "no stop after the broker went\n" << log_text();
    std::cout << c.name << ": stopped " << silence_ms << " ms after the last command carried out" << std::endl;
    EXPECT_LE(silence_ms, kStopBoundMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    expect_stopped(c, "after the broker went");
    expect_held(c, stop_index, "after the broker went");
    EXPECT_TRUE(controller.running());
}

const std::vector<traced_value_t> kCarStopped = {{"pwmWrite", 21, 75}, {"pwmWrite", 2, 75}};
const std::vector<traced_value_t> kTankStopped = {{"pwmWrite", 21, 75}, {"pwmWrite", 2, 75},
                                                 {"softPwmWrite", 24, 0}, {"softPwmWrite", 26, 0}};

const safety_case_t kTypes[] = {
    {"Car0101", "AB010100000001", drive3(0, 1, 150), write_of("pwmWrite", 21, 61), write_of("pwmWrite", 21, 75),
     kCarStopped, drive3(0, 3, 0), pin4(24, 1), {"digitalWrite", 24, 1}},
    {"Car0102", "AB010200000001", drive3(0, 1, 150), write_of("pwmWrite", 21, 200), write_of("pwmWrite", 21, 0),
     {{"pwmWrite", 21, 0}, {"pwmWrite", 2, 75}, {"digitalWrite", 26, 0}}, drive3(0, 2, 0), pin4(27, 1),
     {"softPwmWrite", 7, 80}},
    {"Car0102Wheel", "AB010200000001", wheel6(1, 140), write_of("pwmWrite", 21, 600), write_of("pwmWrite", 21, 0),
     {{"pwmWrite", 21, 0}, {"pwmWrite", 2, 75}, {"digitalWrite", 26, 0}}, drive3(0, 2, 0), pin4(5, 1),
     {"softPwmWrite", 5, 50}},
    {"Car0103", "AB010300000001", drive3(0, 1, 150), write_of("pwmWrite", 2, 89), write_of("pwmWrite", 21, 75),
     kCarStopped, drive3(0, 4, 0), pin4(23, 1), {"digitalWrite", 23, 1}},
    {"Car0104", "AB010400000001", drive3(0, 1, 150), write_of("pwmWrite", 21, 55), write_of("pwmWrite", 21, 75),
     kCarStopped, drive3(0, 3, 0), pin4(23, 1), {"digitalWrite", 23, 1}},
    {"Car0105", "AB010500000001", drive3(0, 1, 150), frame_of(kRelayForward), frame_of(kRelayStop), {},
     drive3(0, 1, 0), pin4(27, 1), {"softPwmWrite", 27, 50}, true},
    {"Car0106", "AB010600000001", drive3(0, 1, 150), write_of("softPwmWrite", 7, 46),
     write_of("softPwmWrite", 7, 0),
     {{"softPwmWrite", 7, 0}, {"softPwmWrite", 5, 0}, {"softPwmWrite", 24, 0}, {"softPwmWrite", 26, 0},
      {"pwmWrite", 2, 75}},
     drive3(0, 3, 0), "", {}},
    {"Car0107", "AB010700000001", drive3(0, 1, 150), write_of("pwmWrite", 21, 82), write_of("pwmWrite", 21, 55),
     kCarStopped, drive3(0, 2, 0), pin4(23, 1), {"digitalWrite", 23, 1}},
    {"Car0107Wheel", "AB010700000001", wheel6(2, 200), write_of("pwmWrite", 21, 81), write_of("pwmWrite", 21, 55),
     kCarStopped, drive3(0, 2, 0), pin4(23, 1), {"digitalWrite", 23, 1}},
    // 0202 drives forward on pin 2 with 21 at its neutral: the stop shows on 2
    {"Tank0202", "AB020200000001", drive3(0, 1, 150), write_of("pwmWrite", 2, 89), write_of("pwmWrite", 2, 75),
     kTankStopped, drive3(0, 3, 0), pin4(27, 1), {"softPwmWrite", 27, 30}},
    {"Tank0203", "AB020300000001", drive3(0, 1, 100), write_of("pwmWrite", 21, 84), write_of("pwmWrite", 21, 75),
     kTankStopped, drive3(0, 3, 0), pin4(27, 1), {"softPwmWrite", 27, 30}},
    // (0204's drive writes 75 to pin 21 itself: the stop shows on pin 2)
    {"Tank0204", "AB020400000001", drive3(0, 1, 100), write_of("pwmWrite", 2, 84), write_of("pwmWrite", 2, 75),
     kTankStopped, drive3(0, 3, 0), pin4(27, 1), {"softPwmWrite", 27, 100}},
    {"Tank0206", "AB020600000001", drive3(0, 1, 150), write_of("pwmWrite", 21, 88), write_of("pwmWrite", 21, 75),
     kTankStopped, drive3(0, 3, 0), pin4(27, 1), {"softPwmWrite", 26, 35}},
    {"Tank0207", "AB020700000001", drive3(0, 1, 80), write_of("pwmWrite", 21, 81), write_of("pwmWrite", 21, 75),
     kTankStopped, drive3(0, 3, 0), pin4(27, 1), {"softPwmWrite", 26, 100}},
    {"Ship0301", "AB030100000001", drive3(0, 1, 150), write_of("pwmWrite", 21, 94), write_of("pwmWrite", 21, 75),
     kCarStopped, drive3(0, 4, 0), pin4(27, 1), {"softPwmWrite", 26, 35}},
    {"Ship0302", "AB030200000001", drive3(0, 1, 150), write_of("softPwmWrite", 12, 29), write_of("pwmWrite", 21, 0),
     {{"softPwmWrite", 11, 0}, {"softPwmWrite", 12, 0}, {"softPwmWrite", 14, 0}, {"softPwmWrite", 20, 0}},
     drive3(0, 3, 0), pin4(27, 1), {"softPwmWrite", 26, 35}},
    {"Ship0302Wheel", "AB030200000001", wheel6(1, 150), write_of("softPwmWrite", 12, 29),
     write_of("pwmWrite", 21, 0),
     {{"softPwmWrite", 11, 0}, {"softPwmWrite", 12, 0}, {"softPwmWrite", 14, 0}, {"softPwmWrite", 20, 0}},
     drive3(0, 3, 0), pin4(27, 1), {"softPwmWrite", 26, 35}},
    // the pan-tilt heads hold where they are: the stop shows on the plain
    // outputs, and no servo write after it changes the position
    {"Ptz0401", "AB040100000001", stick7(0.3), write_of("pwmWrite", 2, 72), write_of("digitalWrite", 5, 0),
     {{"digitalWrite", 5, 0}}, drive3(0, 1, 0), pin4(27, 1), {"digitalWrite", 23, 1}, false, {2, 21}},
    {"Ptz0404", "AB040400000001", stick7(0.3), write_of("pwmWrite", 2, 72), write_of("digitalWrite", 5, 0),
     {{"digitalWrite", 5, 0}}, drive3(0, 1, 0), pin4(27, 1), {"digitalWrite", 23, 1}, false, {2, 21}},
    {"Ptz0405", "AB040500000001", stick7(0.3), write_of("pwmWrite", 2, 72), write_of("digitalWrite", 5, 0),
     {{"digitalWrite", 5, 0}}, drive3(0, 1, 0), pin4(27, 1), {"digitalWrite", 27, 1}, false, {2, 21}},
    {"Ptz0406", "AB040600000001", stick7(0.3), write_of("pwmWrite", 2, 72), write_of("digitalWrite", 5, 0),
     {{"digitalWrite", 5, 0}}, drive3(0, 1, 0), pin4(27, 1), {"digitalWrite", 27, 1}, false, {2, 21}},
    // the positioning device has nothing to drive
    {"Gps0403", "AB040300000001", drive3(0, 1, 150), {}, {}, {}, drive3(0, 1, 0), "", {}, true},
    // the robot dog has no drive row: its pin commands move it
    {"Dog0501", "AB050100000001", pin4(5, 1), write_of("softPwmWrite", 5, 35), write_of("softPwmWrite", 5, 0),
     {{"softPwmWrite", 5, 0}}, pin4(5, 0), pin4(27, 1), {"softPwmWrite", 27, 40}},
    {"Arm0502", "AB050200000001", drive3(0, 1, 100), frame_of(kArmForward), frame_of(kArmStop), {},
     drive3(0, 1, 0), "", {}, true},
};

INSTANTIATE_TEST_SUITE_P(Types, Safety, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Types, SafetySignal, ::testing::Combine(::testing::ValuesIn(kTypes),
                                                                 ::testing::Values(SIGTERM, SIGINT)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == SIGTERM ? "Term" : "Int");
                         });

// A relay board that keeps answering every 30 ms after the phone's last
// command: the car stops on the phone's silence, not on the board's.
TEST_F(Controller, RideOnCarWithAChatteringBoardStopsWhenThePhoneGoesSilent)
{
    MosquittoBroker broker;
    HttpsServer config;
    Board board(Board::answers::every_30_ms);
    write_file(install + "/Deviceld.txt", "AB010500000001\n");
    board.port().link_as(root.path() + "/dev/ttyUSB0");
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(log_has("串口启动成功")) << log_text();
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());

    int64_t last_sent = -1;
    const int64_t began = now_ms();
    for (int k = 0; k < 400 && last_sent < 0; k++) {
        app.publish("app2dev/AB010500000001", drive3(0, 1, 150));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (board.first_after(kRelayForward, began) != std::string::npos) {
            for (int n = 0; n < 4; n++) {
                app.publish("app2dev/AB010500000001", drive3(0, 1, 150));
                last_sent = now_ms();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ASSERT_GE(last_sent, 0) << hex(board.text()) << log_text();
    ASSERT_TRUE(wait_handled(app, "app2dev/AB010500000001")) << log_text();
    // from the last command's open on the wire (each command sends it) to the closes after it
    size_t open = std::string::npos, stop = std::string::npos;
    eventually(
        [&] {
            const std::string wire = board.text();
            open = wire.rfind(kRelayForward);
            stop = open == std::string::npos ? open : wire.find(kRelayStop, open);
            return stop != std::string::npos;
        },
        10000);
    ASSERT_NE(stop, std::string::npos) << hex(board.text()) << log_text();
    const int64_t silence_ms = board.time_at(stop) - board.time_at(open);
    std::cout << "stopped " << silence_ms << " ms after the last command carried out (sent "
              << board.time_at(stop) - last_sent << " ms before the stop)" << std::endl;
    EXPECT_LE(silence_ms, kStopBoundMs);
    // once: the board's answers arm nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string after = board.text().substr(stop + kRelayStop.size());
    EXPECT_EQ(after.find(kRelayStop), std::string::npos) << hex(after);
    EXPECT_EQ(after.find(kRelayForward), std::string::npos) << hex(after);
}

// The board goes away while the car runs and another appears at the same
// path: the frames of the next commands reach the new board.
TEST_F(Controller, RideOnCarReachesABoardThatComesBack)
{
    MosquittoBroker broker;
    HttpsServer config;
    auto first = std::make_unique<Board>(Board::answers::each_frame);
    write_file(install + "/Deviceld.txt", "AB010500000001\n");
    first->port().link_as(root.path() + "/dev/ttyUSB0");
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(log_has("串口启动成功")) << log_text();
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    auto drive_until_open = [&](Board& b) {
        const int64_t began = now_ms();
        return eventually(
            [&] {
                app.publish("app2dev/AB010500000001", drive3(0, 1, 150));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return b.first_after(kRelayForward, began) != std::string::npos;
            },
            60000);
    };
    ASSERT_TRUE(drive_until_open(*first)) << hex(first->text());

    first.reset();  // the board goes away (its side of the pty closes)
    ASSERT_TRUE(log_has("lost (Input/output error), reopening")) << log_text();
    Board second(Board::answers::each_frame);
    second.port().link_as(root.path() + "/dev/ttyUSB0");
    // the reopen's closes first, then the commands' frames
    EXPECT_NE(second.wait_for(kRelayStop, 0, 60000), std::string::npos) << log_text();
    EXPECT_TRUE(drive_until_open(second)) << hex(second.text()) << log_text();
    EXPECT_TRUE(controller.running());
}

// The positioning receiver goes away: its last tags are not reported as
// new while it is gone; one at the same path is started and reported.
TEST_F(Controller, PositioningDeviceReportsNoStaleTagsAndReadsAReceiverThatComesBack)
{
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    const std::string topic = "positioning/AB040300000001";
    ASSERT_TRUE(app.subscribe(topic));
    auto first = std::make_unique<Board>();
    write_file(install + "/Deviceld.txt", "AB040300000001\n");
    first->port().link_as(root.path() + "/dev/ttyUSB0");
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(log_has("串口启动成功")) << log_text();
    const std::string start_cmd = bytes({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04, 0xA3, 0x18});
    ASSERT_NE(first->wait_for(start_cmd), std::string::npos) << hex(first->text()) << log_text();
    auto record = [](int tag, int x, int y) {
        std::string r(20, '\0');
        r[8] = static_cast<char>(tag);
        r[10] = 1;
        r[13] = static_cast<char>(x >> 8);
        r[14] = static_cast<char>(x & 0xFF);
        r[15] = static_cast<char>(y >> 8);
        r[16] = static_cast<char>(y & 0xFF);
        return r;
    };
    const std::string tag3 = R"({"body":{"id":3,"resX":300,"resY":200},"head":{"message_type":1}})";
    ASSERT_TRUE(first->port().send(record(3, 300, 200)));
    ASSERT_TRUE(app.wait_for(topic, [&](const std::string& p) { return p == tag3; })) << log_text();

    first.reset();
    ASSERT_TRUE(log_has("lost (Input/output error), reopening")) << log_text();
    // reports come twice a second: two seconds without one of tag 3
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t reports = app.payloads(topic).size();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(app.payloads(topic).size(), reports) << "positions reported while the receiver is gone";

    Board second;
    second.port().link_as(root.path() + "/dev/ttyUSB0");
    ASSERT_NE(second.wait_for(start_cmd, 0, 60000), std::string::npos) << log_text();
    const size_t before = app.payloads(topic).size();
    ASSERT_TRUE(second.port().send(record(4, 400, 500)));
    const std::string tag4 = R"({"body":{"id":4,"resX":400,"resY":500},"head":{"message_type":1}})";
    ASSERT_TRUE(app.wait_for(topic, [&](const std::string& p) { return p == tag4; })) << log_text();
    std::vector<std::string> after = app.payloads(topic);
    for (size_t i = before; i < after.size(); i++)
        EXPECT_NE(after[i], tag3) << "the old receiver's tag reported again";
}

}  // namespace
