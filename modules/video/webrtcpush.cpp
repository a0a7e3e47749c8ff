/*
 * Runs one native WebRTC push at a time on the calling thread. webrtcpush_run_blocking clears the
 * shared app state, fills in the device number, camera and microphone, and creates a GLib main
 * loop. It then starts the RTC client and the signaling, and blocks in that loop; when the loop
 * returns it stops them in reverse order and clears the state again. Other threads only reach a
 * run through s_running, the refresh requests and quit_current_loop, which touch the loop pointer
 * under s_loop_mutex. A failed start or a fatal failure revokes the push verdict, so every later
 * run returns -1 at once.
 */
#include "video/webrtcpush.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/settings.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "video/native/rtc_client.h"
#include "video/push_verdict.h"
#include "video/ws_signaling.h"

namespace {

constexpr const char* kUnknownDeviceNumber = "00000000000000";

// Process-wide state of the current run, cleared both before and after each run.
webrtcpush_app s_app;
// Read from MQTT, setup-agent and refresh threads without a lock.
std::atomic<int> s_running{0};
// Guards s_app.loop for the threads that ask the loop to quit.
std::mutex s_loop_mutex;
std::atomic<device_number_fn_t> s_device_number_fn{nullptr};

void app_clear(webrtcpush_app& a)
{
    {
        // member_id alone is cleared under the app's own lock; the other fields are reset without
        // it.
        std::lock_guard<std::mutex> lk(a.lock);
        a.member_id.clear();
    }
    a.dev.clear();
    a.camera.clear();
    a.use_mpp = 0;
    a.mic_enabled = 0;
    a.mic_device.clear();
    a.offer_mode = 0;
    a.phone_in_room = 0;
    a.pipeline = nullptr;
    a.webrtcbin = nullptr;
    a.rtc = nullptr;
    a.remote_applied = 0;
    a.video_linked = 0;
    a.audio_linked = 0;
}

void free_loop()
{
    std::lock_guard<std::mutex> lk(s_loop_mutex);
    if (s_app.loop) {
        g_main_loop_unref(s_app.loop);
        s_app.loop = nullptr;
    }
}

// Returns -1 so a start step can `return fatal_path(...)`; revoking the verdict makes every later
// webrtcpush_run_blocking stop at its first check.
int fatal_path(const char* reason)
{
    free_loop();
    app_clear(s_app);
    my_zlog_error("webrtcpush fatal: %s", reason);
    push_verdict_revoke();
    return -1;
}

gboolean quit_loop_cb(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Quits from inside the loop, so a request made just before the loop
// starts turning is not lost.
void quit_current_loop()
{
    std::lock_guard<std::mutex> lk(s_loop_mutex);
    if (!s_app.loop)
        return;
    // The source holds its own reference to the loop, dropped by g_main_loop_unref when the source
    // is destroyed, so free_loop releasing the run's reference cannot leave the callback with a
    // freed loop.
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_HIGH);
    g_source_set_callback(src, quit_loop_cb, g_main_loop_ref(s_app.loop),
                          reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(src, g_main_loop_get_context(s_app.loop));
    g_source_unref(src);
}

bool loop_exists()
{
    std::lock_guard<std::mutex> lk(s_loop_mutex);
    return s_app.loop != nullptr;
}

void pick_microphone()
{
    // A setting other than empty or "auto" is taken as the device name unchanged; anything else
    // falls back to detection.
    const std::string& setting = settings().microphone_device;
    if (!setting.empty() && setting != "auto") {
        my_zlog_info("webrtcpush: mic %s (settings)", setting.c_str());
        s_app.mic_device = setting;
        s_app.mic_enabled = 1;
        return;
    }
    std::optional<std::string> hw = pick_alsa_capture_hw();
    if (!hw) {
        my_zlog_warn("webrtcpush: no ALSA capture in /proc/asound/pcm, audio off");
        return;
    }
    my_zlog_info("webrtcpush: auto mic %s", hw->c_str());
    // Example: "hw:1,0" becomes "plughw:1,0", putting ALSA's plug layer in front of the card.
    if (hw->rfind("hw:", 0) == 0) {
        s_app.mic_device = "plughw:" + hw->substr(3);
        my_zlog_info("webrtcpush ALSA: %s -> %s", hw->c_str(), s_app.mic_device.c_str());
    } else {
        s_app.mic_device = *hw;
    }
    s_app.mic_enabled = 1;
}

}  // namespace

void webrtcpush_set_device_number_source(device_number_fn_t fn) { s_device_number_fn.store(fn); }

std::optional<std::string> pick_alsa_capture_hw()
{
    // In the cards list, the last line that starts with a card number and " [" and mentions "USB"
    // or "usb" wins; e.g. " 1 [Device ]: USB-Audio" gives usb_card 1.
    int usb_card = -1;
    char line[256];
    if (FILE* f = std::fopen(root_path("/proc/asound/cards").c_str(), "re")) {
        while (std::fgets(line, sizeof line, f)) {
            int card = 0, end = -1;
            if (std::sscanf(line, " %d [%n", &card, &end) == 1 && end >= 0 &&
                (std::strstr(line, "USB") || std::strstr(line, "usb")))
                usb_card = card;
        }
        std::fclose(f);
    }
    FILE* f = std::fopen(root_path("/proc/asound/pcm").c_str(), "re");
    if (!f)
        return std::nullopt;
    int first_card = -1, first_dev = -1;
    std::optional<std::string> result;
    while (std::fgets(line, sizeof line, f)) {
        int card = 0, dev = 0, end = -1;
        // Takes pcm lines such as "01-00: ... : capture 1" (card 1, device 0) and skips every line
        // without "capture".
        if (std::sscanf(line, "%d-%d:%n", &card, &dev, &end) != 2 || end < 0 || !std::strstr(line, "capture"))
            continue;
        if (first_card < 0) {
            first_card = card;
            first_dev = dev;
        }
        if (usb_card >= 0 && card == usb_card) {
            result = "hw:" + std::to_string(card) + "," + std::to_string(dev);
            break;
        }
    }
    std::fclose(f);
    // With no capture device on the USB card, the first capture device seen is used.
    if (!result && first_card >= 0)
        result = "hw:" + std::to_string(first_card) + "," + std::to_string(first_dev);
    return result;
}

int webrtcpush_run_blocking()
{
    if (!push_verdict_usable())
        return -1;
    free_loop();
    app_clear(s_app);

    device_number_fn_t number = s_device_number_fn.load();
    const char* dev = number ? number() : nullptr;
    // A missing source, a null or an empty number all give kUnknownDeviceNumber.
    s_app.dev = dev && *dev ? dev : kUnknownDeviceNumber;
    s_app.camera = settings().camera_device.empty() ? "auto" : settings().camera_device;
    s_app.use_mpp = 1;
    s_app.offer_mode = 0;
    s_app.mic_enabled = 0;
    pick_microphone();

    {
        // Created under the mutex: a stop requested before this point finds no loop and is
        // dropped.
        std::lock_guard<std::mutex> lk(s_loop_mutex);
        s_app.loop = g_main_loop_new(nullptr, FALSE);
    }

    if (rtc_client_start(&s_app) != 0) {
        my_zlog_error("webrtcpush: libdatachannel sender start failed");
        return fatal_path("libdatachannel sender start failed");
    }
    if (ws_signaling_start(&s_app) != 0) {
        my_zlog_error("webrtcpush: signaling start failed");
        rtc_client_stop(&s_app);
        return fatal_path("signaling start failed");
    }

    // Set only once both starts succeeded, so refresh requests made earlier are skipped with a
    // warning.
    s_running.store(1);
    my_zlog_info("webrtcpush libdatachannel started dev=%s device=%s fps=%d bitrate=%u..%u",
                 s_app.dev.empty() ? "?" : s_app.dev.c_str(), s_app.camera.empty() ? "auto" : s_app.camera.c_str(),
                 24, 1400000u, 3200000u);
    g_main_loop_run(s_app.loop);

    // Signaling is stopped before the client, and the loop is freed only after both.
    s_running.store(0);
    ws_signaling_stop(&s_app);
    rtc_client_stop(&s_app);
    free_loop();
    app_clear(s_app);
    my_zlog_info("webrtcpush exited");
    return 0;
}

bool webrtcpush_should_use_mpp() { return push_verdict_usable(); }

bool webrtcpush_is_running() { return s_running.load() == 1; }

void webrtcpush_request_soft_refresh()
{
    if (!s_running.load() || !loop_exists()) {
        my_zlog_warn("webrtcpush soft refresh skipped: push loop not running");
        return;
    }
    my_zlog_info("webrtcpush soft refresh: reset pipeline only, keep WS");
    ws_signaling_request_soft_refresh(&s_app);
}

void webrtcpush_request_refresh()
{
    if (!s_running.load() || !loop_exists()) {
        my_zlog_warn("webrtcpush refresh skipped: push loop not running");
        return;
    }
    my_zlog_info("webrtcpush refresh: reset pipeline + signaling (hard)");
    ws_signaling_request_refresh(&s_app);
}

void webrtcpush_request_stop() { quit_current_loop(); }

// Revokes the verdict and then quits the loop: this run still returns 0, but later runs return -1.
void webrtcpush_notify_fatal_failure(const char* reason)
{
    if (reason && *reason)
        my_zlog_error("webrtcpush fatal: %s", reason);
    push_verdict_revoke();
    quit_current_loop();
}

void webrtcpush_notify_driver_switch() {}
