// When a source's buffer was captured, on the monotonic clock.
#pragma once

#include <gst/gst.h>

#include <cstdint>

// The sample's buffer PTS as running time (through the sample's segment:
// encoders may shift it, x264enc by 1000 hours) against the pipeline's
// running time now gives its age, taken off the monotonic clock now.
// Microseconds of CLOCK_MONOTONIC; 0 when the pipeline has no clock or the
// buffer no time.
int64_t sample_capture_us(GstElement* pipeline, GstSample* sample);
