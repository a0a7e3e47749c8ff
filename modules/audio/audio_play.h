// Sound on request: message 2001 names an audio link with a volume, 2017
// one of the stored local clips in a language. The handlers only record
// the request; the play loop (worker 6) plays it, answers a link with
// 3001, and then gives the text-to-speech step its turn.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

// Message 2001.
void audioplay_mqtt_receive(cJSON* body);
// Message 2017.
void audioplay_local_mqtt_receive(cJSON* body);
// Resolves a local clip in a language and queues it (one can wait).
void local_queue_play(const char* file, const char* language);

// One pass of the play loop: the requested link (and its 3001), the
// pending local clip, the text-to-speech step. No sleep.
void audioplay_cycle_pass(void);
// The play loop: passes 100 ms apart, for ever.
void audioplay_cycle(void);
// Publishes 3001 from the current state. 0 built, 1 not.
int audioplay_send_mqtt(void);

// The shared request state, as tests read it.
struct audioplay_state_t {
    std::string link;
    std::string key;
    int status = 7;
    double volume = 0.8;
    std::string local_path;
    bool local_pending = false;
    uint64_t sequence = 0;  // counts the 2001s that were applied
};
audioplay_state_t audioplay_state(void);
void audioplay_reset_for_test(void);
