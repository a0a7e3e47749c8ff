#include "control/models/arm0502.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/serial.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace {

constexpr int kBaud = 115200;

// The link and everything the frames are made from, under one lock: a
// close after a write error can never meet another thread's write to a
// reused descriptor, and two frames never interleave on the wire.
struct arm_serial_t {
    std::mutex mu;
    unique_fd fd;
    char path[64] = "";
    bool open = false;
    int s_servo_pwm[6] = {1500, 1500, 1500, 1500, 1500, 1500};
    int s_chassis_fb_mode = 0;  // 0 none, 1 forward, 2 back
    int s_chassis_lr_mode = 0;  // 0 none, 3 left, 4 right
};
arm_serial_t s_arm_serial;

std::atomic<int> s_retry_tries{20};
std::atomic<int> s_retry_interval_ms{1000};

int clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// Caller holds mu.
bool open_locked()
{
    arm_serial_t& a = s_arm_serial;
    a.fd.reset();
    a.path[0] = '\0';
    a.open = false;
    const char* env = getenv("ARM0502_SERIAL");
    std::string path = env && env[0] ? std::string(env) : root_path("/dev/ttyUSB0");
    // a cut path would name another device
    if (path.size() >= sizeof a.path) {
        my_zlog_warn("arm0502: open %s failed: %s", path.c_str(), strerror(ENAMETOOLONG));
        return false;
    }
    snprintf(a.path, sizeof a.path, "%s", path.c_str());
    serial_step_t step = serial_step_t::none;
    int fd = serial_open(a.path, kBaud, &step);
    if (fd < 0) {
        if (step == serial_step_t::open || step == serial_step_t::baud)
            my_zlog_warn("arm0502: open %s failed: %s", a.path, strerror(errno));
        return false;
    }
    a.fd.reset(fd);
    a.open = true;
    my_zlog_info("arm0502: serial %s @ %d ok", a.path, kBaud);
    return true;
}

// Caller holds mu.
int send_locked(const char* data, int len)
{
    arm_serial_t& a = s_arm_serial;
    if (!a.open && !open_locked())
        return -1;
    if (write_all(a.fd.get(), data, static_cast<size_t>(len)) != static_cast<size_t>(len)) {
        my_zlog_error("arm0502: write failed: %s", strerror(errno));
        a.fd.reset();
        a.open = false;
        return -1;
    }
    return len;
}

int send_text_locked(const char* text) { return send_locked(text, static_cast<int>(strlen(text))); }

// Caller holds mu.
int send_one_locked(int servo, int pulse, int time)
{
    char frame[32];
    int n = snprintf(frame, sizeof frame, "#%03dP%04dT%04d!", servo, clamp(pulse, 500, 2500), clamp(time, 0, 9999));
    return send_locked(frame, n);
}

// Caller holds mu.
int send_servo_stop_locked(int servo)
{
    char frame[16];
    int n = snprintf(frame, sizeof frame, "$DST:%d!", clamp(servo, 0, 9));
    return send_locked(frame, n);
}

// Caller holds mu.
void send_chassis_locked()
{
    const arm_serial_t& a = s_arm_serial;
    static const char* const frames[3][3] = {
        {nullptr, "$ZPY!", "$YPY!"},
        {"$QJ!", "$ZZ!", "$YZ!"},
        {"$HT!", "$YZ!", "$ZZ!"},
    };
    const int lr = a.s_chassis_lr_mode == 0 ? 0 : a.s_chassis_lr_mode - 2;
    const char* frame = frames[a.s_chassis_fb_mode][lr];
    if (frame && send_text_locked(frame) < 0)
        my_zlog_warn("arm0502: chassis send failed fb=%d lr=%d", a.s_chassis_fb_mode, a.s_chassis_lr_mode);
}

struct jog_t {
    int pin;
    int servo;
    int step;
    int lo, hi;
};
constexpr jog_t kJogs[] = {
    {5, 0, -60, 500, 2500}, {7, 0, 60, 500, 2500},  {253, 4, -60, 500, 2500},
    {254, 4, 60, 500, 2500}, {9, 5, -40, 900, 1800}, {10, 5, 40, 900, 1800},
};

struct group_jog_t {
    int pin;
    int step[3];  // servos 1, 2, 3
    int lo, hi;
};
constexpr group_jog_t kGroupJogs[] = {
    {24, {20, -20, 20}, 1300, 1700},
    {26, {-20, 20, -20}, 1100, 1900},
};

}  // namespace

int arm0502_send_raw(const char* data, int len)
{
    if (!data || len < 0)
        return -1;
    std::lock_guard<std::mutex> lock(s_arm_serial.mu);
    return send_locked(data, len);
}

int arm0502_send_one(int servo, int pulse, int time)
{
    std::lock_guard<std::mutex> lock(s_arm_serial.mu);
    return send_one_locked(servo, pulse, time);
}

void arm0502_control_stop_init(void)
{
    {
        std::lock_guard<std::mutex> lock(s_arm_serial.mu);
        if (!open_locked()) {
            my_zlog_warn("arm0502: init serial not present (set ARM0502_SERIAL if needed)");
            return;
        }
    }
    for (int servo = 0; servo < 6; servo++) {
        {
            std::lock_guard<std::mutex> lock(s_arm_serial.mu);
            s_arm_serial.s_servo_pwm[servo] = 1500;
            send_one_locked(servo, 1500, 500);
        }
        delay_ms(20);
    }
    my_zlog_info("arm0502: servo 0~5 init to 1500");
    my_zlog_info("arm0502: init serial ready");
}

int arm0502_serial_run(void)
{
    const int tries = s_retry_tries.load();
    for (int n = 0; n < tries; n++) {
        {
            std::lock_guard<std::mutex> lock(s_arm_serial.mu);
            if (s_arm_serial.open || open_locked())
                return 0;
        }
        delay_ms(s_retry_interval_ms.load());
    }
    my_zlog_warn("arm0502: serial_run could not open port");
    return -1;
}

void arm0502_serial_stop_all(void)
{
    std::lock_guard<std::mutex> lock(s_arm_serial.mu);
    // the chassis stops too, and the next turn does not resume the old
    // direction
    s_arm_serial.s_chassis_fb_mode = 0;
    s_arm_serial.s_chassis_lr_mode = 0;
    send_text_locked("$TZ!");
    send_text_locked("$DST!");
}

command_effect_t arm0502_control_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    const int type = cmd->type, mode = cmd->mode, val = cmd->val;
    arm_serial_t& a = s_arm_serial;
    std::lock_guard<std::mutex> lock(a.mu);
    if (mode == 10) {
        a.s_chassis_fb_mode = a.s_chassis_lr_mode = 0;
        send_text_locked("$TZ!");
        send_text_locked("$DST!");
        return command_effect_t::still;
    } else if (mode == 11) {
        send_servo_stop_locked(val);
        return command_effect_t::still;
    } else if (mode >= 1 && mode <= 4) {
        if (val < 0)
            return command_effect_t::none;
        if (val == 0) {
            a.s_chassis_fb_mode = a.s_chassis_lr_mode = 0;
            send_text_locked("$TZ!");
            return command_effect_t::still;
        }
        if (mode <= 2)
            a.s_chassis_fb_mode = mode;
        else
            a.s_chassis_lr_mode = mode;
        send_chassis_locked();
    } else if (mode >= 21 && mode <= 26) {
        const int servo = mode - 21;
        if (val == 0) {
            send_servo_stop_locked(servo);
            return command_effect_t::still;
        } else if (val >= 500 && val <= 2500) {
            a.s_servo_pwm[servo] = val;
            const int time = type >= 1 && type <= 9999 ? type : 500;
            if (send_one_locked(servo, val, time) < 0)
                my_zlog_warn("arm0502: send failed (servo=%d pwm=%d t=%d)", servo, val, time);
        } else {
            my_zlog_warn("arm0502: pwm out of range, mode=%d val=%d (need 500~2500 or 0 stop)", mode, val);
            return command_effect_t::none;
        }
    } else {
        return command_effect_t::none;
    }
    return command_effect_t::moving;
}

bool arm0502_pwm_value(int pin, int val)
{
    if (val < 0)
        return false;
    arm_serial_t& a = s_arm_serial;
    for (const jog_t& j : kJogs) {
        if (j.pin != pin)
            continue;
        std::lock_guard<std::mutex> lock(a.mu);
        if (val == 0) {
            send_servo_stop_locked(j.servo);
            return true;
        }
        const int old = a.s_servo_pwm[j.servo];
        const int next = clamp(old + j.step, j.lo, j.hi);
        a.s_servo_pwm[j.servo] = next;
        if (next != old && send_one_locked(j.servo, next, 100) < 0)
            my_zlog_warn("arm0502: servo%d send failed pin=%d val=%d", j.servo, pin, val);
        return true;
    }
    for (const group_jog_t& g : kGroupJogs) {
        if (g.pin != pin)
            continue;
        std::lock_guard<std::mutex> lock(a.mu);
        if (val == 0) {
            for (int servo = 1; servo <= 3; servo++)
                send_servo_stop_locked(servo);
            return true;
        }
        bool changed = false;
        for (int i = 0; i < 3; i++) {
            const int old = a.s_servo_pwm[i + 1];
            a.s_servo_pwm[i + 1] = clamp(old + g.step[i], g.lo, g.hi);
            changed = changed || a.s_servo_pwm[i + 1] != old;
        }
        if (!changed)
            return true;  // at its limits: taken, nothing to send
        char frame[64];
        int n = snprintf(frame, sizeof frame, "{#001P%04dT%04d!#002P%04dT%04d!#003P%04dT%04d!}", a.s_servo_pwm[1],
                         100, a.s_servo_pwm[2], 100, a.s_servo_pwm[3], 100);
        if (send_locked(frame, n) < 0)
            my_zlog_warn("arm0502: link123 send failed pin=%d val=%d", pin, val);
        return true;
    }
    return false;
}

void arm0502_set_retry(int tries, int interval_ms)
{
    s_retry_tries.store(tries);
    s_retry_interval_ms.store(interval_ms);
}

void arm0502_reset_for_test(void)
{
    arm_serial_t& a = s_arm_serial;
    std::lock_guard<std::mutex> lock(a.mu);
    a.fd.reset();
    a.path[0] = '\0';
    a.open = false;
    std::fill(std::begin(a.s_servo_pwm), std::end(a.s_servo_pwm), 1500);
    a.s_chassis_fb_mode = a.s_chassis_lr_mode = 0;
    s_retry_tries.store(20);
    s_retry_interval_ms.store(1000);
}

int arm0502_servo_for_test(int servo)
{
    std::lock_guard<std::mutex> lock(s_arm_serial.mu);
    return servo >= 0 && servo < 6 ? s_arm_serial.s_servo_pwm[servo] : -1;
}
