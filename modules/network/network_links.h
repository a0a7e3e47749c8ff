// What network set-up calls in its neighbours of the same layer (video and
// audio) and the publisher it answers through. main fills the tables at
// start-up; tests fill their own. An empty slot is skipped (a prompt is not
// played, a browser counts as not running).
#pragma once

#include <cstddef>

struct network_video_ops_t {
    bool (*webrtcpush_should_use_mpp)(void) = nullptr;
    bool (*is_browser_running)(void) = nullptr;
    int (*browser_get_stream_url_info)(char* buf, size_t size, bool* running) = nullptr;
    int (*browser_switch_stream_url)(const char* url, char* out, size_t out_size) = nullptr;
    void (*browser_begin_external_switch)(void) = nullptr;
    void (*browser_end_external_switch)(void) = nullptr;
    void (*refresh_cam)(void) = nullptr;
};

struct network_audio_ops_t {
    void (*audio_init_offline_language)(void) = nullptr;
    void (*download_audio_files)(void) = nullptr;
    // Blocks until the prompt has been played.
    void (*play_audio_file)(const char* name) = nullptr;
    // The prompt language in use ("zh", "en" ...).
    const char* (*audio_current_language)(void) = nullptr;
};

network_video_ops_t& network_video_ops(void);
network_audio_ops_t& network_audio_ops(void);

// The replies to 2003, 2007, 2008 and 2009 go out here: built in, every live
// broker on the bare device-number topic; tests replace it (null restores).
using network_publish_fn_t = int (*)(const char* topic, const char* payload, int qos);
void network_set_publisher(network_publish_fn_t fn);
int network_publish_reply(const char* payload);

// A prompt through the audio table, when there is one.
void network_play_prompt(const char* name);

// The exit status of a command whose output nobody reads (it must not reach
// the controller's own standard output); -1 when it cannot be started.
#include <string>
#include <vector>
int network_run_quiet(const std::vector<std::string>& argv, int timeout_ms);
