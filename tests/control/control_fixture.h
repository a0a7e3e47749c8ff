// A device of one type on the sim GPIO, with every piece of control state
// as at start-up, and the calls made since the set-up.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "control/control_threads.h"
#include "control/device.h"
#include "control/gpio_control.h"
#include "control/models/car0102.h"
#include "control/models/car0107.h"
#include "control/models/car_pwm.h"
#include "control/models/arm0502.h"
#include "control/models/ptz.h"
#include "control/models/ship.h"
#include "control/models/tank.h"
#include "control/self_control.h"
#include "control/turret.h"
#include "platform/fileroot.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "support/support.h"

struct pin_write_t {
    std::string op;
    int pin;
    int value;
    bool operator==(const pin_write_t& o) const { return std::tie(op, pin, value) == std::tie(o.op, o.pin, o.value); }
};

inline void PrintTo(const pin_write_t& w, std::ostream* os) { *os << w.op << "(" << w.pin << "," << w.value << ")"; }

// One step of a drive table: a drive command, or the watchdog stopping the
// device (five silent ticks).
struct drive_step_t {
    int type, mode, val;
    bool watchdog_stop = false;
};
inline const drive_step_t kWatchdogStop{0, 0, 0, true};

class ControlDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpio::select_backend(gpio::Backend::Sim);
        gpio_sim::reset();
        g_device_type.store(0);
        device_reset_for_test();
        gpio_control_reset_for_test();
        control_threads_reset_for_test();
        tank_reset_for_test();
        car_pwm_reset_for_test();
        ship_reset_for_test();
        // the model threads stay off: cases call their pass functions
        car0102_pin27_use_thread_for_test(false);
        car0102_reset_for_test();
        car0107_use_threads_for_test(false);
        car0107_reset_for_test();
        turret_use_threads_for_test(false);
        turret_reset_for_test();
        self_control_use_thread_for_test(false);
        self_control_reset_for_test();
        // serial models and pan-tilt heads: fixed paths inside an empty
        // root (no real serial port is ever opened), the pan-tilt task off
        fileroot_set(device_root_.path());
        arm0502_reset_for_test();
        ptz_reset_for_test(true);
    }
    void TearDown() override
    {
        car0102_reset_for_test();
        car0107_reset_for_test();
        car0102_set_clock_for_test(nullptr);
        car0107_set_clock_for_test(nullptr);
        car0102_pin27_use_thread_for_test(true);
        car0107_use_threads_for_test(true);
        ptz_stop_task_for_test();
        ptz_reset_for_test(false);
        turret_reset_for_test();
        turret_set_clock_for_test(nullptr);
        turret_use_threads_for_test(true);
        self_control_reset_for_test();
        self_control_use_thread_for_test(true);
        arm0502_reset_for_test();
        fileroot_set("");
        device_reset_for_test();
    }

    // Sets the type up and marks the history: writes() lists what follows.
    void init(int type)
    {
        device_init(type);
        mark();
    }
    void mark() { mark_ = gpio_sim::history().size(); }

    // Runs the steps on the device; writes() then lists the last step's.
    void drive(int device, const std::vector<drive_step_t>& steps)
    {
        for (const drive_step_t& s : steps) {
            mark();
            if (s.watchdog_stop) {
                for (int i = 0; i < 5; i++)
                    watchdog_tick();
                continue;
            }
            pwm_ctrl_t cmd{s.type, s.mode, s.val};
            device_walk_control(device, &cmd);
        }
    }

    // Output writes since the mark (reads and set-up calls are not listed).
    std::vector<pin_write_t> writes() const
    {
        std::vector<pin_write_t> out;
        std::vector<gpio_sim::Call> all = gpio_sim::history();
        for (size_t i = mark_; i < all.size(); i++)
            if (all[i].op == "digitalWrite" || all[i].op == "pwmWrite" || all[i].op == "softPwmWrite")
                out.push_back({all[i].op, all[i].pin, all[i].value});
        return out;
    }

    testsupport::LogCapture log;

private:
    size_t mark_ = 0;
    testsupport::TempDir device_root_;
};

// The first call in the history after which both inputs of a bridge (a
// pair of software-PWM channels) are on, as "a+b at <index>"; empty when
// that never happens.
inline std::string both_inputs_on(const std::vector<std::pair<int, int>>& bridges)
{
    std::map<int, int> duty;
    const std::vector<gpio_sim::Call> all = gpio_sim::history();
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].op != "softPwmWrite")
            continue;
        duty[all[i].pin] = all[i].value;
        for (const auto& [a, b] : bridges)
            if (duty[a] > 0 && duty[b] > 0)
                return std::to_string(a) + "+" + std::to_string(b) + " at " + std::to_string(i);
    }
    return "";
}

inline pin_write_t dw(int pin, int value) { return {"digitalWrite", pin, value}; }
inline pin_write_t pwm(int pin, int value) { return {"pwmWrite", pin, value}; }
inline pin_write_t soft(int pin, int value) { return {"softPwmWrite", pin, value}; }

