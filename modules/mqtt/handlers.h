// What the messaging module calls in the modules above it (device control,
// video, audio, network) and in the parts of its own that are built later.
// Every slot returns at once: a handler whose work is slow (runs a program,
// takes the Wi-Fi lock, talks HTTP, plays sound) queues that work on its own
// subsystem's worker, so that the broker threads and the IPC thread only
// parse, gate and route.
// main fills the slots before the start-up walk; tests fill their own.
// An empty slot is logged where it is needed and the call does nothing.
#pragma once

#include <cjson/cJSON.h>

#include "core/device_state.h"

struct mqtt_handlers_t {
    // device control. The driver's commands answer what the current type
    // did with them (devcontrol_command takes that answer): one that set
    // something moving is the control watchdog's sign of life.
    command_effect_t (*device_walk_control)(int id, pwm_ctrl_t* cmd) = nullptr;  // message 3
    // message 4: the pin command and the turret's follow-up
    command_effect_t (*device_pin_message)(int id, int pin, int val) = nullptr;
    command_effect_t (*steering_mqtt_recv)(cJSON* body) = nullptr;  // message 6
    command_effect_t (*ptz_driver_set_joystick_json)(cJSON* joystick_ctrl) = nullptr;  // message 7
    void (*set_self_control_index)(bool on) = nullptr;                   // automatic mode
    void (*receive_self_contorl_mqtt)(cJSON* body) = nullptr;            // 2025
    void (*receive_self_contorl_date_mqtt)(cJSON* body) = nullptr;       // 2026
    // once after the connection: the sequence data request; 0 only that first time
    int (*get_device_self_control_configuration_initialization)(void) = nullptr;

    // sensors (device control), read by the heartbeat
    float (*ads1115_read_channel)(int ch) = nullptr;  // volts
    int (*heat_tem)(void) = nullptr;                  // refreshes g_temperature
    double (*tank_angle)(void) = nullptr;             // degrees
    float (*low_pass_filter_360)(float previous, float current, float alpha) = nullptr;
    void (*set_tank_angle_count)(void) = nullptr;
    void (*set_tank_angle_count_clear)(void) = nullptr;
    int (*get_tank_angle_count)(void) = nullptr;

    // token verification
    int (*receive_jwt)(cJSON* body) = nullptr;                 // the token check; sets g_verify_index
    // The gate of a control message: switch, check and verdict at once
    // (verify_verdict_t). The dispatcher asks only this one.
    int (*verify_gate)(cJSON* body) = nullptr;
    int (*message2006_verify)(cJSON* body) = nullptr;          // 2006
    int (*message2013_recverigy_open)(cJSON* body) = nullptr;  // 2013: 0 switched, else failed
    int (*mqtt_verify_data_clear)(cJSON* body) = nullptr;      // 2016
    int (*verify_open_index_init)(void) = nullptr;             // the first 3013 question; 0 sent
    void (*verify_open_query_poll)(void) = nullptr;            // repeats it when due (every 100 ms)

    // video
    bool (*webrtcpush_should_use_mpp)(void) = nullptr;
    bool (*webrtcpush_is_running)(void) = nullptr;
    void (*refresh_cam)(void) = nullptr;  // messages 2 and 2012

    // audio
    // Message 5: speaker and microphone registered with the sound server,
    // queued on the sound worker.
    void (*audio_devices_register)(void) = nullptr;
    void (*audioplay_mqtt_receive)(cJSON* body) = nullptr;        // 2001
    void (*audioplay_local_mqtt_receive)(cJSON* body) = nullptr;  // 2017
    int (*mqtt_audio_tts)(cJSON* body) = nullptr;                 // 2027
    void (*audio_set_language)(const char* code) = nullptr;       // region language of the configuration

    // network
    void (*scan_wifi_json)(void) = nullptr;                 // 2003
    void (*device_send_saved_wifi)(void) = nullptr;         // 2007
    void (*device_wifi_rec_sava)(cJSON* body) = nullptr;    // 2008
    void (*device_wifi_rec_delete)(cJSON* body) = nullptr;  // 2009
    int (*tailscale_control)(cJSON* body) = nullptr;        // 2028
};

// Filled before any thread that uses it starts; read-only afterwards.
mqtt_handlers_t& mqtt_handlers(void);

// The log line of an empty slot.
void mqtt_handler_missing(const char* name);
