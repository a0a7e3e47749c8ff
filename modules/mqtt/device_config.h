// The device-configuration client: an HTTPS GET with the device number
// returns the broker list, the stream page address and the region
// language. The record is filled during start-up, before the MQTT and
// video threads read it.
#pragma once

#include <cstddef>
#include <string>

#include "mqtt/http_common.h"

struct mqtt_cam_config_t {
    char video_url[512];      // stream page prefix; the device number follows
    char mqtt_host[10][256];  // broker hosts in slot order
    int mqtt_count;           // valid entries of mqtt_host (0 to 10)
};

extern mqtt_cam_config_t* const g_mqtt_cam_config_t;

// Longest broker host a client slot takes; longer ones are refused.
constexpr size_t kMaxBrokerHostLength = 127;

// Start-up step "mqtt_video": up to three attempts back to back; 0 after a
// successful one, -1 after three failed ones.
int http_mqtt_video_init(void);
// One attempt: 0 when the transfer worked (an error answer, a status other
// than 200 or a body that is not JSON load the defaults), -1 when it
// failed (defaults loaded).
int deviceconfig_mqtt_video_init(void);
// Applies a response body: 0, or -1 for an error response (a "code" other
// than 200; defaults loaded) or text that is not JSON. An answer that
// names no broker gets the default one.
int parse_device_config(const char* text);
// Fetches the configuration again and applies only the region language. 0 or -1.
int device_fetch_region_language(void);
// Region code ("CN", "ZH", "EN", ...) to the prompt language.
void apply_region_language_code(const char* code);
// Default broker and stream page.
void default_device_mqtt_cam(void);

// Fetches the configuration again for its broker list, while no broker
// connects. Only an answer with "code" 200 that names a broker replaces the
// list; the stream page and the language stay as start-up set them. The
// broker pool's watch thread alone calls it (it alone reads the list after
// start-up). 1: a new list; 0: the same list; -1: nothing applied, *why
// says why.
int deviceconfig_refetch_brokers(std::string* why);

// The time-limited GET into a growing buffer: 0, or -1 (transfer failed
// or status other than 200).
int fetch_device_config_json(http_body_t* buffer);

// The request address: base address, "/device/getConfig?deviceNo=" and
// the bare device-number topic, URL-encoded.
std::string deviceconfig_request_url(void);

// Tests only: zero the record.
void deviceconfig_reset_for_test(void);
