// The setup agent fed raw datagrams as they arrive (up to its 2047 bytes),
// and the QR-code payload reader fed decoded texts. No program is ever
// started: PATH is empty, so every Wi-Fi operation fails at once.
#include <netinet/in.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "network/agent_link.h"
#include "network/qr_provision.h"
#include "network/setup_agent.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void install()
{
    setenv("PATH", "/nonexistent", 1);
    agent_maintenance_t ops;
    ops.stream_url_update = [](int, const sockaddr_in* to, const cJSON* r) { check(to && cJSON_IsObject(r)); };
    ops.log_fetch = [](int, const sockaddr_in* to, const cJSON* r) { check(to && cJSON_IsObject(r)); };
    ops.browser_ctrl = [](int, const sockaddr_in*, const char* op) { check(op && *op); };
    wifi_config_agent_set_maintenance(ops);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = (install(), true);
    (void)once;
    if (size > kAgentRequestMax)
        size = kAgentRequestMax;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // no socket: handlers run, answers are dropped
    wifi_config_agent_handle(-1, from, reinterpret_cast<const char*>(data), size);
    std::string ssid, password;
    qr_parse_payload(std::string(reinterpret_cast<const char*>(data), size), &ssid, &password);
    return 0;
}
