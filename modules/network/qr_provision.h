// Start-up step "wifi_autoconfig": tools for snapshots, QR decoding and
// sound are installed, and an offline device stays in the provisioning loop
// (voice prompt, camera snapshot, QR decode, Wi-Fi connect) until it is
// online. has_internet_connection is the device's one connectivity check.
#pragma once

#include "core/percent_encode.h"

#include <cstdint>
#include <string>

constexpr const char* kQrSnapshotFile = "/tmp/wifi_scan.jpg";

// Returns only once the device is online.
void check_and_autoconfig_wifi(void);
// 1 online, 0 offline.
int has_internet_connection(void);

// One pass of the provisioning loop. The prompt clock is the wall-clock
// second of the last prompt check (0 at loop start). True when the device
// is online and the step ends.
bool qr_provision_pass(int64_t* prompt_clock);

// Pieces, exposed for tests.
// The probe address: configuration base, "/device/getConfig?deviceNo=" and
// the number percent-encoded.
std::string internet_probe_url(const std::string& device_no);
// {"s": SSID, "p": password}: true and both values for a payload.
bool qr_parse_payload(const std::string& line, std::string* ssid, std::string* password);
