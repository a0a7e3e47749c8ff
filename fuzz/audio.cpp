// The audio module's outside input as it arrives: the bodies of messages
// 2001, 2017 and 2027 (first byte 0 to 2) and the text-to-speech
// service's answer (any other first byte).
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_common.h"
#include "audio/audio_play.h"
#include "audio/tts.h"
#include "platform/fileroot.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // replies go nowhere; no clip is ever found
    audio_set_publisher_for_test([](const char*, const char*, int) { return 0; });
    fileroot_set("/nonexistent-fuzz-root");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] > 2) {
        std::vector<unsigned char> audio;
        if (tts_decode_answer(rest, &audio) == 0)
            check(!audio.empty());
        return 0;
    }
    cJSON* body = cJSON_ParseWithLength(rest.data(), rest.size());
    if (!body)
        return 0;
    if (data[0] == 0) {
        audioplay_mqtt_receive(body);
        audioplay_state_t s = audioplay_state();
        check(s.link.size() <= 511 && s.key.size() <= 255 && s.volume >= 0.0 && s.volume <= 2.0);
    } else if (data[0] == 1) {
        audioplay_local_mqtt_receive(body);
    } else {
        mqtt_audio_tts(body);
        check(tts_request_state().text.size() <= 255);
    }
    cJSON_Delete(body);
    return 0;
}
