// Cloud text-to-speech: message 2027 is acknowledged at once with 3020 and
// leaves its text for the play loop, whose step sends it to the service,
// stores the returned MP3 in the install directory and plays it with
// ffmpeg in a detached child, so the loop goes on while it speaks.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <vector>

// Message 2027. 0 accepted, 1 refused.
int mqtt_audio_tts(cJSON* body);
// Publishes 3020 with the request's status. 0 sent, 1 not built.
int mqtt_audio_tts_send(int status);
// The loop's text-to-speech step: takes a pending request, fetches the
// speech and starts its playback.
void video_tts_play(void);
// The service request: 0 the audio file was written, 1 failure.
int audio_tts(const char* text);
// Checks a service answer and decodes its audio: 0, or 1 with the
// failure logged.
int tts_decode_answer(const std::string& answer, std::vector<unsigned char>* audio);
// libcurl's data sink for the service answer (bounded).
size_t http_write_callback(void* contents, size_t size, size_t nmemb, void* userp);

// Kept beside the handler; nothing in the program calls them.
const char* get_audio_text_tts(const char* replace);
void set_audio_tts_index(bool pending);

// "/home/orangepi/car/master/audio.mp3" under the file root.
std::string tts_audio_path(void);

// Tests: the pending request and the per-request time limits.
struct tts_request_t {
    std::string text;
    bool pending = false;
    double volume = 1.0;
};
tts_request_t tts_request_state(void);
void tts_reset_for_test(void);
void tts_set_time_limits_for_test(long connect_ms, long total_ms);
