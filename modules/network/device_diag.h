// Maintenance commands of the setup agent: self-check of camera, microphone,
// speaker and browser, browser control, the log fetch over a short-lived
// TCP service, and stream debugging. Each answers with one datagram to the
// sender through the agent's socket.
#pragma once

#include <cjson/cJSON.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kDiagLogDir = "/home/orangepi/car/master/log";
constexpr int kLogTransferIdleMs = 30000;
// A client that takes (acknowledges) less than a piece of a file within
// this ends the transfer: one that stopped reading frees the port.
constexpr int kLogWriteDeadlineMs = 10000;
constexpr size_t kLogNameMax = 129;
// Wrong log passwords from one address before it waits kLogGuessBackoffMs
// after each further one; its record goes after kLogGuessForgetMs quiet,
// or when the table is full and a new address guesses wrong (oldest first).
constexpr int kLogGuessesFree = 5;
constexpr int kLogGuessBackoffMs = 10000;
constexpr int64_t kLogGuessForgetMs = 10 * 60 * 1000;
constexpr size_t kLogGuessAddressesMax = 256;

void device_diag_handle_check(int sock, const sockaddr_in* to);
void device_diag_handle_browser_ctrl(int sock, const sockaddr_in* to, const char* operation);
void device_diag_handle_log_fetch(int sock, const sockaddr_in* to, const cJSON* request);
bool device_diag_is_cmd(const char* name);

void stream_debug_handle_mode_query(int sock, const sockaddr_in* to);
void stream_debug_handle_url_update(int sock, const sockaddr_in* to, const cJSON* request);
void stream_debug_handle_url_query(int sock, const sockaddr_in* to);

// Pieces, exposed for tests.
struct log_candidate_t {
    std::string name;
    int64_t size;
    int64_t mtime;
};
// The newest two log files of the folder, newest first.
std::vector<log_candidate_t> device_diag_log_candidates(void);
// Letters, digits, '.', '_' and '-', not "." or "..".
bool device_diag_log_name_ok(const std::string& name);
// Log transfers still running (tests wait for them to end).
int device_diag_transfers_running(void);
// Idle and accept time-out of a transfer (built in 30 s).
void device_diag_set_transfer_timeout_for_test(int ms);
// The write deadline (0: built in).
void device_diag_set_write_deadline_for_test(int ms);
// The clock of the wrong-password waits (null: the monotonic one); also
// forgets every address's wrong passwords.
void device_diag_set_guess_clock_for_test(int64_t (*now)(void));
