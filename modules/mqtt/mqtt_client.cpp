#include "mqtt/mqtt_client.h"

#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/device_id.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/dispatcher.h"
#include "platform/delay.h"

client_t g_clients_t[kMqttSlots];

namespace {

// One client with its network thread. The thread runs mosquitto_loop
// itself rather than mosquitto_loop_start: the library's own loop ends for
// good after an MQTT 5 refusal (reason codes 128 and above), and those
// must be retried like the classic refusals until the slot gives up.
struct conn_t {
    mosquitto* mosq = nullptr;
    client_t* slot = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
};

// Taken by the start and watch paths only, never by a callback; it is held
// while a network thread is joined. Order: s_pool_mutex before
// s_mqtt_publish_mutex.
std::mutex s_pool_mutex;
// Plain pointers: nothing here may be torn down at exit while a network
// thread still runs (a start-up step that fails later ends the process).
conn_t* s_conn[kMqttSlots];

std::mutex s_mqtt_publish_mutex;

std::once_flag s_lib_once;
int s_last_live = -1;

std::atomic<int> s_backoff_base_ms{2000};
std::atomic<int> s_backoff_max_ms{10000};
std::atomic<int> s_watch_ms{30000};
std::atomic<int> s_retry_ms{10000};

// A slot that gave up after its refusals is tried again after these,
// the wait doubling from the first to the longest; while no slot has
// connected for the last one, the configuration is fetched again on the
// same waits.
std::atomic<int> s_given_up_first_ms{10000};
std::atomic<int> s_given_up_max_ms{60000};
std::atomic<int> s_refetch_after_ms{180000};

// The configured slots: the broker count of the pool's last start. Read by
// every publishing thread; the configuration record itself is read only
// by the start and watch thread, which alone may fetch it again.
std::atomic<int> s_pool_count{0};

// Per slot, after it gave up. wait_ms: 0 while it has not given up since
// its last connection, else the wait before its next try; probation: its
// client is such a try, and one refusal gives up again. Both are written
// by the watch thread while the slot has no client and cleared by the
// slot's acceptance; due_ms is the watch thread's alone.
struct recovery_t {
    std::atomic<int> wait_ms{0};
    std::atomic<bool> probation{false};
    int64_t due_ms = 0;
    int tries = 0;
};
recovery_t s_recovery[kMqttSlots];

// The pool as a whole: since when no slot is connected (-1: one is), and
// when the configuration is fetched again. The watch thread only.
int64_t s_down_since_ms = -1;
int64_t s_refetch_due_ms = 0;
int s_refetch_wait_ms = 0;

// The watch loop's wake-up. Never destroyed: a condition variable must
// not be destroyed while the watch thread waits on it.
struct watch_t {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;
    bool stop = false;
};
watch_t& watch()
{
    static watch_t* w = new watch_t;
    return *w;
}

std::atomic<mqtt_connect_fn_t> s_connect{nullptr};

// Per slot: the failure of the current connection attempt was logged. Set
// back when an attempt starts, so each attempt logs its failure once,
// whichever of the callbacks and the network loop sees it first. Written
// only by the slot's network thread (and its creation before that).
std::atomic<bool> s_attempt_logged[kMqttSlots];

constexpr int kKeepAliveSeconds = 60;

// A refusal that can repeat (each heartbeat through a slot whose link is
// down, each reconnect to a broker that refuses our topics): logged the
// first time, then at most once a minute with the count of those between.
constexpr int64_t kRefusalNoteMs = 60000;

struct refusal_note_t {
    int64_t last_ms = -1;
    unsigned long between = 0;
};

// True when this refusal is to be logged; *between: how many were not since.
bool note_refusal(refusal_note_t& n, unsigned long* between)
{
    const int64_t now = get_monotonic_millis();
    if (n.last_ms >= 0 && now - n.last_ms < kRefusalNoteMs) {
        n.between++;
        return false;
    }
    n.last_ms = now;
    *between = n.between;
    n.between = 0;
    return true;
}

std::string between_text(unsigned long between)
{
    return between ? ", " + std::to_string(between) + " more not logged" : std::string();
}

// Per slot. Subscriptions: the slot's network thread only. Publications:
// under s_mqtt_publish_mutex.
refusal_note_t s_subscribe_notes[kMqttSlots];
refusal_note_t s_publish_notes[kMqttSlots];

// Per slot, the two command subscriptions of its client: the message id
// of the last request, to match the broker's answer, and the note of its
// refusals. The slot's network thread only (and its creation before that).
struct subscription_t {
    const char* topic = nullptr;
    int mid = -1;
    refusal_note_t refused;
};
constexpr int kCommandTopics = 2;
subscription_t s_subscriptions[kMqttSlots][kCommandTopics];

void subscribe_topic(mosquitto* mosq, client_t* c, int k, const char* topic)
{
    subscription_t& sub = s_subscriptions[c - g_clients_t][k];
    sub.topic = topic;
    sub.mid = -1;
    const int rc = mosquitto_subscribe(mosq, &sub.mid, topic, 0);
    if (rc == MOSQ_ERR_SUCCESS)
        return;
    unsigned long between = 0;
    if (note_refusal(s_subscribe_notes[c - g_clients_t], &between))
        my_zlog_error("MQTT 订阅失败 %s:%d (%s) topic=%s: %s (rc=%d%s)", c->host, c->port, c->client_id,
                      log_text(topic, 64).c_str(), mosquitto_strerror(rc), rc, between_text(between).c_str());
}

int configured_count() { return s_pool_count.load(); }

// "10 s", "3 min", "500 ms": a wait as the terminal and the log give it.
std::string wait_text(int ms)
{
    if (ms < 1000)
        return std::to_string(ms) + " ms";
    if (ms >= 120000 && ms % 60000 == 0)
        return std::to_string(ms / 60000) + " min";
    return std::to_string(ms / 1000) + " s";
}

// What follows a slot's giving up, the same words each time.
std::string given_up_text(const std::string& reason)
{
    return reason + "; given up after " + std::to_string(kMqttMaxRefusals) + " refusals; tried again in " +
           wait_text(s_given_up_first_ms.load()) + ", then on a wait that doubles up to " +
           wait_text(s_given_up_max_ms.load()) + ", until it connects";
}

bool slot_live(const client_t& c) { return c.mosq.load() != nullptr && !c.failed.load(); }

// Clients whose broker connection is up, among the configured slots.
int connected_count()
{
    const int n = configured_count();
    int up = 0;
    for (int i = 0; i < n; i++)
        if (slot_live(g_clients_t[i]) && g_clients_t[i].connected.load())
            up++;
    return up;
}

// The library's text for a result code; reason codes of MQTT 5 are 128 and
// above, the library's own codes below.
const char* result_text(int rc, int err)
{
    if (rc >= 128)
        return mosquitto_reason_string(rc);
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(err);
    return mosquitto_strerror(rc);
}

void attempt_started(const client_t* c) { s_attempt_logged[c - g_clients_t].store(false); }

// A broker the slot cannot reach, on the terminal: once while the reason
// stays the same, again when it changes or after a connection.
std::string broker_cause(const client_t* c) { return "broker " + std::to_string(c - g_clients_t); }

void say_broker_failure(const client_t* c, const std::string& text)
{
    notice_failure(broker_cause(c), "MQTT 连接失败 " + std::string(c->host) + ":" + std::to_string(c->port) + ": " + text);
}

// The failure of the current attempt, once.
void attempt_failed(const client_t* c, const char* reason)
{
    if (s_attempt_logged[c - g_clients_t].exchange(true))
        return;
    my_zlog_warn("MQTT 连接失败 %s:%d (%s): %s", c->host, c->port, c->client_id, reason);
    say_broker_failure(c, reason);
}

void wake_watch()
{
    watch_t& w = watch();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        w.wake = true;
    }
    w.cv.notify_all();
}

void make_client_id(int index, char* out, size_t size)
{
    for (;;) {
        uuid_t u;
        uuid_generate_random(u);
        snprintf(out, size, "%04x%04x", (u[0] << 8) | u[1], (u[10] << 8) | u[11]);
        bool taken = false;
        for (int i = 0; i < kMqttSlots; i++)
            if (i != index && strcmp(g_clients_t[i].client_id, out) == 0)
                taken = true;
        if (!taken)
            return;
    }
}

// Back-off as the library counts it: base * (n+1)^2, at most the cap.
int next_backoff_ms(client_t* slot)
{
    long base = s_backoff_base_ms.load();
    long cap = s_backoff_max_ms.load();
    long n = slot->reconnects;
    long d = base * (n + 1) * (n + 1);
    if (d >= cap)
        d = cap;
    else
        slot->reconnects++;
    const double scaled = d * settings().mqtt_backoff_scale;
    return static_cast<int>(scaled < 10 ? 10 : scaled);
}

// A broker may hold a command back (Nagle) until we acknowledge what it
// sent before; once we publish soon after a receive (a reply), the kernel
// delays our acknowledgements by up to 40 ms, and the next drive command
// waits that long in the broker. Acknowledge what was read at once. The
// option does not stick: it is set again after every pass.
void ack_now(mosquitto* mosq)
{
    const int fd = mosquitto_socket(mosq);
    const int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void conn_run(conn_t* c)
{
    while (!c->stop.load()) {
        int rc = mosquitto_loop(c->mosq, 500, 1);
        const int err = errno;
        ack_now(c->mosq);
        if (c->stop.load())
            break;
        if (rc == MOSQ_ERR_SUCCESS)
            continue;
        if (c->slot->failed.load())
            break;  // given up: the watch thread releases the client
        attempt_failed(c->slot, result_text(rc, err));
        // Lost, refused or never made: wait, then a fresh attempt.
        {
            std::unique_lock<std::mutex> lock(c->mu);
            c->cv.wait_for(lock, std::chrono::milliseconds(next_backoff_ms(c->slot)),
                           [c] { return c->stop.load(); });
        }
        if (c->stop.load())
            break;
        attempt_started(c->slot);
        rc = mosquitto_reconnect_async(c->mosq);
        if (rc != MOSQ_ERR_SUCCESS)
            attempt_failed(c->slot, result_text(rc, errno));
    }
}

// Stops and frees a client that is no longer in the table. s_pool_mutex held.
void release_conn(conn_t* c)
{
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        c->stop.store(true);
    }
    c->cv.notify_all();
    mosquitto_disconnect(c->mosq);  // wakes the network thread's select
    if (c->thread.joinable())
        c->thread.join();
    mosquitto_destroy(c->mosq);
    delete c;
}

// Takes slot i's client out of the table; no publication can use it after.
conn_t* detach_slot(int i)
{
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    g_clients_t[i].mosq.store(nullptr);
    g_clients_t[i].connected.store(false);
    conn_t* c = s_conn[i];
    s_conn[i] = nullptr;
    return c;
}

void on_connect(mosquitto* mosq, void* obj, int rc)
{
    auto* c = static_cast<client_t*>(obj);
    if (!c) {
        my_zlog_error("on_connect: client_t 为 NULL");
        return;
    }
    recovery_t& recovery = s_recovery[c - g_clients_t];
    if (rc == 0) {
        my_zlog_info("MQTT已连接 %s:%d (%s)", c->host, c->port, c->client_id);
        notice_cleared(broker_cause(c));
        c->connect_failures.store(0);
        c->failed.store(false);
        c->reconnects = 0;
        recovery.probation.store(false);
        recovery.wait_ms.store(0);
        subscribe_topic(mosq, c, 0, mqtt_topic_app2dev_number());
        subscribe_topic(mosq, c, 1, mqtt_topic_ser2dev_number());
        c->connected.store(true);
        wake_watch();  // the status line follows
        return;
    }
    // Classic codes 1-5 and MQTT 5 reason codes (134 bad user name or
    // password, 135 not authorized, 136 server unavailable ...) alike.
    const char* reason = rc >= 128 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    if (recovery.probation.load()) {
        // a try after giving up: one refusal gives up again, and the
        // terminal hears of it only when the reason is a new one
        s_attempt_logged[c - g_clients_t].store(true);
        my_zlog_warn("客户端 %s:%d 再次尝试仍被拒绝: %s", c->host, c->port, reason);
        say_broker_failure(c, given_up_text(reason));
        c->failed.store(true);
        wake_watch();
        return;
    }
    int n = c->connect_failures.fetch_add(1) + 1;
    my_zlog_warn("客户端 %s:%d 连接失败。重试次数: %d/%d", c->host, c->port, n, kMqttMaxRefusals);
    attempt_failed(c, reason);
    if (n >= kMqttMaxRefusals) {
        my_zlog_error("客户端 %s:%d 达到最大重试次数，不再尝试连接。标记为永久失败。", c->host, c->port);
        say_broker_failure(c, given_up_text(reason));
        c->failed.store(true);  // publishing skips it from now on
        wake_watch();           // released there, off this thread
    }
}

void on_disconnect(mosquitto* mosq, void* obj, int rc)
{
    (void)mosq;
    const int err = errno;
    auto* c = static_cast<client_t*>(obj);
    if (!c)
        return;
    const bool was_connected = c->connected.exchange(false);
    if (rc == 0)
        return;  // our own disconnect
    if (was_connected) {
        // the loss ends this attempt: the loop's error for it says nothing new
        s_attempt_logged[c - g_clients_t].store(true);
        my_zlog_warn("MQTT 连接断开 %s:%d (%s): %s", c->host, c->port, c->client_id, result_text(rc, err));
        wake_watch();
    } else {
        attempt_failed(c, result_text(rc, err));
    }
}

// The broker's answer to a subscription. A broker that refuses it (an
// access list: "Not authorized") still takes our heartbeats, so the app
// shows a vehicle online that hears no command: say so.
void on_subscribe(mosquitto* mosq, void* obj, int mid, int count, const int* granted, const mosquitto_property* props)
{
    (void)mosq;
    (void)props;
    auto* c = static_cast<client_t*>(obj);
    if (!c || !granted || count < 1)
        return;
    for (subscription_t& sub : s_subscriptions[c - g_clients_t]) {
        if (sub.mid != mid)
            continue;
        const int code = granted[0];  // one topic a request: QoS 0-2 granted, 128 and above refused
        // the terminal: once per broker and topic, again after it was granted
        const std::string cause = broker_cause(c) + " topic " + std::to_string(&sub - s_subscriptions[c - g_clients_t]);
        if (code < 128) {
            notice_cleared(cause);
            return;
        }
        notice_failure(cause, "MQTT 订阅被拒绝 " + std::string(c->host) + ":" + std::to_string(c->port) + " topic=" +
                                  sub.topic + ": " + mosquitto_reason_string(code) +
                                  "; commands on this topic do not reach the vehicle (its heartbeats still go out), "
                                  "asked again at each reconnect");
        unsigned long between = 0;
        if (note_refusal(sub.refused, &between))
            my_zlog_error("MQTT 订阅被拒绝 %s:%d (%s) topic=%s: %s (reason=%d%s)", c->host, c->port, c->client_id,
                          log_text(sub.topic, 64).c_str(), mosquitto_reason_string(code), code,
                          between_text(between).c_str());
        return;
    }
}

void on_message(mosquitto* mosq, void* obj, const mosquitto_message* msg)
{
    (void)mosq;
    if (!obj || !msg || !msg->topic) {
        my_zlog_error("on_message: 无效参数 (client_t, message 或 topic 为 NULL)");
        return;
    }
    if (!msg->payload || msg->payloadlen <= 0)
        return;
    mqtt_payload_dispatch(msg->payload, static_cast<size_t>(msg->payloadlen));
}

int add_mqtt_create(int i, const char* host, int port)
{
    if (i > kMqttSlots - 1) {
        my_zlog_error("达到最大服务器限制，索引 %d。", i);
        return -1;
    }
    if (!host || !host[0]) {
        my_zlog_error("主机名为空，索引 %d。", i);
        return -1;
    }
    client_t& slot = g_clients_t[i];
    if (s_conn[i]) {
        if (strcmp(slot.host, host) == 0 && slot.port == port)
            return 0;
        release_conn(detach_slot(i));
    }
    snprintf(slot.host, sizeof slot.host, "%s", host);
    slot.port = port;
    slot.connect_failures.store(0);
    slot.failed.store(false);
    slot.reconnects = 0;
    for (subscription_t& sub : s_subscriptions[i])
        sub = subscription_t{};  // a new client logs its first refusal
    make_client_id(i, slot.client_id, sizeof slot.client_id);

    mosquitto* mosq = mosquitto_new(slot.client_id, true, &slot);
    if (!mosq) {
        my_zlog_error("mosquitto_new 失败，客户端索引 %d", i);
        return -1;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // commands are small and latency matters
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_message_callback_set(mosq, on_message);
    mosquitto_subscribe_v5_callback_set(mosq, on_subscribe);
    mosquitto_disconnect_callback_set(mosq, on_disconnect);
    const std::string& cred = settings().mqtt_credential;
    mosquitto_username_pw_set(mosq, cred.c_str(), cred.c_str());

    mqtt_connect_fn_t connect = s_connect.load();
    attempt_started(&slot);
    int rc = (connect ? connect : mosquitto_connect_async)(mosq, slot.host, port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("mosquitto_connect_async 失败，主机 %s:%d (rc=%d): %s", slot.host, port, rc,
                      mosquitto_strerror(rc));
        say_broker_failure(&slot, mosquitto_strerror(rc));  // "Lookup error." for an unknown name
        mosquitto_destroy(mosq);
        return -1;
    }
    auto c = std::make_unique<conn_t>();
    c->mosq = mosq;
    c->slot = &slot;
    try {
        c->thread = std::thread(conn_run, c.get());
    } catch (const std::system_error& e) {
        my_zlog_error("未能为客户端 %s 启动 mosquitto_loop_start: %s", slot.client_id, e.what());
        mosquitto_disconnect(mosq);
        mosquitto_destroy(mosq);
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    s_conn[i] = c.release();
    slot.mosq.store(mosq);
    return 0;
}

// Creates the clients of the configured slots. s_pool_mutex held.
int create_clients(bool only_missing)
{
    std::call_once(s_lib_once, [] { mosquitto_lib_init(); });
    const int n = configured_count();
    const int port = settings().mqtt_port;
    int success = 0, failure = 0;
    for (int i = 0; i < n; i++) {
        if (only_missing && (s_conn[i] || g_clients_t[i].failed.load()))
            continue;
        if (add_mqtt_create(i, g_mqtt_cam_config_t->mqtt_host[i], port) == 0) {
            success++;
        } else {
            failure++;
            my_zlog_error("未能为 %s:%d 添加 MQTT 客户端", g_mqtt_cam_config_t->mqtt_host[i], port);
        }
    }
    my_zlog_info("MQTT初始化结果: success=%d failure=%d total=%d", success, failure, success + failure);
    return mqtt_has_connected() ? 0 : -1;
}

void send_json(cJSON* doc)
{
    char* text = cJSON_PrintUnformatted(doc);
    if (text)
        mqtt_publish_to_topics(mqtt_topic_dev2app_number(), mqtt_topic_pure_number(), text, 0);
    cJSON_free(text);
    cJSON_Delete(doc);
}

void send_server_failure(const char* host, int port, const char* client_id)
{
    my_zlog_info("准备发送服务器故障通知： %s:%d (%s)", host, port, client_id);
    cJSON* doc = cJSON_CreateObject();
    if (!doc)
        return;
    cJSON_AddStringToObject(doc, "event_type", "server_failure");
    cJSON_AddStringToObject(doc, "failed_host", host);
    cJSON_AddNumberToObject(doc, "failed_port", port);
    cJSON_AddStringToObject(doc, "failed_client_id", client_id);
    cJSON_AddStringToObject(doc, "message", "MQTT server permanently disconnected after multiple retries.");
    cJSON_AddNumberToObject(doc, "message_type", 9999);
    send_json(doc);
}

void send_connect_failure()
{
    cJSON* doc = cJSON_CreateObject();
    if (!doc)
        return;
    cJSON_AddStringToObject(doc, "event_type", "server_connect_failure");
    cJSON_AddNumberToObject(doc, "message_type", 9999);
    send_json(doc);
}

}  // namespace

int mqtt_init(void)
{
    std::lock_guard<std::mutex> pool(s_pool_mutex);
    for (int i = 0; i < kMqttSlots; i++) {
        release_conn(detach_slot(i));
        client_t& c = g_clients_t[i];
        c.host[0] = '\0';
        c.port = 0;
        c.client_id[0] = '\0';
        c.connect_failures.store(0);
        c.failed.store(false);
        c.reconnects = 0;
        recovery_t& r = s_recovery[i];
        r.wait_ms.store(0);
        r.probation.store(false);
        r.due_ms = 0;
        r.tries = 0;
    }
    const int n = g_mqtt_cam_config_t->mqtt_count;
    s_pool_count.store(n < 0 ? 0 : (n > 10 ? 10 : n));
    {
        // every network thread is gone: a new pool starts its notes afresh
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        for (int i = 0; i < kMqttSlots; i++)
            s_subscribe_notes[i] = s_publish_notes[i] = refusal_note_t{};
    }
    return create_clients(false);
}

int mqtt_retry_failed_clients(void)
{
    std::lock_guard<std::mutex> pool(s_pool_mutex);
    return create_clients(true);
}

bool mqtt_has_connected(void)
{
    const int n = configured_count();
    for (int i = 0; i < n; i++)
        if (slot_live(g_clients_t[i]))
            return true;
    return false;
}

bool mqtt_is_connected(void)
{
    const int n = configured_count();
    for (int i = 0; i < n; i++)
        if (slot_live(g_clients_t[i]) && g_clients_t[i].connected.load())
            return true;
    return false;
}

int mqtt_live_count(void)
{
    const int n = configured_count();
    int live = 0;
    for (int i = 0; i < n; i++)
        if (slot_live(g_clients_t[i]))
            live++;
    return live;
}

int mqtt_publish_to_all(const char* topic, const char* payload, int qos)
{
    if (!topic || !payload)
        return 0;
    const int n = configured_count();
    const int len = static_cast<int>(strlen(payload));
    int accepted = 0;
    struct refused_t {
        char host[128];
        int port;
        char client_id[64];
        int rc;
        unsigned long between;
    };
    refused_t refused[kMqttSlots];
    int n_refused = 0;
    {
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        for (int i = 0; i < n; i++) {
            client_t& c = g_clients_t[i];
            mosquitto* m = c.mosq.load();
            if (!m || c.failed.load())
                continue;
            const int rc = mosquitto_publish(m, nullptr, topic, len, payload, qos, false);
            unsigned long between = 0;
            if (rc == MOSQ_ERR_SUCCESS)
                accepted++;
            else if (note_refusal(s_publish_notes[i], &between)) {
                refused_t& r = refused[n_refused++];
                snprintf(r.host, sizeof r.host, "%s", c.host);
                r.port = c.port;
                snprintf(r.client_id, sizeof r.client_id, "%s", c.client_id);
                r.rc = rc;
                r.between = between;
            }
        }
    }
    // logged without the lock: a publication never waits on the log
    for (int k = 0; k < n_refused; k++) {
        const refused_t& r = refused[k];
        my_zlog_warn("MQTT 发布失败 %s:%d (%s) topic=%s: %s (rc=%d%s)", r.host, r.port, r.client_id,
                     log_text(topic, 64).c_str(), mosquitto_strerror(r.rc), r.rc, between_text(r.between).c_str());
    }
    return accepted;
}

int mqtt_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos)
{
    int sum = 0;
    if (topic1)
        sum += mqtt_publish_to_all(topic1, payload, qos);
    if (topic2)
        sum += mqtt_publish_to_all(topic2, payload, qos);
    return sum;
}

namespace {

// The next wait of a growing one: the first, then doubled up to the longest.
int grown_wait(int wait_ms)
{
    const int first = s_given_up_first_ms.load();
    const int longest = s_given_up_max_ms.load();
    if (wait_ms <= 0)
        return first;
    return wait_ms >= longest / 2 ? longest : wait_ms * 2;
}

// No slot connected for a while: the configuration may name other brokers
// now. A new list starts the pool again; with the same list (or none
// fetched) the slots go on with their own tries. Without s_pool_mutex.
void refetch_configuration(int64_t now)
{
    std::string why;
    const int got = deviceconfig_refetch_brokers(&why);
    s_refetch_wait_ms = grown_wait(s_refetch_wait_ms);
    s_refetch_due_ms = now + s_refetch_wait_ms;
    std::string outcome;
    if (got > 0)
        outcome = "new broker list (" + std::to_string(g_mqtt_cam_config_t->mqtt_count) +
                  " configured), the pool starts again";
    else if (got == 0)
        outcome = "broker list unchanged (" + std::to_string(configured_count()) + " configured), its slots keep trying";
    else
        outcome = "not fetched (" + why + "), the slots keep trying with the list they have";
    const std::string head = "no broker connected for " + wait_text(s_refetch_after_ms.load()) +
                             ": configuration fetched again: " + outcome;
    my_zlog_warn("%s; next fetch in %s while none connects", head.c_str(), wait_text(s_refetch_wait_ms).c_str());
    notice_failure("mqtt refetch", head + "; fetched again at most every " + wait_text(s_given_up_max_ms.load()) +
                                       " until a broker connects");
    if (got > 0)
        mqtt_init();
}

}  // namespace

int mqtt_cycle_pass(bool first)
{
    struct failed_t {
        char host[128];
        int port;
        char client_id[64];
        bool announce;
        int wait_ms;
    };
    failed_t given_up[kMqttSlots];
    int n_given_up = 0;
    bool missing = false;
    const int64_t now = get_monotonic_millis();
    if (first) {
        s_down_since_ms = -1;
        s_refetch_wait_ms = 0;
    }
    {
        std::lock_guard<std::mutex> pool(s_pool_mutex);
        for (int i = 0; i < kMqttSlots; i++) {
            client_t& c = g_clients_t[i];
            if (!s_conn[i] || !c.failed.load())
                continue;
            release_conn(detach_slot(i));
            // announced at its first giving up, not at each try after it
            recovery_t& r = s_recovery[i];
            const int before = r.wait_ms.load();
            r.wait_ms.store(grown_wait(before));
            r.due_ms = now + r.wait_ms.load();
            failed_t& f = given_up[n_given_up++];
            snprintf(f.host, sizeof f.host, "%s", c.host);
            f.port = c.port;
            snprintf(f.client_id, sizeof f.client_id, "%s", c.client_id);
            f.announce = before == 0;
            f.wait_ms = r.wait_ms.load();
        }
        const int n = configured_count();
        for (int i = 0; i < n; i++) {
            if (s_conn[i] || !g_clients_t[i].failed.load() || s_recovery[i].wait_ms.load() == 0 ||
                now < s_recovery[i].due_ms)
                continue;
            recovery_t& r = s_recovery[i];
            r.tries++;
            my_zlog_info("客户端 %s:%d 再次尝试连接 (放弃后第 %d 次)", g_clients_t[i].host, g_clients_t[i].port, r.tries);
            r.probation.store(true);  // before its network thread runs
            if (add_mqtt_create(i, g_mqtt_cam_config_t->mqtt_host[i], settings().mqtt_port) != 0)
                my_zlog_error("未能为 %s:%d 添加 MQTT 客户端", g_mqtt_cam_config_t->mqtt_host[i], settings().mqtt_port);
        }
        for (int i = 0; i < n; i++)
            if (!s_conn[i] && !g_clients_t[i].failed.load())
                missing = true;
    }
    for (int k = 0; k < n_given_up; k++) {
        const failed_t& f = given_up[k];
        my_zlog_info("客户端 %s:%d 将在 %s 后再次尝试连接，之后等待逐次加倍，最长 %s，直到连接成功", f.host, f.port,
                     wait_text(f.wait_ms).c_str(), wait_text(s_given_up_max_ms.load()).c_str());
        if (f.announce)
            send_server_failure(f.host, f.port, f.client_id);
    }
    // A connect that failed at once (name lookup, network not up yet) is
    // tried again rather than leaving the slot without a client for good.
    if (missing && !first)
        mqtt_retry_failed_clients();

    // active: connected, not merely trying
    int live = connected_count();
    if (live > 0) {
        if (s_down_since_ms >= 0)
            notice_cleared("mqtt refetch");
        s_down_since_ms = -1;
        s_refetch_wait_ms = 0;
    } else if (s_down_since_ms < 0) {
        s_down_since_ms = now;
        s_refetch_due_ms = now + s_refetch_after_ms.load();
    } else if (now >= s_refetch_due_ms) {
        refetch_configuration(now);
        live = connected_count();
    }
    if (first)
        s_last_live = -1;  // a cycle that starts says how many are live
    if (live != s_last_live) {
        my_zlog_info("MQTT 连接状态: %d/%d 活跃", live, configured_count());
        s_last_live = live;
    }
    int64_t wait = s_watch_ms.load();
    if (s_down_since_ms >= 0)
        wait = std::min<int64_t>(wait, s_refetch_due_ms - now);
    {
        std::lock_guard<std::mutex> pool(s_pool_mutex);
        const int n = configured_count();
        for (int i = 0; i < n; i++) {
            if (s_conn[i])
                continue;
            if (!g_clients_t[i].failed.load())
                wait = std::min<int64_t>(wait, s_retry_ms.load());
            else if (s_recovery[i].wait_ms.load() > 0)
                wait = std::min<int64_t>(wait, s_recovery[i].due_ms - now);
        }
    }
    return static_cast<int>(std::max<int64_t>(wait, 1));
}

void mqtt_cycle(void)
{
    bool first = true;
    for (;;) {
        int wait_ms = mqtt_cycle_pass(first);
        first = false;
        watch_t& w = watch();
        std::unique_lock<std::mutex> lock(w.mu);
        w.cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&w] { return w.wake || w.stop; });
        w.wake = false;
        if (w.stop) {
            w.stop = false;
            return;
        }
    }
}

void* thread_mqtt_reconnect(void* arg)
{
    (void)arg;
    bool started = mqtt_init() == 0;
    for (int r = 1; !started && r <= 3; r++) {
        my_zlog_warn("wait... mqtt reconect,retry:%d/%d", r, 3);
        delay_startup_ms(300);
        started = mqtt_retry_failed_clients() == 0;
    }
    if (started) {
        my_zlog_info("mqtt success");
    } else {
        // Not the end: the watch loop goes on trying.
        const int n = configured_count();
        const std::string next =
            (n > 0 ? "no broker client runs yet (" + std::to_string(n) + " configured); each is tried again every " +
                         wait_text(s_retry_ms.load()) + ", and the configuration is fetched again after "
                   : std::string("no broker configured; the configuration is fetched again after ")) +
            wait_text(s_refetch_after_ms.load()) + " without a connection";
        my_zlog_error("mqtt init failed after %d retries", 3);
        my_zlog_warn("mqtt: %s", next.c_str());
        notice_failure("mqtt", "mqtt init failed after 3 retries: " + next);
        send_connect_failure();
    }
    mqtt_cycle();
    return nullptr;
}

void mqtt_clean(void)
{
    std::lock_guard<std::mutex> pool(s_pool_mutex);
    for (int i = 0; i < kMqttSlots; i++)
        release_conn(detach_slot(i));
    mosquitto_lib_cleanup();
}

void mqtt_set_timing_for_test(int reconnect_base_ms, int reconnect_max_ms, int watch_ms, int retry_ms)
{
    s_backoff_base_ms.store(reconnect_base_ms);
    s_backoff_max_ms.store(reconnect_max_ms);
    s_watch_ms.store(watch_ms);
    s_retry_ms.store(retry_ms);
}

void mqtt_set_recovery_timing_for_test(int given_up_first_ms, int given_up_max_ms, int refetch_after_ms)
{
    s_given_up_first_ms.store(given_up_first_ms);
    s_given_up_max_ms.store(given_up_max_ms);
    s_refetch_after_ms.store(refetch_after_ms);
}

void mqtt_stop_for_test(void)
{
    watch_t& w = watch();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        w.stop = true;
    }
    w.cv.notify_all();
}

void mqtt_set_connect_for_test(mqtt_connect_fn_t fn) { s_connect.store(fn); }
