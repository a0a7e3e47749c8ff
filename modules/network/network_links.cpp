/*
 * Holds the video and audio function tables and the reply publisher that network set-up reaches
 * other modules through. Each table is a function-local static, so every caller gets the same
 * instance.
 */
#include "network/network_links.h"

#include <atomic>

#include "core/device_id.h"
#include "mqtt/mqtt_client.h"
#include "platform/command.h"

namespace {
std::atomic<network_publish_fn_t> s_publish{nullptr};
}

network_video_ops_t& network_video_ops(void)
{
    static network_video_ops_t s_ops;
    return s_ops;
}

network_audio_ops_t& network_audio_ops(void)
{
    static network_audio_ops_t s_ops;
    return s_ops;
}

void network_set_publisher(network_publish_fn_t fn) { s_publish.store(fn); }

// With no device number the topic is the empty string; a publisher set through
// network_set_publisher wins over mqtt_publish_to_all, both at QoS 0.
int network_publish_reply(const char* payload)
{
    const char* topic = mqtt_topic_pure_number();
    if (!topic)
        topic = "";
    if (network_publish_fn_t fn = s_publish.load())
        return fn(topic, payload, 0);
    return mqtt_publish_to_all(topic, payload, 0);
}

void network_play_prompt(const char* name)
{
    if (auto fn = network_audio_ops().play_audio_file)
        fn(name);
}

// Stderr is merged and the output capped at 4096 bytes, then dropped, so only the status comes
// back.
int network_run_quiet(const std::vector<std::string>& argv, int timeout_ms)
{
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    o.timeout_ms = timeout_ms;
    o.max_output = 4096;
    return run_command(argv, o).status;
}
