#include "control/turret.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "control/outputs.h"
#include "control/sensors.h"
#include "core/device_state.h"
#include "core/thread_pool.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/gpio.h"

std::atomic<int> g_tank_shot_index{0};

namespace {

// The fire timer. Times are monotonic: a clock step must neither release
// a shot early nor hold the next one back.
struct device_shot_t {
    int64_t last_end = 0;
    int64_t start = 0;
    int state = 0;  // 0 idle (never fired), 1 firing, 2 cooling down
    uint32_t cooldown = 0;
    uint32_t fire_time = 0;
};
device_shot_t s_device_shot_t;
std::mutex s_shot_mutex;

// Times on the monotonic clock: a busy board keeps them as a quiet one.
struct tank_common_config_t {
    int id;
    int recoil_ms;     // backward drive from the recoil's start
    int stop_ms;       // then the stop of the backward drive, this long
    int cycle_ms;      // from the start until the next recoil may start
    int recoil_val;    // drive value of the backward drive
    int (*handler)(int pin, int val);
};

constexpr tank_common_config_t s_tank_common_configs[] = {
    {202, 150, 145, 5000, 90, tank_shot_back_stop},
    {203, 150, 145, 5000, 90, tank_shot_back_stop},
    {204, 150, 145, 5000, 90, tank_shot_back_stop},
    {-1, 0, 0, 0, 0, nullptr},
};

std::atomic<const tank_common_config_t*> s_tank_common_config{nullptr};
std::atomic<int> s_last_missing_type{INT_MIN};

// Recoil (0202, 0203): a firing that ended waits here for the follow-up
// of the next fire command to start its recoil.
std::atomic<bool> s_tank_shot_index_cool{true};
// The task's creation, each recoil start, each pass of the task and the
// stop's end of a recoil: a recoil drive is never sent after the stop has
// ended it.
std::mutex s_recoil_mutex;
thread_pool_t* s_pool_tank_t = nullptr;

// The recoil under way, or the last one (under s_recoil_mutex).
struct recoil_t {
    bool started = false;     // one began since start-up
    int64_t start_ms = 0;     // when it began
    bool backing = false;     // its backward drive is on the outputs
    bool drives_over = true;  // its backward drive and the stop of it are done
};
recoil_t s_recoil;

// Shot sensing of 0204.
std::atomic<bool> s_back_status{false};
std::atomic<bool> s_recoil_armed{false};
std::atomic<bool> s_backshot_status{false};
std::atomic<bool> s_cool_count_index{true};
std::mutex s_tankshot_detection_mutex;
// The cool-down runs from the press that switched the motor on; the
// base is its length in ms.
constexpr int64_t kNeverPressed = INT64_MIN / 2;
int64_t s_cool_from_ms = kNeverPressed;
int s_cool_base = 0;
// The firing motor's timeout when no shot is seen: by the clock, not by the
// task's passes, which a busy board stretches.
constexpr int64_t kMotorTimeoutMs = 1500;
// When a fire or pin-26 command last switched the firing motor on;
// kMotorOff once it is off (timed out, stopped, switched off, or the shot
// seen), so a shot is in progress exactly while the motor is on.
constexpr int64_t kMotorOff = INT64_MIN;
std::atomic<int64_t> s_motor_on_ms{kMotorOff};

// The sensor as the recoil task sees it (under s_recoil_mutex). A shot is
// a falling edge on input 12, while the firing motor runs, that still
// reads low 10 ms later; its recoil starts 90 ms after that.
struct sensor_t {
    int prev_level = -1;  // -1 before the first read
    bool confirming = false;
    int64_t confirm_at = 0;
    bool starting = false;
    int64_t start_at = 0;
};
sensor_t s_sensor;

std::atomic<int> s_limit_status{0};

std::atomic<bool> s_stop_tasks{false};
std::atomic<bool> s_use_threads{true};
std::atomic<int64_t (*)(void)> s_clock{get_monotonic_millis};

int64_t now_ms() { return s_clock.load()(); }

bool is_soft_pwm(int pin)
{
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        if (g_gpioPwm[i] == pin)
            return true;
    return false;
}

// The rules every handler shares: pin 0 never acts, the pin must be a
// software-PWM channel of the type, and only on (1) and off (0) act.
bool acts(int pin, int val) { return pin != 0 && (val == 0 || val == 1) && is_soft_pwm(pin); }

// 0204: the firing motor runs (switched on and neither timed out nor off).
bool shot_in_progress() { return s_motor_on_ms.load() != kMotorOff; }

bool firing()
{
    std::lock_guard<std::mutex> lock(s_shot_mutex);
    return s_device_shot_t.state == 1;
}

// After every on command of 0202 to 0204: a turret that stands in a
// forbidden zone is not turned further into it.
void limit_check(bool type0204)
{
    switch (s_limit_status.load()) {
    case 1:
        softPwmWrite(type0204 ? 7 : 5, 0);
        break;
    case 2:
        softPwmWrite(type0204 ? 5 : 7, 0);
        break;
    default:
        break;
    }
}

bool tank0202_0203_pwm(int pin, int val)
{
    if (!acts(pin, val))
        return false;
    if (val == 1) {
        if (pin == 27) {
            softPwmWrite(26, 0);
            device_shoting_check(27, 30);
        } else if (pin == 26) {
            if (!firing()) {
                softPwmWrite(26, 30);
                softPwmWrite(27, 30);
            }
        } else {
            softPwmWrite(pin, 30);
        }
        limit_check(false);
        return true;
    }
    softPwmWrite(pin, 0);
    if (pin == 26 && !firing())
        softPwmWrite(27, 0);
    return true;
}

bool tank0206_0207_pwm(int pin, int val, int duty)
{
    if (!acts(pin, val))
        return false;
    if (val == 1) {
        if (pin == 27)
            device_shoting_check(26, duty);
        else
            softPwmWrite(pin, 35);
        return true;
    }
    if (pin == 27) {
        softPwmWrite(26, 0);
        softPwmWrite(27, 0);
        return true;
    }
    softPwmWrite(pin, 0);
    return true;
}

const tank_common_config_t* find_common_config(int type)
{
    for (const tank_common_config_t* r = s_tank_common_configs; r->id != -1; r++)
        if (r->id == type)
            return r;
    return nullptr;
}

void drive_back(int val)
{
    pwm_ctrl_t cmd{0, 2, val};
    device_drive_command(g_device_type.load(), &cmd);
}

// Caller holds s_recoil_mutex.
void begin_recoil(int64_t now)
{
    s_recoil.started = true;
    s_recoil.start_ms = now;
    s_recoil.backing = false;
    s_recoil.drives_over = false;
}

// Drive back until recoil_ms after the start, then send the stop of the
// backward drive for stop_ms (at least once, however late the pass), and
// free the next recoil after cycle_ms. Caller holds s_recoil_mutex.
void recoil_steps(const tank_common_config_t& row, int64_t now)
{
    recoil_t& r = s_recoil;
    const int64_t e = now - r.start_ms;
    if (r.started && !r.drives_over) {
        if (e < row.recoil_ms) {
            drive_back(row.recoil_val);
            r.backing = true;
            return;
        }
        drive_back(0);
        r.backing = false;
        r.drives_over = e >= row.recoil_ms + row.stop_ms;
        return;
    }
    if (!r.started || e > row.cycle_ms) {
        g_tank_shot_index.store(1);
        s_back_status.store(false);
    }
}

void shot_sensor(int64_t now)
{
    sensor_t& s = s_sensor;
    const int level = digitalRead(12);
    if (s.confirming) {
        if (now >= s.confirm_at) {
            s.confirming = false;
            if (level == 0) {
                s.starting = true;
                s.start_at = now + 90;
            }
        }
    } else if (!s.starting && s.prev_level == 1 && level == 0 && shot_in_progress()) {
        // only the edge: a sensor that stays low is one shot, not one
        // every 100 ms; and only while the motor fires: an edge with the
        // motor off (or after a stop) has no shot behind it to recoil from
        s.confirming = true;
        s.confirm_at = now + 10;
    }
    s.prev_level = level;
    if (s.starting && now >= s.start_at) {
        s.starting = false;
        s_back_status.store(true);
        s_recoil_armed.store(true);
        begin_recoil(now);
        softPwmWrite(27, 0);
        s_motor_on_ms.store(kMotorOff);
        s_backshot_status.store(false);
    }
}

void recoil_pass_0204(const tank_common_config_t& row, int64_t now)
{
    {
        std::lock_guard<std::mutex> lock(s_tankshot_detection_mutex);
        if (now - s_cool_from_ms >= s_cool_base)
            s_cool_count_index.store(true);
    }
    shot_sensor(now);
    if (s_back_status.load() && s_recoil_armed.load())
        recoil_steps(row, now);
    // The motor's timeout: off once, 1.5 s after a command switched it on
    // (a command that switches it on again in between starts it anew).
    int64_t on = s_motor_on_ms.load();
    if (on != kMotorOff && now - on >= kMotorTimeoutMs && s_motor_on_ms.compare_exchange_strong(on, kMotorOff))
        softPwmWrite(27, 0);
}

// The stop's part of the recoil (0202 to 0204): a recoil under way ends
// and, on 0204, so do the shot and a detected one whose recoil has not
// begun yet; the motor goes off. Under the task's lock, so no recoil drive
// follows; a backward drive the task sent after the row's stop had written
// neutral is ended with the recoil's own stop.
void end_recoil(int type)
{
    const tank_common_config_t* row = find_common_config(type);
    if (!row)
        return;
    std::lock_guard<std::mutex> lock(s_recoil_mutex);
    bool in_window = false;
    if (type == 204) {
        // the motor ran: the cool-down started at the press goes on, and
        // only it allows the next shot
        softPwmWrite(27, 0);
        s_motor_on_ms.store(kMotorOff);
        s_backshot_status.store(false);
        s_sensor.confirming = s_sensor.starting = false;
        in_window = s_back_status.exchange(false) && !s_recoil.drives_over;
    } else {
        in_window = g_tank_shot_index.load() == 2 && !s_recoil.drives_over;
    }
    if (!in_window)
        return;
    // past the backward drive and its stop; the next recoil is still free
    // only once its cycle from the start is over
    if (s_recoil.backing)
        drive_back(0);
    s_recoil.backing = false;
    s_recoil.drives_over = true;
}

// Caller holds s_recoil_mutex.
void start_recoil_task()
{
    if (!s_use_threads.load()) {
        my_zlog_info("线程池打开");
        g_tank_shot_index.store(1);
        return;
    }
    int* arg = static_cast<int*>(std::malloc(sizeof(int)));
    if (!arg) {
        my_zlog_error("recoil task: no memory");
        return;
    }
    *arg = 1;
    thread_pool_t* pool = thread_pool_init(1, 1);
    if (!pool || thread_pool_add_task(pool, tank_shot_back_stop_task_function, arg) != 0) {
        my_zlog_error("recoil task could not start");
        if (pool)
            thread_pool_destroy(pool);
        std::free(arg);
        return;
    }
    s_pool_tank_t = pool;
    my_zlog_info("线程池打开");
    g_tank_shot_index.store(1);
}

}  // namespace

int device_shot_cooling_init(void)
{
    const int type = g_device_type.load();
    uint32_t cooldown = 0, fire_time = 0;
    switch (type) {
    case 202:
    case 203:
        cooldown = 5000;
        fire_time = 1000;
        break;
    case 204:
        cooldown = 5000;
        fire_time = 1500;
        break;
    case 206:
    case 207:
        cooldown = 1000;
        fire_time = 1000;
        break;
    default:
        return -1;
    }
    my_zlog_info("using %d shot init", type);
    {
        std::lock_guard<std::mutex> lock(s_shot_mutex);
        s_device_shot_t = device_shot_t{0, 0, 0, cooldown, fire_time};
    }
    if (type == 204) {
        int base = 5000;
        tankshot_detection_backcount(&base, 0);
    }
    return 0;
}

void device_shoting_check(int pin, int duty)
{
    const int64_t now = now_ms();
    std::lock_guard<std::mutex> lock(s_shot_mutex);
    device_shot_t& t = s_device_shot_t;
    if (t.state == 1) {
        if (now - t.start > static_cast<int64_t>(t.fire_time)) {
            t.state = 2;
            t.last_end = now;
            s_tank_shot_index_cool.store(false);
            softPwmWrite(pin, 0);
        } else {
            softPwmWrite(pin, duty);
        }
        return;
    }
    // state 0 has never fired: nothing to cool down from
    if (t.state == 0 || now - t.last_end >= static_cast<int64_t>(t.cooldown)) {
        t.start = now;
        t.state = 1;
        softPwmWrite(pin, duty);
    } else {
        softPwmWrite(pin, 0);
    }
}

void turret_stop_shot(int type)
{
    switch (type) {
    case 202:
    case 203:
    case 206:
    case 207: {
        std::lock_guard<std::mutex> lock(s_shot_mutex);
        // the stop wrote 0 on the motor: the shot is over, and no press
        // should end it again. It still was a shot: the next one waits for
        // the type's cool-down, counted from now, when it ended.
        if (s_device_shot_t.state == 1) {
            s_device_shot_t.state = 2;
            s_device_shot_t.last_end = now_ms();
        }
        s_tank_shot_index_cool.store(true);
        break;
    }
    case 204:
        break;  // no fire timer: its shot ends with the recoil's part below
    default:
        return;
    }
    if (type <= 204)
        end_recoil(type);
}

bool tank0202_pwm_value(int pin, int val) { return tank0202_0203_pwm(pin, val); }

bool tank0203_pwm_value(int pin, int val) { return tank0202_0203_pwm(pin, val); }

bool tank0204_pwm_value(int pin, int val)
{
    if (!acts(pin, val))
        return false;
    if (val == 1) {
        switch (pin) {
        case 27:
            if (s_cool_count_index.load()) {
                softPwmWrite(26, 0);
                softPwmWrite(27, 100);
                s_cool_count_index.store(false);
                tankshot_detection_backcount(nullptr, 3);
                s_backshot_status.store(true);
            }
            break;
        case 5:
            softPwmWrite(7, 35);
            break;
        case 7:
            softPwmWrite(5, 35);
            break;
        case 26:
            if (!s_backshot_status.load()) {
                tankshot_detection_backcount(nullptr, 4);
                softPwmWrite(27, 60);
                softPwmWrite(26, 60);
            }
            break;
        default:
            softPwmWrite(pin, 60);
            break;
        }
        limit_check(true);
        return true;
    }
    switch (pin) {
    case 5:
        softPwmWrite(7, 0);
        break;
    case 7:
        softPwmWrite(5, 0);
        break;
    case 27:
        break;
    case 26:
        softPwmWrite(26, 0);
        if (!s_backshot_status.load()) {
            softPwmWrite(27, 0);
            s_motor_on_ms.store(kMotorOff);
        }
        break;
    default:
        softPwmWrite(pin, 0);
        break;
    }
    return true;
}

bool tank0206_pwm_value(int pin, int val) { return tank0206_0207_pwm(pin, val, 35); }

bool tank0207_pwm_value(int pin, int val) { return tank0206_0207_pwm(pin, val, 100); }

void tank_shot_stop_control(int type, int pin, int val)
{
    const tank_common_config_t* row = s_tank_common_config.load();
    if (!row || row->id != type) {
        s_tank_common_config.store(nullptr);
        row = find_common_config(type);
        if (!row) {
            if (s_last_missing_type.exchange(type) != type)
                my_zlog_error("Error: Device tank stop ID %d not found!", type);
            return;
        }
        s_tank_common_config.store(row);
    }
    row->handler(pin, val);
}

int tank_shot_back_stop(int pin, int val)
{
    if (pin != 27)
        return 1;
    if (val == 0) {
        drive_back(0);
        return 0;
    }
    std::lock_guard<std::mutex> lock(s_recoil_mutex);
    if (g_tank_shot_index.load() == 0)
        start_recoil_task();
    if (g_tank_shot_index.load() == 1 && !s_tank_shot_index_cool.load()) {
        s_tank_shot_index_cool.store(true);
        g_tank_shot_index.store(2);
        begin_recoil(now_ms());
    }
    return 0;
}

void tank_shot_back_stop_pass(int64_t now)
{
    const tank_common_config_t* row = s_tank_common_config.load();
    if (!row)
        return;
    std::lock_guard<std::mutex> lock(s_recoil_mutex);
    switch (g_device_type.load()) {
    case 202:
    case 203:
        recoil_steps(*row, now);
        break;
    case 204:
        recoil_pass_0204(*row, now);
        break;
    default:
        break;
    }
}

void tank_shot_back_stop_task_function(void* arg)
{
    std::free(arg);
    while (!s_stop_tasks.load()) {
        tank_shot_back_stop_pass(now_ms());
        delay_us(500);
    }
}

int tank_angle_limit_pass(void)
{
    const int status = angle_limit();
    s_limit_status.store(status);
    if (status == 1)
        device_pin_command(g_device_type.load(), 5, 0);
    else if (status == 2)
        device_pin_command(g_device_type.load(), 7, 0);
    return status;
}

void tank_angle_limit_function(void*)
{
    if (!s_use_threads.load())
        return;  // tests look themselves
    my_zlog_info("limit task started.");
    while (!s_stop_tasks.load())
        if (tank_angle_limit_pass() == 0)
            delay_ms(5);
}

void device_poilthread_close(void)
{
    s_stop_tasks.store(true);
    thread_pool_t* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_recoil_mutex);
        pool = s_pool_tank_t;
        s_pool_tank_t = nullptr;
    }
    if (pool)
        thread_pool_destroy(pool);
    // On the pan-tilt heads this pool runs their own task, which ends with
    // the pan-tilt close; only the tanks' angle-limit task ends here.
    const int type = g_device_type.load();
    if (g_pool_device_gpio_control_t && type >= 202 && type <= 204) {
        thread_pool_destroy(g_pool_device_gpio_control_t);
        g_pool_device_gpio_control_t = nullptr;
    }
}

bool get_backshotstatus(void) { return s_backshot_status.load(); }
void set_backshotstatus(bool on) { s_backshot_status.store(on); }
bool getshot_detection_index(void) { return s_cool_count_index.load(); }
void setshot_detection_index(bool on) { s_cool_count_index.store(on); }
void set_tank_shot_index_cool(bool on) { s_tank_shot_index_cool.store(on); }
bool get_backstatus(void) { return s_back_status.load(); }

void tankshot_detection_backcount(int* value, int op)
{
    std::lock_guard<std::mutex> lock(s_tankshot_detection_mutex);
    switch (op) {
    case 0:
        if (value)
            s_cool_base = *value;
        break;
    case 3:
        s_cool_from_ms = now_ms();
        s_motor_on_ms.store(s_cool_from_ms);
        break;
    case 4:
        s_motor_on_ms.store(now_ms());
        break;
    default:
        break;
    }
}

void turret_set_clock_for_test(int64_t (*fn)(void)) { s_clock.store(fn ? fn : get_monotonic_millis); }

void turret_use_threads_for_test(bool use) { s_use_threads.store(use); }

void turret_reset_for_test(void)
{
    device_poilthread_close();
    s_stop_tasks.store(false);
    {
        std::lock_guard<std::mutex> lock(s_shot_mutex);
        s_device_shot_t = device_shot_t{};
    }
    s_tank_common_config.store(nullptr);
    s_last_missing_type.store(INT_MIN);
    g_tank_shot_index.store(0);
    s_tank_shot_index_cool.store(true);
    s_back_status.store(false);
    s_recoil_armed.store(false);
    s_backshot_status.store(false);
    s_cool_count_index.store(true);
    {
        std::lock_guard<std::mutex> lock(s_tankshot_detection_mutex);
        s_cool_from_ms = kNeverPressed;
        s_cool_base = 0;
    }
    s_motor_on_ms.store(kMotorOff);
    s_sensor = sensor_t{};
    {
        std::lock_guard<std::mutex> lock(s_recoil_mutex);
        s_recoil = recoil_t{};
    }
    s_limit_status.store(0);
}
