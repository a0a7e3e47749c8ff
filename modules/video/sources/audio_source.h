// The microphone as 20 ms mono Opus frames at 48 kHz for the native
// sender's audio track: ALSA capture (or a 440 Hz test tone for the device
// name "test"), conversion, the Opus encoder, and an appsink holding up to
// eight frames.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct audio_source {
    GstElement* pipeline = nullptr;  // "audio-pipe", owned
    GstElement* sink = nullptr;
    GstElement* enc = nullptr;
    std::vector<uint8_t> last;       // the last frame pulled
    // Frames stamped before this running time are stale (see flush).
    uint64_t fresh_from = 0;
    // Capture instant of the last frame pulled, monotonic microseconds; 0
    // when unknown.
    int64_t last_capture_us = 0;
};

// Null on failure, with the reason in *error when given.
audio_source* audio_source_start(const char* device, std::string* error);
// 1 with the next frame: *data (the source's copy, valid until the next
// pull or the stop), *size, and *pts (ns) when asked for; 0 when none came
// within timeout_ms or the frame could not be read.
int audio_source_pull(audio_source* src, const uint8_t** data, size_t* size, uint64_t* pts, int timeout_ms);
// Drops the frames that waited while nobody pulled, and those captured
// before now that are still on their way. Call when the audio track opens,
// on the thread that pulls.
// Returns how many were dropped at once.
int audio_source_flush(audio_source* src);
// When the last frame pulled was captured, in microseconds of the monotonic
// clock (CLOCK_MONOTONIC); 0 when unknown.
int64_t audio_source_last_capture_us(audio_source* src);
void audio_source_stop(audio_source* src);
