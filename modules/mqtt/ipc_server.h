// The local IPC socket: programs on the board send the same JSON commands
// that arrive over MQTT by writing one document (at most 4095 bytes, one
// read) to a Unix stream socket. Nothing is written back.
//
// Access: the socket file gets the "ipc_socket_mode" setting (0660), and a
// connection is served only when its peer is root, our own user or one of
// "ipc_allowed_users". Each connection has 2 s to send its document; up to
// 64 wait at once (the oldest goes first), so silent ones hold no one up.
#pragma once

constexpr const char* kIpcSocketPath = "/tmp/device_msg.sock";

// Null path: the default (through the file root). 0 when the server runs
// (also when it already ran), -1 on failure.
int ipc_start_unix_server(const char* path);
// Stops the server and joins its thread (nothing in the program calls it).
void ipc_stop_unix_server(void);

// Start-up step "ipc_unix_server".
int init_ipc_unix_server(void);

// Test hook: the per-connection receive timeout (2000 ms).
void ipc_set_receive_timeout_for_test(int ms);
