// Automatic sequences through the real program: a sequence starts from
// rest, whatever the vehicle was doing when automatic mode came on, and a
// step's "gun off" entry leaves the step's own drive alone.
#include <algorithm>

#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

class ControllerSequence : public ControllerTyped {
protected:
    // Publishes message until the trace shows w after index from; its index, or -1.
    int publish_until(MqttProbe& app, const std::string& message, const traced_value_t& w, size_t from)
    {
        int at = -1;
        eventually(
            [&] {
                app.publish(topic(), message);
                return eventually([&] { return (at = find(trace(), from, w.op, w.pin, w.value)) >= 0; }, 200);
            },
            kStateWaitMs);
        return at;
    }
    // The value op on pin held at time t (its last write at or before t), or -1.
    static int value_at(const std::vector<traced_t>& tr, const traced_value_t& w, int64_t t)
    {
        int v = -1;
        for (const traced_t& c : tr)
            if (c.t_ms <= t && c.op == w.op && c.pin == w.pin)
                v = c.value;
        return v;
    }
};

// The phone drives the tank forward with its lamp on; right behind its last
// drive command the backend switches automatic mode on, the first step
// waiting 10 s. The controller took the 2025 after the trace's last forward
// write (one connection, in order): within 600 ms of that write every
// output is at its stop value, and stays there through the wait.
TEST_F(ControllerSequence, AutomaticModeStartsFromRest)
{
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_type("AB020200000001", broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected(kStateWaitMs));

    ASSERT_GE(publish_until(app, pin4(6, 1), {"digitalWrite", 6, 1}, 0), 0) << log_text();
    app.publish(topic(), kSequenceLibrary);
    ASSERT_GE(publish_until(app, kForward150, {"pwmWrite", 2, 89}, 0), 0) << log_text();
    for (int k = 0; k < 5; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        app.publish(topic(), kForward150);
    }
    app.publish(topic(), R"({"head":{"message_type":2025},"body":{"switch_status":1,"interval":60000,)"
                         R"("id_run":[3],"run_cool":[10000],"timed_run":[1000]}})");
    ASSERT_TRUE(log_has("open device auto")) << log_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    const std::vector<traced_t> t = trace();
    int64_t last_forward = -1;
    for (const traced_t& c : t)
        if (c.op == "pwmWrite" && c.pin == 2 && c.value == 89)
            last_forward = c.t_ms;
    ASSERT_GE(last_forward, 0);
    const traced_value_t rest[] = {{"pwmWrite", 21, 75}, {"pwmWrite", 2, 75}, {"digitalWrite", 6, 0},
                                   {"softPwmWrite", 27, 0}};
    // when every output was first at rest after the last forward write
    int64_t at_rest = -1;
    for (const traced_t& c : t) {
        if (c.t_ms < last_forward)
            continue;
        bool all = true;
        for (const traced_value_t& r : rest)
            all = all && value_at(t, r, c.t_ms) == r.value;
        if (all) {
            at_rest = c.t_ms;
            break;
        }
    }
    std::cout << "at rest " << (at_rest < 0 ? std::string("not within 2500") : std::to_string(at_rest - last_forward))
              << " ms after the last forward write\n";
    const int64_t bound = last_forward + kStopBoundMs;
    for (const traced_value_t& r : rest) {
        EXPECT_EQ(value_at(t, r, bound), r.value) << r.op << " " << r.pin << " " << kStopBoundMs << " ms after";
        for (const traced_t& c : t)
            if (c.t_ms > bound && c.op == r.op && c.pin == r.pin) {
                EXPECT_EQ(c.value, r.value) << r.op << " " << r.pin << " moved in the wait, "
                                            << c.t_ms - last_forward << " ms after";
            }
    }
}

// A step whose action is "forward at 150, gun off" drives forward for its
// whole run on each tank with a firing motor on channel 27.
struct gun_off_case_t {
    const char* name;
    const char* number;
    traced_value_t forward;  // what forward at 150 writes
};

void PrintTo(const gun_off_case_t& c, std::ostream* os) { *os << c.name; }

class ControllerSequenceGunOff : public ControllerSequence, public ::testing::WithParamInterface<gun_off_case_t> {};

TEST_P(ControllerSequenceGunOff, StepDrivesForItsWholeRun)
{
    const gun_off_case_t& c = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_type(c.number, broker, config));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.subscribe(c.number, kStateWaitMs));
    const std::string library =
        R"({"head":{"message_type":2026},"body":{"switch_status":1,"config":[)"
        R"({"action_id":8,"action":[{"combination":1,"speed":150},{"combination":27,"speed":0}]}]}})";
    const std::string run = R"({"head":{"message_type":2025},"body":{"switch_status":1,"interval":60000,)"
                            R"("id_run":[8],"run_cool":[200],"timed_run":[1500]}})";
    const std::string reply =
        R"({"head":{"message_type":3018},"body":{"cmd":"device_mycontrol","switch_reply_status":1}})";
    // the subscriptions may not be in place yet: sent again until answered
    ASSERT_TRUE(eventually(
        [&] {
            app.publish(topic(), library);
            app.publish(topic(), run);
            return app.wait_for(c.number, [&](const std::string& p) { return p == reply; }, 1000);
        },
        kStateWaitMs))
        << log_text();

    // The forward value's holds on its channel: from a write of it to the
    // next write of another value, and whether that write was a stop of the
    // device (the stop's defaults follow it: 0 on channel 24, which nothing
    // else here writes) rather than a drive's stop; the step ends with one.
    struct hold_t {
        int64_t ms;
        int writes;
        bool ended_by_stop;
    };
    auto holds = [&] {
        std::vector<hold_t> out;
        const std::vector<traced_t> t = trace();
        int64_t since = -1;
        int writes = 0;
        for (size_t i = 0; i < t.size(); i++) {
            const traced_t& w = t[i];
            if (w.op != c.forward.op || w.pin != c.forward.pin)
                continue;
            if (w.value == c.forward.value) {
                if (since < 0)
                    since = w.t_ms;
                writes++;
                continue;
            }
            if (since < 0)
                continue;
            bool stop = false;
            for (size_t k = i + 1; k < t.size() && !stop; k++) {
                if (t[k].op == c.forward.op && t[k].pin == c.forward.pin && t[k].value == c.forward.value)
                    break;
                stop = t[k].op == "softPwmWrite" && t[k].pin == 24 && t[k].value == 0;
            }
            out.push_back({w.t_ms - since, writes, stop});
            since = -1;
            writes = 0;
        }
        return out;
    };
    std::vector<hold_t> h;
    eventually(
        [&] {
            h = holds();
            return std::any_of(h.begin(), h.end(), [](const hold_t& x) { return x.ended_by_stop && x.writes >= 2; });
        },
        10000);
    ASSERT_FALSE(h.empty()) << "it never drove forward\n" << log_text();
    int64_t longest = 0;
    int cut_by_drive = 0, held_over_passes = 0;
    for (const hold_t& x : h) {
        longest = std::max(longest, x.ms);
        cut_by_drive += !x.ended_by_stop;
        held_over_passes += x.ended_by_stop && x.writes >= 2;
    }
    std::cout << c.name << ": forward held " << longest << " ms at most of a 1500 ms step; " << cut_by_drive << " of "
              << h.size() << " holds ended by a drive's stop\n";
    EXPECT_EQ(cut_by_drive, 0) << "the gun-off entry stopped the step's drive";
    EXPECT_GE(held_over_passes, 1) << "no hold over the step's passes up to its stop";
}

const gun_off_case_t kGunOff[] = {
    {"Tank0202", "AB020200000001", {"pwmWrite", 2, 89}},
    {"Tank0203", "AB020300000001", {"pwmWrite", 21, 89}},
    {"Tank0204", "AB020400000001", {"pwmWrite", 2, 89}},
};

INSTANTIATE_TEST_SUITE_P(Tanks, ControllerSequenceGunOff, ::testing::ValuesIn(kGunOff),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
