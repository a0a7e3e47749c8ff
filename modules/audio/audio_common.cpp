/*
 * Helpers shared by the audio modules: a program look-up that runs which and judges only its exit
 * status, the prompt folder resolved under the file root, a stat test for a regular file, and
 * reply publication through a hook that falls back to mqtt_publish_to_all.
 */
#include "audio/audio_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/device_id.h"
#include "core/settings.h"
#include "mqtt/mqtt_client.h"
#include "platform/command.h"
#include "platform/fileroot.h"

namespace {

// Loaded once per reply, so a hook stored from another thread is seen without a lock.
std::atomic<audio_publish_fn_t> s_publisher{nullptr};

}  // namespace

bool audio_tool_present(const char* name)
{
    // which prints the path; nobody reads it
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    // No output is kept at all; only the exit status of which decides.
    o.max_output = 0;
    return run_command({"which", name}, o).status == 0;
}

std::string audio_prompt_dir(void) { return root_path(settings().prompt_dir); }

bool audio_file_present(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int audio_publish_reply(const char* payload)
{
    const char* topic = mqtt_topic_pure_number();
    audio_publish_fn_t fn = s_publisher.load();
    return fn ? fn(topic, payload, 0) : mqtt_publish_to_all(topic, payload, 0);
}

void audio_set_publisher_for_test(audio_publish_fn_t fn) { s_publisher.store(fn); }
