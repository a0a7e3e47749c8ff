// Protections that hold whoever asks, through the real program: the
// formula racer's bridges never have both inputs on, whether a drive or a
// pin command switches them; a fire shot cut short by the watchdog's stop
// keeps its cool-down, so pressing again after each stop fires nothing
// until the cool-down has passed since the shot began.
#include <map>

#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

class Interlock : public Controller {
protected:
    void start_type(const std::string& number, MosquittoBroker& broker, HttpsServer& config)
    {
        number_ = number;
        write_file(install + "/Deviceld.txt", number + "\n");
        config.set_default({200, kConfigAnswer});
        root.file("sys/class/thermal/thermal_zone0/temp", "41250\n");
        write_settings(broker.port(), config.base_url());
        ASSERT_TRUE(start());
        ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
    }
    std::string topic() const { return "app2dev/" + number_; }

    // The first traced write of w after the monotonic time t, or -1.
    long first_after(const traced_value_t& w, int64_t t) const
    {
        std::vector<traced_t> tr = trace();
        for (size_t i = 0; i < tr.size(); i++)
            if (tr[i].t_ms > t && tr[i].op == w.op && tr[i].pin == w.pin && tr[i].value == w.value)
                return static_cast<long>(i);
        return -1;
    }
    // Publishes message every 200 ms (a held button) until w is traced after
    // the first publication; the trace index of w, or -1. *last_sent: when
    // the last publication left.
    long press_until(MqttProbe& app, const std::string& message, const traced_value_t& w, int64_t* last_sent)
    {
        const int64_t began = now_ms();
        long at = -1;
        eventually(
            [&] {
                app.publish(topic(), message);
                *last_sent = now_ms();
                return eventually([&] { return (at = first_after(w, began - 1)) >= 0; }, 200);
            },
            kStateWaitMs);
        return at;
    }
    // The tanks' stop writes 75 on pin 21 (no fire press does): the index
    // of the first after the monotonic time t, waiting for it; -1 if none.
    long stop_after(int64_t t) const
    {
        long at = -1;
        eventually([&] { return (at = first_after({"pwmWrite", 21, 75}, t)) >= 0; }, 10000);
        return at;
    }
    // The first point in the trace where both inputs of a bridge are on,
    // as "a+b at t_ms"; empty when never.
    std::string both_inputs_on(const std::vector<std::pair<int, int>>& bridges) const
    {
        std::map<int, int> duty;
        for (const traced_t& w : trace()) {
            if (w.op != "softPwmWrite")
                continue;
            duty[w.pin] = w.value;
            for (const auto& [a, b] : bridges)
                if (duty[a] > 0 && duty[b] > 0)
                    return std::to_string(a) + "+" + std::to_string(b) + " at " + std::to_string(w.t_ms);
        }
        return "";
    }

    std::string number_;
};

// One bridge of the formula racer, driven one way, then the other input
// switched on by a pin command, then driven the other way, then the first
// input switched on: each step's message, and the write that shows it was
// carried out.
struct bridge_step_t {
    std::string message;
    traced_value_t shows;
};

struct bridge_case_t {
    const char* name;
    std::vector<bridge_step_t> steps;
};

void PrintTo(const bridge_case_t& c, std::ostream* os) { *os << c.name; }

class Bridge : public Interlock, public ::testing::WithParamInterface<bridge_case_t> {};

TEST_P(Bridge, PinCommandsNeverSwitchBothInputsOn)
{
    const bridge_case_t& c = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_type("AB010600000001", broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());

    int64_t last_sent = 0;
    for (const bridge_step_t& s : c.steps) {
        const int64_t began = now_ms();
        bool shown = eventually(
            [&] {
                app.publish(topic(), s.message);
                last_sent = now_ms();
                return eventually([&] { return first_after(s.shows, began - 1) >= 0; }, 100);
            },
            kStateWaitMs);
        ASSERT_TRUE(shown) << s.message << "\n" << log_text();
    }
    // the watchdog's stop (the servo to its centre) ends the case
    long stop = -1;
    eventually([&] { return (stop = first_after({"pwmWrite", 2, 75}, last_sent)) >= 0; }, 10000);
    ASSERT_GE(stop, 0) << log_text();
    std::cout << c.name << ": stopped " << trace()[static_cast<size_t>(stop)].t_ms - last_sent
              << " ms after the last command\n";
    std::vector<traced_t> t = trace();
    for (int pin : {5, 7, 24, 26})
        EXPECT_EQ(last(t, "softPwmWrite", pin), 0) << pin;
    EXPECT_EQ(both_inputs_on({{5, 7}, {24, 26}}), "");
}

std::string drive(int mode, int val)
{
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) +
           R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

const bridge_case_t kBridges[] = {
    // forward is 7, back is 5 (duty 33 at 100); a pin command's on is 50
    {"Motor",
     {{drive(1, 100), {"softPwmWrite", 7, 33}},
      {pin4(5, 1), {"softPwmWrite", 5, 50}},
      {drive(2, 100), {"softPwmWrite", 5, 33}},
      {pin4(7, 1), {"softPwmWrite", 7, 50}}}},
    // left is 24, right is 26 (at 60 while steering)
    {"Steering",
     {{drive(3, 50), {"softPwmWrite", 24, 60}},
      {pin4(26, 1), {"softPwmWrite", 26, 50}},
      {drive(4, 50), {"softPwmWrite", 26, 60}},
      {pin4(24, 1), {"softPwmWrite", 24, 50}}}},
};

INSTANTIATE_TEST_SUITE_P(FormulaRacer, Bridge, ::testing::ValuesIn(kBridges),
                         [](const auto& info) { return std::string(info.param.name); });

// Five fire presses 500 ms apart on a 0202, each cut short by the
// watchdog's stop (the phone silent after each): the first fires, the
// four within its cool-down do not.
TEST_F(Interlock, FivePressesEachCutByTheWatchdogFireOnce)
{
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_type("AB020200000001", broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());

    int64_t sent = 0;
    const long fired = press_until(app, pin4(27, 1), {"softPwmWrite", 27, 30}, &sent);
    ASSERT_GE(fired, 0) << log_text();
    const int64_t shot_began = trace()[static_cast<size_t>(fired)].t_ms;
    for (int k = 1; k <= 5; k++) {
        const long stop = stop_after(sent);
        ASSERT_GE(stop, 0) << "no stop after press " << k << "\n" << log_text();
        std::cout << "press " << k << ": stopped " << trace()[static_cast<size_t>(stop)].t_ms - sent
                  << " ms after it\n";
        EXPECT_TRUE(eventually([&] { return last(trace(), "softPwmWrite", 27) == 0; }, 2000))
            << "the stop ends the shot";
        if (k == 5)
            break;
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(sent + 500)));
        app.publish(topic(), pin4(27, 1));
        sent = now_ms();
    }
    // all five within the cool-down (5 s) of the shot
    ASSERT_LT(sent - shot_began, 5000);
    int shots = 0, prev = -1;
    for (const traced_t& w : trace()) {
        if (w.op != "softPwmWrite" || w.pin != 27)
            continue;
        if (w.value == 30 && prev != 30)
            shots++;
        prev = w.value;
    }
    EXPECT_EQ(shots, 1);
}

// Each firing type: a shot cut short by the watchdog's stop, a press at
// once after the stop fires nothing; held, the button fires again once
// the cool-down has passed since the shot began.
struct fire_case_t {
    const char* name;
    const char* number;
    traced_value_t fires;  // the firing motor's write of a shot
    int cooldown_ms;
};

void PrintTo(const fire_case_t& c, std::ostream* os) { *os << c.name; }

class FireAfterStop : public Interlock, public ::testing::WithParamInterface<fire_case_t> {};

TEST_P(FireAfterStop, APressRightAfterTheStopDoesNotFire)
{
    const fire_case_t& c = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_type(c.number, broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());

    int64_t sent = 0;
    const long fired = press_until(app, pin4(27, 1), c.fires, &sent);
    ASSERT_GE(fired, 0) << log_text();
    const int64_t shot_began = trace()[static_cast<size_t>(fired)].t_ms;
    const long stop = stop_after(sent);
    ASSERT_GE(stop, 0) << log_text();
    std::cout << c.name << ": stopped " << trace()[static_cast<size_t>(stop)].t_ms - sent
              << " ms after the last press\n";
    EXPECT_TRUE(eventually([&] { return last(trace(), c.fires.op, c.fires.pin) == 0; }, 2000))
        << "the stop ends the shot";

    app.publish(topic(), pin4(27, 1));
    const int64_t pressed = now_ms();
    // carried out: the press fed the watchdog, whose next stop follows it
    ASSERT_GE(stop_after(pressed), 0) << log_text();
    ASSERT_LT(pressed - shot_began, c.cooldown_ms) << "the press came after the cool-down";
    EXPECT_EQ(find(trace(), static_cast<size_t>(stop), c.fires.op, c.fires.pin, c.fires.value), -1)
        << "the press after the stop fired";

    // held until it fires: not before the cool-down since the shot began
    const long again = press_until(app, pin4(27, 1), c.fires, &sent);
    ASSERT_GE(again, 0) << log_text();
    EXPECT_GE(trace()[static_cast<size_t>(again)].t_ms - shot_began, c.cooldown_ms);
}

const fire_case_t kFiring[] = {
    {"Tank0202", "AB020200000001", {"softPwmWrite", 27, 30}, 5000},
    {"Tank0203", "AB020300000001", {"softPwmWrite", 27, 30}, 5000},
    {"Tank0204", "AB020400000001", {"softPwmWrite", 27, 100}, 5000},
    {"Tank0206", "AB020600000001", {"softPwmWrite", 26, 35}, 1000},
    {"Tank0207", "AB020700000001", {"softPwmWrite", 26, 100}, 1000},
};

INSTANTIATE_TEST_SUITE_P(Types, FireAfterStop, ::testing::ValuesIn(kFiring),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
