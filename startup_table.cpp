// The start-up table: every step of the controller's start, in order, with
// the wrappers of the steps whose work lives in a module.
#include "startup_table.h"

#include <iterator>

#include "audio/audio_play.h"
#include "audio/sound_server.h"
#include "control/control_threads.h"
#include "control/sensors.h"
#include "control/turret.h"
#include "core/device_id.h"
#include "core/threads.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/device_param.h"
#include "mqtt/heartbeat.h"
#include "mqtt/ipc_server.h"
#include "mqtt/mqtt_client.h"
#include "network/qr_provision.h"
#include "network/setup_agent.h"
#include "video/stream_mode/go_deploy.h"
#include "video/stream_mode/runtime_deps.h"
#include "video/stream_mode/stream_supervisor.h"

namespace {

// The go_deploy row is non-fatal, so a nonzero result from go_deploy_check_and_update only logs
// the row's message as a warning and the walk goes on.
int init_go_deploy() { return go_deploy_check_and_update(); }

// audio
int init_audio_runtime()
{
    // audio_init's result only decides whether the success line is logged. The wrapper returns 0
    // either way, so the audio row never reports a failure from here.
    if (audio_init() == 0)
        my_zlog_info("音频命令执行初始化成功");
    return 0;
}
// This is a thread body for thread_start_init. It returns null only once audioplay_cycle has
// returned.
void* thread_play_mp3(void*)
{
    audioplay_cycle();
    return nullptr;
}

int init_worker_threads()
{
    // The bodies are handed to thread_start_init in this order. The array's length is
    // kWorkerThreadCount, so an eighth body does not build until that count grows.
    static const thread_body_t bodies[kWorkerThreadCount] = {
        thread_exit_time, thread_mqtt_beat, thread_open_browser, thread_mqtt_reconnect,
        thread_time_calculation, thread_play_mp3, thread_steering_control,
    };
    // The worker_threads row is fatal with -7, so a nonzero result here ends the start with -7.
    return thread_start_init(bodies);
}

// Network set-up: the QR step returns only once the device is online.
int init_wifi_autoconfig()
{
    // check_and_autoconfig_wifi's result is dropped, so this fatal row (-5) cannot fail through
    // its return value.
    check_and_autoconfig_wifi();
    return 0;
}
int init_wifi_config_agent() { return wifi_config_agent_start(); }

// The columns are stage, name, function, fatal flag, exit code and message. Rows run in array
// order. A fatal row's failure stops the walk with its exit code, and a non-fatal one only warns.
// Two rows share -5 and two share -7, so the exit code alone does not name the row. Stages 1 to 5
// log platform_driver, app, device_driver, module_service and runtime; stage 0 logs no stage line.
const init_step_t s_init_steps[] = {
    {0, "log", mylog_init, 1, -1, "日志初始化失败，错误代码"},
    {1, "wiringpi", init_wiringpi, 1, -2, "WiringPi setup failed!"},
    {1, "audio_config", audio_config_init, 0, 0, "音频配置初始化失败"},
    {1, "audio", init_audio_runtime, 0, 0, "音频初始化失败"},
    {2, "device_id", device_id_file_init, 1, -3, "设备id读取失败"},
    {2, "device_topic", device_mqtt_topic_init, 1, -4, "设备id判断失败"},
    {2, "wifi_autoconfig", init_wifi_autoconfig, 1, -5, "网络配网失败"},
    {3, "hardware_iic", hardware_iic_init, 1, -7, "硬件iic初始化失败"},
    {3, "shot_cooling", device_shot_cooling_init, 0, 0, "该设备没有冷却"},
    {4, "runtime_deps", runtime_deps_ensure, 0, 0, "运行时依赖检查/安装失败"},
    {4, "request_data", request_date, 1, -5, "请求数据失败"},
    {4, "mqtt_video", http_mqtt_video_init, 1, -6, "请求mqtt服务器和video数据失败"},
    {4, "go_deploy", init_go_deploy, 0, 0, "Go 程序检查/部署失败"},
    {4, "ipc_unix_server", init_ipc_unix_server, 1, -8, "IPC Unix Socket Server 启动失败"},
    {4, "wifi_config_agent", init_wifi_config_agent, 0, 0, "WiFi配置助手UDP服务启动失败"},
    {5, "worker_threads", init_worker_threads, 1, -7, "多线程初始化失败"},
};
// This pins the row count, so adding or removing a row stops the build until this count and the
// test's kRows are updated together.
static_assert(std::size(s_init_steps) == 16);

}  // namespace

// count must not be null, because it is written unconditionally. The returned pointer is to static
// storage and stays valid for the program's life.
const init_step_t* startup_steps(size_t* count)
{
    *count = std::size(s_init_steps);
    return s_init_steps;
}
