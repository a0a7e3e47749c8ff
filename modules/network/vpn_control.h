// Message 2028: the remote-access VPN (the Tailscale client) on or off.
#pragma once

#include <cjson/cJSON.h>

#include <string>

constexpr const char* kVpnHostName = "orangepi-01";

// 0 switched, -1 no body, -2 no usable key, -3 off failed, -4 installation
// failed, -5 on failed. One run at a time: the same 2028 from several
// brokers waits for the one in progress.
int tailscale_control(cJSON* body);
// The MQTT handler of 2028: a copy of the body queued for tailscale_control
// on the VPN worker (an installation takes minutes); at most 4 wait, past
// that the oldest go with one warning. 0 queued, -1 not.
int tailscale_control_request(cJSON* body);
// Tests: wait for the queued switches; drop what waits and join.
void vpn_jobs_drain_for_test(void);
void vpn_jobs_stop_for_test(void);

// Exposed for tests: the output line with every occurrence of the key masked.
std::string vpn_mask_key(const std::string& line, const std::string& key);
