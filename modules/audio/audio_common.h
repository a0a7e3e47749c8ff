// What the sound set-up, the prompts, the clips and the text-to-speech
// share: the player look-up, the prompt folder and the reply publisher.
#pragma once

#include <cstddef>
#include <string>

// The "which" test: the program is on PATH.
bool audio_tool_present(const char* name);

// The prompt folder under the file root.
std::string audio_prompt_dir(void);

// A regular file (or a link to one) is there.
bool audio_file_present(const std::string& path);

// Publishes a reply on the bare device-number topic at QoS 0.
int audio_publish_reply(const char* payload);

// Test hook: replaces the publication (null restores mqtt_publish_to_all).
using audio_publish_fn_t = int (*)(const char* topic, const char* payload, int qos);
void audio_set_publisher_for_test(audio_publish_fn_t fn);
