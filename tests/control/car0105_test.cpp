// Type 0105: relay frames on the serial port, the link watchdog, the
// control watchdog beside it, and a board that comes back.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "serial_fixture.h"

using testsupport::bytes;
using testsupport::hex;

namespace {

const std::string kForwardOpen = bytes({0x00, 0xF1, 0xFF});
const std::string kBackOpen = bytes({0x00, 0xF2, 0xFF});
const std::string kLeftOpen = bytes({0x00, 0xF3, 0xFF});
const std::string kRightOpen = bytes({0x00, 0xF4, 0xFF});
const std::string kForwardClose = bytes({0x00, 0x01, 0xFF});
const std::string kBackClose = bytes({0x00, 0x02, 0xFF});
const std::string kLeftClose = bytes({0x00, 0x03, 0xFF});
const std::string kRightClose = bytes({0x00, 0x04, 0xFF});
// the link stop: back, forward, left, right
const std::string kStop = kBackClose + kForwardClose + kLeftClose + kRightClose;

class Car0105 : public SerialDevice {
protected:
    // The port opened; the four closes of the set-up taken off the wire.
    void open_port()
    {
        plug(port);
        ASSERT_EQ(car0105_serial_init(), 0);
        ASSERT_EQ(hex(port.read(kStop.size())), hex(kStop));
    }
    void drive(int mode, int val)
    {
        pwm_ctrl_t cmd{0, mode, val};
        car0105_control_change(&cmd);
    }
    // n polls; what went out during them.
    std::string polls(int n)
    {
        for (int i = 0; i < n; i++)
            car0105_serial_poll();
        return port.drain(20);
    }
};

struct frame_case_t {
    const char* name;
    int mode, val;
    std::string frames;
};
void PrintTo(const frame_case_t& c, std::ostream* os) { *os << c.name; }

class Car0105Frames : public Car0105, public ::testing::WithParamInterface<frame_case_t> {};

TEST_P(Car0105Frames, DriveSendsTheFramesOfItsRow)
{
    const frame_case_t& c = GetParam();
    open_port();
    drive(c.mode, c.val);
    // in this order: the operands of + are read in any order
    std::string wire = port.read(c.frames.size(), 2000);
    wire += port.drain(30);
    EXPECT_EQ(hex(wire), hex(c.frames));
}

const frame_case_t kFrameCases[] = {
    {"Forward50Opens", 1, 50, kForwardOpen},
    {"Forward49ClosesForwardAndBack", 1, 49, kForwardClose + kBackClose},
    {"Back50Opens", 2, 50, kBackOpen},
    {"Back49ClosesForwardAndBack", 2, 49, kForwardClose + kBackClose},
    {"Left45Opens", 3, 45, kLeftOpen},
    {"Left44ClosesLeftAndRight", 3, 44, kLeftClose + kRightClose},
    {"Right45Opens", 4, 45, kRightOpen},
    {"Right44ClosesLeftAndRight", 4, 44, kLeftClose + kRightClose},
    {"OtherModeSendsNothing", 7, 100, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, Car0105Frames, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Car0105, SetUpLogsAndForward49LogsItsValue)
{
    open_port();
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "Serial port " + port_path() + " opened successfully."));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "串口超时，停止运行"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "串口初始化成功"));
    drive(1, 49);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "val:49"));
}

TEST_F(Car0105, PortNotOpenSendsNothingAndSaysSoPerFrame)
{
    drive(1, 49);
    ASSERT_TRUE(car0105_flush_for_test());
    EXPECT_EQ(log.count("Port not open or invalid pointer."), 2);
}

// Commands that come while the writer cannot take a frame: each relay's
// latest state waits once, a changed state goes behind the others, and
// the stop replaces whatever waits. Step mode 0 is the stop.
struct latest_case_t {
    const char* name;
    std::vector<std::pair<int, int>> steps;  // mode, val
    std::string frames;
};
void PrintTo(const latest_case_t& c, std::ostream* os) { *os << c.name; }

class Car0105Latest : public Car0105, public ::testing::WithParamInterface<latest_case_t> {};

TEST_P(Car0105Latest, WhatWaitsIsTheLatestStateInTheOrderItChanged)
{
    const latest_case_t& c = GetParam();
    open_port();
    car0105_hold_writer_for_test(true);
    std::vector<std::thread> stops;
    bool stops_wait = true;
    for (const auto& [mode, val] : c.steps) {
        if (mode != 0) {
            drive(mode, val);
            continue;
        }
        // the stop returns once its closes went out: it waits on a thread
        stops.emplace_back(car0105_serial_stop);
        stops_wait = testsupport::eventually([] { return car0105_waiting_for_test() == 4; }, 5000);
        if (!stops_wait)
            break;
    }
    car0105_hold_writer_for_test(false);
    for (std::thread& t : stops)
        t.join();
    ASSERT_TRUE(stops_wait) << "the stop's closes never waited for the writer";
    ASSERT_TRUE(car0105_flush_for_test());
    EXPECT_EQ(hex(port.drain(50)), hex(c.frames));
}

const latest_case_t kLatestCases[] = {
    {"RepeatsWaitOnce", std::vector<std::pair<int, int>>(50, {1, 100}), kForwardOpen},
    {"ACloseReplacesTheOpenOfItsRelay", {{1, 100}, {1, 49}}, kForwardClose + kBackClose},
    // back, release, forward: the back close goes out before the forward open
    {"AnOpenAfterTheCloseOfTheOtherDirectionComesLast", {{2, 100}, {1, 49}, {1, 100}}, kBackClose + kForwardOpen},
    {"EachAxisKeepsItsLatest", {{1, 100}, {3, 100}, {1, 100}, {3, 100}, {4, 44}},
     kForwardOpen + kLeftClose + kRightClose},
    {"TheStopReplacesWhatWaits", {{1, 100}, {3, 100}, {0, 0}}, kStop},
    {"ACommandAfterTheStopStays", {{1, 100}, {0, 0}, {3, 100}},
     kBackClose + kForwardClose + kRightClose + kLeftOpen},
    // the board has neither open: the forward open that waited goes
    {"AnOpenReplacesTheWaitingOpenOfItsPair", {{1, 100}, {2, 100}, {3, 100}, {4, 100}}, kBackOpen + kRightOpen},
};
INSTANTIATE_TEST_SUITE_P(Cases, Car0105Latest, ::testing::ValuesIn(kLatestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The relays of a pair (forward and back, left and right) are never open
// together: an open closes the other one first when the board may have it
// open, each frame with its pause. Each step is on the wire before the
// next; step mode 0 is the stop.
struct pair_case_t {
    const char* name;
    std::vector<std::pair<int, int>> steps;  // mode, val
    std::string frames;
};
void PrintTo(const pair_case_t& c, std::ostream* os) { *os << c.name; }

class Car0105Pairs : public Car0105, public ::testing::WithParamInterface<pair_case_t> {};

TEST_P(Car0105Pairs, AnOpenClosesTheOtherRelayOfItsPairFirst)
{
    const pair_case_t& c = GetParam();
    open_port();
    for (const auto& [mode, val] : c.steps) {
        if (mode == 0)
            car0105_serial_stop();
        else
            drive(mode, val);
        ASSERT_TRUE(car0105_flush_for_test());
    }
    EXPECT_EQ(hex(port.drain(50)), hex(c.frames));
}

const pair_case_t kPairCases[] = {
    {"BackAfterForward", {{1, 100}, {2, 100}}, kForwardOpen + kForwardClose + kBackOpen},
    {"ForwardAfterBack", {{2, 100}, {1, 100}}, kBackOpen + kBackClose + kForwardOpen},
    {"RightAfterLeft", {{3, 100}, {4, 100}}, kLeftOpen + kLeftClose + kRightOpen},
    {"LeftAfterRight", {{4, 100}, {3, 100}}, kRightOpen + kRightClose + kLeftOpen},
    {"TheOtherAxisStaysOpen", {{1, 100}, {3, 100}, {2, 100}, {4, 100}},
     kForwardOpen + kLeftOpen + kForwardClose + kBackOpen + kLeftClose + kRightOpen},
    // the board has the other one closed: no close is added
    {"RepeatedOpens", {{1, 100}, {1, 100}}, kForwardOpen + kForwardOpen},
    {"AfterTheRelease", {{1, 100}, {1, 49}, {2, 100}}, kForwardOpen + kForwardClose + kBackClose + kBackOpen},
    {"AfterTheStop", {{1, 100}, {0, 0}, {2, 100}}, kForwardOpen + kStop + kBackOpen},
};
INSTANTIATE_TEST_SUITE_P(Cases, Car0105Pairs, ::testing::ValuesIn(kPairCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The board stops taking bytes while the car is driven forward and back,
// and takes them again once the stop went out: after the stop it gets
// nothing but the stop's closes, neither the frames that waited for the
// writer, nor the one the writer held, nor what waited in the serial
// driver. The stop itself never waits for the port; one that the port
// does not take within a second is logged.
struct stall_case_t {
    const char* name;
    bool link_takes_nothing;  // else the board's input is full: the driver holds the frames
};
void PrintTo(const stall_case_t& c, std::ostream* os) { *os << c.name; }

class Car0105Stalled : public Car0105, public ::testing::WithParamInterface<stall_case_t> {};

TEST_P(Car0105Stalled, NothingButTheClosesAfterTheStop)
{
    const stall_case_t& c = GetParam();
    open_port();
    if (c.link_takes_nothing)
        port.stall();
    else
        port.fill_input();
    for (int i = 0; i < 30; i++) {
        drive(i % 2 ? 2 : 1, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    car0105_serial_stop();
    bool out;
    if (c.link_takes_nothing) {
        out = testsupport::eventually(
            [&] { return log.has(LOG_LEVEL_WARN, "car0105: the closes are still waiting after 1000 ms"); }, 10000);
        EXPECT_FALSE(car0105_flush_for_test(0));
        port.resume();
    } else {
        out = car0105_flush_for_test();
    }
    std::string wire = port.drain(200);
    const size_t filler = wire.find_first_not_of(static_cast<char>(0xAA));
    wire.erase(0, filler == std::string::npos ? wire.size() : filler);
    EXPECT_TRUE(out) << (c.link_takes_nothing ? "the stop that waited was not logged" : "the closes never went out");
    EXPECT_EQ(hex(wire), hex(kStop));
    if (c.link_takes_nothing) {
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Write buffer full."));
    }
}

const stall_case_t kStallCases[] = {
    {"LinkTakesNothing", true},
    {"DriverHoldsTheFrames", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, Car0105Stalled, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The watchdog's stop on a link that takes nothing holds the lock of the
// driver's commands only while it asks for the closes: the next command
// and the one after it take that lock at once, and their frames go out
// behind the closes once the link takes bytes again.
TEST_F(Car0105, WatchdogStopOnAStalledLinkKeepsNoCommandWaiting)
{
    device_init(105);
    open_port();
    port.stall();
    drive(1, 100);
    drive(2, 100);
    const unsigned long before = car0105_stops_for_test();
    std::thread watchdog([] {
        for (int i = 0; i < 5; i++)
            watchdog_tick();
    });
    const bool stopping = testsupport::eventually([&] { return car0105_stops_for_test() > before; }, 10000);
    std::vector<int64_t> took;
    for (int k = 0; k < 2 && stopping; k++) {
        const auto began = std::chrono::steady_clock::now();
        devcontrol_alive();
        drive(k == 0 ? 3 : 4, 100);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                           .count());
    }
    watchdog.join();
    ASSERT_TRUE(stopping);
    for (size_t k = 0; k < took.size(); k++)
        EXPECT_LT(took[k], 50) << "command " << k + 1 << " after the stop";
    EXPECT_TRUE(testsupport::eventually(
        [&] { return log.has(LOG_LEVEL_WARN, "car0105: the closes are still waiting after 1000 ms"); }, 10000));
    port.resume();
    ASSERT_TRUE(car0105_flush_for_test());
    const std::string wire = port.drain(50);
    // the closes first, then the last command's right open; never the
    // forward or back asked before the stop
    ASSERT_GE(wire.size(), kRightOpen.size());
    EXPECT_EQ(hex(wire.substr(wire.size() - kRightOpen.size())), hex(kRightOpen)) << hex(wire);
    EXPECT_EQ(wire.find(kForwardOpen), std::string::npos) << hex(wire);
    EXPECT_EQ(wire.find(kBackOpen), std::string::npos) << hex(wire);
}

// A stop that comes while another one's closes go out leaves them whole,
// commands too: the board is closed twice in the stop's order (the link
// stop repeats the closes for a board that may have missed one). Stops
// that come faster than the port takes them wait once behind the one
// being written.
TEST_F(Car0105, AStopWhileAnotherIsWrittenKeepsBothWhole)
{
    open_port();
    car0105_hold_writer_for_test(true);
    std::vector<std::thread> stops;
    stops.emplace_back(car0105_serial_stop);
    ASSERT_TRUE(testsupport::eventually([] { return car0105_waiting_for_test() == 4; }, 5000));
    car0105_release_writer_for_test(2);
    ASSERT_TRUE(testsupport::eventually([] { return car0105_waiting_for_test() == 2; }, 5000));
    // what is left of the first, then the last stop alone
    bool bounded = true;
    for (int i = 0; i < 20 && bounded; i++) {
        drive(i % 2 ? 1 : 3, 100);
        const unsigned long asked = car0105_stops_for_test();
        stops.emplace_back(car0105_serial_stop);
        bounded = testsupport::eventually([&] { return car0105_stops_for_test() > asked; }, 5000) &&
                  car0105_waiting_for_test() == 2 + 4;
    }
    const int waiting = car0105_waiting_for_test();
    drive(3, 100);
    car0105_hold_writer_for_test(false);
    for (std::thread& t : stops)
        t.join();
    ASSERT_TRUE(bounded) << waiting << " frames waiting";
    ASSERT_TRUE(car0105_flush_for_test());
    // the last command replaced the left close of the stop not yet begun
    EXPECT_EQ(hex(port.drain(50)), hex(kStop + kBackClose + kForwardClose + kRightClose + kLeftOpen));
}

// A burst of commands never waits for the port: the frames that go out
// are a few of the latest state, and the last is that of the last command.
TEST_F(Car0105, BurstOfCommandsSendsTheLatestStateNotEveryFrame)
{
    open_port();
    for (int i = 0; i < 500; i++)
        drive(i % 2 ? 3 : 1, 100);
    drive(1, 49);
    ASSERT_TRUE(car0105_flush_for_test());
    const std::string wire = port.drain(50);
    EXPECT_LT(wire.size(), 50 * kForwardOpen.size()) << hex(wire);
    ASSERT_GE(wire.size(), 3 * kForwardOpen.size());
    // a left open still waiting went out before the closes of the last command
    const std::string tail = wire.substr(wire.size() - 2 * kForwardOpen.size());
    EXPECT_EQ(hex(tail), hex(kForwardClose + kBackClose)) << hex(wire);
}

// What one read holds, and whether the reply clears the count while a
// drive command is pending.
struct reply_case_t {
    const char* name;
    std::string before;  // read and counted first (a pending drive)
    std::string reply;
    int count;           // after the poll of the reply
    bool wrong_format;   // "more than 3 bytes but wrong format" logged
};
void PrintTo(const reply_case_t& c, std::ostream* os) { *os << c.name; }

class Car0105Replies : public Car0105, public ::testing::WithParamInterface<reply_case_t> {};

TEST_P(Car0105Replies, ClassifiesOneRead)
{
    const reply_case_t& c = GetParam();
    open_port();
    drive(1, 50);
    port.drain(20);
    car0105_serial_poll();
    car0105_serial_poll();  // count 2
    if (!c.before.empty()) {
        ASSERT_TRUE(port.deliver(c.before));
        car0105_serial_poll();
    }
    const int before = car0105_link_count_for_test();
    log.clear();
    if (!c.reply.empty()) {
        ASSERT_TRUE(port.deliver(c.reply));
    }
    car0105_serial_poll();
    EXPECT_EQ(car0105_link_count_for_test(), c.count < 0 ? before + 1 : c.count);
    EXPECT_EQ(log.has(LOG_LEVEL_INFO, "串口数据大于3字节，但格式不正确"), c.wrong_format);
    EXPECT_EQ(log.has(LOG_LEVEL_INFO, "收到串口数据"), c.count == 0);
}

const reply_case_t kReplyCases[] = {
    {"ThreeBytesEndingFF", "", bytes({0x00, 0xF1, 0xFF}), 0, false},
    {"FourthByteEF", "", bytes({0x01, 0x02, 0x03, 0xEF}), 0, false},
    {"FiveOtherBytes", "", bytes({0x01, 0x02, 0x03, 0x04, 0x05}), -1, true},
    {"TwoBytes", "", bytes({0x00, 0xFF}), -1, false},
    {"Nothing", "", "", -1, false},
    // the EF of the read before is not part of this one
    {"ThreeBytesAfterAnEF", bytes({0x01, 0x02, 0x03, 0xEF}), bytes({0x01, 0x02, 0x03}), -1, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, Car0105Replies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Car0105, SilentBoardGetsFourClosesThenNothing)
{
    open_port();
    drive(1, 100);
    ASSERT_EQ(hex(port.read(3)), hex(kForwardOpen));
    EXPECT_EQ(hex(polls(50)), "");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(hex(polls(1)), hex(kStop)) << "poll " << 51 + i;
    EXPECT_EQ(hex(polls(100)), "");
    EXPECT_EQ(car0105_link_count_for_test(), 55);
    EXPECT_EQ(log.count("串口超时，停止运行"), 5);  // set-up and the four link stops
}

TEST_F(Car0105, NoCommandEverStillClosesFourTimesAfterStart)
{
    open_port();
    EXPECT_EQ(hex(polls(50)), "");
    EXPECT_EQ(hex(polls(4)), hex(kStop + kStop + kStop + kStop));
    EXPECT_EQ(hex(polls(20)), "");
}

TEST_F(Car0105, AnsweringBoardKeepsTheLinkOpen)
{
    open_port();
    for (int i = 0; i < 30; i++) {
        drive(1, 100);
        ASSERT_EQ(hex(port.read(3)), hex(kForwardOpen));
        ASSERT_TRUE(port.deliver(kForwardOpen));  // the board echoes the frame
        ASSERT_EQ(hex(polls(10)), "") << "command " << i;
    }
}

// A command after the link stop counts again: a board that no longer
// answers does not keep the new open. Also between the link stop's
// repeated closes (51 to 54), which then end: a driver who keeps driving
// sees one close per link period, never a close between two opens.
class Car0105Rearm : public Car0105, public ::testing::WithParamInterface<int> {};
TEST_P(Car0105Rearm, CommandAfterTheLinkStopIsClosedAgain)
{
    const int silent = GetParam();
    open_port();
    polls(silent);
    ASSERT_EQ(car0105_link_count_for_test(), silent < 55 ? silent : 55);
    drive(3, 100);
    ASSERT_EQ(hex(port.read(3)), hex(kLeftOpen));
    EXPECT_EQ(hex(polls(50)), "");
    EXPECT_EQ(hex(polls(1)), hex(kStop));
}
INSTANTIATE_TEST_SUITE_P(SilentPolls, Car0105Rearm, ::testing::Values(51, 52, 54, 60));

// A close moves nothing and re-arms nothing: a centre (or a stop) from
// anyone during the link stop leaves its repeated closes going and starts
// no new link period.
TEST_F(Car0105, CloseDuringTheLinkStopArmsNothing)
{
    open_port();
    polls(52);
    drive(3, 0);
    ASSERT_EQ(hex(port.read(6)), hex(kLeftClose + kRightClose));
    EXPECT_EQ(hex(polls(2)), hex(kStop + kStop));  // polls 53 and 54
    EXPECT_EQ(hex(polls(60)), "");
    EXPECT_EQ(car0105_link_count_for_test(), 55);
}

// The board goes away while the car drives: one write error, then the
// frames say the port is not open; the polls count silence as before. A
// board that appears at the same path gets the set-up's closes and the
// frames of the next commands.
TEST_F(Car0105, BoardThatComesBackGetsTheFramesAgain)
{
    car0105_set_reopen_ms(0);
    open_port();
    port.unplug();
    drive(1, 100);
    ASSERT_TRUE(car0105_flush_for_test());
    EXPECT_EQ(log.count("Write failed - Input/output error"), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "Serial port " + port_path() + " lost (Input/output error), reopening"));
    drive(1, 100);
    ASSERT_TRUE(car0105_flush_for_test());
    EXPECT_EQ(log.count("Write failed - Input/output error"), 1);
    EXPECT_EQ(log.count("Port not open or invalid pointer."), 1);
    for (int i = 0; i < 60; i++)
        car0105_serial_poll();
    EXPECT_EQ(car0105_link_count_for_test(), 55);

    testsupport::PtyPair board;
    plug(board);
    car0105_serial_poll();
    EXPECT_EQ(hex(board.read(kStop.size())), hex(kStop));
    drive(1, 100);
    EXPECT_EQ(hex(board.read(3)), hex(kForwardOpen));
    EXPECT_EQ(log.count("Serial port " + port_path() + " lost (Input/output error), reopening"), 1);
}

// A board that hangs up while nothing is sent: the read sees it.
TEST_F(Car0105, HangUpSeenByTheReadReopensToo)
{
    car0105_set_reopen_ms(0);
    open_port();
    port.unplug();
    car0105_serial_poll();
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "Serial port " + port_path() + " lost (Input/output error), reopening"));
    testsupport::PtyPair board;
    plug(board);
    car0105_serial_poll();
    EXPECT_EQ(hex(board.read(kStop.size())), hex(kStop));
}

// The phone goes silent while the board keeps answering every 30 ms. The
// serial loop no longer holds the watchdog's thread, so the watchdog
// counts the silence for this type too: its stop sends the closes once
// and clears what the pin commands switched on; the answers change
// nothing.
TEST_F(Car0105, WatchdogStopsOnThePhonesSilenceWhateverTheBoardAnswers)
{
    device_init(105);
    plug(port);
    std::atomic<bool> returned{false};
    std::thread watchdog_thread([&] {
        device_serial_exit_run();
        returned.store(true);
    });
    const bool counts = testsupport::eventually([&] { return returned.load(); }, 120000);
    if (!counts)
        car0105_stop_loop_for_test();  // the loop that held the thread returns
    watchdog_thread.join();
    ASSERT_TRUE(counts) << "the serial loop holds the watchdog's thread";
    // the set-up's closes, and the link stop's four while no command came
    ASSERT_EQ(hex(port.read(5 * kStop.size(), 20000)), hex(kStop + kStop + kStop + kStop + kStop));

    std::atomic<bool> chatter{true};
    std::thread board([&] {
        while (chatter.load()) {
            port.send(bytes({0x00, 0x00, 0xFF}));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    device_gpio_control(105, 27, 1);
    device_gpio_control(105, 24, 1);
    ASSERT_EQ(gpio_sim::pin(27).soft_value, 50);
    drive(1, 100);
    ASSERT_EQ(hex(port.read(3)), hex(kForwardOpen));
    std::string wire;
    for (int tick = 1; tick <= 15; tick++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        watchdog_tick();
        wire += port.drain(5);
    }
    chatter.store(false);
    board.join();
    car0105_stop_loop_for_test();
    const bool ended = testsupport::eventually([] { return !car0105_loop_running_for_test(); }, 120000);
    ASSERT_TRUE(ended);
    EXPECT_EQ(hex(wire + port.drain(20)), hex(kStop));
    EXPECT_EQ(gpio_sim::pin(27).soft_value, 0);
    EXPECT_EQ(gpio_sim::pin(24).level, 0);
}

TEST_F(Car0105, OpensGiveUpAfterTheLastTry)
{
    car0105_set_retry(3, 10);
    EXPECT_EQ(car0105_serial_run(), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "设备为串口打开设备"));
    for (int n = 1; n <= 3; n++)
        EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "尝试连接串口 (第 " + std::to_string(n) + " 次)...")) << n;
    EXPECT_EQ(log.count("串口连接失败，0秒后重试..."), 3);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "达到最大重试次数 (3 次)"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "串口启动失败"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "串口关闭成功"));
    EXPECT_FALSE(log.has_text("串口连接成功！"));
}

TEST_F(Car0105, AdapterPluggedInDuringTheRetriesStartsTheLoop)
{
    car0105_set_retry(500, 20);
    std::thread loop([] { car0105_serial_run(); });
    bool failed_once = testsupport::eventually([&] { return log.has_text("串口连接失败"); });
    if (failed_once)
        plug(port);
    bool started = failed_once && testsupport::eventually([&] { return log.has_text("串口启动成功"); });
    // the set-up closes, then the loop's first link stop half a second later
    std::string wire = started ? port.read(2 * kStop.size(), 10000) : "";
    car0105_stop_loop_for_test();
    if (!started)
        plug(port);  // let a loop still retrying end
    loop.join();
    ASSERT_TRUE(failed_once);
    ASSERT_TRUE(started);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "串口连接成功！"));
    EXPECT_EQ(hex(wire), hex(kStop + kStop));
}

}  // namespace
