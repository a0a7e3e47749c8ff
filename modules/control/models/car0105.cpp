#include "control/models/car0105.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/models/model_serial.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/serial.h"
#include "platform/unique_fd.h"

namespace {

using frame_t = unsigned char[3];
constexpr frame_t s_forward_open_cmd = {0x00, 0xF1, 0xFF};
constexpr frame_t s_back_open_cmd = {0x00, 0xF2, 0xFF};
constexpr frame_t s_left_open_cmd = {0x00, 0xF3, 0xFF};
constexpr frame_t s_right_open_cmd = {0x00, 0xF4, 0xFF};
constexpr frame_t s_forward_close_cmd = {0x00, 0x01, 0xFF};
constexpr frame_t s_back_close_cmd = {0x00, 0x02, 0xFF};
constexpr frame_t s_left_close_cmd = {0x00, 0x03, 0xFF};
constexpr frame_t s_right_close_cmd = {0x00, 0x04, 0xFF};

constexpr int kCountHeld = 55;

model_serial_t s_car_serial;

// A drive command arrived since the last link stop.
std::atomic<int> s_serial_stop_index{0};
// 10 ms polls since the last reply that came while the flag was set; held at 55.
std::atomic<int> send_serial_count{0};

std::atomic<int> s_retry_tries{500};
std::atomic<int> s_retry_interval_ms{10000};
std::atomic<bool> s_loop_stop{false};
std::atomic<bool> s_loop_running{false};
// A port lost while the loop runs is tried again this often.
std::atomic<int> s_reopen_ms{1000};
// How long the set-up and the link stop wait for their closes to go out,
// and how long a stop's closes may wait for the port before it is logged.
constexpr int kStopWaitMs = 1000;

// How long the writer waits for a port that has no room before it looks
// again (a stop that waits too long, a port opened again meanwhile).
constexpr int kPortWaitMs = 100;

// The frames go out on one writer thread, 10 ms apart, so that the threads
// that ask for them (the broker's, above all) never wait: each relay's
// latest wanted state waits once, and a command that comes while a frame
// is written replaces it instead of queueing behind it. A relay asked for
// the state it already waits with keeps its place; one asked for another
// state goes behind the others, so the frames that go out keep the order
// of the last changes asked for (a close then an open of the other
// direction never goes out as the open first).
//
// The relays of a pair (forward and back, left and right) are never open
// together: an open waits as the only one of its pair, and the writer
// closes the other one first unless the board is known to have it closed
// (a motor's two directions short otherwise).
enum relay_t { kForward, kBack, kLeft, kRight };

relay_t partner_of(relay_t relay) { return static_cast<relay_t>(relay ^ 1); }

const frame_t& frame_of(relay_t relay, bool open)
{
    static const frame_t* const frames[4][2] = {{&s_forward_close_cmd, &s_forward_open_cmd},
                                                {&s_back_close_cmd, &s_back_open_cmd},
                                                {&s_left_close_cmd, &s_left_open_cmd},
                                                {&s_right_close_cmd, &s_right_open_cmd}};
    return *frames[relay][open ? 1 : 0];
}

struct wanted_t {
    relay_t relay;
    bool open;
    unsigned long seq;    // when it was asked for
    unsigned long group;  // the stop that asked for it, 0 for a command
    int64_t asked_ms;     // a stop's: when it was asked for
};

struct frame_writer_t {
    std::mutex mu;
    std::condition_variable wake;     // the writer: a frame waits, or the hold ended
    std::condition_variable written;  // the stops: a frame went out
    // Oldest first: what is left of the stop being written, then at most
    // one frame per relay.
    std::vector<wanted_t> waiting;
    unsigned long asked = 0;
    unsigned long stops = 0;
    unsigned long writing = 0;       // seq of the frame being written, 0 for none
    unsigned long taken_group = 0;   // group of the frame taken last
    // What the board may have open, by what went out whole: unknown (open)
    // until the set-up's closes.
    bool may_be_open[4] = {true, true, true, true};
    // An open went to the driver since its output was last dropped: a stop
    // drops what the driver still holds only then, never the closes of the
    // stop before it.
    bool opened = false;
    // A stop wakes the writer that waits for a port with no room.
    model_writer_thread_t thread;
    bool held = false;    // tests: nothing is taken while set
    int release = 0;      // tests: frames taken before it holds again
};

// Never destroyed: the writer thread outlives every static.
frame_writer_t& writer()
{
    static frame_writer_t* w = new frame_writer_t;
    return *w;
}

unsigned long stops_asked(frame_writer_t& w)
{
    std::lock_guard<std::mutex> lock(w.mu);
    return w.stops;
}

// Writer thread only: drops what the driver holds and has not sent. A
// close dropped there may leave its relay open, so what the board has is
// unknown until closes go out again.
void forget_board(frame_writer_t& w)
{
    std::lock_guard<std::mutex> lock(w.mu);
    std::fill(std::begin(w.may_be_open), std::end(w.may_be_open), true);
    w.opened = false;
}

void discard_output(frame_writer_t& w)
{
    model_serial_discard_output(s_car_serial);
    forget_board(w);
}

using put_t = serial_put_t;

// One frame, whole (model_serial_put), then its 10 ms pause. cut() ends a
// wait for room; slow() is told each time a wait ends.
template <typename Cut, typename Slow>
put_t put_frame(frame_writer_t& w, const frame_t& frame, int wake_fd, Cut cut, Slow slow)
{
    serial_put_hooks_t hooks;
    hooks.cut = cut;
    hooks.waited = slow;
    hooks.not_open = [] { my_zlog_error("Port not open or invalid pointer."); };
    hooks.full = [] { my_zlog_error("Write buffer full."); };
    hooks.failed = [](int err) {
        my_zlog_error("Write failed - %s", strerror(err));
        model_serial_lost_locked(s_car_serial, err);
    };
    hooks.discarded = [&w] { forget_board(w); };
    const put_t put = model_serial_put(s_car_serial, frame, sizeof frame, wake_fd, kPortWaitMs, hooks);
    if (put == put_t::whole)
        delay_ms(10);
    return put;
}

void* writer_thread(void*)
{
    frame_writer_t& w = writer();
    unsigned long slow_said = 0;  // the last stop whose wait was logged
    std::unique_lock<std::mutex> lock(w.mu);
    for (;;) {
        w.wake.wait(lock, [&] { return !w.waiting.empty() && !w.held; });
        const wanted_t next = w.waiting.front();
        w.waiting.erase(w.waiting.begin());
        if (w.release > 0 && --w.release == 0)
            w.held = true;
        // what the driver still holds of the opens before the stop goes
        const bool flush = next.group != 0 && next.group != w.taken_group && w.opened;
        w.writing = next.seq;
        w.taken_group = next.group;
        const unsigned long stops = w.stops;
        const relay_t partner = partner_of(next.relay);
        const bool close_partner = next.open && w.may_be_open[partner];
        const int stop_fd = w.thread.wake_fd.get();
        lock.unlock();
        // A command's frame that the port has not taken gives way to a
        // stop asked after it: no open older than the stop follows it.
        auto cut = [&] { return next.group == 0 && stops_asked(w) != stops; };
        auto slow = [&] {
            if (next.group == 0 || slow_said == next.group ||
                get_monotonic_millis() - next.asked_ms < kStopWaitMs)
                return;
            slow_said = next.group;
            my_zlog_warn("car0105: the closes are still waiting after %d ms", kStopWaitMs);
        };
        if (flush)
            discard_output(w);
        put_t partner_put = put_t::whole;
        if (close_partner)
            partner_put = put_frame(w, frame_of(partner, false), stop_fd, cut, slow);
        // an open goes only once the other relay of its pair is closed
        const put_t put =
            partner_put == put_t::whole ? put_frame(w, frame_of(next.relay, next.open), stop_fd, cut, slow) : put_t::none;
        lock.lock();
        if (close_partner && partner_put != put_t::none)
            w.may_be_open[partner] = partner_put != put_t::whole;
        if (put != put_t::none) {
            w.may_be_open[next.relay] = put == put_t::whole ? next.open : true;
            w.opened = w.opened || next.open;
        }
        w.writing = 0;
        w.written.notify_all();
    }
    return nullptr;
}

// Caller holds w.mu. False when there is no writer thread.
bool writer_running_locked(frame_writer_t& w)
{
    return model_writer_running_locked(w.thread, writer_thread, "car0105");
}

// Caller holds w.mu. A command's frame: the relay's latest state. The
// frames of a stop being written are never replaced.
void want_locked(frame_writer_t& w, relay_t relay, bool open)
{
    if (open) {
        // the other relay of the pair is wanted closed now: an open of it
        // still waiting goes (the writer closes it first if it went out)
        const relay_t partner = partner_of(relay);
        auto it = std::find_if(w.waiting.begin(), w.waiting.end(),
                               [&](const wanted_t& e) { return e.relay == partner && e.open; });
        if (it != w.waiting.end())
            w.waiting.erase(it);
    }
    auto it = std::find_if(w.waiting.rbegin(), w.waiting.rend(), [&](const wanted_t& e) { return e.relay == relay; });
    if (it != w.waiting.rend()) {
        if (it->open == open)
            return;
        if (it->group == 0 || it->group != w.taken_group)
            w.waiting.erase(std::next(it).base());
    }
    w.waiting.push_back({relay, open, ++w.asked, 0, 0});
}

// Caller holds w.mu. A stop's frames replace everything waiting but the
// rest of a stop already being written: each stop that began goes out
// whole, so two stops close each relay twice in their order, and stops
// that come faster than the port takes them wait at most twice. A
// command's frame that the writer holds for a port with no room is cut.
void stop_locked(frame_writer_t& w, std::initializer_list<std::pair<relay_t, bool>> frames)
{
    const unsigned long begun = w.taken_group;
    w.waiting.erase(std::remove_if(w.waiting.begin(), w.waiting.end(),
                                   [&](const wanted_t& e) { return e.group == 0 || e.group != begun; }),
                    w.waiting.end());
    const unsigned long group = ++w.stops;
    const int64_t now = get_monotonic_millis();
    for (const auto& f : frames)
        w.waiting.push_back({f.first, f.second, ++w.asked, group, now});
    const uint64_t one = 1;
    if (write(w.thread.wake_fd.get(), &one, sizeof one) < 0) {
        // already woken
    }
}

// The frames of one command (or of a stop), in their order. The seq of the
// last one (0 when written by the caller).
unsigned long want(std::initializer_list<std::pair<relay_t, bool>> frames, bool stop = false)
{
    frame_writer_t& w = writer();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        if (writer_running_locked(w)) {
            if (stop) {
                stop_locked(w, frames);
            } else {
                for (const auto& f : frames)
                    want_locked(w, f.first, f.second);
            }
            w.wake.notify_one();
            return w.asked;
        }
    }
    auto never = [] { return false; };
    auto quiet = [] {};
    for (const auto& f : frames) {
        if (f.second && put_frame(w, frame_of(partner_of(f.first), false), -1, never, quiet) != put_t::whole)
            continue;
        put_frame(w, frame_of(f.first, f.second), -1, never, quiet);
    }
    return 0;
}

// Until the frames asked for up to seq went out or were replaced by later
// ones, for at most timeout_ms. True when they did.
bool wait_written(unsigned long seq, int timeout_ms)
{
    frame_writer_t& w = writer();
    std::unique_lock<std::mutex> lock(w.mu);
    return w.written.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        if (w.writing != 0 && w.writing <= seq)
            return false;
        return std::none_of(w.waiting.begin(), w.waiting.end(), [&](const wanted_t& e) { return e.seq <= seq; });
    });
}

// One more silent poll, up to the hold; never overwrites the re-arm of a
// drive command made in between. The new count.
int count_poll()
{
    int v = send_serial_count.load();
    int next;
    do {
        next = v + 1 > 54 ? kCountHeld : v + 1;
    } while (!send_serial_count.compare_exchange_weak(v, next));
    return next;
}

void close_port()
{
    std::lock_guard<std::mutex> lock(s_car_serial.mu);
    if (s_car_serial.open || s_car_serial.fd) {
        s_car_serial.fd.reset();
        s_car_serial.open = false;
        my_zlog_info("Serial port %s closed.\n", s_car_serial.path.c_str());
    }
}

}  // namespace

bool car0105_valid_reply(const unsigned char* buf, ssize_t n)
{
    // the fourth byte counts only when it was read
    return buf && n >= 3 && (buf[2] == 0xFF || (n >= 4 && buf[3] == 0xEF));
}

void car0105_mode_1_flont(int val)
{
    if (val >= 50) {
        want({{kForward, true}});
        return;
    }
    my_zlog_info("val:%d", val);
    want({{kForward, false}, {kBack, false}});
}

command_effect_t car0105_control_change(pwm_ctrl_t* cmd)
{
    if (!cmd)
        return command_effect_t::none;
    // Only an open sets the car moving and arms the link stop; a close
    // re-arms nothing (the car is still or going still).
    const bool opens = cmd->mode >= 1 && cmd->mode <= 4 && cmd->val >= (cmd->mode <= 2 ? 50 : 45);
    if (opens) {
        s_serial_stop_index.store(1);
        // A count that reached the link stop (51, or held at 55) is live
        // again, so a board that no longer answers has this command closed
        // again half a second later, and the link stop's repeated closes
        // end: a driver who goes on driving (a phone every 100 ms, a
        // sequence every 20 ms) sees the relays close and open again once
        // per link period, never in between.
        int v = send_serial_count.load();
        while (v >= 51 && !send_serial_count.compare_exchange_weak(v, 0)) {
        }
    }
    const int val = cmd->val;
    switch (cmd->mode) {
    case 1:
        car0105_mode_1_flont(val);
        break;
    case 2:
        if (val >= 50)
            want({{kBack, true}});
        else
            want({{kForward, false}, {kBack, false}});
        break;
    case 3:
        if (val >= 45)
            want({{kLeft, true}});
        else
            want({{kLeft, false}, {kRight, false}});
        break;
    case 4:
        if (val >= 45)
            want({{kRight, true}});
        else
            want({{kLeft, false}, {kRight, false}});
        break;
    default:
        return command_effect_t::none;
    }
    return moving_if(opens);
}

void car0105_serial_stop(void)
{
    // The closes replace every frame still waiting, and what the driver
    // holds goes before them, so no open asked for before the stop follows
    // them. They go out behind the rest of a stop being written; nothing
    // here waits for the port (the watchdog's stop holds the lock that
    // every driver's command takes).
    want({{kBack, false}, {kForward, false}, {kLeft, false}, {kRight, false}}, true);
    my_zlog_info("串口超时，停止运行");
}

bool car0105_settle_after_stop(int timeout_ms)
{
    frame_writer_t& w = writer();
    unsigned long last;
    {
        std::lock_guard<std::mutex> lock(w.mu);
        last = w.asked;
    }
    return wait_written(last, timeout_ms);
}

namespace {

int serial_init(bool quiet)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s_car_serial.mu);
        // its writes never wait inside the driver: a stop can take a
        // frame back that a stalled link has not taken
        if (model_serial_open_locked(s_car_serial, 9600, quiet, true) != 0)
            return -1;
        path = s_car_serial.path;
    }
    my_zlog_info("Serial port %s opened successfully.", path.c_str());
    car0105_serial_stop();
    car0105_settle_after_stop(kStopWaitMs);
    my_zlog_info("串口初始化成功");
    return 0;
}

void* serial_thread(void*)
{
    car0105_serial_run();
    return nullptr;
}

}  // namespace

int car0105_serial_init(void) { return serial_init(false); }

int car0105_serial_open_retry(void)
{
    const int tries = s_retry_tries.load();
    const int interval_ms = s_retry_interval_ms.load();
    for (int n = 1;; n++) {
        my_zlog_info("尝试连接串口 (第 %d 次)...", n);
        if (car0105_serial_init() == 0)
            break;
        my_zlog_warn("串口连接失败，%d秒后重试...", interval_ms / 1000);
        if (n >= tries) {
            my_zlog_error("达到最大重试次数 (%d 次)", tries);
            my_zlog_info("串口启动失败");
            close_port();
            my_zlog_info("串口关闭成功");
            return -1;
        }
        delay_ms(interval_ms);
    }
    my_zlog_info("串口连接成功！");
    my_zlog_info("串口启动成功");
    return 0;
}

void car0105_serial_poll(void)
{
    // A board that went away: the one at the path now gets the set-up's
    // closes first, then the frames of the next commands.
    if (!model_serial_is_open(s_car_serial) &&
        model_serial_reopen_due(s_car_serial, get_monotonic_millis(), s_reopen_ms.load()))
        serial_init(true);
    unsigned char buf[1024];
    ssize_t n = model_serial_read_now(s_car_serial, buf, sizeof buf);
    int count;
    if (car0105_valid_reply(buf, n)) {
        my_zlog_info("收到串口数据");
        count = count_poll();
        if (s_serial_stop_index.load()) {
            send_serial_count.store(0);
            return;
        }
    } else {
        if (n >= 3)
            my_zlog_info("串口数据大于3字节，但格式不正确");
        count = count_poll();  // a read error counts like silence
    }
    if (count >= 51 && count <= 54) {
        // cleared first: a command that comes while the closes go out
        // keeps its flag, and the board's answers to it count
        s_serial_stop_index.store(0);
        car0105_serial_stop();
        car0105_settle_after_stop(kStopWaitMs);
    }
}

int car0105_serial_run(void)
{
    struct running_t {
        running_t() { s_loop_running.store(true); }
        ~running_t() { s_loop_running.store(false); }
    } running;
    my_zlog_info("设备为串口打开设备");
    if (car0105_serial_open_retry() != 0)
        return -1;
    while (!s_loop_stop.load()) {
        delay_ms(10);
        car0105_serial_poll();
    }
    return 0;
}

int car0105_serial_start(void)
{
    pthread_t t;
    if (pthread_create(&t, nullptr, serial_thread, nullptr) != 0) {
        my_zlog_error("car0105 serial thread could not start");
        return -1;
    }
    pthread_detach(t);
    return 0;
}

void car0105_set_reopen_ms(int ms) { s_reopen_ms.store(ms); }

void car0105_set_retry(int tries, int interval_ms)
{
    s_retry_tries.store(tries);
    s_retry_interval_ms.store(interval_ms);
}

void car0105_stop_loop_for_test(void) { s_loop_stop.store(true); }

void car0105_hold_writer_for_test(bool hold)
{
    frame_writer_t& w = writer();
    std::lock_guard<std::mutex> lock(w.mu);
    w.held = hold;
    w.release = 0;
    w.wake.notify_one();
}

void car0105_release_writer_for_test(int n)
{
    frame_writer_t& w = writer();
    std::lock_guard<std::mutex> lock(w.mu);
    w.release = n;
    w.held = n <= 0;
    w.wake.notify_one();
}

unsigned long car0105_stops_for_test(void)
{
    frame_writer_t& w = writer();
    std::lock_guard<std::mutex> lock(w.mu);
    return w.stops;
}

int car0105_waiting_for_test(void)
{
    frame_writer_t& w = writer();
    std::lock_guard<std::mutex> lock(w.mu);
    return static_cast<int>(w.waiting.size());
}

bool car0105_flush_for_test(int timeout_ms) { return car0105_settle_after_stop(timeout_ms); }

void car0105_reset_for_test(void)
{
    // nothing of a case before reaches the port of the next; the port
    // goes first, so a writer that waits for a stalled one gives up
    model_serial_reset(s_car_serial);
    {
        frame_writer_t& w = writer();
        std::unique_lock<std::mutex> lock(w.mu);
        w.held = false;
        w.release = 0;
        w.waiting.clear();
        w.written.wait(lock, [&] { return w.writing == 0; });
        std::fill(std::begin(w.may_be_open), std::end(w.may_be_open), true);
        w.opened = false;
    }
    s_loop_stop.store(false);
    s_serial_stop_index.store(0);
    send_serial_count.store(0);
    car0105_set_retry(500, 10000);
    s_reopen_ms.store(1000);
}

int car0105_link_count_for_test(void) { return send_serial_count.load(); }

bool car0105_loop_running_for_test(void) { return s_loop_running.load(); }
