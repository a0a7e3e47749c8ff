#include "control/self_control.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "control/device.h"
#include "control/gpio_control.h"
#include "core/device_id.h"
#include "core/device_state.h"
#include "core/thread_pool.h"
#include "logger/logger.h"

namespace {

constexpr int kSteps = 100;
constexpr int kActions = 100;
constexpr int kEntries = 100;
// The tick count is held at 30001, so the phase clock reaches 600020 ms;
// every wait, run and interval is held below that so each one ends.
constexpr int kTickCap = 30001;
constexpr int kMaxPhaseMs = 30000 * 20;

// The step table: action id, wait before and run time of each step.
struct step_table_t {
    std::array<int, kSteps> id_run{};
    int last_step = 0;  // index of the last step
    std::array<int, kSteps> run_cool{};
    std::array<int, kSteps> timed_run{};
};

struct action_t {
    std::array<int, kEntries> combination{};  // a drive mode or a pin
    std::array<int, kEntries> speed{};        // a drive value or a pin value
    int count = 0;                            // entries the worker runs
};

std::atomic<bool> s_self_control_switch{false};

std::mutex s_self_device_control_data_mutex;  // the step table and the interval
step_table_t s_self_device_control_data;
int s_self_control_interval = 0;

std::mutex s_automatic_data_mutex;  // the action table and the last action id
std::array<action_t, kActions> s_automatic_data;
int s_last_action_id = -1;

// Taken after the step-table lock where both are held.
std::mutex s_self_control_time_mutex;
std::condition_variable s_tick_cv;
int s_self_control_time_count = 0;
unsigned long s_tick_seq = 0;  // ticks ever given, so the worker sees each
// Sequences switched on so far (under the tick lock): a pass that drove
// while one came has its drive stopped again.
unsigned long s_start_seq = 0;

int s_current_step = 0;  // the worker's (engine passes run on one thread at a time)

std::mutex s_worker_mutex;
bool s_worker_created = false;
bool s_keep_running = true;
thread_pool_t* s_worker_pool = nullptr;
std::atomic<bool> s_use_thread{true};

std::atomic<long> s_pass_count{0};
std::atomic<bool> s_data_requested{false};
std::atomic<self_control_publish_fn_t> s_publish{nullptr};

void publish(const char* payload)
{
    self_control_publish_fn_t fn = s_publish.load();
    const char* topic = mqtt_topic_pure_number();
    if (!fn || !topic || !*topic) {
        my_zlog_notice("automatic mode: no broker to send %s", payload);
        return;
    }
    fn(topic, payload, 0);
}

void reply_3018()
{
    char payload[128];
    snprintf(payload, sizeof payload,
             R"({"head":{"message_type":3018},"body":{"cmd":"device_mycontrol","switch_reply_status":%d}})",
             s_self_control_switch.load() ? 1 : 0);
    publish(payload);
}

// Wakes the worker after a change of the switch.
void wake_worker()
{
    { std::lock_guard<std::mutex> lock(s_self_control_time_mutex); }
    s_tick_cv.notify_all();
}

void reset_tick_count()
{
    std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
    s_self_control_time_count = 0;
}

int clamp_ms(double v)
{
    if (!(v > 0))
        return 0;
    return v > kMaxPhaseMs ? kMaxPhaseMs : static_cast<int>(v);
}

int clamp_int(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int>(v);
}

bool is_action_id(const cJSON* item)
{
    return cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble < kActions &&
           item->valuedouble == std::floor(item->valuedouble);
}

// Copies up to 100 numbers of an array into out; false (out untouched) when
// one is not a number or, for action ids, not 0 to 99. n: numbers copied.
template <typename Conv>
bool copy_array(const cJSON* arr, std::array<int, kSteps>& out, int& n, bool ids, Conv conv)
{
    std::array<int, kSteps> tmp = out;
    n = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, arr)
    {
        if (n == kSteps)
            break;
        if (!cJSON_IsNumber(e) || (ids && !is_action_id(e)))
            return false;
        tmp[n++] = conv(e->valuedouble);
    }
    out = tmp;
    return true;
}

// Runs one action's entries: values above 2 drive, the others are pin
// commands, each carried out as the phone's would be.
void run_action(const action_t& a)
{
    const int type = g_device_type.load();
    for (int k = 0; k < a.count; k++) {
        const int c = a.combination[k];
        const int s = a.speed[k];
        if (s > 2) {
            pwm_ctrl_t cmd{0, c, s};
            device_walk_control(type, &cmd);
        } else if (s == 1) {
            // an output switched on goes the way of the phone's: the turret
            // times and cools a firing motor that a sequence switches on
            device_pin_message(type, c, s);
        } else {
            // no follow-up: message 4's gun-off also ends the drive, and
            // here that is the action's own drive
            device_gpio_control(type, c, s);
        }
    }
}

// 0403's serial loop holds the watchdog's thread, which then never gives
// the sequence its ticks.
bool serial_loop_type(int type) { return type == 403; }

// The watchdog's stop, under its lock; not waited for on the wire.
void stop_now(int type)
{
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    device_stop(type);
}

// The sequence's stops, serialised with the watchdog's and the shutdown's
// (its lock comes first, before any lock of the model). The next phase
// begins once a serial stop is on the wire, waited for without the lock,
// so a step after a stop drives its whole time there too.
void stop_device()
{
    const int type = g_device_type.load();
    stop_now(type);
    device_type_stop_written(type);
}

// A sequence starts from rest: the stop of the watchdog, at once, so
// nothing the phone or a step cut short was driving runs into the first
// wait. The phase clock starts again with it. Not waited for on the wire:
// this is the broker's thread (a serial board gets the stop before the
// step's frames, which follow at the earliest a tick later).
void start_from_rest()
{
    {
        std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
        s_self_control_time_count = 0;
        s_start_seq++;
    }
    stop_now(g_device_type.load());
}

void start_worker()
{
    std::lock_guard<std::mutex> lock(s_worker_mutex);
    if (s_worker_created)
        return;
    s_keep_running = true;
    if (s_use_thread.load()) {
        thread_pool_t* pool = thread_pool_init(1, 1);
        if (!pool || thread_pool_add_task(pool, self_device_control_task_function, nullptr) != 0) {
            my_zlog_error("automatic mode: the worker could not start");
            if (pool)
                thread_pool_destroy(pool);
            return;
        }
        s_worker_pool = pool;
    }
    s_worker_created = true;
}

bool keep_running()
{
    std::lock_guard<std::mutex> lock(s_worker_mutex);
    return s_keep_running;
}

}  // namespace

void set_self_control_index(bool on)
{
    const bool was = s_self_control_switch.exchange(on);
    if (was != on)
        wake_worker();
}

bool get_self_control_index(void) { return s_self_control_switch.load(); }

void set_self_control_time_countfuntion(void)
{
    {
        std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
        if (s_self_control_time_count < kTickCap)
            s_self_control_time_count++;
        s_tick_seq++;
    }
    s_tick_cv.notify_all();
}

int get_device_self_control_configuration_initialization(void)
{
    if (s_data_requested.exchange(true))
        return -1;
    publish(R"({"head":{"message_type":3019},"body":{"cmd":"device_control_demand_date","status":1}})");
    return 0;
}

void receive_self_contorl_mqtt(cJSON* body)
{
    if (!body) {
        my_zlog_error("JSON error!");
        return;
    }
    const cJSON* sw = cJSON_GetObjectItem(body, "switch_status");
    if (!cJSON_IsNumber(sw)) {
        my_zlog_error("Invalid switch_status!");
        return;
    }
    const double status = sw->valuedouble;
    if (status == 0) {
        set_self_control_index(false);
        my_zlog_info("close device auto");
        return;
    }

    // The new tables are made whole first and go in before the switch.
    step_table_t table;
    int interval;
    {
        std::lock_guard<std::mutex> lock(s_self_device_control_data_mutex);
        table = s_self_device_control_data;
        interval = s_self_control_interval;
    }
    const cJSON* iv = cJSON_GetObjectItem(body, "interval");
    if (cJSON_IsNumber(iv))
        interval = clamp_ms(iv->valuedouble);
    table.last_step = 0;
    const cJSON* ids = cJSON_GetObjectItem(body, "id_run");
    if (cJSON_IsArray(ids)) {
        int n = 0;
        if (!copy_array(ids, table.id_run, n, true, clamp_int)) {
            my_zlog_error("Invalid id_run: action ids are numbers from 0 to 99");
            return;
        }
        table.last_step = n > 0 ? n - 1 : 0;
    }
    struct {
        const char* key;
        std::array<int, kSteps>* out;
    } times[] = {{"run_cool", &table.run_cool}, {"timed_run", &table.timed_run}};
    for (const auto& t : times) {
        const cJSON* arr = cJSON_GetObjectItem(body, t.key);
        int n = 0;
        if (cJSON_IsArray(arr) && !copy_array(arr, *t.out, n, false, clamp_ms)) {
            my_zlog_error("Invalid %s: times are numbers of ms", t.key);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(s_self_device_control_data_mutex);
        s_self_device_control_data = table;
        s_self_control_interval = interval;
    }

    if (status == 1) {
        const int type = g_device_type.load();
        if (serial_loop_type(type)) {
            my_zlog_warn("automatic mode is not available on type %d", type);
        } else {
            start_worker();
            start_from_rest();
            set_self_control_index(true);
            my_zlog_info("open device auto");
        }
    }
    reply_3018();
}

void receive_self_contorl_date_mqtt(cJSON* body)
{
    if (!body) {
        my_zlog_error("JSON error!");
        return;
    }
    const cJSON* sw = cJSON_GetObjectItem(body, "switch_status");
    if (!cJSON_IsNumber(sw))
        return;
    if (sw->valuedouble == 0) {
        std::lock_guard<std::mutex> lock(s_automatic_data_mutex);
        if (s_last_action_id >= 0)
            s_automatic_data[s_last_action_id] = action_t{};
        return;
    }
    if (sw->valuedouble != 1)
        return;
    const cJSON* config = cJSON_GetObjectItem(body, "config");
    if (!cJSON_IsArray(config) || cJSON_GetArraySize(config) == 0)
        return;
    int done = 0;
    int refused = 0;
    const cJSON* el = nullptr;
    cJSON_ArrayForEach(el, config)
    {
        if (done++ == kActions)
            break;
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(el, "action_id");
        if (!is_action_id(id)) {
            refused++;
            continue;
        }
        const int a = id->valueint;
        const cJSON* entries = cJSON_GetObjectItemCaseSensitive(el, "action");
        // A new configuration replaces the action's entries.
        action_t next;
        if (cJSON_IsArray(entries)) {
            int j = 0;
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, entries)
            {
                if (j++ == kEntries)
                    break;
                const cJSON* c = cJSON_GetObjectItemCaseSensitive(e, "combination");
                const cJSON* s = cJSON_GetObjectItemCaseSensitive(e, "speed");
                if (!cJSON_IsNumber(c) || !cJSON_IsNumber(s))
                    continue;  // an entry is never run with invented values
                next.combination[next.count] = clamp_int(c->valuedouble);
                next.speed[next.count] = clamp_int(s->valuedouble);
                next.count++;
            }
        }
        std::lock_guard<std::mutex> lock(s_automatic_data_mutex);
        s_last_action_id = a;
        if (cJSON_IsArray(entries))
            s_automatic_data[a] = next;
    }
    if (refused)
        my_zlog_warn("automatic actions: %d without an action_id from 0 to 99 refused", refused);
}

void self_device_control_task(void)
{
    s_pass_count.fetch_add(1);
    int ticks;
    unsigned long started;
    {
        std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
        ticks = s_self_control_time_count;
        started = s_start_seq;
    }
    int64_t t = static_cast<int64_t>(ticks) * 20;
    int cool, run, action;
    {
        std::lock_guard<std::mutex> lock(s_self_device_control_data_mutex);
        const step_table_t& d = s_self_device_control_data;
        if (d.last_step < s_current_step) {
            if (t < s_self_control_interval)
                return;
            reset_tick_count();
            t = 0;
            s_current_step = 0;
        }
        cool = d.run_cool[s_current_step];
        run = d.timed_run[s_current_step];
        action = d.id_run[s_current_step];
    }
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(cool) + run, kMaxPhaseMs);
    if (t <= cool && t <= end)
        return;  // waiting before the step
    if (t > cool && t <= end) {
        action_t a;
        if (action >= 0 && action < kActions) {
            std::lock_guard<std::mutex> lock(s_automatic_data_mutex);
            a = s_automatic_data[action];
        }
        // driven without a lock of ours: the drives take their own
        run_action(a);
        // a 2025 between the look at the clock and the drive: its stop
        // may have come first, and the new wait begins from rest
        bool restarted;
        {
            std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
            restarted = s_start_seq != started;
        }
        if (restarted)
            stop_device();
        return;
    }
    stop_device();
    reset_tick_count();
    std::lock_guard<std::mutex> lock(s_self_device_control_data_mutex);
    s_current_step++;
}

void self_device_control_task_function(void*)
{
    bool ran = false;
    unsigned long seen;
    {
        std::lock_guard<std::mutex> lock(s_self_control_time_mutex);
        seen = s_tick_seq;
    }
    while (keep_running()) {
        if (s_self_control_switch.load()) {
            // one pass per tick: the engine has nothing to do in between
            std::unique_lock<std::mutex> lock(s_self_control_time_mutex);
            s_tick_cv.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return s_tick_seq != seen || !s_self_control_switch.load();
            });
            const bool ticked = s_tick_seq != seen;
            seen = s_tick_seq;
            lock.unlock();
            if (ticked && s_self_control_switch.load()) {
                self_device_control_task();
                ran = true;
            }
            continue;
        }
        if (ran) {
            stop_device();
            ran = false;
        }
        std::unique_lock<std::mutex> lock(s_self_control_time_mutex);
        s_tick_cv.wait_for(lock, std::chrono::milliseconds(100), [] { return s_self_control_switch.load(); });
        seen = s_tick_seq;
    }
}

int self_device_pthrpoll_task_init(void)
{
    start_worker();
    std::lock_guard<std::mutex> lock(s_worker_mutex);
    return s_worker_created ? 0 : -1;
}

void self_control_thread_close(void)
{
    thread_pool_t* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_worker_mutex);
        s_keep_running = false;
        pool = s_worker_pool;
        s_worker_pool = nullptr;
        s_worker_created = false;
    }
    wake_worker();
    if (pool)
        thread_pool_destroy(pool);
}

void self_control_set_publisher(self_control_publish_fn_t fn) { s_publish.store(fn); }

long self_control_pass_count(void) { return s_pass_count.load(); }

void self_control_use_thread_for_test(bool use) { s_use_thread.store(use); }

void self_control_reset_for_test(void)
{
    self_control_thread_close();
    s_self_control_switch.store(false);
    {
        std::lock_guard<std::mutex> lock(s_self_device_control_data_mutex);
        s_self_device_control_data = step_table_t{};
        s_self_control_interval = 0;
        s_current_step = 0;
    }
    {
        std::lock_guard<std::mutex> lock(s_automatic_data_mutex);
        s_automatic_data = {};
        s_last_action_id = -1;
    }
    reset_tick_count();
    s_pass_count.store(0);
    s_data_requested.store(false);
    std::lock_guard<std::mutex> lock(s_worker_mutex);
    s_keep_running = true;
}
