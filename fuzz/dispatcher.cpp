// The command dispatcher fed raw payloads as they come off a broker, with
// every handler slot recording and checking what it is handed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/device_id.h"
#include "core/settings.h"
#include "mqtt/dispatcher.h"
#include "mqtt/handlers.h"
#include "mqtt/verify.h"
#include "platform/fileroot.h"

namespace {

long s_calls = 0;
std::string s_root;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void body_handler(cJSON* body)
{
    check(cJSON_IsObject(body));
    s_calls++;
}

// A command of the driver, carried out and set moving.
command_effect_t command_handler(cJSON* body)
{
    body_handler(body);
    return command_effect_t::moving;
}

void install()
{
    mqtt_handlers_t& h = mqtt_handlers();
    h.device_walk_control = [](int, pwm_ctrl_t* c) {
        check(c != nullptr);
        s_calls++;
        return command_effect_t::moving;
    };
    // message 4 hands on 1 for every positive value
    h.device_pin_message = [](int, int, int val) {
        check(val == 1 || val <= 0);
        s_calls++;
        return command_effect_t::moving;
    };
    h.steering_mqtt_recv = command_handler;
    h.ptz_driver_set_joystick_json = command_handler;
    h.set_self_control_index = [](bool on) { check(!on); };
    h.receive_self_contorl_mqtt = body_handler;
    h.receive_self_contorl_date_mqtt = body_handler;
    // the real verification, its messages published nowhere
    h.receive_jwt = receive_jwt;
    h.verify_gate = verify_gate;
    h.message2006_verify = message2006_verify;
    h.message2013_recverigy_open = message2013_recverigy_open;
    h.mqtt_verify_data_clear = mqtt_verify_data_clear;
    verify_set_publisher_for_test([](const char*, const char* payload, int) {
        check(payload != nullptr);
        return 0;
    });
    h.webrtcpush_should_use_mpp = [] { return (s_calls & 1) != 0; };
    h.webrtcpush_is_running = [] { return true; };
    h.refresh_cam = [] { s_calls++; };
    h.audio_devices_register = [] { s_calls++; };
    h.audioplay_mqtt_receive = body_handler;
    h.audioplay_local_mqtt_receive = body_handler;
    h.mqtt_audio_tts = [](cJSON* b) {
        body_handler(b);
        return 0;
    };
    h.scan_wifi_json = [] { s_calls++; };
    h.device_send_saved_wifi = [] { s_calls++; };
    h.device_wifi_rec_sava = body_handler;
    h.device_wifi_rec_delete = body_handler;
    h.tailscale_control = [](cJSON* b) {
        body_handler(b);
        return 0;
    };
}

// A throw-away root with a device number, and a stub sudo first on PATH,
// so renames (2002) and reboots (2011) stay inside it.
void sandbox()
{
    char tmpl[] = "/tmp/vc-fuzz-XXXXXX";
    std::string root = mkdtemp(tmpl);
    s_root = root;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(s_root, ec);
    });
    std::string install = root + "/home/orangepi/car/master";
    std::string cmd = "mkdir -p '" + install + "' '" + root + "/bin'";
    check(system(cmd.c_str()) == 0);
    FILE* f = fopen((install + "/Deviceld.txt").c_str(), "w");
    check(f != nullptr);
    fputs("AB020200000001\n", f);
    fclose(f);
    std::string sudo = root + "/bin/sudo";
    f = fopen(sudo.c_str(), "w");
    check(f != nullptr);
    fputs("#!/bin/sh\nexit 0\n", f);
    fclose(f);
    chmod(sudo.c_str(), 0755);
    const char* path = getenv("PATH");
    setenv("PATH", (root + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    settings_mutable().root = root;
    settings_mutable().startup_wait_scale = 0.001;
    fileroot_set(root);
    device_id_file_init();
    device_mqtt_topic_init();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sandbox();
    install();
    g_device_type.store(202);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // the token gate on for odd lengths, so both paths are taken
    VERIFIED_MODE.store(size & 1);
    mqtt_payload_dispatch(data, size);
    return 0;
}
