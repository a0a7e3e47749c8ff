#include "control/models/arm0502.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control/models/model_serial.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/serial.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kBaud = 115200;

// The link: opened, written and closed under its lock. Only the writer
// below writes to it.
model_serial_t s_arm_serial;

// What the frames are made from, under its own lock (taken before the
// writer's), so the frames of two commands go to the writer in the order
// their state changed.
struct arm_state_t {
    std::mutex mu;
    int s_servo_pwm[6] = {1500, 1500, 1500, 1500, 1500, 1500};
    int s_chassis_fb_mode = 0;  // 0 none, 1 forward, 2 back
    int s_chassis_lr_mode = 0;  // 0 none, 3 left, 4 right
};
arm_state_t s_arm_state;

std::atomic<int> s_retry_tries{20};
std::atomic<int> s_retry_interval_ms{1000};

// How long the writer waits for a port that has no room before it looks
// again (a stop, a port opened again meanwhile).
constexpr int kPortWaitMs = 100;

int clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// The frames go out on one writer thread, so the threads that ask for
// them (the broker's, the watchdog's) never wait for a board that does not
// read. The newest move of a servo (and of the servos 1-3 group) replaces
// an older one still waiting and goes behind the others, so a servo never
// passes through the targets it was given while the board did not read; a
// move asked for again as it waits keeps its place. Every other frame
// keeps its order, and past a bound the oldest of them goes. A stop's
// frames replace everything waiting; what the driver still holds of the
// commands before it is dropped before them, and a command's frame that
// the port has not taken gives way to it, so nothing asked before a stop
// follows it.
constexpr int kNoKey = -1;    // kept in its order
constexpr int kGroupKey = 6;  // servos 1, 2 and 3 at once
// At most this many commands' frames wait: past it the oldest of those
// that keep their order goes.
constexpr size_t kWaitingBound = 64;

struct arm_frame_t {
    char text[48];
    int len;
    int key;              // the move of servo 0-5, kGroupKey, or kNoKey
    unsigned long seq;    // when it was asked for
    unsigned long group;  // the stop that asked for it, 0 for a command
    bool report;          // its caller waits for what became of it
    char failed[80];      // the command's warning when it did not go out, "" for none
};

struct arm_writer_t {
    std::mutex mu;
    std::condition_variable wake;     // the writer: a frame waits, or the hold ended
    std::condition_variable written;  // those who wait: a frame went out or gave way
    // Oldest first: what is left of the stop being written, then the
    // commands' frames (at most one move per key).
    std::vector<arm_frame_t> waiting;
    unsigned long asked = 0;
    unsigned long stops = 0;
    unsigned long writing = 0;      // seq of the frame being written, 0 for none
    unsigned long taken_group = 0;  // group of the frame taken last
    // A command's frame went to the driver since its output was last
    // dropped: a stop drops what the driver holds only then, never the
    // frames of the stop before it.
    bool sent_command = false;
    // What became of the frames whose callers wait: bytes or -1.
    std::map<unsigned long, int> results;
    // A stop wakes the writer that waits for a port with no room.
    model_writer_thread_t thread;
    bool held = false;    // tests: nothing is taken while set
};

// Never destroyed: the writer thread outlives every static.
arm_writer_t& writer()
{
    static arm_writer_t* w = new arm_writer_t;
    return *w;
}

// Caller holds s_arm_serial.mu.
bool open_locked()
{
    model_serial_t& a = s_arm_serial;
    a.fd.reset();
    a.path.clear();
    a.open = false;
    const char* env = getenv("ARM0502_SERIAL");
    std::string path = env && env[0] ? std::string(env) : root_path("/dev/ttyUSB0");
    // a cut path would name another device
    if (path.size() >= 64) {
        my_zlog_warn("arm0502: open %s failed: %s", path.c_str(), strerror(ENAMETOOLONG));
        return false;
    }
    a.path = path;
    serial_step_t step = serial_step_t::none;
    // its writes never wait inside the driver: a stop can take back a
    // frame that a board that does not read has not taken
    int fd = serial_open(a.path, kBaud, &step, true);
    if (fd < 0) {
        if (step == serial_step_t::open || step == serial_step_t::baud)
            my_zlog_warn("arm0502: open %s failed: %s", a.path.c_str(), strerror(errno));
        return false;
    }
    a.fd.reset(fd);
    a.open = true;
    a.opens++;
    my_zlog_info("arm0502: serial %s @ %d ok", a.path.c_str(), kBaud);
    return true;
}

bool ensure_open()
{
    std::lock_guard<std::mutex> lock(s_arm_serial.mu);
    return s_arm_serial.open || open_locked();
}

unsigned long stops_asked(arm_writer_t& w)
{
    std::lock_guard<std::mutex> lock(w.mu);
    return w.stops;
}

// One frame on the port, opened first when it is not. cut() gives up what
// the port has not taken; *failed: the port could not be opened or the
// write failed.
template <typename Cut>
serial_put_t put_frame(arm_writer_t& w, const arm_frame_t& f, int wake_fd, Cut cut, bool* failed)
{
    *failed = false;
    if (!ensure_open()) {
        *failed = true;
        return serial_put_t::none;
    }
    serial_put_hooks_t hooks;
    hooks.cut = cut;
    hooks.not_open = [failed] { *failed = true; };
    hooks.failed = [failed](int err) {
        *failed = true;
        my_zlog_error("arm0502: write failed: %s", strerror(err));
        // the next frame opens it again
        s_arm_serial.fd.reset();
        s_arm_serial.open = false;
    };
    hooks.discarded = [&w] {
        std::lock_guard<std::mutex> lock(w.mu);
        w.sent_command = false;
    };
    return model_serial_put(s_arm_serial, f.text, static_cast<size_t>(f.len), wake_fd, kPortWaitMs, hooks);
}

void* writer_thread(void*)
{
    arm_writer_t& w = writer();
    std::unique_lock<std::mutex> lock(w.mu);
    for (;;) {
        w.wake.wait(lock, [&] { return !w.waiting.empty() && !w.held; });
        const arm_frame_t next = w.waiting.front();
        w.waiting.erase(w.waiting.begin());
        // what the driver still holds of the commands before the stop goes
        const bool flush = next.group != 0 && next.group != w.taken_group && w.sent_command;
        w.writing = next.seq;
        w.taken_group = next.group;
        const unsigned long stops = w.stops;
        const int stop_fd = w.thread.wake_fd.get();
        lock.unlock();
        if (flush) {
            model_serial_discard_output(s_arm_serial);
            std::lock_guard<std::mutex> flushed(w.mu);
            w.sent_command = false;
        }
        // a command's frame that the port has not taken gives way to a
        // stop asked after it
        auto cut = [&] { return next.group == 0 && stops_asked(w) != stops; };
        bool failed = false;
        const serial_put_t put = put_frame(w, next, stop_fd, cut, &failed);
        if (failed && next.failed[0])
            my_zlog_warn("%s", next.failed);
        lock.lock();
        if (put == serial_put_t::whole && next.group == 0)
            w.sent_command = true;
        if (next.report)
            w.results[next.seq] = put == serial_put_t::whole ? next.len : -1;
        w.writing = 0;
        w.written.notify_all();
    }
    return nullptr;
}

// Caller holds w.mu. False when there is no writer thread.
bool writer_running_locked(arm_writer_t& w)
{
    return model_writer_running_locked(w.thread, writer_thread, "arm0502");
}

// Caller holds w.mu.
void want_locked(arm_writer_t& w, arm_frame_t f)
{
    auto is_command = [](const arm_frame_t& e) { return e.group == 0; };
    if (f.key != kNoKey) {
        auto it = std::find_if(w.waiting.begin(), w.waiting.end(),
                               [&](const arm_frame_t& e) { return is_command(e) && e.key == f.key; });
        if (it != w.waiting.end()) {
            if (it->len == f.len && memcmp(it->text, f.text, static_cast<size_t>(f.len)) == 0)
                return;
            w.waiting.erase(it);
        }
    }
    if (static_cast<size_t>(std::count_if(w.waiting.begin(), w.waiting.end(), is_command)) >= kWaitingBound) {
        auto oldest = std::find_if(w.waiting.begin(), w.waiting.end(),
                                   [&](const arm_frame_t& e) { return is_command(e) && e.key == kNoKey && !e.report; });
        if (oldest != w.waiting.end())
            w.waiting.erase(oldest);
    }
    f.seq = ++w.asked;
    w.waiting.push_back(f);
}

// Caller holds w.mu. The stop's frames replace everything waiting but the
// rest of a stop already being written: each stop that began goes out
// whole. A command's frame that the writer holds for a port with no room
// is cut.
void stop_locked(arm_writer_t& w, std::initializer_list<const char*> texts)
{
    const unsigned long begun = w.taken_group;
    w.waiting.erase(std::remove_if(w.waiting.begin(), w.waiting.end(),
                                   [&](const arm_frame_t& e) { return e.group == 0 || e.group != begun; }),
                    w.waiting.end());
    const unsigned long group = ++w.stops;
    for (const char* text : texts) {
        arm_frame_t f{};
        f.len = snprintf(f.text, sizeof f.text, "%s", text);
        f.key = kNoKey;
        f.seq = ++w.asked;
        f.group = group;
        w.waiting.push_back(f);
    }
    const uint64_t one = 1;
    if (write(w.thread.wake_fd.get(), &one, sizeof one) < 0) {
        // already woken
    }
}

// Without a writer thread the caller writes, and may wait for the port.
int write_here(arm_frame_t& f)
{
    bool failed = false;
    const serial_put_t put = put_frame(writer(), f, -1, [] { return false; }, &failed);
    if (failed && f.failed[0])
        my_zlog_warn("%s", f.failed);
    return put == serial_put_t::whole ? f.len : -1;
}

arm_frame_t frame_of(int key, const char* text, int len)
{
    arm_frame_t f{};
    f.len = std::min(len, static_cast<int>(sizeof f.text));
    memcpy(f.text, text, static_cast<size_t>(f.len));
    f.key = key;
    return f;
}

// A command's frame; failed is its warning when it does not go out.
void want(arm_frame_t f, const char* failed = nullptr)
{
    if (failed)
        snprintf(f.failed, sizeof f.failed, "%s", failed);
    arm_writer_t& w = writer();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        if (writer_running_locked(w)) {
            want_locked(w, f);
            w.wake.notify_one();
            return;
        }
    }
    write_here(f);
}

void want_text(int key, const char* text, const char* failed = nullptr)
{
    want(frame_of(key, text, static_cast<int>(strlen(text))), failed);
}

// The stop: chassis stop, then every servo stop. Returns at once.
void stop_frames()
{
    arm_writer_t& w = writer();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        if (writer_running_locked(w)) {
            stop_locked(w, {"$TZ!", "$DST!"});
            w.wake.notify_one();
            return;
        }
    }
    for (const char* text : {"$TZ!", "$DST!"}) {
        arm_frame_t f = frame_of(kNoKey, text, static_cast<int>(strlen(text)));
        write_here(f);
    }
}

// One frame whose caller waits for what became of it (at most a second):
// bytes written or -1.
int send_waiting(const char* data, int len)
{
    arm_frame_t f = frame_of(kNoKey, data, len);
    if (f.len != len)
        return -1;
    arm_writer_t& w = writer();
    std::unique_lock<std::mutex> lock(w.mu);
    if (!writer_running_locked(w)) {
        lock.unlock();
        return write_here(f);
    }
    f.report = true;
    want_locked(w, f);
    const unsigned long seq = w.asked;
    w.wake.notify_one();
    w.written.wait_for(lock, std::chrono::milliseconds(1000), [&] {
        return w.results.count(seq) > 0 ||
               (w.writing != seq &&
                std::none_of(w.waiting.begin(), w.waiting.end(), [&](const arm_frame_t& e) { return e.seq == seq; }));
    });
    auto it = w.results.find(seq);
    if (it == w.results.end()) {
        // a stop took its place, or the port did not take it in time
        return -1;
    }
    const int r = it->second;
    w.results.erase(it);
    return r;
}

std::string one_text(int servo, int pulse, int time)
{
    char frame[32];
    snprintf(frame, sizeof frame, "#%03dP%04dT%04d!", servo, clamp(pulse, 500, 2500), clamp(time, 0, 9999));
    return frame;
}

// Caller holds s_arm_state.mu.
void want_one_locked(int servo, int pulse, int time, const char* failed)
{
    want_text(servo, one_text(servo, pulse, time).c_str(), failed);
}

// Caller holds s_arm_state.mu.
void want_servo_stop_locked(int servo)
{
    char frame[16];
    const int n = clamp(servo, 0, 9);
    snprintf(frame, sizeof frame, "$DST:%d!", n);
    want_text(kNoKey, frame);
}

// Caller holds s_arm_state.mu.
void want_chassis_locked()
{
    const arm_state_t& a = s_arm_state;
    static const char* const frames[3][3] = {
        {nullptr, "$ZPY!", "$YPY!"},
        {"$QJ!", "$ZZ!", "$YZ!"},
        {"$HT!", "$YZ!", "$ZZ!"},
    };
    const int lr = a.s_chassis_lr_mode == 0 ? 0 : a.s_chassis_lr_mode - 2;
    const char* frame = frames[a.s_chassis_fb_mode][lr];
    if (!frame)
        return;
    char failed[80];
    snprintf(failed, sizeof failed, "arm0502: chassis send failed fb=%d lr=%d", a.s_chassis_fb_mode,
             a.s_chassis_lr_mode);
    want_text(kNoKey, frame, failed);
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
    return send_waiting(data, len);
}

int arm0502_send_one(int servo, int pulse, int time)
{
    const std::string text = one_text(servo, pulse, time);
    return send_waiting(text.c_str(), static_cast<int>(text.size()));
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
            std::lock_guard<std::mutex> lock(s_arm_state.mu);
            s_arm_state.s_servo_pwm[servo] = 1500;
            want_one_locked(servo, 1500, 500, nullptr);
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
        if (ensure_open())
            return 0;
        delay_ms(s_retry_interval_ms.load());
    }
    my_zlog_warn("arm0502: serial_run could not open port");
    return -1;
}

void arm0502_serial_stop_all(void)
{
    std::lock_guard<std::mutex> lock(s_arm_state.mu);
    // the chassis stops too, and the next turn does not resume the old
    // direction
    s_arm_state.s_chassis_fb_mode = 0;
    s_arm_state.s_chassis_lr_mode = 0;
    stop_frames();
}

bool arm0502_settle_after_stop(int timeout_ms)
{
    arm_writer_t& w = writer();
    std::unique_lock<std::mutex> lock(w.mu);
    const unsigned long last = w.asked;
    return w.written.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        if (w.writing != 0 && w.writing <= last)
            return false;
        return std::none_of(w.waiting.begin(), w.waiting.end(), [&](const arm_frame_t& e) { return e.seq <= last; });
    });
}

command_effect_t arm0502_control_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    const int type = cmd->type, mode = cmd->mode, val = cmd->val;
    arm_state_t& a = s_arm_state;
    std::lock_guard<std::mutex> lock(a.mu);
    if (mode == 10) {
        // the same stop as the watchdog's: nothing asked before it follows
        a.s_chassis_fb_mode = a.s_chassis_lr_mode = 0;
        stop_frames();
        return command_effect_t::still;
    } else if (mode == 11) {
        want_servo_stop_locked(val);
        return command_effect_t::still;
    } else if (mode >= 1 && mode <= 4) {
        if (val < 0)
            return command_effect_t::none;
        if (val == 0) {
            a.s_chassis_fb_mode = a.s_chassis_lr_mode = 0;
            want_text(kNoKey, "$TZ!");
            return command_effect_t::still;
        }
        if (mode <= 2)
            a.s_chassis_fb_mode = mode;
        else
            a.s_chassis_lr_mode = mode;
        want_chassis_locked();
    } else if (mode >= 21 && mode <= 26) {
        const int servo = mode - 21;
        if (val == 0) {
            want_servo_stop_locked(servo);
            return command_effect_t::still;
        } else if (val >= 500 && val <= 2500) {
            a.s_servo_pwm[servo] = val;
            const int time = type >= 1 && type <= 9999 ? type : 500;
            char failed[80];
            snprintf(failed, sizeof failed, "arm0502: send failed (servo=%d pwm=%d t=%d)", servo, val, time);
            want_one_locked(servo, val, time, failed);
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
    arm_state_t& a = s_arm_state;
    for (const jog_t& j : kJogs) {
        if (j.pin != pin)
            continue;
        std::lock_guard<std::mutex> lock(a.mu);
        if (val == 0) {
            want_servo_stop_locked(j.servo);
            return true;
        }
        const int old = a.s_servo_pwm[j.servo];
        const int next = clamp(old + j.step, j.lo, j.hi);
        a.s_servo_pwm[j.servo] = next;
        if (next != old) {
            char failed[80];
            snprintf(failed, sizeof failed, "arm0502: servo%d send failed pin=%d val=%d", j.servo, pin, val);
            want_one_locked(j.servo, next, 100, failed);
        }
        return true;
    }
    for (const group_jog_t& g : kGroupJogs) {
        if (g.pin != pin)
            continue;
        std::lock_guard<std::mutex> lock(a.mu);
        if (val == 0) {
            for (int servo = 1; servo <= 3; servo++)
                want_servo_stop_locked(servo);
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
        char failed[80];
        snprintf(failed, sizeof failed, "arm0502: link123 send failed pin=%d val=%d", pin, val);
        want(frame_of(kGroupKey, frame, n), failed);
        return true;
    }
    return false;
}

void arm0502_set_retry(int tries, int interval_ms)
{
    s_retry_tries.store(tries);
    s_retry_interval_ms.store(interval_ms);
}

void arm0502_hold_writer_for_test(bool hold)
{
    arm_writer_t& w = writer();
    std::lock_guard<std::mutex> lock(w.mu);
    w.held = hold;
    w.wake.notify_one();
}

int arm0502_waiting_for_test(void)
{
    arm_writer_t& w = writer();
    std::lock_guard<std::mutex> lock(w.mu);
    return static_cast<int>(w.waiting.size());
}

bool arm0502_flush_for_test(int timeout_ms) { return arm0502_settle_after_stop(timeout_ms); }

void arm0502_reset_for_test(void)
{
    // nothing of a case before reaches the port of the next; the port
    // goes first, so a writer that waits for a stalled one gives up
    model_serial_reset(s_arm_serial);
    {
        arm_writer_t& w = writer();
        std::unique_lock<std::mutex> lock(w.mu);
        w.held = false;
        w.waiting.clear();
        w.written.wait(lock, [&] { return w.writing == 0; });
        w.results.clear();
        w.sent_command = false;
    }
    // a frame the writer had taken may have opened it again
    model_serial_reset(s_arm_serial);
    {
        arm_state_t& a = s_arm_state;
        std::lock_guard<std::mutex> lock(a.mu);
        std::fill(std::begin(a.s_servo_pwm), std::end(a.s_servo_pwm), 1500);
        a.s_chassis_fb_mode = a.s_chassis_lr_mode = 0;
    }
    s_retry_tries.store(20);
    s_retry_interval_ms.store(1000);
}

int arm0502_servo_for_test(int servo)
{
    std::lock_guard<std::mutex> lock(s_arm_state.mu);
    return servo >= 0 && servo < 6 ? s_arm_state.s_servo_pwm[servo] : -1;
}
