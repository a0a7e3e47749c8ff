// The UDP setup agent: one datagram of JSON per request ("cmd"), one
// compact JSON datagram back to the sender. Through it the phone app finds
// the device, gives it Wi-Fi credentials, manages its saved networks and
// reaches the maintenance commands (agent_link.h).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

constexpr size_t kAgentRequestMax = 2047;

// 0 running (also when already running), -1 socket or thread not set up.
int wifi_config_agent_start(void);
// Re-creates the socket under the socket mutex.
void wifi_config_agent_rebind_socket(void);
// Clears the running flag, closes the socket and joins the thread.
void wifi_config_agent_stop(void);
// The display name of the device (at most 63 characters).
void generate_device_name(char out[64]);

// Pieces, exposed for tests.
// The id of "discover": topic number, device number or 14 zeros (31 at most).
std::string wifi_config_agent_device_id(void);
// Handles one request that arrived on sock from `from`.
void wifi_config_agent_handle(int sock, const sockaddr_in& from, const char* data, size_t len);
// The port the agent listens on (0 when it has no socket).
int wifi_config_agent_bound_port(void);
// Pause before a failed re-bind is tried again (built in 2000 ms).
void wifi_config_agent_set_retry_ms_for_test(int ms);
// Binds the next sockets to this port instead of the setting (0 restores).
void wifi_config_agent_set_port_for_test(int port);
