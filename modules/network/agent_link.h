// The seam between the UDP setup agent and its maintenance commands
// (self-check, browser control, log fetch, stream debugging). Each side is
// wired to the other at start-up, so either can be tested alone.
#pragma once

#include <cjson/cJSON.h>
#include <netinet/in.h>

// Every handler answers through the agent's socket to the sender's address.
struct agent_maintenance_t {
    void (*stream_mode_query)(int sock, const sockaddr_in* to) = nullptr;
    void (*stream_url_update)(int sock, const sockaddr_in* to, const cJSON* request) = nullptr;
    void (*stream_url_query)(int sock, const sockaddr_in* to) = nullptr;
    void (*device_check)(int sock, const sockaddr_in* to) = nullptr;
    // operation "refresh" or "reopen"
    void (*browser_ctrl)(int sock, const sockaddr_in* to, const char* operation) = nullptr;
    void (*log_fetch)(int sock, const sockaddr_in* to, const cJSON* request) = nullptr;
};

// Agent side: the commands it hands on (unset ones get no answer).
void wifi_config_agent_set_maintenance(const agent_maintenance_t& ops);

// Maintenance side: the handlers above, and the agent's re-bind they call.
agent_maintenance_t device_diag_agent_commands(void);
using agent_rebind_fn_t = void (*)(void);
void device_diag_set_agent_rebind(agent_rebind_fn_t fn);

// One compact JSON reply datagram; the document stays the caller's.
void agent_send_reply(int sock, const sockaddr_in* to, const cJSON* reply);
