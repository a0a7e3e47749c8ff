// The controller: walks the start-up table, then leaves the work to the
// worker threads.
#include <iterator>

#include "audio/audio_play.h"
#include "audio/prompts.h"
#include "audio/sound_server.h"
#include "audio/tts.h"
#include "control/control_threads.h"
#include "control/device.h"
#include "control/gpio_control.h"
#include "control/self_control.h"
#include "control/models/ptz.h"
#include "control/sensors.h"
#include "control/turret.h"
#include "core/device_id.h"
#include "core/settings.h"
#include "core/signal_stop.h"
#include "core/startup.h"
#include "core/threads.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/device_param.h"
#include "mqtt/handlers.h"
#include "mqtt/heartbeat.h"
#include "mqtt/ipc_server.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/verify.h"
#include "network/agent_link.h"
#include "network/device_diag.h"
#include "network/network_links.h"
#include "network/qr_provision.h"
#include "network/setup_agent.h"
#include "network/vpn_control.h"
#include "network/wifi_manager.h"
#include "rtc/rtc.h"
#include "video/stream_mode/browser_page.h"
#include "video/stream_mode/go_deploy.h"
#include "video/stream_mode/runtime_deps.h"
#include "video/stream_mode/stream_supervisor.h"
#include "video/webrtcpush.h"
#include "startup_table.h"

namespace {



// The modules below call up into these through registered slots.
void register_handlers()
{
    // Device identity calls back into device_init through this slot.
    device_identity_set_device_init(device_init);
    // A shared table of slots that the message handlers call; it is filled here before
    // init_steps_run starts any step that could receive a message.
    mqtt_handlers_t& h = mqtt_handlers();
    h.device_walk_control = device_walk_control;
    h.device_pin_message = device_pin_message;
    h.steering_mqtt_recv = steering_mqtt_recv;
    h.set_self_control_index = set_self_control_index;
    h.receive_self_contorl_mqtt = receive_self_contorl_mqtt;
    h.receive_self_contorl_date_mqtt = receive_self_contorl_date_mqtt;
    h.get_device_self_control_configuration_initialization = get_device_self_control_configuration_initialization;
    // The automatic-sequence engine publishes its replies to every broker connection.
    self_control_set_publisher(mqtt_publish_to_all);
    h.ptz_driver_set_joystick_json = ptz_driver_set_joystick_json;
    h.ads1115_read_channel = ads1115_read_channel;
    h.heat_tem = heat_tem;
    h.tank_angle = tank_angle;
    h.low_pass_filter_360 = low_pass_filter_360;
    h.set_tank_angle_count = set_tank_angle_count;
    h.set_tank_angle_count_clear = set_tank_angle_count_clear;
    h.get_tank_angle_count = get_tank_angle_count;
    // The video push is queried through these three slots; refresh_cam is set in both this table
    // and the network video table.
    h.webrtcpush_should_use_mpp = webrtcpush_should_use_mpp;
    h.webrtcpush_is_running = webrtcpush_is_running;
    h.refresh_cam = refresh_cam;
    // audio
    h.audio_devices_register = audio_devices_register_request;
    h.audioplay_mqtt_receive = audioplay_mqtt_receive;
    h.audioplay_local_mqtt_receive = audioplay_local_mqtt_receive;
    h.mqtt_audio_tts = mqtt_audio_tts;
    h.audio_set_language = audio_set_language;
    // The verification messages (2006, 2013 and the open-index poll) reach their module only
    // through these slots.
    h.receive_jwt = receive_jwt;
    h.verify_gate = verify_gate;
    h.message2006_verify = message2006_verify;
    h.message2013_recverigy_open = message2013_recverigy_open;
    h.mqtt_verify_data_clear = mqtt_verify_data_clear;
    h.verify_open_index_init = verify_open_index_init;
    h.verify_open_query_poll = verify_open_query_poll;
    // The number is looked up on each call, not captured once, so the push always sees the current
    // topic number.
    webrtcpush_set_device_number_source([]() -> const char* { return mqtt_topic_pure_number(); });
}

// SIGTERM and SIGINT: the outputs go to their stop values before the
// process ends; then the phone's call is closed and the WebRTC library's
// threads are joined.
void stop_on_signal(int)
{
    device_shutdown_stop();
    // The push is asked to stop before rtcCleanup, so the library's threads are joined only after
    // the call that uses them has been closed.
    webrtcpush_request_stop();
    rtcCleanup();
}



// Network set-up reaches video and audio (its own layer) and its agent's
// maintenance commands through tables filled here.
void register_network()
{
    // The same table as in register_handlers; this function fills only the Wi-Fi, saved-network
    // and tailscale slots.
    mqtt_handlers_t& h = mqtt_handlers();
    h.scan_wifi_json = scan_wifi_json;
    h.device_send_saved_wifi = device_send_saved_wifi;
    h.device_wifi_rec_sava = device_wifi_rec_sava;
    h.device_wifi_rec_delete = device_wifi_rec_delete;
    h.tailscale_control = tailscale_control_request;
    // The network layer reaches the browser page and the camera only through this table.
    network_video_ops_t& v = network_video_ops();
    v.webrtcpush_should_use_mpp = webrtcpush_should_use_mpp;
    v.is_browser_running = is_browser_running;
    v.browser_get_stream_url_info = browser_get_stream_url_info;
    v.browser_switch_stream_url = browser_switch_stream_url;
    v.browser_begin_external_switch = browser_begin_external_switch;
    v.browser_end_external_switch = browser_end_external_switch;
    v.refresh_cam = refresh_cam;
    // audio_current_language reads the language through audio_get_language.
    network_audio_ops_t& a = network_audio_ops();
    a.audio_init_offline_language = audio_init_offline_language;
    a.download_audio_files = download_audio_files;
    a.play_audio_file = play_audio_file;
    a.audio_current_language = audio_get_language;
    // The agent's maintenance commands come from the diagnostics module, which can in turn rebind
    // the agent's socket.
    wifi_config_agent_set_maintenance(device_diag_agent_commands());
    device_diag_set_agent_rebind(wifi_config_agent_rebind_socket);
}


}  // namespace

int main()
{
    // before any thread exists, so that every thread inherits the mask
    signal_stop_block();
    // The stop handler is installed after the mask is set, so a signal that arrives during
    // start-up still reaches stop_on_signal.
    signal_stop_start(stop_on_signal);
    // Settings come first: a failed load ends the process with kSettingsExitStatus before any slot
    // is filled or any step runs.
    if (settings_load() != 0)
        return kSettingsExitStatus;
    register_handlers();
    register_network();
    size_t rows = 0;
    // The start-up table and its row count; init_steps_run walks the rows in order, and a result
    // that holds a code ends the process with that code.
    const init_step_t* steps = startup_steps(&rows);
    if (auto code = init_steps_run(steps, rows))
        return *code;
    // Played only after every start-up step has succeeded.
    play_audio_file("connectionSuccessful.mp3");
    // The main thread only sleeps from here on; the worker threads do all the work and main never
    // returns.
    for (;;)
        delay_s(3600);
}
