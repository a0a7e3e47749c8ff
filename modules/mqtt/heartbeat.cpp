/*
 * Runs the heartbeat worker. It raises the stream-start flag, waits for a broker that accepted the
 * client, asks once for the verification switch, then loops through beat_pass every 100 ms. Each
 * pass polls the switch question and counts up; once connected, mqtt_beat_wirte sends a heartbeat
 * after 30 passes and the turret angle when the angle slot's count reaches 3. Sensor reads go
 * through handler slots, and an empty slot reads as 0. The file-level statics belong to this
 * thread alone.
 */
#include "mqtt/heartbeat.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdio>

#include "core/device_id.h"
#include "core/device_state.h"
#include "core/threads.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "mqtt/handlers.h"
#include "mqtt/mqtt_client.h"

// Counted up in every pass, connected or not, and reset only after a heartbeat is sent, so the
// first connected pass after a long outage sends one at once.
int g_heartbeat_count = 0;
char g_ip_address[16] = "";

namespace {

constexpr int kHeartbeatPasses = 30;  // 100 ms passes: one heartbeat about every 3 s
// The angle slot's count must reach this before a report; the count is then cleared.
constexpr int kAnglePasses = 3;
// Reports between refreshes of the filter's reference angle.
constexpr int kReferenceReports = 10;
// Longest wait for an accepted broker, polled every 100 ms, before the switch question is skipped.
constexpr int kConnectWaitMs = 15000;

// Heartbeat thread only.
double s_voltage = 0;
double s_current = 0;
double s_angle_reference = 0;
double s_angle_reported = 0;
int s_angle_reports = 0;

float read_channel(int ch)
{
    auto fn = mqtt_handlers().ads1115_read_channel;
    return fn ? fn(ch) : 0.0f;
}

double read_angle()
{
    auto fn = mqtt_handlers().tank_angle;
    return fn ? fn() : 0.0;
}

// Only the tanks 202, 203 and 204 publish the turret angle.
bool angle_reporting_type(int type) { return type == 202 || type == 203 || type == 204; }

}  // namespace

// With no IPv4 entry, g_ip_address keeps its old value and 0 is still returned; 16 bytes hold the
// longest dotted address and its terminator.
int ipaddr_obtain(void)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            snprintf(g_ip_address, sizeof g_ip_address, "%s", text);
    }
    freeifaddrs(list);
    return 0;
}

void heartbeat_send(void)
{
    // Both channels are scaled by 2.5: channel 0 at 1.20 and channel 1 at 1.24 give V 3.00 and I
    // (3.10 - 3.00) × 10 = 1.00.
    const float v = read_channel(0) * 5.0f * 0.5f;
    s_voltage = v;
    const float i = read_channel(1) * 5.0f * 0.5f;
    s_current = (static_cast<double>(i) - s_voltage) * 10.0;
    char volts[32], amps[32];
    snprintf(volts, sizeof volts, "%.2f", s_voltage);
    snprintf(amps, sizeof amps, "%.2f", s_current);

    const char* version = program_version();
    const mqtt_handlers_t& h = mqtt_handlers();
    // Refreshes g_temperature before it is copied into Tem.
    if (h.heat_tem)
        h.heat_tem();
    ipaddr_obtain();

    cJSON* root = cJSON_CreateObject();
    cJSON* body = cJSON_CreateObject();
    cJSON* head = cJSON_CreateObject();
    // cJSON_Delete accepts null, so whichever objects were made are freed and nothing is sent.
    if (!root || !body || !head) {
        cJSON_Delete(root);
        cJSON_Delete(body);
        cJSON_Delete(head);
        return;
    }
    cJSON_AddStringToObject(body, "ip", g_ip_address);
    cJSON_AddStringToObject(body, "ID", mqtt_topic_app2dev_number());
    cJSON_AddStringToObject(body, "V", volts);
    cJSON_AddStringToObject(body, "I", amps);
    cJSON_AddStringToObject(body, "Tem", g_temperature);
    cJSON_AddStringToObject(body, "version", version);
    // Once added, body and head belong to root, so deleting root frees all three.
    cJSON_AddItemToObject(root, "body", body);
    cJSON_AddNumberToObject(head, "message_type", 1);
    cJSON_AddItemToObject(root, "head", head);
    char* text = cJSON_PrintUnformatted(root);
    if (text)
        mqtt_publish_to_topics(mqtt_topic_dev2app_number(), mqtt_topic_pure_number(), text, 0);
    cJSON_free(text);
    cJSON_Delete(root);
}

void angle_mqtt_send(void)
{
    const mqtt_handlers_t& h = mqtt_handlers();
    // The raw reading is filtered against the stored reference with weight 0.7; without the filter
    // slot the raw value is used as is.
    const float current = static_cast<float>(read_angle());
    double angle = h.low_pass_filter_360
                       ? h.low_pass_filter_360(static_cast<float>(s_angle_reference), current, 0.7f)
                       : current;
    // the limit zones either side of 180 are reported at their edges
    if (angle > 160 && angle < 180)
        angle = 160;
    else if (angle > 180 && angle < 200)
        angle = 200;
    s_angle_reported = angle;
    // Every tenth report the reference becomes a fresh unfiltered reading, not the reported value.
    if (++s_angle_reports >= kReferenceReports) {
        s_angle_reference = read_angle();
        s_angle_reports = 0;
    }
    // A zero angle is stored and counted but never published, which covers an empty angle slot
    // when the filter slot is empty too.
    if (std::fabs(angle) < 1e-8)
        return;
    // The 11-character prefix leaves 14 characters for the number; snprintf cuts a longer one.
    char topic[26];
    snprintf(topic, sizeof topic, "dev_rtinfo/%s", mqtt_topic_pure_number());
    cJSON* doc = cJSON_CreateObject();
    if (!doc)
        return;
    cJSON_AddStringToObject(doc, "type", "tank_angle");
    cJSON_AddNumberToObject(doc, "angle", angle);
    char* text = cJSON_PrintUnformatted(doc);
    if (text)
        mqtt_publish_to_all(topic, text, 0);
    cJSON_free(text);
    cJSON_Delete(doc);
}

void mqtt_beat_wirte(void)
{
    if (g_heartbeat_count >= kHeartbeatPasses) {
        heartbeat_send();
        g_heartbeat_count = 0;
    }
    const mqtt_handlers_t& h = mqtt_handlers();
    // The count is cleared whenever it reaches 3, even for types that report no angle, so it never
    // piles up.
    if (h.get_tank_angle_count && h.get_tank_angle_count() >= kAnglePasses) {
        if (angle_reporting_type(g_device_type.load()))
            angle_mqtt_send();
        if (h.set_tank_angle_count_clear)
            h.set_tank_angle_count_clear();
    }
}

void beat_pass(void)
{
    const mqtt_handlers_t& h = mqtt_handlers();
    const bool live = mqtt_has_connected();
    // Runs every pass, whether or not a broker is connected.
    if (h.verify_open_query_poll)
        h.verify_open_query_poll();
    g_heartbeat_count++;
    if (h.set_tank_angle_count)
        h.set_tank_angle_count();
    if (!live)
        return;
    mqtt_beat_wirte();
    // The once-a-run request waits, as the switch question does, for a
    // broker that accepted us: a client still connecting would lose it.
    if (mqtt_is_connected() && h.get_device_self_control_configuration_initialization &&
        h.get_device_self_control_configuration_initialization() == 0)
        my_zlog_info("自控配置初始化成功");
}

void* thread_mqtt_beat(void*)
{
    my_zlog_info("thread_mqtt_beat start");
    // Raises the stream-start flag before any wait.
    s_webrtc_index.store(1);
    delay_s(1);

    // The switch question waits for a broker that accepted us: sent
    // through a client that is still connecting, all three are lost.
    const int64_t start = get_monotonic_millis();
    bool live = mqtt_is_connected();
    while (!live && get_monotonic_millis() - start < kConnectWaitMs) {
        delay_ms(100);
        live = mqtt_is_connected();
    }
    const mqtt_handlers_t& h = mqtt_handlers();
    if (!live) {
        my_zlog_warn("MQTT未就绪，跳过首次验证开关查询(3013)");
    } else if (!h.verify_open_index_init) {
        mqtt_handler_missing("verify_open_index_init");
    } else if (h.verify_open_index_init() != 0) {
        my_zlog_warn("mqtt send verify is NULL");
    }

    // Type 501 still gets the switch question above but leaves before the loop.
    if (g_device_type.load() == 501) {
        my_zlog_info("thread_mqtt_beat end: type 0501 sends no heartbeat");
        return nullptr;
    }
    for (;;) {
        delay_ms(100);
        beat_pass();
    }
    return nullptr;
}

// Leaves g_ip_address as it was.
void heartbeat_reset_for_test(void)
{
    g_heartbeat_count = 0;
    s_voltage = s_current = 0;
    s_angle_reference = s_angle_reported = 0;
    s_angle_reports = 0;
}
