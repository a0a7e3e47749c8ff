// Type 0502: servo and chassis frames on the serial port, the jog buttons,
// the port's path, a lost port and its reopen, a board that stops reading.
#include <atomic>
#include <thread>

#include "serial_fixture.h"

namespace {

struct cmd_t {
    int type, mode, val;
};

class Arm0502 : public SerialDevice {
protected:
    // The type set up on the pty; the six centring frames taken off the wire.
    void set_up()
    {
        plug(port);
        init(502);
        ASSERT_EQ(port.read(6 * 15), "#000P1500T0500!#001P1500T0500!#002P1500T0500!#003P1500T0500!"
                                     "#004P1500T0500!#005P1500T0500!");
    }
    static void drive(const cmd_t& c)
    {
        pwm_ctrl_t cmd{c.type, c.mode, c.val};
        device_walk_control(502, &cmd);
    }
    // What went out: the frames asked for so far are on the wire first.
    std::string wire() const
    {
        EXPECT_TRUE(arm0502_flush_for_test());
        return port.drain(30);
    }
};

TEST_F(Arm0502, SetUpCentresEveryServo)
{
    set_up();
    EXPECT_EQ(arm0502_servo_for_test(5), 1500);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "arm0502: servo 0~5 init to 1500"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "arm0502: init serial ready"));
}

TEST_F(Arm0502, SetUpWithoutPortWarnsAndSendsNothing)
{
    init(502);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "arm0502: open " + port_path() + " failed: No such file or directory"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "arm0502: init serial not present (set ARM0502_SERIAL if needed)"));
    EXPECT_FALSE(log.has_text("arm0502: init serial ready"));
}

struct drive_case_t {
    const char* name;
    std::vector<cmd_t> cmds;
    std::string frames;
    const char* warning = nullptr;
};
void PrintTo(const drive_case_t& c, std::ostream* os) { *os << c.name; }

class Arm0502Drive : public Arm0502, public ::testing::WithParamInterface<drive_case_t> {};

TEST_P(Arm0502Drive, SendsTheFramesOfItsRow)
{
    const drive_case_t& c = GetParam();
    set_up();
    log.clear();
    for (const cmd_t& cmd : c.cmds)
        drive(cmd);
    EXPECT_EQ(wire(), c.frames);
    if (c.warning)
        EXPECT_TRUE(log.has(LOG_LEVEL_WARN, c.warning));
    else
        EXPECT_FALSE(log.has_text("arm0502: pwm out of range"));
}

const drive_case_t kDriveCases[] = {
    {"ServoWithMoveTime", {{1200, 23, 1500}}, "#002P1500T1200!"},
    {"ServoTimeZeroIs500", {{0, 23, 1500}}, "#002P1500T0500!"},
    {"ServoTimeTooLongIs500", {{20000, 23, 1500}}, "#002P1500T0500!"},
    {"ServoLowestAndHighest", {{1, 21, 500}, {9999, 26, 2500}}, "#000P0500T0001!#005P2500T9999!"},
    {"ServoOutOfRange", {{0, 23, 2600}, {0, 24, 499}}, "",
     "arm0502: pwm out of range, mode=24 val=499 (need 500~2500 or 0 stop)"},
    {"ServoZeroStopsIt", {{0, 21, 0}, {0, 26, 0}}, "$DST:0!$DST:5!"},
    {"StopOneClampsToNine", {{0, 11, 12}, {0, 11, -3}, {0, 11, 4}}, "$DST:9!$DST:0!$DST:4!"},
    {"StopAll", {{0, 10, 0}}, "$TZ!$DST!"},
    {"Forward", {{0, 1, 50}}, "$QJ!"},
    {"Back", {{0, 2, 50}}, "$HT!"},
    {"LeftAloneSlides", {{0, 3, 50}}, "$ZPY!"},
    {"RightAloneSlides", {{0, 4, 50}}, "$YPY!"},
    {"LeftThenForwardTurns", {{0, 3, 50}, {0, 1, 50}}, "$ZPY!$ZZ!"},
    {"ForwardRight", {{0, 1, 50}, {0, 4, 50}}, "$QJ!$YZ!"},
    {"BackLeft", {{0, 2, 50}, {0, 3, 50}}, "$HT!$YZ!"},
    {"BackRight", {{0, 2, 50}, {0, 4, 50}}, "$HT!$ZZ!"},
    {"ZeroStopsAndClears", {{0, 3, 50}, {0, 1, 50}, {0, 1, 0}, {0, 1, 50}}, "$ZPY!$ZZ!$TZ!$QJ!"},
    {"NegativeDoesNothing", {{0, 1, -5}, {0, 4, -1}}, ""},
    {"OtherModeDoesNothing", {{0, 99, 1}, {0, 20, 1500}, {0, 27, 1500}}, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, Arm0502Drive, ::testing::ValuesIn(kDriveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The watchdog's stop halts the chassis as well, and forgets its
// direction: the next forward is a straight forward, not the old turn.
TEST_F(Arm0502, StopHaltsTheChassisAndForgetsItsDirection)
{
    set_up();
    drive({0, 3, 50});
    EXPECT_EQ(wire(), "$ZPY!");
    for (int i = 0; i < 5; i++)
        watchdog_tick();
    EXPECT_EQ(wire(), "$TZ!$DST!");
    drive({0, 1, 50});
    EXPECT_EQ(wire(), "$QJ!");
}

struct jog_case_t {
    const char* name;
    int pin;
    int presses;
    std::string first;  // the first press's frames
    std::string last;   // the last press's frames
    int servo;          // a servo to check afterwards
    int value;
};
void PrintTo(const jog_case_t& c, std::ostream* os) { *os << c.name; }

class Arm0502Jog : public Arm0502, public ::testing::WithParamInterface<jog_case_t> {};

TEST_P(Arm0502Jog, StepsTheServos)
{
    const jog_case_t& c = GetParam();
    set_up();
    std::string first, last;
    for (int i = 0; i < c.presses; i++) {
        device_gpio_control(502, c.pin, 1);
        last = wire();
        if (i == 0)
            first = last;
    }
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(arm0502_servo_for_test(c.servo), c.value);
}

const jog_case_t kJogCases[] = {
    {"Pin7ElevenTimes", 7, 11, "#000P1560T0100!", "#000P2160T0100!", 0, 2160},
    {"Pin7StopsAt2500", 7, 18, "#000P1560T0100!", "", 0, 2500},
    {"Pin5Down", 5, 2, "#000P1440T0100!", "#000P1380T0100!", 0, 1380},
    {"Pin253Down", 253, 1, "#004P1440T0100!", "#004P1440T0100!", 4, 1440},
    {"Pin254Up", 254, 1, "#004P1560T0100!", "#004P1560T0100!", 4, 1560},
    {"Pin9Down", 9, 1, "#005P1460T0100!", "#005P1460T0100!", 5, 1460},
    {"Pin10StopsAt1800", 10, 9, "#005P1540T0100!", "", 5, 1800},
    {"Pin24Group", 24, 1, "{#001P1520T0100!#002P1480T0100!#003P1520T0100!}",
     "{#001P1520T0100!#002P1480T0100!#003P1520T0100!}", 2, 1480},
    {"Pin24TenTimesThenNothing", 24, 11, "{#001P1520T0100!#002P1480T0100!#003P1520T0100!}", "", 1, 1700},
    {"Pin26Group", 26, 1, "{#001P1480T0100!#002P1520T0100!#003P1480T0100!}",
     "{#001P1480T0100!#002P1520T0100!#003P1480T0100!}", 3, 1480},
    {"OtherPinNothing", 11, 1, "", "", 0, 1500},
};
INSTANTIATE_TEST_SUITE_P(Cases, Arm0502Jog, ::testing::ValuesIn(kJogCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Arm0502, ReleasedButtonsStopTheirServos)
{
    set_up();
    for (int pin : {5, 7, 253, 254, 9, 10, 24, 26})
        device_gpio_control(502, pin, 0);
    EXPECT_EQ(wire(), "$DST:0!$DST:0!$DST:4!$DST:4!$DST:5!$DST:5!$DST:1!$DST:2!$DST:3!$DST:1!$DST:2!$DST:3!");
    arm0502_pwm_value(7, -1);
    EXPECT_EQ(wire(), "");
}

TEST_F(Arm0502, PortFromTheEnvironment)
{
    testsupport::PtyPair other;
    setenv("ARM0502_SERIAL", other.name().c_str(), 1);
    init(502);
    EXPECT_EQ(other.read(15), "#000P1500T0500!");
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "arm0502: serial " + other.name() + " @ 115200 ok"));
}

TEST_F(Arm0502, EmptyEnvironmentValueMeansTheFixedPort)
{
    setenv("ARM0502_SERIAL", "", 1);
    set_up();
    EXPECT_TRUE(arm0502_send_raw("$DST!", 5) == 5);
    EXPECT_EQ(wire(), "$DST!");
}

// A path cut to its first 63 characters would name another device.
TEST_F(Arm0502, OverLongPathIsRefusedNotCut)
{
    std::string dir = root.sub("d");
    std::string cut = dir + "/" + std::string(62 - dir.size(), 'p');
    ASSERT_EQ(cut.size(), 63u);
    port.link_as(cut);
    const std::string full = cut + "-other";
    setenv("ARM0502_SERIAL", full.c_str(), 1);
    EXPECT_EQ(arm0502_send_raw("$DST!", 5), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "arm0502: open " + full + " failed: File name too long"));
    EXPECT_EQ(wire(), "");
}

TEST_F(Arm0502, LostPortIsReopenedByTheNextSend)
{
    set_up();
    drive({1200, 23, 1500});
    EXPECT_EQ(wire(), "#002P1500T1200!");
    port.unplug();
    drive({1200, 23, 1600});
    ASSERT_TRUE(arm0502_flush_for_test());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "arm0502: write failed: Input/output error"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "arm0502: send failed (servo=2 pwm=1600 t=1200)"));

    testsupport::PtyPair replug;
    plug(replug);
    log.clear();
    drive({1200, 23, 1700});
    EXPECT_EQ(replug.read(15), "#002P1700T1200!");
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "arm0502: serial " + port_path() + " @ 115200 ok"));
}

TEST_F(Arm0502, WatchdogStartTriesThenGivesUp)
{
    arm0502_set_retry(3, 10);
    EXPECT_EQ(arm0502_serial_run(), -1);
    EXPECT_EQ(log.count("arm0502: open " + port_path() + " failed: No such file or directory"), 3);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "arm0502: serial_run could not open port"));
    plug(port);
    EXPECT_EQ(arm0502_serial_run(), 0);
    EXPECT_EQ(arm0502_serial_run(), 0);  // already open
    EXPECT_EQ(log.count("arm0502: serial " + port_path() + " @ 115200 ok"), 1);
}

// The board stops reading while the phone floods it with servo moves
// (and a chassis forward): no command waits for it, and once it reads
// again it gets the stop and the command after it, nothing asked before
// the stop: not what waited for the writer, not the frame the writer held,
// not what waited in the serial driver.
struct stall_case_t {
    const char* name;
    bool link_takes_nothing;  // else the board's input is full: the driver holds the frames
};
void PrintTo(const stall_case_t& c, std::ostream* os) { *os << c.name; }

class Arm0502Stalled : public Arm0502, public ::testing::WithParamInterface<stall_case_t> {};

TEST_P(Arm0502Stalled, NoCommandWaitsAndNothingStaleFollowsTheStop)
{
    const stall_case_t& c = GetParam();
    set_up();
    if (c.link_takes_nothing)
        port.stall();
    else
        port.fill_input();
    std::atomic<bool> done{false};
    std::thread phone([&] {
        for (int i = 0; i < 2000; i++) {
            drive({77, 21 + i % 6, 600 + i % 1800});
            if (i == 1000)
                drive({0, 1, 100});
        }
        arm0502_serial_stop_all();
        drive({123, 25, 1234});
        done.store(true);
    });
    const bool returned = testsupport::eventually([&] { return done.load(); }, 5000);
    if (c.link_takes_nothing) {
        port.resume();
    } else if (returned) {
        // the board reads again once the stop waits in the driver
        EXPECT_TRUE(arm0502_flush_for_test());
    }
    std::string got = port.drain(300);
    phone.join();
    got += port.drain(100);
    const size_t filler = got.find_first_not_of(static_cast<char>(0xAA));
    got.erase(0, filler == std::string::npos ? got.size() : filler);
    EXPECT_TRUE(returned) << "the commands waited for the board";
    EXPECT_EQ(got.substr(0, 300), "$TZ!$DST!#004P1234T0123!") << got.size() << " bytes";
}

const stall_case_t kStallCases[] = {
    {"LinkTakesNothing", true},
    {"DriverHoldsTheFrames", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, Arm0502Stalled, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A board that does not read while one servo is moved 200 times: what
// waits is that servo's newest target, in the order of the last changes
// (the servo moved last goes behind the chassis), besides the one frame
// the writer already held.
TEST_F(Arm0502, NewestTargetOfAServoReplacesTheOneWaiting)
{
    set_up();
    port.stall();
    std::atomic<bool> done{false};
    std::thread phone([&] {
        for (int v = 1000; v < 1200; v++)
            drive({77, 23, v});
        drive({77, 24, 1300});
        drive({0, 1, 100});
        drive({77, 23, 1250});
        done.store(true);
    });
    const bool returned = testsupport::eventually([&] { return done.load(); }, 5000);
    port.resume();
    std::string got = port.drain(300);
    phone.join();
    got += port.drain(100);
    EXPECT_TRUE(returned) << "the commands waited for the board";
    const std::string tail = "#003P1300T0077!$QJ!#002P1250T0077!";
    ASSERT_GE(got.size(), tail.size()) << got;
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got.substr(0, 300);
    // at most the frame held when the board stopped reading comes first
    const std::string held = got.substr(0, got.size() - tail.size());
    EXPECT_TRUE(held.empty() || (held.size() == 15 && held.rfind("#002P1", 0) == 0 && held.substr(9) == "T0077!"))
        << got.size() << " bytes: " << got.substr(0, 300);
}

// Drive commands, jog buttons and the stop from several threads at once:
// every frame reaches the wire whole (the stops drop what waits for them,
// so not every frame goes).
TEST_F(Arm0502, FramesFromManyThreadsNeverInterleave)
{
    set_up();
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load())
            got += port.drain(20);
        got += port.drain(50);
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
        senders.emplace_back([t] {
            for (int i = 0; i < 100; i++) {
                if (t == 0)
                    drive({1000 + i, 23, 1000 + i});
                else if (t == 1)
                    device_gpio_control(502, i % 2 ? 24 : 26, 1);
                else if (t == 2)
                    drive({0, 1 + i % 4, 50});
                else
                    arm0502_serial_stop_all();
            }
        });
    for (auto& s : senders)
        s.join();
    // a last stop, then a move: what waited goes, the move follows it
    arm0502_serial_stop_all();
    drive({1111, 23, 1111});
    ASSERT_TRUE(arm0502_flush_for_test());
    done.store(true);
    reader.join();
    // split into frames: each starts with '#', '{' or '$' and ends with its own terminator
    size_t pos = 0;
    int frames = 0;
    while (pos < got.size()) {
        size_t end = got[pos] == '{' ? got.find('}', pos) : got.find('!', pos);
        ASSERT_NE(end, std::string::npos) << got.substr(pos, 60);
        std::string f = got.substr(pos, end + 1 - pos);
        bool ok = (f[0] == '#' && f.size() == 15) || (f[0] == '{' && f.size() == 47) || f[0] == '$';
        ASSERT_TRUE(ok) << f;
        if (f[0] != '{') {
            ASSERT_EQ(f.find_first_of("#{$", 1), std::string::npos) << f;
        }
        pos = end + 1;
        frames++;
    }
    const std::string last = "$TZ!$DST!#002P1111T1111!";
    ASSERT_GE(got.size(), last.size());
    EXPECT_EQ(got.substr(got.size() - last.size()), last);
    EXPECT_GE(frames, 3);
}

}  // namespace
