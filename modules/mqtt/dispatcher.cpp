#include "mqtt/dispatcher.h"

#include <memory>
#include <new>
#include <string>
#include <mutex>

#include "core/json_depth.h"
#include "core/json_ptr.h"
#include "core/device_rename.h"
#include "core/device_state.h"
#include "core/thread_pool.h"
#include "logger/logger.h"
#include "mqtt/handlers.h"
#include "mqtt/verify_verdict.h"
#include "platform/command.h"

namespace {

// Calls a handler slot, or logs that it is empty.
template <typename Fn, typename... Args>
void call(Fn fn, const char* name, Args... args)
{
    if (fn)
        fn(args...);
    else
        mqtt_handler_missing(name);
}

// A command slot of device control: its answer, what the current type did
// with the command; none when the slot is empty.
template <typename Fn, typename... Args>
command_effect_t carry_out(Fn fn, const char* name, Args... args)
{
    if (fn)
        return fn(args...);
    mqtt_handler_missing(name);
    return command_effect_t::none;
}

// The gate's verdict for one control message (verify_verdict_t). Without
// the verification slot a token cannot be checked: blocked while on.
int gate_verdict(cJSON* body)
{
    const mqtt_handlers_t& h = mqtt_handlers();
    if (h.verify_gate)
        return h.verify_gate(body);
    if (VERIFIED_MODE.load() == 0)
        return kVerifyOff;
    mqtt_handler_missing("verify_gate");
    return kVerifyBlocked;
}

void automatic_mode_off()
{
    call(mqtt_handlers().set_self_control_index, "set_self_control_index", false);
}

// Renames and reboots run programs and write files: they run on the
// device worker, never on the thread that routed them.
bounded_worker_t s_device_worker{"device", 4};

struct rename_job_t {
    std::string id;
    std::string date;
};

void message_2002(cJSON* body)
{
    const cJSON* id = cJSON_GetObjectItem(body, "id");
    const cJSON* date = cJSON_GetObjectItem(body, "date");
    if (!cJSON_IsString(id) || !cJSON_IsString(date))
        return;
    auto* job = new (std::nothrow) rename_job_t{id->valuestring, date->valuestring};
    if (!job)
        return;
    s_device_worker.post(
        [](void* arg) {
            std::unique_ptr<rename_job_t> j(static_cast<rename_job_t*>(arg));
            device_changename_back(j->date.c_str(), j->id.c_str());
            my_zlog_info("设备ID: %s", j->id.c_str());
            my_zlog_info("日期: %s", j->date.c_str());
        },
        job, [](void* arg) { delete static_cast<rename_job_t*>(arg); });
}

void message_2011()
{
    s_device_worker.post_once(
        [](void*) {
            command_options_t o;
            o.timeout_ms = 60000;
            if (run_command({"sudo", "reboot"}, o).status == 0)
                my_zlog_info("重启成功");
            else
                my_zlog_error("reboot fail");
        },
        nullptr);
}

}  // namespace

namespace {

// The values of a drive (3) or steering-wheel (6) command: "pwm_ctrl" with
// numbers type, mode and val beside a "pin_setctrl". False when either
// object is missing; *incomplete then tells whether both were there.
bool read_drive(cJSON* body, pwm_ctrl_t* out, bool* incomplete = nullptr)
{
    cJSON* pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
    const bool present = pwm && cJSON_GetObjectItem(body, "pin_setctrl");
    const cJSON* mode = present ? cJSON_GetObjectItem(pwm, "mode") : nullptr;
    const cJSON* type = present ? cJSON_GetObjectItem(pwm, "type") : nullptr;
    const cJSON* val = present ? cJSON_GetObjectItem(pwm, "val") : nullptr;
    const bool ok = cJSON_IsNumber(mode) && cJSON_IsNumber(type) && cJSON_IsNumber(val);
    if (incomplete)
        *incomplete = present && !ok;
    if (ok)
        *out = pwm_ctrl_t{type->valueint, mode->valueint, val->valueint};
    return ok;
}

// The values of a pin command (4): "pin_setctrl" with numbers pin and val
// beside a "pwm_ctrl"; a val above 0 becomes 1.
bool read_pin(cJSON* body, pwm_ctrl_t* out, bool* incomplete = nullptr)
{
    cJSON* pin_set = cJSON_GetObjectItem(body, "pin_setctrl");
    const bool present = pin_set && cJSON_GetObjectItem(body, "pwm_ctrl");
    const cJSON* pin = present ? cJSON_GetObjectItem(pin_set, "pin") : nullptr;
    const cJSON* val = present ? cJSON_GetObjectItem(pin_set, "val") : nullptr;
    const bool ok = cJSON_IsNumber(pin) && cJSON_IsNumber(val);
    if (incomplete)
        *incomplete = present && !ok;
    if (ok)
        *out = pwm_ctrl_t{0, pin->valueint, val->valueint > 0 ? 1 : val->valueint};
    return ok;
}

}  // namespace

command_effect_t message_3(cJSON* body)
{
    // One record per call: messages from two brokers never mix their values.
    pwm_ctrl_t cmd{};
    bool incomplete = false;
    if (!read_drive(body, &cmd, &incomplete)) {
        if (incomplete)
            my_zlog_warn("message 3: pwm_ctrl needs numbers type, mode and val");
        return command_effect_t::none;
    }
    return carry_out(mqtt_handlers().device_walk_control, "device_walk_control", g_device_type.load(), &cmd);
}

command_effect_t message_4(cJSON* body)
{
    pwm_ctrl_t cmd{};
    bool incomplete = false;
    if (!read_pin(body, &cmd, &incomplete)) {
        if (incomplete)
            my_zlog_warn("message 4: pin_setctrl needs numbers pin and val");
        return command_effect_t::none;
    }
    return carry_out(mqtt_handlers().device_pin_message, "device_pin_message", g_device_type.load(), cmd.mode,
                     cmd.val);
}

void message_2_judyverify(cJSON* body)
{
    (void)body;
    const mqtt_handlers_t& h = mqtt_handlers();
    bool push = h.webrtcpush_should_use_mpp && h.webrtcpush_should_use_mpp() && h.webrtcpush_is_running &&
                h.webrtcpush_is_running();
    if (push)
        my_zlog_info("refresh_cam skipped (webrtcpush): %s",
                     VERIFIED_MODE.load() ? "MQTT type2 JWT verify ok" : "MQTT type2 verify off");
    else
        call(h.refresh_cam, "refresh_cam");
}

namespace {

enum class gate_t { none, token };

// One row per message type. A gated row passes the token gate while
// verification is on; `accept` is checked before the gate (false: the
// message is not acted on), `after` runs whatever the gate decided.
// The driver's commands (drive, pin, wheel, stick) have `command` in place
// of `handle`: device control carries them out and answers what the
// current type did with them (devcontrol_command takes the answer).
struct message_route_t {
    int type;
    gate_t gate;
    void (*handle)(cJSON* body);
    bool (*accept)(cJSON* body) = nullptr;
    void (*after)(void) = nullptr;
    command_effect_t (*command)(cJSON* body) = nullptr;
};

bool joystick_is_object(cJSON* body)
{
    if (cJSON_IsObject(cJSON_GetObjectItem(body, "joystick_ctrl")))
        return true;
    my_zlog_warn("joystick_ctrl invalid");
    return false;
}

const message_route_t s_routes[] = {
    {2, gate_t::token, message_2_judyverify},
    {3, gate_t::token, nullptr, nullptr, automatic_mode_off, message_3},
    {4, gate_t::token, nullptr, nullptr, automatic_mode_off, message_4},
    {5, gate_t::none, [](cJSON*) { call(mqtt_handlers().audio_devices_register, "audio_devices_register"); }},
    {6, gate_t::token, nullptr, nullptr, nullptr,
     [](cJSON* b) { return carry_out(mqtt_handlers().steering_mqtt_recv, "steering_mqtt_recv", b); }},
    {7, gate_t::token, nullptr, joystick_is_object, nullptr,
     [](cJSON* b) {
         return carry_out(mqtt_handlers().ptz_driver_set_joystick_json, "ptz_driver_set_joystick_json",
                          cJSON_GetObjectItem(b, "joystick_ctrl"));
     }},
    {2001, gate_t::none,
     [](cJSON* b) { call(mqtt_handlers().audioplay_mqtt_receive, "audioplay_mqtt_receive", b); }},
    {2002, gate_t::none, message_2002},
    {2003, gate_t::none, [](cJSON*) { call(mqtt_handlers().scan_wifi_json, "scan_wifi_json"); }},
    {2006, gate_t::none, [](cJSON* b) { call(mqtt_handlers().message2006_verify, "message2006_verify", b); }},
    {2007, gate_t::none,
     [](cJSON*) { call(mqtt_handlers().device_send_saved_wifi, "device_send_saved_wifi"); }},
    {2008, gate_t::none,
     [](cJSON* b) { call(mqtt_handlers().device_wifi_rec_sava, "device_wifi_rec_sava", b); }},
    {2009, gate_t::none,
     [](cJSON* b) { call(mqtt_handlers().device_wifi_rec_delete, "device_wifi_rec_delete", b); }},
    {2011, gate_t::none, [](cJSON*) { message_2011(); }},
    {2012, gate_t::none, [](cJSON*) { call(mqtt_handlers().refresh_cam, "refresh_cam"); }},
    {2016, gate_t::none,
     [](cJSON* b) { call(mqtt_handlers().mqtt_verify_data_clear, "mqtt_verify_data_clear", b); }},
    {2017, gate_t::none,
     [](cJSON* b) { call(mqtt_handlers().audioplay_local_mqtt_receive, "audioplay_local_mqtt_receive", b); }},
    // the backend's sequence messages carry no token (2026 answers the
    // device's own 3019), so they pass without the gate
    {2025, gate_t::none,
     [](cJSON* b) { call(mqtt_handlers().receive_self_contorl_mqtt, "receive_self_contorl_mqtt", b); }},
    {2026, gate_t::none,
     [](cJSON* b) {
         call(mqtt_handlers().receive_self_contorl_date_mqtt, "receive_self_contorl_date_mqtt", b);
     }},
    {2027, gate_t::none, [](cJSON* b) { call(mqtt_handlers().mqtt_audio_tts, "mqtt_audio_tts", b); }},
    {2028, gate_t::none, [](cJSON* b) { call(mqtt_handlers().tailscale_control, "tailscale_control", b); }},
};

const message_route_t* find_route(int type)
{
    for (const message_route_t& r : s_routes)
        if (r.type == type)
            return &r;
    return nullptr;
}

// The watchdog's sign of life is a command of the driver that the gate lets
// through and that set something moving on the current type, as device
// control answers once it has carried it out: a drive, wheel or stick with
// a moving value, a pin that switches on an output that moves something.
// A stop, a centred axis or stick, a lamp is carried out and resets
// nothing (the vehicle is still or going still); nor does anything else
// (another client on the topic, the backend, a stream refresh, a
// malformed command, a well-formed one the type has no use for), or the
// vehicle would keep running on its last outputs after the driver's link
// dropped; a refused phone's commands are dropped and so are no sign of
// life either.
void run_route(const message_route_t& r, cJSON* body)
{
    if (r.gate == gate_t::none) {
        r.handle(body);
        return;
    }
    if (r.accept && !r.accept(body))
        return;
    const int verdict = gate_verdict(body);
    if (verdict == kVerifyBlocked) {
        my_zlog_warn("验证不通过");
        return;
    }
    if (r.command) {
        devcontrol_command(r.command(body));
    } else {
        r.handle(body);
    }
    if (verdict == kVerifyOff)
        my_zlog_warn("不使用验证");
}

int switch_message(cJSON* body)
{
    const mqtt_handlers_t& h = mqtt_handlers();
    if (!h.message2013_recverigy_open) {
        mqtt_handler_missing("message2013_recverigy_open");
        return 1;
    }
    return h.message2013_recverigy_open(body) == 0 ? 0 : 1;
}

}  // namespace

int device_message_receive(cJSON* root)
{
    cJSON* head = cJSON_GetObjectItem(root, "head");
    if (!cJSON_IsObject(head))
        return 3;
    const cJSON* type_item = cJSON_GetObjectItem(head, "message_type");
    if (!cJSON_IsNumber(type_item))
        return 3;
    const int type = type_item->valueint;
    cJSON* body = cJSON_GetObjectItem(root, "body");
    const message_route_t* r = find_route(type);

    // The body of 2013 is a string, so it comes before the object check.
    if (type == 2013)
        return switch_message(body);
    if (!cJSON_IsObject(body))
        return 1;
    if (!r)
        return 0;
    run_route(*r, body);
    if (r->after)
        r->after();
    return 0;
}

void dispatcher_jobs_drain_for_test(void) { s_device_worker.drain(); }

void dispatcher_jobs_stop_for_test(void) { s_device_worker.stop(); }

int mqtt_payload_dispatch(const void* payload, size_t len)
{
    if (!payload || len == 0)
        return -1;
    if (len > kMqttPayloadMax) {
        my_zlog_warn("MQTT payload of %zu bytes dropped (limit %zu)", len, kMqttPayloadMax);
        return -1;
    }
    // a NUL inside a string would cut a command short (compared up to it)
    if (json_strings_hold_nul(static_cast<const char*>(payload), len))
        return -1;
    json_ptr doc(cJSON_ParseWithLength(static_cast<const char*>(payload), len));
    if (!doc)
        return -1;
    return device_message_receive(doc.get());
}
