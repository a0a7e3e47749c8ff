// Message 2028: the remote-access VPN (the Tailscale client) on or off.
#pragma once

#include <cjson/cJSON.h>

#include <string>

constexpr const char* kVpnHostName = "orangepi-01";

// 0 switched, -1 no body, -2 no usable key, -3 off failed, -4 installation
// failed, -5 on failed. One run at a time: the same 2028 from several
// brokers waits for the one in progress.
int tailscale_control(cJSON* body);

// Exposed for tests: the output line with every occurrence of the key masked.
std::string vpn_mask_key(const std::string& line, const std::string& key);
