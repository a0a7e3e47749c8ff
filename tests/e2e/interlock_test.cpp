// Protections that hold whoever asks, through the real program: the
// formula racer's bridges never have both inputs on, whether a drive or a
// pin command switches them; a fire shot cut short by the watchdog's stop
// keeps its cool-down, so pressing again after each stop fires nothing
// until the cool-down has passed since the stop ended the shot (on 0204,
// since its press, as its cool count runs); a sequence's fire entry on
// 0204 is timed and cooled as the phone's press is.
#include <map>

#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

class Interlock : public ControllerTyped {
protected:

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
    // Presses once and waits until the controller has handled it; presses
    // again only when that did not fire (a press before the subscriptions
    // is lost), so no press follows the one that fired. The trace index of
    // w, or -1. *last_sent: when the press that fired left.
    long press_once_until(MqttProbe& app, const std::string& message, const traced_value_t& w, int64_t* last_sent)
    {
        const int64_t began = now_ms();
        long at = -1;
        eventually(
            [&] {
                app.publish(topic(), message);
                *last_sent = now_ms();
                return wait_handled(app, topic(), 5000) && (at = first_after(w, began - 1)) >= 0;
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

// Five fire presses a fixed time apart, each cut short by the watchdog's
// stop (the phone silent after each): a press fires only once the
// cool-down has passed since the stop that ended the last shot. Each
// press shows where it came by its write on the firing motor (the duty,
// or 0 while cooling), so the rule is checked at the times the program
// saw; the number of shots is the figure of presses the given time apart.
struct presses_case_t {
    const char* name;
    const char* number;
    traced_value_t fires;
    int cooldown_ms;
    int apart_ms;
    int shots;
};

void PrintTo(const presses_case_t& c, std::ostream* os) { *os << c.name; }

class PressesCut : public Interlock, public ::testing::WithParamInterface<presses_case_t> {};

TEST_P(PressesCut, EachPressCoolsDownFromTheLastCut)
{
    const presses_case_t& c = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_type(c.number, broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());

    int64_t sent = 0;
    long at = press_until(app, pin4(27, 1), c.fires, &sent);
    ASSERT_GE(at, 0) << log_text();
    int shots = 1;
    bool on_schedule = true;  // every stop came before the next press was due
    int64_t last_cut = -1;
    for (int k = 1;; k++) {
        const long stop = stop_after(sent);
        ASSERT_GE(stop, 0) << "no stop after press " << k << "\n" << log_text();
        const int64_t cut = trace()[static_cast<size_t>(stop)].t_ms;
        on_schedule = on_schedule && cut - sent < c.apart_ms;
        // the stop's own 0 on the motor, so the next press is not taken for it
        EXPECT_TRUE(eventually(
            [&] { return find(trace(), static_cast<size_t>(stop), c.fires.op, c.fires.pin, 0) >= 0; }, 2000))
            << "the stop ends the shot";
        const bool fired = trace()[static_cast<size_t>(at)].value == c.fires.value;
        if (fired)
            last_cut = cut;
        std::cout << "press " << k << ": " << (fired ? "fired" : "cooling") << ", stopped " << cut - sent
                  << " ms after it\n";
        if (k == 5)
            break;
        std::this_thread::sleep_until(
            std::chrono::steady_clock::time_point(std::chrono::milliseconds(sent + c.apart_ms)));
        // the press may be carried out before the publication returns
        const int64_t sending = now_ms();
        app.publish(topic(), pin4(27, 1));
        sent = now_ms();
        // the press's own write on the motor: its duty or 0
        eventually([&] { return (at = first_after({c.fires.op, c.fires.pin, c.fires.value}, sending - 1)) >= 0 ||
                                (at = first_after({c.fires.op, c.fires.pin, 0}, sending - 1)) >= 0; },
                   kStateWaitMs);
        ASSERT_GE(at, 0) << "press " << k + 1 << " not carried out\n" << log_text();
        const traced_t w = trace()[static_cast<size_t>(at)];
        const int64_t since_cut = w.t_ms - last_cut;
        // the clocks of the trace and of the timer are read apart by a little
        if (std::abs(since_cut - c.cooldown_ms) > 20) {
            EXPECT_EQ(w.value == c.fires.value, since_cut >= c.cooldown_ms)
                << "press " << k + 1 << " came " << since_cut << " ms after the stop that ended the last shot";
        }
        if (w.value == c.fires.value)
            shots++;
    }
    std::cout << c.name << ": " << shots << " shots\n";
    if (on_schedule) {
        EXPECT_EQ(shots, c.shots);
    }
}

const presses_case_t kPresses[] = {
    // all five within the cool-down of the first
    {"Tank0202", "AB020200000001", {"softPwmWrite", 27, 30}, 5000, 500, 1},
    // the third press comes 1200 ms after the first shot began but only
    // about 750 ms after the stop ended it
    {"Tank0206", "AB020600000001", {"softPwmWrite", 26, 35}, 1000, 600, 2},
    {"Tank0207", "AB020700000001", {"softPwmWrite", 26, 100}, 1000, 600, 2},
};

INSTANTIATE_TEST_SUITE_P(Types, PressesCut, ::testing::ValuesIn(kPresses),
                         [](const auto& info) { return std::string(info.param.name); });

// Each firing type: a shot cut short by the watchdog's stop, a press at
// once after the stop fires nothing; held, the button fires again once
// the cool-down has passed since the stop ended the shot (0204: since the
// press, as its cool count runs, which the stop leaves alone).
struct fire_case_t {
    const char* name;
    const char* number;
    traced_value_t fires;  // the firing motor's write of a shot
    int cooldown_ms;
    bool from_cut;  // the cool-down counts from the stop, else from the press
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

    // One press that fires: a button held on until the trace shows the
    // shot (late on a busy machine) would keep it on past its firing time,
    // and no stop would cut it.
    int64_t sent = 0;
    const long fired = press_once_until(app, pin4(27, 1), c.fires, &sent);
    ASSERT_GE(fired, 0) << log_text();
    const long stop = stop_after(sent);
    ASSERT_GE(stop, 0) << log_text();
    std::cout << c.name << ": stopped " << trace()[static_cast<size_t>(stop)].t_ms - sent
              << " ms after the last press" << std::endl;
    EXPECT_TRUE(eventually([&] { return last(trace(), c.fires.op, c.fires.pin) == 0; }, 2000))
        << "the stop ends the shot";

    // The cool-down runs from the end of the last shot before the stop: the
    // stop's write or, should the stop come after the shot's firing time,
    // the write that ended it; on 0204 from the shot's press.
    const std::vector<traced_t> t = trace();
    long shot = fired;
    int was = -1;
    for (long i = fired; i < stop; i++) {
        if (t[i].op != c.fires.op || t[i].pin != c.fires.pin)
            continue;
        if (t[i].value == c.fires.value && was != c.fires.value)
            shot = i;  // a shot begins
        was = t[i].value;
    }
    long ended = find(t, static_cast<size_t>(shot), c.fires.op, c.fires.pin, 0);
    if (ended < 0 || ended > stop)
        ended = stop;
    const int64_t shot_began = t[static_cast<size_t>(shot)].t_ms;
    const int64_t cooled_from = c.from_cut ? t[static_cast<size_t>(ended)].t_ms : shot_began;
    if (c.from_cut && ended < stop)
        std::cout << c.name << ": the shot ended " << t[static_cast<size_t>(stop)].t_ms - cooled_from
                  << " ms before the stop" << std::endl;

    app.publish(topic(), pin4(27, 1));
    const int64_t pressed = now_ms();
    // carried out: the press fed the watchdog, whose next stop follows it
    ASSERT_GE(stop_after(pressed), 0) << log_text();
    ASSERT_LT(pressed - cooled_from, c.cooldown_ms) << "the press came after the cool-down";
    EXPECT_EQ(find(trace(), static_cast<size_t>(stop), c.fires.op, c.fires.pin, c.fires.value), -1)
        << "the press after the stop fired";

    // held until it fires: not before the cool-down
    const long again = press_until(app, pin4(27, 1), c.fires, &sent);
    ASSERT_GE(again, 0) << log_text();
    const int64_t waited = trace()[static_cast<size_t>(again)].t_ms - cooled_from;
    std::cout << c.name << ": fired again " << waited << " ms after the " << (c.from_cut ? "stop" : "press")
              << std::endl;
    EXPECT_GE(waited, c.cooldown_ms);
}

const fire_case_t kFiring[] = {
    {"Tank0202", "AB020200000001", {"softPwmWrite", 27, 30}, 5000, true},
    {"Tank0203", "AB020300000001", {"softPwmWrite", 27, 30}, 5000, true},
    {"Tank0204", "AB020400000001", {"softPwmWrite", 27, 100}, 5000, false},
    {"Tank0206", "AB020600000001", {"softPwmWrite", 26, 35}, 1000, true},
    {"Tank0207", "AB020700000001", {"softPwmWrite", 26, 100}, 1000, true},
};

INSTANTIATE_TEST_SUITE_P(Types, FireAfterStop, ::testing::ValuesIn(kFiring),
                         [](const auto& info) { return std::string(info.param.name); });

// A sequence whose one step fires a 0204 for 4 s: the motor's timeout
// switches it off 1.5 s after the entry switched it on, not at the step's
// end; the entry started the recoil task that times it and counts the
// cool-down, as the phone's press does, and the phone, holding its fire
// button once the step is over, fires again once that cool-down has
// passed.
TEST_F(Interlock, SequenceFireEntryOn0204IsTimedAndCooled)
{
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_type("AB020400000001", broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    const traced_value_t fires{"softPwmWrite", 27, 100};

    const int64_t began = now_ms();
    const std::string library =
        R"({"head":{"message_type":2026},"body":{"switch_status":1,"config":[)"
        R"({"action_id":5,"action":[{"combination":27,"speed":1}]}]}})";
    const std::string run = R"({"head":{"message_type":2025},"body":{"switch_status":1,"interval":60000,)"
                            R"("id_run":[5],"run_cool":[0],"timed_run":[4000]}})";
    long on = -1;
    // the subscriptions may not be in place yet: sent again until it fires
    eventually(
        [&] {
            app.publish(topic(), library);
            app.publish(topic(), run);
            return eventually([&] { return (on = first_after(fires, began)) >= 0; }, 1000);
        },
        kStateWaitMs);
    ASSERT_GE(on, 0) << log_text();
    const int64_t on_t = trace()[static_cast<size_t>(on)].t_ms;
    long off = -1;
    ASSERT_TRUE(eventually([&] { return (off = first_after({"softPwmWrite", 27, 0}, on_t)) >= 0; }, 10000))
        << log_text();
    const int64_t off_t = trace()[static_cast<size_t>(off)].t_ms;
    // the step's end: its stop (75 on pin 21)
    const long step_end = stop_after(on_t);
    ASSERT_GE(step_end, 0) << log_text();
    const int64_t end_t = trace()[static_cast<size_t>(step_end)].t_ms;
    std::cout << "motor on for " << off_t - on_t << " ms of a step of " << end_t - on_t << " ms\n";
    EXPECT_LT(off_t, end_t) << "the motor ran until the step ended";
    EXPECT_GE(off_t - on_t, 1495);
    EXPECT_LE(off_t - on_t, 1500 + kCommandBoundMs);
    EXPECT_TRUE(log_text().find("线程池打开") != std::string::npos) << "no recoil task before the phone's press";

    int64_t sent = 0;
    const int64_t first_press = now_ms();
    const long again = press_until(app, pin4(27, 1), fires, &sent);
    ASSERT_GE(again, 0) << log_text();
    const int64_t again_t = trace()[static_cast<size_t>(again)].t_ms;
    std::cout << "the phone fired " << again_t - on_t << " ms after the sequence's shot, " << again_t - first_press
              << " ms after its first press\n";
    EXPECT_GE(again_t - on_t, 5000) << "the sequence's shot has its cool-down";
}

}  // namespace
