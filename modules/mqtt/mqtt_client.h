// The MQTT client pool: one MQTT v5 connection per configured broker (up
// to ten), each with its own network thread that runs the callbacks.
// Every connection subscribes to the device's app2dev and ser2dev topics
// and feeds the dispatcher; everything the device sends goes out through
// every live connection.
//
// Threads: a slot's callbacks run on its network thread. The start and
// watch thread (worker 3) alone creates and releases clients; a client is
// taken out of the table under the publish lock before it is released, so
// no publication can meet a released client, and its thread is joined
// with no lock held that a callback may want.
#pragma once

#include <mosquitto.h>

#include <atomic>

constexpr int kMqttSlots = 15;
constexpr int kMqttMaxRefusals = 10;

struct client_t {
    std::atomic<mosquitto*> mosq{nullptr};  // null: the slot has no client
    char host[128];
    int port;
    char client_id[64];                     // 8 hexadecimal digits
    std::atomic<int> connect_failures{0};   // refusals since the last success
    std::atomic<bool> failed{false};        // given up; tried again on a growing wait
    std::atomic<bool> connected{false};     // the broker accepted us and the link is up
    int reconnects;                         // back-off step, network thread only
};

extern client_t g_clients_t[kMqttSlots];

// Empties every slot and creates a client per configured host. 0 when at
// least one of the configured slots is live, else -1.
int mqtt_init(void);
// Creates clients only for configured slots that have none and have not
// failed; same result.
int mqtt_retry_failed_clients(void);
// A configured slot has a client and has not failed (not: is connected).
bool mqtt_has_connected(void);
// A configured slot's broker accepted the connection and it is still up.
bool mqtt_is_connected(void);
// Publishes through every live slot; the number the library accepted.
int mqtt_publish_to_all(const char* topic, const char* payload, int qos);
// mqtt_publish_to_all for each non-null topic; the sum.
int mqtt_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos);

// Worker 3: starts the pool (three retries 300 ms apart, then the 9999
// notice) and runs the watch loop.
//
// A slot that gave up after its refusals is released, announced (9999)
// and tried again 10 s later, then on a wait that doubles up to a minute,
// one attempt each time, until it connects. While no slot has been
// connected for 3 min, the configuration is fetched again on the same
// waits; a new broker list starts the pool again.
void* thread_mqtt_reconnect(void* arg);
// The watch loop (returns only after mqtt_stop_for_test).
void mqtt_cycle(void);
// One pass of the watch loop: releases given-up clients (announcing their
// first giving up) and tries them again when due, retries configured slots
// without a client (unless first), fetches the configuration again when no
// slot has connected for long, logs the live count when it changed.
// Returns the wait before the next pass in ms.
int mqtt_cycle_pass(bool first);
// Destroys every client and cleans the library up.
void mqtt_clean(void);

// Live slots among the configured ones.
int mqtt_live_count(void);

// Test hooks. Reconnect back-off base and cap (the library's 2 s and 10 s),
// the watch pause (30 s) and the retry pause while a slot has no client (10 s).
void mqtt_set_timing_for_test(int reconnect_base_ms, int reconnect_max_ms, int watch_ms, int retry_ms);
// The first and longest wait before a given-up slot is tried again (10 s,
// 60 s), and how long no slot may be connected before the configuration
// is fetched again (3 min).
void mqtt_set_recovery_timing_for_test(int given_up_first_ms, int given_up_max_ms, int refetch_after_ms);
// Makes mqtt_cycle return.
void mqtt_stop_for_test(void);
// Replaces mosquitto_connect_async (null restores), to make a connect fail
// at once as a failed name lookup does.
using mqtt_connect_fn_t = int (*)(mosquitto*, const char* host, int port, int keepalive);
void mqtt_set_connect_for_test(mqtt_connect_fn_t fn);
