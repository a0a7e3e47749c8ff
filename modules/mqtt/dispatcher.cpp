#include "mqtt/dispatcher.h"

#include <memory>
#include <mutex>

#include "core/json_ptr.h"
#include "core/device_rename.h"
#include "core/device_state.h"
#include "logger/logger.h"
#include "mqtt/handlers.h"
#include "mqtt/verify.h"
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

// Token gate of the control messages. True: run the handler. With
// verification off the handler runs and gate_done logs that afterwards.
bool gate_open(cJSON* body)
{
    if (VERIFIED_MODE.load() == 0)
        return true;
    const mqtt_handlers_t& h = mqtt_handlers();
    bool checked = h.receive_jwt != nullptr;
    if (checked)
        h.receive_jwt(body);
    else
        mqtt_handler_missing("receive_jwt");  // cannot check the token: blocked
    if (!checked || g_verify_index.load() != 0) {
        my_zlog_warn("验证不通过");
        return false;
    }
    return true;
}

void gate_done()
{
    if (VERIFIED_MODE.load() == 0)
        my_zlog_warn("不使用验证");
}

void automatic_mode_off()
{
    call(mqtt_handlers().set_self_control_index, "set_self_control_index", false);
}

void message_2002(cJSON* body)
{
    const cJSON* id = cJSON_GetObjectItem(body, "id");
    const cJSON* date = cJSON_GetObjectItem(body, "date");
    if (!cJSON_IsString(id) || !cJSON_IsString(date))
        return;
    device_changename_back(date->valuestring, id->valuestring);
    my_zlog_info("设备ID: %s", id->valuestring);
    my_zlog_info("日期: %s", date->valuestring);
}

void message_2011()
{
    command_options_t o;
    o.timeout_ms = 60000;
    if (run_command({"sudo", "reboot"}, o).status == 0)
        my_zlog_info("重启成功");
    else
        my_zlog_error("reboot fail");
}

}  // namespace

void message_3(cJSON* body)
{
    cJSON* pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
    if (!pwm || !cJSON_GetObjectItem(body, "pin_setctrl"))
        return;
    const cJSON* mode = cJSON_GetObjectItem(pwm, "mode");
    const cJSON* type = cJSON_GetObjectItem(pwm, "type");
    const cJSON* val = cJSON_GetObjectItem(pwm, "val");
    if (!cJSON_IsNumber(mode) || !cJSON_IsNumber(type) || !cJSON_IsNumber(val)) {
        my_zlog_warn("message 3: pwm_ctrl needs numbers type, mode and val");
        return;
    }
    // One record per call: messages from two brokers never mix their values.
    pwm_ctrl_t cmd{type->valueint, mode->valueint, val->valueint};
    call(mqtt_handlers().device_walk_control, "device_walk_control", g_device_type.load(), &cmd);
}

void message_4(cJSON* body)
{
    cJSON* pin_set = cJSON_GetObjectItem(body, "pin_setctrl");
    if (!pin_set || !cJSON_GetObjectItem(body, "pwm_ctrl"))
        return;
    const cJSON* pin = cJSON_GetObjectItem(pin_set, "pin");
    const cJSON* val = cJSON_GetObjectItem(pin_set, "val");
    if (!cJSON_IsNumber(pin) || !cJSON_IsNumber(val)) {
        my_zlog_warn("message 4: pin_setctrl needs numbers pin and val");
        return;
    }
    pwm_ctrl_t cmd{0, pin->valueint, val->valueint > 0 ? 1 : val->valueint};
    const int type = g_device_type.load();
    const mqtt_handlers_t& h = mqtt_handlers();
    call(h.device_gpio_control, "device_gpio_control", type, cmd.mode, cmd.val);
    if (type != 102)
        call(h.tank_shot_stop_control, "tank_shot_stop_control", type, cmd.mode, cmd.val);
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

    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        g_devcontrol_exit_count = 0;
    }

    const mqtt_handlers_t& h = mqtt_handlers();
    if (type == 2013) {
        if (!h.message2013_recverigy_open) {
            mqtt_handler_missing("message2013_recverigy_open");
            return 1;
        }
        return h.message2013_recverigy_open(body) == 0 ? 0 : 1;
    }
    if (!cJSON_IsObject(body))
        return 1;

    switch (type) {
    case 2:
        if (gate_open(body))
            message_2_judyverify(body);
        gate_done();
        break;
    case 3:
        if (gate_open(body))
            message_3(body);
        gate_done();
        automatic_mode_off();
        break;
    case 4:
        if (gate_open(body))
            message_4(body);
        gate_done();
        automatic_mode_off();
        break;
    case 5:
        call(h.audio_wheat_init, "audio_wheat_init");
        call(h.audio_speaker_init, "audio_speaker_init");
        break;
    case 6:
        if (gate_open(body))
            call(h.steering_mqtt_recv, "steering_mqtt_recv", body);
        gate_done();
        break;
    case 7: {
        cJSON* joystick = cJSON_GetObjectItem(body, "joystick_ctrl");
        if (!cJSON_IsObject(joystick)) {
            my_zlog_warn("joystick_ctrl invalid");
            break;
        }
        if (gate_open(body))
            call(h.ptz_driver_set_joystick_json, "ptz_driver_set_joystick_json", joystick);
        gate_done();
        break;
    }
    case 2001:
        call(h.audioplay_mqtt_receive, "audioplay_mqtt_receive", body);
        break;
    case 2002:
        message_2002(body);
        break;
    case 2003:
        call(h.scan_wifi_json, "scan_wifi_json");
        break;
    case 2006:
        call(h.message2006_verify, "message2006_verify", body);
        break;
    case 2007:
        call(h.device_send_saved_wifi, "device_send_saved_wifi");
        break;
    case 2008:
        call(h.device_wifi_rec_sava, "device_wifi_rec_sava", body);
        break;
    case 2009:
        call(h.device_wifi_rec_delete, "device_wifi_rec_delete", body);
        break;
    case 2011:
        message_2011();
        break;
    case 2012:
        call(h.refresh_cam, "refresh_cam");
        break;
    case 2016:
        call(h.mqtt_verify_data_clear, "mqtt_verify_data_clear", body);
        break;
    case 2017:
        call(h.audioplay_local_mqtt_receive, "audioplay_local_mqtt_receive", body);
        break;
    case 2025:
        call(h.receive_self_contorl_mqtt, "receive_self_contorl_mqtt", body);
        break;
    case 2026:
        call(h.receive_self_contorl_date_mqtt, "receive_self_contorl_date_mqtt", body);
        break;
    case 2027:
        call(h.mqtt_audio_tts, "mqtt_audio_tts", body);
        break;
    case 2028:
        call(h.tailscale_control, "tailscale_control", body);
        break;
    default:
        break;
    }
    return 0;
}

int mqtt_payload_dispatch(const void* payload, size_t len)
{
    if (!payload || len == 0)
        return -1;
    json_ptr doc(cJSON_ParseWithLength(static_cast<const char*>(payload), len));
    if (!doc)
        return -1;
    return device_message_receive(doc.get());
}
