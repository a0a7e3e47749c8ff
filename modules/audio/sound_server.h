// The USB speaker-microphone (ALSA card 2, device 0) and the PulseAudio
// sound server: the duplex profile appended once to the server's
// profile-set file, and the sink and source registered with pactl unless
// they are registered already.
#pragma once

#include <string_view>

// The device every module is loaded for.
constexpr const char* kAudioDevice = "hw:2,0";

// The 17-line profile block, each line ended by a newline ("%f" is the
// sound server's own card placeholder, written literally).
extern const std::string_view kProfileBlock;

// Start-up step "audio_config": waits 12 s, then appends the block to the
// profile-set file unless the file holds it byte for byte. 0 done or
// present, 1 failure.
int audio_config_init(void);
// Start-up step "audio": waits 5 s, registers the sink, waits 1 s,
// registers the source. Always 0.
int audio_init(void);
// Message 5 and the step: the playback side (the sink). 0 or -1.
int audio_wheat_init(void);
// The capture side (the source). 0 or -1.
int audio_speaker_init(void);
// The MQTT handler of message 5: both sides registered on the sound worker,
// never on the caller's thread (each is two pactl runs). A message 5 that
// comes while one still waits is answered by that one's run.
void audio_devices_register_request(void);
// Tests: wait for the queued registration; drop what waits and join.
void sound_jobs_drain_for_test(void);
void sound_jobs_stop_for_test(void);

// A line of "pactl list modules short" names the module for hw:2,0.
bool pulse_module_exists(const char* module);
// "pactl load-module MODULE device=hw:2,0"; 0 loaded or present, -1.
int pulse_load_alsa_module(const char* module, const char* label);
